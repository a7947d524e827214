#include "pkg/traffic/request_viewer.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/http_front_door.hpp"
#include "internal/text.hpp"

namespace tarvello::traffic {
namespace {

using Clock = std::chrono::steady_clock;

// The page's connections. Every one comes from this machine, so there is no
// cap per address; instead a request must arrive whole within a few seconds,
// and live feeds (each holds a worker while its page is open) are counted so
// that the page and its API always have workers left.
constexpr int kWorkers = 16;
constexpr int kMaxFeeds = 8;
constexpr auto kRequestTime = std::chrono::seconds(10);
// The page sends no bodies but a replay's (none) and a JSON call's (small).
constexpr std::size_t kMaxBody = 64 * 1024;

// Invalid UTF-8 in recorded data is replaced, where the default would throw. The output is compact
// and so has no line breaks, which lets the event feed send each object as a single "data:" line.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

// Headers a replay must not copy: the client library frames the body and
// the connection itself.
bool framingHeader(const std::string& name) {
    const std::string n = internal::asciiLower(name);
    return n == "content-length" || n == "transfer-encoding" || n == "connection" || n == "keep-alive" || n == "upgrade" ||
           n == "proxy-connection" || n == "te";
}

// A body announced longer than the page takes. (One sent in chunks is cut by
// the library at the same bound.)
bool bodyTooLarge(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) return false;
    const std::string value = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    return ec == std::errc::result_out_of_range || (ec == std::errc() && length > kMaxBody);
}

}  // namespace

struct RequestViewer::Impl {
    Impl(std::shared_ptr<Recorder> r, int port)
        : recorder(std::move(r)),
          localPort(port),
          door({.workers = kWorkers, .connections = 256, .perAddress = 0, .requestTime = kRequestTime, .log = {}}),
          server(door.routes()) {}

    std::shared_ptr<Recorder> recorder;
    int localPort;
    internal::HttpFrontDoor door;
    httplib::Server& server;
    std::thread thread;
    std::atomic<bool> stopping = false;  // ends the live feeds
    std::atomic<int> feeds = 0;          // live feeds open
    // Written by start before the serving thread exists and only read afterwards, so handlers read
    // it without a lock.
    std::string origin;     // http://HOST:PORT as bound

    // The page and its API answer only to their own name: another site in
    // the user's browser cannot read them through a rebound DNS name, nor
    // make them replay requests.
    bool trusted(const httplib::Request& req) const {
        // One Host and at most one Origin: with two, which one is checked
        // and which one a browser meant cannot be told apart.
        if (req.get_header_value_count("Host") != 1 || req.get_header_value_count("Origin") > 1) return false;
        const std::string host = internal::asciiLower(req.get_header_value("Host"));
        const std::string port = origin.substr(origin.rfind(':'));
        // The three loopback names are accepted whatever address was bound; the last comparison
        // admits the bound host itself.
        const bool local = host == "localhost" + port || host == "127.0.0.1" + port || host == "[::1]" + port ||
                           "http://" + host == origin;
        if (!local) return false;
        if (req.method != "GET" && req.has_header("Origin")) {
            const std::string from = internal::asciiLower(req.get_header_value("Origin"));
            return from == "http://" + host;
        }
        return true;
    }

