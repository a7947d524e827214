// An http tunnel's streams read as HTTP on their way: what the local service
// and the public client get is byte for byte what was sent (but for a
// rewritten Host), whatever the pieces the bytes come in; what is recorded
// matches the exchange; what is not HTTP/1 is neither changed nor recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/traffic/http_stream.hpp"

using namespace tarvello::traffic;
using testing::HasSubstr;
using namespace std::chrono_literals;

namespace {

struct Run {
    std::string toLocal;
    std::shared_ptr<Recorder> recorder;
};

// Feeds `requests` then `responses` in pieces of `piece` bytes (0: whole),
// the answers only after every request, as a local service would.
Run feed(const std::string& requests, const std::string& responses, std::size_t piece,
         std::optional<std::string> host = std::nullopt, Recorder::Limits limits = {}) {
    Run run;
    run.recorder = std::make_shared<Recorder>(limits);
    {
        StreamTap tap({.hostHeader = std::move(host), .recorder = run.recorder, .rules = nullptr});
        const std::size_t step = piece ? piece : std::max<std::size_t>(1, requests.size());
        for (std::size_t i = 0; i < requests.size(); i += step) tap.fromPublic(std::string_view(requests).substr(i, step), run.toLocal);
        tap.publicEnded(run.toLocal);
        const std::size_t rstep = piece ? piece : std::max<std::size_t>(1, responses.size());
        for (std::size_t i = 0; i < responses.size(); i += rstep) tap.fromLocal(std::string_view(responses).substr(i, rstep));
        tap.localEnded();
    }
    return run;
}

const std::string kGet = "GET /a?x=1 HTTP/1.1\r\nHost: web-1.example.com\r\nAccept: */*\r\n\r\n";
const std::string kPost = "POST /hook HTTP/1.1\r\nHost: web-1.example.com\r\nContent-Type: application/json\r\n"
                          "Content-Length: 13\r\n\r\n{\"event\":\"x\"}";
// The chunks hold 5 and 6 bytes, so the recorded body is 11 bytes, while the service gets the
// chunk framing as it was sent.
const std::string kChunked = "POST /up HTTP/1.1\r\nHost: web-1.example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
// This answer and the next differ in status and in body length, 5 and 6, so a record paired with
// the wrong one shows up.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nfirst";
const std::string kOk2 = "HTTP/1.1 201 Created\r\nContent-Length: 6\r\n\r\nsecond";

class Tap : public testing::TestWithParam<std::size_t> {};

TEST_P(Tap, BytesPassUnchangedAndExchangesAreRecorded) {
    struct Case {
        const char* name;
        std::string requests, responses;
        std::vector<std::string> recorded;  // "METHOD PATH STATUS state request-size response-size"
    };
    // The HEAD answer claims 999 bytes but has no body: a reader waiting for them would swallow
    // the answer to the following GET. The 100 is an interim answer, so the 201 after it is the
    // one recorded. After the 101 the bytes are no longer HTTP, which is why both sizes stay 0. A
    // request with no answer keeps status 0 and ends as aborted.
    const std::vector<Case> cases = {
        {"one exchange", kGet, kOk, {"GET /a?x=1 200 complete 0 5"}},
        {"pipelined, answered in order", kGet + kPost, kOk + kOk2,
         {"GET /a?x=1 200 complete 0 5", "POST /hook 201 complete 13 6"}},
        {"chunked request body", kChunked, kOk2, {"POST /up 201 complete 11 6"}},
        {"HEAD: the answer has no body", "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n" + kOk,
         {"HEAD / 200 complete 0 0", "GET /a?x=1 200 complete 0 5"}},
        {"100 Continue is not the answer",
         "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 100 Continue\r\n\r\n" + kOk2, {"POST /p 201 complete 2 6"}},
        {"answer that runs to the close", kGet, "HTTP/1.0 200 OK\r\n\r\nuntil the end", {"GET /a?x=1 200 complete 0 13"}},
        {"no answer", kGet, "", {"GET /a?x=1 0 aborted 0 0"}},
        {"WebSocket: upgraded bytes pass through unread",
         "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02ok",
         {"GET /ws 101 complete 0 0"}},
        {"HTTP/2 spoken at once: not HTTP/1, not recorded", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04", "\x00\x00\x00\x04", {}},
        {"not HTTP at all", "\x16\x03\x01\x00\x05hello", "whatever", {}},
        {"a head that never ends", "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: 1", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = feed(c.requests, c.responses, GetParam());
        EXPECT_EQ(run.toLocal, c.requests);
        std::vector<std::string> got;
        auto list = run.recorder->list();
        // The list is newest first and the expected rows are in the order sent, so it is walked
        // backwards.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const auto& r = *it;
            got.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>() + " " +
                          std::to_string(r["status"].get<int>()) + " " + r["state"].get<std::string>() + " " +
                          std::to_string(r["request_size"].get<std::uint64_t>()) + " " +
                          std::to_string(r["response_size"].get<std::uint64_t>()));
        }
        EXPECT_EQ(got, c.recorded);
    }
}

TEST_P(Tap, HostIsRewrittenAndNothingElse) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    // The new line replaces the old one and keeps its kind of line ending. A folded Host loses its
    // continuation as well, or that would be read as part of the new value. When there is none,
    // the line goes in right after the request line. In the second case Content-Length is 10,
    // exactly the length of "Host: body", so a rewriter that looks past the head would be caught.
    const std::vector<Case> cases = {
        {"replaced", kGet, "GET /a?x=1 HTTP/1.1\r\nHost: localhost:3000\r\nAccept: */*\r\n\r\n"},
        {"any case, body untouched", "POST / HTTP/1.1\r\nhOsT: x\r\nContent-Length: 10\r\n\r\nHost: body",
         "POST / HTTP/1.1\r\nHost: localhost:3000\r\nContent-Length: 10\r\n\r\nHost: body"},
        {"every request on the connection", kGet + kGet,
         "GET /a?x=1 HTTP/1.1\r\nHost: localhost:3000\r\nAccept: */*\r\n\r\nGET /a?x=1 HTTP/1.1\r\nHost: localhost:3000\r\nAccept: */*\r\n\r\n"},
        {"added when missing (HTTP/1.0)", "GET / HTTP/1.0\r\nAccept: */*\r\n\r\n", "GET / HTTP/1.0\r\nHost: localhost:3000\r\nAccept: */*\r\n\r\n"},
        {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", "GET / HTTP/1.1\nHost: localhost:3000\n\n"},
        {"a folded Host goes whole", "GET / HTTP/1.1\r\nHost: x\r\n  .y\r\nA: b\r\n\r\n", "GET / HTTP/1.1\r\nHost: localhost:3000\r\nA: b\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(feed(c.in, "", GetParam(), "localhost:3000").toLocal, c.out);
    }
    auto run = feed(kGet, kOk, GetParam(), "localhost:3000");
    auto detail = run.recorder->detail(run.recorder->list()[0]["id"]);
    EXPECT_THAT(detail->dump(), HasSubstr(R"(["Host","localhost:3000"])")) << "the inspector shows what the service got";
}

// An answer's head is recorded with its end when both come in one read, and
// on its own when the body is still on its way: a slow download shows its
// status while it runs.
TEST(Tap, AnAnswersHeadIsShownWhileItsBodyArrives) {
    auto recorder = std::make_shared<Recorder>(Recorder::Limits{});
    StreamTap tap({.hostHeader = std::nullopt, .recorder = recorder, .rules = nullptr});
    std::string out;
    tap.fromPublic(kGet + kGet, out);
    const auto summary = [&](std::size_t newest) { return recorder->list()[newest]; };
    tap.fromLocal(kOk + "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\nhalf");
    EXPECT_EQ(summary(1)["state"], "complete");
    EXPECT_EQ(summary(0)["status"], 200);
    EXPECT_EQ(summary(0)["state"], "pending");
    EXPECT_EQ(summary(0)["response_size"], 4);
    const auto first = recorder->detail(summary(1)["id"]);
    const auto second = recorder->detail(summary(0)["id"]);
    EXPECT_THAT(first->dump(), HasSubstr(R"(["Content-Type","text/plain"])"));
    EXPECT_THAT(second->dump(), HasSubstr(R"(["Content-Type","text/html"])"));
    tap.fromLocal("of it!");
    EXPECT_EQ(summary(0)["state"], "complete");
    EXPECT_EQ(summary(0)["response_size"], 10);
}

// 0 sends everything at once, 1 puts a break between every two bytes, even inside a line ending,
// and 5 breaks at places that fall differently in each text. Test names may hold only letters,
// digits and underscores, hence names like piece5.
INSTANTIATE_TEST_SUITE_P(Pieces, Tap, testing::Values(0, 1, 5),
                         [](const testing::TestParamInfo<std::size_t>& i) { return "piece" + std::to_string(i.param); });

// A record keeps each head as it came; its headers are read out of it when
// the page asks.
TEST(Recorder, HeadersAreReadFromTheHeadAsItCame) {
    struct Case {
        const char* name;
        std::string head;
        Headers headers;
    };
    // The first line is never a header, and the empty line ends them, so "body: no" is left out.
    // Only the first colon splits name from value, which keeps the port in the Referer whole. A
    // folded line is joined with a single space, however it was indented.
    const std::vector<Case> cases = {
        {"as the parser leaves it (before the empty line's last byte)", "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r",
         {{"Host", "a"}, {"Accept", "*/*"}}},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 5\n", {{"Content-Length", "5"}}},
        {"spaces around the value, none after the colon, empty value",
         "GET / HTTP/1.1\r\nA:   b c  \r\nB:x\r\nC:\r\n\r\nbody: no", {{"A", "b c"}, {"B", "x"}, {"C", ""}}},
        {"a value with colons", "GET / HTTP/1.1\r\nReferer: http://x:8080/a\r\n", {{"Referer", "http://x:8080/a"}}},
        {"a folded line joins the value before it", "GET / HTTP/1.1\r\nX: one\r\n  two\r\n\tthree\r\nY: 1\r\n",
         {{"X", "one two three"}, {"Y", "1"}}},
        {"only the first line", "GET / HTTP/1.0\r\n", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headersOf(c.head), c.headers);
    }
}

TEST(Recorder, BodiesAreCutAndKindsTold) {
    const std::string big(100'000, 'a');
    // Given its length, 8 signature bytes and 2 zeros, as a plain literal would end at the first
    // zero.
    const std::string binary("\x89PNG\r\n\x1a\n\x00\x00", 10);
    auto run = feed("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + big + kPost,
                    "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10\r\n\r\n" + binary + kOk, 0, std::nullopt,
                    {.bodyCap = 1000});
    auto list = run.recorder->list();
    ASSERT_EQ(list.size(), 2u);
    auto first = *run.recorder->detail(list[1]["id"]);
    EXPECT_EQ(first["request"]["body"]["size"], 100000);
    EXPECT_EQ(first["request"]["body"]["kept"], 1000);
    EXPECT_EQ(first["request"]["body"]["truncated"], true);
    EXPECT_EQ(first["request"]["body"]["kind"], "text");
    EXPECT_EQ(first["response"]["body"]["kind"], "binary");
    EXPECT_FALSE(first["response"]["body"].contains("text"));
    auto second = *run.recorder->detail(list[0]["id"]);
    EXPECT_EQ(second["request"]["body"]["kind"], "json");
    EXPECT_EQ(second["request"]["body"]["text"], "{\n  \"event\": \"x\"\n}");
}

TEST(Recorder, TheRingStaysWithinItsBounds) {
    std::string requests, responses;
    for (int i = 0; i < 300; ++i) {
        requests += "POST /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'b');
        responses += kOk;
    }
    // By count.
    auto byCount = feed(requests, responses, 0, std::nullopt, {.maxRequests = 50});
    EXPECT_EQ(byCount.recorder->count(), 50u);
    EXPECT_EQ(byCount.recorder->list()[0]["path"], "/299") << "the newest are kept";
    // By bytes: 300 bodies of 4000 bytes do not fit in 100 KB.
    auto byBytes = feed(requests, responses, 0, std::nullopt, {.maxBytes = 100'000});
    // At most 25 bodies of 4000 bytes fit in 100,000; the loose limits on the count leave room for
    // whatever else a record is charged for.
    EXPECT_LE(byBytes.recorder->bytes(), 100'000u);
    EXPECT_GT(byBytes.recorder->count(), 10u);
    EXPECT_LT(byBytes.recorder->count(), 30u);
    byBytes.recorder->clear();
    EXPECT_EQ(byBytes.recorder->count(), 0u);
    EXPECT_EQ(byBytes.recorder->bytes(), 0u);
}

// The tunnel's thread records while the page's threads list, open and
// follow the feed (run under ThreadSanitizer in scripts/test).
TEST(Recorder, ReadersBesideTheRecordingThread) {
    auto recorder = std::make_shared<Recorder>(Recorder::Limits{.maxRequests = 20, .maxBytes = 64 * 1024, .bodyCap = 1024});
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            StreamTap tap({.hostHeader = std::nullopt, .recorder = recorder, .rules = nullptr});
            std::string out;
            tap.fromPublic(kPost + kGet, out);
            tap.fromLocal(kOk2);
            tap.fromLocal(kOk);
        }
        stop = true;
        recorder->wake();
    });
    std::thread feed([&] {
        std::uint64_t seen = 0;
        while (!stop) seen = recorder->changesAfter(seen, std::chrono::steady_clock::now() + 1s, &stop).second;
    });
    std::size_t listed = 0;
    // Until the writer is done, and at least once after it recorded something.
    while (!stop || listed == 0) {
        auto list = recorder->list();
        listed += list.size();
        if (!list.empty()) (void)recorder->detail(list[0]["id"].get<std::uint64_t>());
    }
    writer.join();
    feed.join();
    EXPECT_LE(recorder->count(), 20u);
    EXPECT_GT(listed, 0u);
}

}  // namespace
