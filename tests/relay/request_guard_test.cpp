// The public HTTP entry's request guard: what a client sends on one
// connection either goes to the tunnel it was routed to, request by request,
// or is refused before a byte of the offending request leaves.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "relay/edge/request_guard.hpp"

using tarvello::relay::RequestGuard;

namespace {

// Sums up a whole conversation: `forwarded` joins the bytes let through by successive feed calls,
// while `status` holds the last one's answer, so 0 means no piece was refused.
struct Fed {
    std::string forwarded;
    int status = 0;
};

// Feeds `input` in pieces of `piece` bytes (0: all at once).
Fed feedAll(const std::string& input, std::size_t piece, std::size_t maxHead = 16 * 1024,
            std::optional<std::string> forwardedFor = std::nullopt) {
    // Without a forwardedFor address the guard adds and drops no headers, which lets most cases
    // expect their input back byte for byte.
    RequestGuard guard(maxHead, std::move(forwardedFor));
    Fed fed;
    // An empty input with piece 0 gives a step of 0, which is harmless because the loop condition
    // already fails at i = 0.
    std::size_t step = piece == 0 ? input.size() : piece;
    // Stops at the first refusal, so nothing after it is fed. The last piece may be short: kA is
    // 43 bytes, so pieces of 7 end with its final line feed alone.
    for (std::size_t i = 0; i < input.size() && fed.status == 0; i += step) {
        auto s = guard.feed(std::string_view(input).substr(i, step));
        // Taken before the status is looked at, because one step can carry both: kA + kB fed at
        // once must forward kA and answer 421 in the same result.
        fed.forwarded += s.forward;
        fed.status = s.status;
    }
    return fed;
}

// Names a port where kPostA does not, so sending both on one connection also checks that the port
// plays no part in comparing hosts.
const std::string kA = "GET /a HTTP/1.1\r\nHost: a.localhost:8000\r\n\r\n";
const std::string kPostA = "POST /p HTTP/1.1\r\nHost: a.localhost\r\nContent-Length: 5\r\n\r\nhello";
const std::string kB = "GET /b HTTP/1.1\r\nHost: b.localhost\r\n\r\n";

struct Case {
    const char* name;
    std::string input;
    std::string forwarded;  // what reaches the tunnel
    int status;             // the answer the client gets (0: none, still open)
};

// The parameter is the piece size given to feedAll. Expectations do not depend on it, so a result
// that changes with where the input is split fails.
class Guard : public testing::TestWithParam<std::size_t> {};

TEST_P(Guard, EachRequestIsCheckedBeforeItLeaves) {
    // Where both length headers appear, the two readings disagree on where the body ends: a
    // Content-Length of 4 stops inside "0\r\n\r\n", chunked framing after all 5 bytes. Hence 400
    // in either header order, with nothing forwarded. In the upgrade case kB passes despite its
    // other host, since bytes after the upgrade are no longer read as requests.
    const Case cases[] = {
        {"one request", kA, kA, 0},
        {"keep-alive, same host, body", kPostA + kA, kPostA + kA, 0},
        {"pipelined request for another host", kA + kB, kA, 421},
        {"second request with a body for another host", kPostA + kB, kPostA, 421},
        {"host differs only in case and port", kA + "GET / HTTP/1.1\r\nHost: A.LOCALHOST\r\n\r\n",
         kA + "GET / HTTP/1.1\r\nHost: A.LOCALHOST\r\n\r\n", 0},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n", "", 400},
        {"two Host headers, names in other cases", "GET / HTTP/1.1\r\nHOST: a.localhost\r\nhost: b.localhost\r\n\r\n", "",
         400},
        {"no Host header", "GET / HTTP/1.1\r\n\r\n", "", 400},
        {"Content-Length then Transfer-Encoding",
         "POST / HTTP/1.1\r\nHost: a.localhost\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kB, "",
         400},
        {"Content-Length and Transfer-Encoding in other cases",
         "POST / HTTP/1.1\r\nHost: a.localhost\r\ncontent-LENGTH: 4\r\nTRANSFER-encoding: chunked\r\n\r\n0\r\n\r\n", "", 400},
        {"Transfer-Encoding then Content-Length",
         "POST / HTTP/1.1\r\nHost: a.localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n" + kB, "",
         400},
        {"smuggled request inside a chunked body stays body",
         "POST / HTTP/1.1\r\nHost: a.localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kB,
         "POST / HTTP/1.1\r\nHost: a.localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 421},
        {"invalid Content-Length", "POST / HTTP/1.1\r\nHost: a.localhost\r\nContent-Length: 1x\r\n\r\n", "", 400},
        {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: a.localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "",
         400},
        {"not HTTP", "\x16\x03\x01\x02\x00garbage\r\n\r\n", "", 400},
        {"upgrade passes the rest through",
         "GET /ws HTTP/1.1\r\nHost: a.localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" + kB + "\x81\x05",
         "GET /ws HTTP/1.1\r\nHost: a.localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n" + kB + "\x81\x05", 0},
        {"head over the limit", "GET / HTTP/1.1\r\nHost: a.localhost\r\nX: " + std::string(300, 'x') + "\r\n\r\n", "", 431},
    };
    for (const auto& c : cases) {
        // The limit of 256 is what makes the head with 300 filler bytes too long; the heads of the
        // other cases have to stay below it.
        auto fed = feedAll(c.input, GetParam(), 256);
        EXPECT_EQ(fed.forwarded, c.forwarded) << c.name;
        EXPECT_EQ(fed.status, c.status) << c.name;
    }
}

// The head limit counts every byte of the head, its last line feed too: a
// head of the limit passes, one byte more is refused.
TEST_P(Guard, TheHeadLimitIsExact) {
    constexpr std::size_t kLimit = 256;
    // Pads the X value to reach exactly `size` bytes. The fixed parts take 38 + 4, so 256 leaves
    // 214 filler bytes; a size under 42 would wrap the unsigned subtraction.
    auto head = [](std::size_t size) {
        const std::string start = "GET / HTTP/1.1\r\nHost: a.localhost\r\nX: ", end = "\r\n\r\n";
        return start + std::string(size - start.size() - end.size(), 'x') + end;
    };
    EXPECT_EQ(feedAll(head(kLimit), GetParam(), kLimit).status, 0);
    EXPECT_EQ(feedAll(head(kLimit + 1), GetParam(), kLimit).status, 431);
}

// Runs each TEST_P of this suite three times, including the one defined further down. The names
// become piece0, piece1 and piece7; piece0 means all at once.
INSTANTIATE_TEST_SUITE_P(Pieces, Guard, testing::Values(0, 1, 7),
                         [](const testing::TestParamInfo<std::size_t>& i) { return "piece" + std::to_string(i.param); });

// With forwarding on, each request carries the relay's X-Forwarded-* lines
// instead of any the client wrote, whatever their case or folding; bodies
// and upgraded bytes are left alone.
TEST_P(Guard, ForwardedHeadersReplaceTheClients) {
    // The host line repeats what the client wrote, port included, not the normalized name used for
    // routing.
    const std::string ours = "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: a.localhost:8000\r\n";
    const std::vector<Case> cases = {
        {"added before the empty line", kA, "GET /a HTTP/1.1\r\nHost: a.localhost:8000\r\n" + ours + "\r\n", 0},
        {"the client's are dropped",
         "GET / HTTP/1.1\r\nx-forwarded-for: 6.6.6.6\r\nHost: a.localhost:8000\r\nX-Forwarded-Proto:https\r\n"
         "X-FORWARDED-HOST: evil\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.localhost:8000\r\nAccept: */*\r\n" + ours + "\r\n", 0},
        {"a folded value goes with its header",
         "GET / HTTP/1.1\r\nHost: a.localhost:8000\r\nX-Forwarded-For: 6.6.6.6,\r\n 7.7.7.7\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.localhost:8000\r\nAccept: */*\r\n" + ours + "\r\n", 0},
        {"every request on the connection, the body untouched",
         "POST /p HTTP/1.1\r\nHost: a.localhost:8000\r\nContent-Length: 24\r\n\r\nX-Forwarded-For: 1.1.1.1\r\n" + kA,
         "POST /p HTTP/1.1\r\nHost: a.localhost:8000\r\nContent-Length: 24\r\n" + ours +
             "\r\nX-Forwarded-For: 1.1.1.1\r\nGET /a HTTP/1.1\r\nHost: a.localhost:8000\r\n" + ours + "\r\n",
         0},
        {"bare line feeds",
         "GET / HTTP/1.1\nHost: a.localhost:8000\nX-Forwarded-Host: evil\n\n",
         "GET / HTTP/1.1\nHost: a.localhost:8000\nX-Forwarded-For: 203.0.113.9\nX-Forwarded-Proto: http\n"
         "X-Forwarded-Host: a.localhost:8000\n\n",
         0},
    };
    for (const auto& c : cases) {
        // The default head limit is spelled out only to reach the argument after it.
        auto fed = feedAll(c.input, GetParam(), 16 * 1024, "203.0.113.9");
        EXPECT_EQ(fed.forwarded, c.forwarded) << c.name;
        EXPECT_EQ(fed.status, c.status) << c.name;
    }
}

// A plain TEST, so it runs once, outside the piece sizes; it makes its own split in the middle of
// the header name "Host".
TEST(Guard, RoutesByTheFirstHost) {
    RequestGuard guard(1024);
    EXPECT_FALSE(guard.host());
    auto s = guard.feed("GET / HTTP/1.1\r\nHo");
    // An unfinished head is held back whole, since its host is not yet known.
    EXPECT_EQ(s.forward, "");
    EXPECT_FALSE(guard.host());
    s = guard.feed("st: App.Localhost:8000\r\n\r\n");
    // Lower case and without the port, while the forwarded head below keeps the client's spelling
    // and includes the bytes held from the first feed.
    EXPECT_EQ(guard.host(), "app.localhost");
    EXPECT_EQ(s.forward, "GET / HTTP/1.1\r\nHost: App.Localhost:8000\r\n\r\n");
    // Colons inside the brackets belong to the IPv6 address; only the one after the bracket starts
    // a port.
    EXPECT_EQ(RequestGuard::normalizeHost("[::1]:80"), "[::1]");
    // Surrounding spaces and the trailing dot of a fully qualified name are dropped.
    EXPECT_EQ(RequestGuard::normalizeHost(" x.localhost. "), "x.localhost");
}

// The answers coming back are counted against the requests let through, so
// that a refusal can wait for them: a HEAD's answer has no body, interim
// answers do not count, and answers that are not HTTP/1 end the wait.
TEST(Guard, CountsTheAnswersToTheRequestsLetThrough) {
    // Hides the outer Case within this test.
    struct Case {
        const char* name;
        std::string requests, answers;
        bool answered;
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: a.localhost\r\n\r\n";
    const std::string head = "HEAD / HTTP/1.1\r\nHost: a.localhost\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // Cutting two bytes off `ok` leaves 3 of the 5 body bytes, so that answer is still open. The
    // HTTP/1.0 one states no length, so its body ends only with the connection, which this test
    // never reports.
    const Case cases[] = {
        {"nothing asked", "", "", true},
        {"asked, not answered", get, "", false},
        {"answered", get, ok, true},
        {"the answer's body not all here", get, ok.substr(0, ok.size() - 2), false},
        {"two asked, one answered", get + get, ok, false},
        {"two asked, both answered", get + get, ok + ok, true},
        {"a HEAD's answer has no body", head, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true},
        {"chunked", get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true},
        {"an interim answer first", get, "HTTP/1.1 100 Continue\r\n\r\n", false},
        {"an interim answer, then the answer", get, "HTTP/1.1 100 Continue\r\n\r\n" + ok, true},
        {"until the close", get, "HTTP/1.0 200 OK\r\n\r\nbody", false},
        {"not HTTP: nothing to wait for", get, "SSH-2.0-x\r\n", true},
    };
    for (const auto& c : cases) {
        // A fresh guard for each case, since its count of open requests would carry over.
        RequestGuard guard(4096);
        if (!c.requests.empty()) guard.feed(c.requests);
        // Called even with no answer bytes, which must leave the count as it was.
        guard.answerBytes(c.answers);
        EXPECT_EQ(guard.answered(), c.answered) << c.name;
    }
}

}  // namespace
