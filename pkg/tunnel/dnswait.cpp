// Readiness probe: after the first connection, probe the public URL until it
// answers, and report the outcome as a status text or a terminal spinner.
#include <thread>

#include <asio.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "debuglog/debuglog.hpp"
#include "pkg/tunnel/internal.hpp"

namespace tarvello::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool tcpProbe(const std::string& hostPort, std::chrono::milliseconds limit, std::string& error) {
    // The host part as written: "name:port" or "[v6]:port"; no port never connects.
    std::string host, port;
    if (!hostPort.empty() && hostPort.front() == '[') {
        auto close = hostPort.find(']');
        if (close == std::string::npos) { error = "missing ']' in address"; return false; }
        host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size() && hostPort[close + 1] == ':') port = hostPort.substr(close + 2);
    } else if (auto colon = hostPort.rfind(':'); colon != std::string::npos) {
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    } else {
        host = hostPort;
    }
    if (port.empty()) {
        error = fmt::format("address {}: missing port in address", hostPort);
        return false;
    }
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    asio::steady_timer timer(io, limit);
    std::error_code result = asio::error::timed_out;
    bool finished = false;
    resolver.async_resolve(host, port, [&](std::error_code ec, asio::ip::tcp::resolver::results_type eps) {
        if (ec) { result = ec; finished = true; timer.cancel(); return; }
        asio::async_connect(socket, eps, [&](std::error_code ec2, const asio::ip::tcp::endpoint&) {
            result = ec2;
            finished = true;
            timer.cancel();
        });
    });
    timer.async_wait([&](std::error_code ec) {
        if (ec || finished) return;
        resolver.cancel();
        std::error_code ignored;
        socket.close(ignored);
    });
    io.run();
    if (!finished) result = asio::error::timed_out;
    if (result) {
        error = result == asio::error::operation_aborted ? "i/o timeout" : result.message();
        return false;
    }
    return true;
}

}  // namespace

bool isHTTPProtocol(std::string_view protocol) { return lower(protocol).starts_with("http"); }

Result<ParsedURL> parsePublicURL(const std::string& url) {
    CURLU* h = curl_url();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(h, curl_url_cleanup);
    if (auto rc = curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return Fail(curl_url_strerror(rc));
    ParsedURL out;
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

bool pingOnce(const ParsedURL& url, std::string_view protocol, std::chrono::milliseconds limit,
              std::shared_ptr<const internal::CancelFlag> cancel) {
    if (isHTTPProtocol(protocol)) {
        internal::HttpRequest req;
        req.url = url.text;
        req.timeout = limit;
        req.headOnly = true;  // any answer counts; the body is never read
        req.cancel = std::move(cancel);
        auto resp = internal::HttpDo(req);
        if (!resp) {
            debuglog::Log("debug", "dns ping failed", {{"url", url.text}, {"error", resp.error().text()}});
            return false;
        }
        debuglog::Log("debug", "dns ping succeeded", {{"url", url.text}, {"status", std::int64_t{resp->status}}});
        return true;
    }
    std::string error;
    if (!tcpProbe(url.hostPort, limit, error)) {
        debuglog::Log("debug", "dns ping failed", {{"host", url.hostPort}, {"error", error}});
        return false;
    }
    debuglog::Log("debug", "dns ping succeeded", {{"host", url.hostPort}});
    return true;
}

Result<void> waitForDNS(Clock::time_point deadline, const StopSignal& stop, const std::string& url,
                        std::string_view protocol, const Timings& timings) {
    auto parsed = parsePublicURL(url);
    if (!parsed) return Fail(Error("invalid public url: " + parsed.error().text(), parsed.error()));
    if (pingOnce(*parsed, protocol, timings.probeTimeout, stop.cancelFlag())) return {};
    auto nextTick = Clock::now() + timings.probeInterval;
    for (;;) {
        // The deadline is looked at between probes only.
        auto wake = std::min(nextTick, deadline);
        if (stop.waitFor(wake - Clock::now())) return Fail("context canceled");
        if (Clock::now() >= deadline) return Fail("context deadline exceeded");
        if (Clock::now() < nextTick) continue;
        if (pingOnce(*parsed, protocol, timings.probeTimeout, stop.cancelFlag())) return {};
        while (nextTick <= Clock::now()) nextTick += timings.probeInterval;  // a ticker drops missed ticks
    }
}

void showCLIDNSReadySpinner(const std::string& url, OneSlot<bool>& ready, const Timings& timings, const Out& out) {
    static constexpr const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    std::size_t counter = 0;
    auto nextTick = Clock::now() + timings.spinnerTick;
    std::optional<bool> value;
    for (;;) {
        value = ready.takeFor(nextTick - Clock::now());
        if (value) break;
        out(fmt::format("\x1b[2K\r{}  Still tuning network... try your URL now", frames[counter % 10]));
        ++counter;
        nextTick += timings.spinnerTick;
    }
    std::string text = "\x1b[2K\r";
    if (*value) text += fmt::format("\x1b[32m✓\x1b[0m  Network ready — {} should work everywhere now.\n", url);
    else text += "\x1b[33m!\x1b[0m  URL is live — if it doesn't open, wait a minute and try an incognito window.\n";
    out(text);
}

void waitForDNSAndNotify(const Config& cfg, const std::string& url, int localPort, const std::string& protocol,
                         const StatusCallback& onStatus, const Timings& timings, const StopSignal& stop) {
    Out out = outOf(timings);
    if (onStatus) {
        onStatus("Connected: " + url);
    } else {
        PrintTunnelInfo(url, localPort, cfg.SupportEmail, protocol, out);
        out("\n⏳  Still tuning network... Try your URL now.\n"
            "    If it doesn't open yet, use an incognito/private browser window and try again.\n");
    }
    auto deadline = Clock::now() + timings.readinessDeadline;
    OneSlot<bool> ready;
    std::thread prober([&] { ready.put(static_cast<bool>(waitForDNS(deadline, stop, url, protocol, timings))); });
    if (onStatus) {
        bool ok = ready.take();
        onStatus((ok ? "DNS ready: " : "DNS pending: ") + url);
    } else {
        showCLIDNSReadySpinner(url, ready, timings, out);
    }
    prober.join();
}

}  // namespace tarvello::tunnel
