// Readiness probe: after the first connection, probe the public URL until it
// answers, and report the outcome as a status text or a terminal spinner.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "debuglog/debuglog.hpp"
#include "internal/address.hpp"
#include "internal/text.hpp"
#include "pkg/tunnel/internal.hpp"

namespace tarvello::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using multiplexer::as_tuple;
using namespace asio::experimental::awaitable_operators;

// The host part as curl gives it: "name:port" or "[v6]:port"; no port never connects.
asio::awaitable<Result<void>> tcpProbe(std::string hostPort, std::chrono::milliseconds limit) {
    auto split = internal::splitHostPort(hostPort);
    if (!split) co_return Fail(split.error());
    auto [host, port] = *split;
    // Ends the probe before any name lookup is made.
    if (port.empty()) co_return Fail(fmt::format("address {}: missing port in address", hostPort));
    // Errors are returned as values and not thrown, which the race below relies on. The strings
    // are taken by value, so they live in this coroutine's own frame.
    auto connect = [](std::string host, std::string port) -> asio::awaitable<std::error_code> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::resolver resolver(ex);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
        if (rec) co_return rec;
        asio::ip::tcp::socket socket(ex);
        // The endpoints are tried in turn until one accepts. No data is sent: the socket is closed
        // when this coroutine ends, since an accepted connection is the whole test.
        auto [cec, ep] = co_await asio::async_connect(socket, endpoints, as_tuple(asio::use_awaitable));
        co_return cec;
    };
    auto attempt = connect(std::move(host), std::move(port));
    // The operator takes the first side that completes without an exception and cancels the other.
    // A refused connection completes with an error code, so it ends the race at once and does not
    // wait out the limit.
    auto outcome = co_await (std::move(attempt) || sleepFor(limit));
    if (outcome.index() == 1) co_return Fail("i/o timeout");
    if (auto ec = std::get<0>(outcome)) co_return Fail(Error(ec));
    co_return Result<void>{};
}

}  // namespace

// A prefix test without regard to case: "HTTPS" counts, and so would any other name that begins
// with http.
bool isHTTPProtocol(std::string_view protocol) { return internal::asciiLower(protocol).starts_with("http"); }

Result<ParsedURL> parsePublicURL(const std::string& url) {
    CURLU* h = curl_url();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(h, curl_url_cleanup);
    if (auto rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return Fail(curl_url_strerror(rc));
    ParsedURL out;
    // Each string curl hands out is allocated by curl, so it is copied and then released with
    // curl_free before the pointer is used again.
    char* part = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &part, 0) == CURLUE_OK) {
        out.text = part;
        curl_free(part);
    } else {
        out.text = url;
    }
    if (curl_url_get(h, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        out.hostPort = part;
        curl_free(part);
    }
    if (curl_url_get(h, CURLUPART_PORT, &part, 0) == CURLUE_OK) {
        out.hostPort += ":";
        out.hostPort += part;
        curl_free(part);
    }
    return out;
}

// The URL is held by reference across the waits, so the caller must keep it alive until the probe
// is over; waitForDNS keeps it in its own frame.
asio::awaitable<bool> pingOnce(const ParsedURL& url, std::string protocol, std::chrono::milliseconds limit) {
    if (isHTTPProtocol(protocol)) {
        internal::HttpRequest req;
        req.url = url.text;
        req.timeout = limit;
        req.headOnly = true;  // any answer counts; the body is never read
        auto resp = co_await internal::awaitHttp(std::move(req));
        // Only a request that got no response fails here. A 404 or 502 still shows that the name
        // resolves and something answers.
        if (!resp) {
            debuglog::Log("debug", "dns ping failed", {{"url", url.text}, {"error", resp.error().text()}});
            co_return false;
        }
        debuglog::Log("debug", "dns ping succeeded", {{"url", url.text}, {"status", std::int64_t{resp->status}}});
        co_return true;
    }
    auto connected = co_await tcpProbe(url.hostPort, limit);
    if (!connected) {
        debuglog::Log("debug", "dns ping failed", {{"host", url.hostPort}, {"error", connected.error().text()}});
        co_return false;
    }
    debuglog::Log("debug", "dns ping succeeded", {{"host", url.hostPort}});
    co_return true;
}

asio::awaitable<Result<void>> waitForDNS(Clock::time_point deadline, std::string url, std::string protocol,
                                         Timings timings) {
    auto parsed = parsePublicURL(url);
    if (!parsed) co_return Fail(Error("invalid public url: " + parsed.error().text(), parsed.error()));
    // The first probe runs at once and before the deadline is looked at, so even a deadline
    // already past gets one try.
    const bool answered = co_await pingOnce(*parsed, protocol, timings.probeTimeout);
    if (answered) co_return Result<void>{};
    // Ticks are counted from the end of the first probe. With an interval of 2 s and that end at
    // second 1, the next probe starts at 3; if it lasts until 6, the ticks at 3 and 5 are passed
    // over and the following one is 7. The interval must be above zero, or the catch-up loop at
    // the bottom never ends.
    auto nextTick = Clock::now() + timings.probeInterval;
    for (;;) {
        // The deadline is looked at between probes only.
        co_await sleepFor(std::min(nextTick, deadline) - Clock::now());
        // Cancellation is looked at before the deadline, so a wait that was stopped is reported as
        // canceled even if its time has also run out.
        const bool stopped = co_await cancelled();
        if (stopped) co_return Fail("context canceled");
        if (Clock::now() >= deadline) co_return Fail("context deadline exceeded");
        // The sleep may end before the tick is due; going round again sleeps for the remainder.
        if (Clock::now() < nextTick) continue;
        const bool answered = co_await pingOnce(*parsed, protocol, timings.probeTimeout);
        if (answered) co_return Result<void>{};
        // Catches a cancellation that came during the probe, without sleeping until the next tick
        // first. A probe that answered has already returned success above.
        const bool stoppedNow = co_await cancelled();
        if (stoppedNow) co_return Fail("context canceled");
        while (nextTick <= Clock::now()) nextTick += timings.probeInterval;  // a ticker drops missed ticks
    }
}

asio::awaitable<void> showCLIDNSReadySpinner(std::string url, asio::awaitable<bool> probe, Timings timings,
                                             EventSink events) {
    auto ticks = [](Timings timings, EventSink events) -> asio::awaitable<void> {
        // Ticks follow a fixed schedule, so time spent in events does not add up. The first one
        // comes after a full spinnerTick: a probe that is done sooner shows no spinner.
        auto next = Clock::now() + timings.spinnerTick;
        for (int frame = 0;; ++frame, next += timings.spinnerTick) {
            co_await sleepFor(next - Clock::now());
            // Once the probe has finished, the spinner is cancelled; leaving the loop here lets
            // the race complete without another Tuning event.
            const bool over = co_await cancelled();
            if (over) break;
            RunEvent tick = RunEvent::of(RunEvent::Kind::Tuning);
            tick.frame = frame;
            events(tick);
        }
    };
    auto spinning = ticks(timings, events);
    auto outcome = co_await (std::move(probe) || std::move(spinning));
    // Index 1 means that the spinner ended first, which happens when the whole wait is cancelled;
    // that counts as Pending. The index must be tested first, since std::get throws for the
    // alternative not held.
    const bool ready = outcome.index() == 0 && std::get<0>(outcome);
    events(RunEvent::at(ready ? RunEvent::Kind::Ready : RunEvent::Kind::Pending, std::move(url)));
}

}  // namespace tarvello::tunnel