    void routes() {
        // On the head, before any body is read.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (!trusted(req)) {
                // Its body is not read either: another request inside it
                // would otherwise be served next, with no Origin to check.
                internal::HttpFrontDoor::closeAfterAnswer();
                res.status = 403;
                res.set_content("This page answers only as " + origin + "\n", "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (bodyTooLarge(req)) {
                // The body is not read, so nothing after it on this
                // connection could be told from it: it closes.
                res.status = 413;
                res.set_header("Connection", "close");
                internal::HttpFrontDoor::closeAfterAnswer();
                res.set_content(fmt::format("This page takes bodies of {} bytes at most\n", kMaxBody), "text/plain");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(kViewerPage, "text/html; charset=utf-8");
        });
        server.Get("/api/requests", [this](const httplib::Request&, httplib::Response& res) {
            // Written one request at a time: a full ring is tens of MiB, and
            // one document of it all would double that for a moment.
            struct Listing {
                std::vector<std::uint64_t> ids;
                std::size_t next = 0;
                bool any = false;
            };
            auto listing = std::make_shared<Listing>();
            listing->ids = recorder->ids();
            res.set_chunked_content_provider("application/json", [this, listing](std::size_t, httplib::DataSink& sink) {
                Listing& l = *listing;
                std::string out = l.next == 0 ? "[" : "";
                // One request per call; one that the ring dropped meanwhile is skipped.
                while (l.next < l.ids.size()) {
                    auto d = recorder->detail(l.ids[l.next++]);
                    if (!d) continue;
                    if (l.any) out += ",";
                    l.any = true;
                    out += dump(*d);
                    break;
                }
                const bool last = l.next >= l.ids.size();
                if (last) out += "]";
                if (!sink.write(out.data(), out.size())) return false;
                if (last) sink.done();
                return true;
            });
        });
        server.Delete("/api/requests", [this](const httplib::Request&, httplib::Response& res) {
            recorder->clear();
            res.status = 204;
        });
        server.Get(R"(/api/requests/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            auto d = recorder->detail(std::stoull(req.matches[1]));
            if (!d) return sendJson(res, 404, {{"error", "no such request (the ring may have dropped it)"}});
            sendJson(res, 200, *d);
        });
        server.Post(R"(/api/requests/(\d+)/replay)", [this](const httplib::Request& req, httplib::Response& res) {
            replay(std::stoull(req.matches[1]), res);
        });
        server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            // Counted while the feed's provider lives (the answer holds it).
            // The place is taken in the same step as the count is looked at:
            // feeds asked for at once on several workers must not all see
            // the last free place.
            struct Counted {
                explicit Counted(std::atomic<int>& n) : n(n) {}
                ~Counted() { --n; }
                std::atomic<int>& n;
            };
            int open = feeds.load();
            do {
                if (open >= kMaxFeeds) {
                    res.set_header("Retry-After", "5");
                    return sendJson(res, 503,
                                    {{"error", fmt::format("{} live feeds are open already; close an inspector tab", kMaxFeeds)}});
                }
            } while (!feeds.compare_exchange_weak(open, open + 1));
            auto counted = std::make_shared<Counted>(feeds);
            auto seen = std::make_shared<std::uint64_t>(0);
            auto first = std::make_shared<bool>(true);
            res.set_chunked_content_provider("text/event-stream", [this, seen, first, counted](std::size_t, httplib::DataSink& sink) {
                if (*first) {
                    // Where the feed stands now; the page loads the list itself.
                    *first = false;
                    *seen = recorder->changesAfter(~std::uint64_t{0} >> 1, Clock::now(), nullptr).second;
                    const std::string hello = "retry: 1000\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                auto [changes, next] = recorder->changesAfter(*seen, Clock::now() + std::chrono::seconds(15), &stopping);
                if (stopping) {
                    sink.done();
                    return true;
                }
                *seen = next;
                std::string out;
                for (const auto& c : changes) out += "data: " + dump(c) + "\n\n";
                if (out.empty()) out = ": idle\n\n";
                return sink.write(out.data(), out.size());
            });
        });
    }

    void replay(std::uint64_t id, httplib::Response& res) {
        auto e = recorder->find(id);
        if (!e) return sendJson(res, 404, {{"error", "no such request (the ring may have dropped it)"}});
        if (e->requestBody.truncated())
            return sendJson(res, 409, {{"error", fmt::format("the request's body was {} bytes and only {} were kept; it cannot be "
                                                             "sent again", e->requestBody.size, e->requestBody.kept.size())}});
        const int port = e->origin && e->origin->localPort ? e->origin->localPort : localPort;
        httplib::Client client("localhost", port);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        client.set_write_timeout(30);
        httplib::Request out;
        out.method = e->method;
        out.path = e->target;
        const Headers sent = e->requestHeaders();
        for (const auto& [k, v] : sent)
            if (!framingHeader(k)) out.headers.emplace(k, v);
        out.body = e->requestBody.kept;
        if (!out.body.empty() || sent.end() != std::find_if(sent.begin(), sent.end(), [](const auto& h) {
                return internal::asciiLower(h.first) == "content-length";
            }))
            out.headers.emplace("Content-Length", std::to_string(out.body.size()));
        const auto start = Clock::now();
        httplib::Response answer;
        httplib::Error error = httplib::Error::Success;
        if (!client.send(out, answer, error))
            return sendJson(res, 502, {{"error", fmt::format("the local service on port {} did not answer: {}", port,
                                                             httplib::to_string(error))}});
        Headers headers(answer.headers.begin(), answer.headers.end());
        Body body;
        body.size = answer.body.size();
        body.kept = answer.body.substr(0, recorder->limits().bodyCap);
        sendJson(res, 200,
                 {{"original", Recorder::full(*e)},
                  {"replay",
                   {{"status", answer.status},
                    {"reason", answer.reason},
                    {"duration_ms", std::chrono::duration<double, std::milli>(Clock::now() - start).count()},
                    {"headers", [&] {
                         auto a = nlohmann::json::array();
                         for (const auto& [k, v] : headers) a.push_back({k, v});
                         return a;
                     }()},
                    {"body", Recorder::bodyJson(body, headers)}}}});
    }
};

RequestViewer::RequestViewer(std::shared_ptr<Recorder> recorder, int localPort)
    : impl_(std::make_unique<Impl>(std::move(recorder), localPort)) {}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined before
// impl_ goes.
RequestViewer::~RequestViewer() { Stop(); }

Result<std::string> RequestViewer::start(const std::string& address) {
    std::string host = "127.0.0.1";
    std::string portText = address;
    if (auto colon = address.rfind(':'); colon != std::string::npos) {
        host = address.substr(0, colon);
        portText = address.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host.empty()) host = "127.0.0.1";
    }
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) < 1 || std::stoi(portText) > 65535)
        return Fail(fmt::format("invalid inspector address {}: give HOST:PORT, such as 127.0.0.1:4040", address));
    const int first = std::stoi(portText);
    Impl& s = *impl_;
    s.routes();
    s.server.set_keep_alive_timeout(5);
    s.server.set_payload_max_length(kMaxBody);
    // The front door binds with SO_REUSEADDR only: with SO_REUSEPORT two
    // viewers could share a port, and the next free one would never be taken.
    for (int port = first; port <= std::min(65535, first + 20); ++port) {
        if (!s.door.bind(host, port)) continue;
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        s.origin = fmt::format("http://{}:{}", internal::asciiLower(shown), port);
        s.thread = std::thread([&s] { s.door.serve(); });
        return s.origin;
    }
    return Fail(fmt::format("cannot listen on {} for the inspector, nor on the 20 ports after it", address));
}

void RequestViewer::Stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    // The live feeds wait on the recorder; they see the flag once woken.
    s.stopping = true;
    s.recorder->wake();
    s.door.Stop();
    s.thread.join();
}

}  // namespace tarvello::traffic
