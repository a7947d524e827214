/*
 * Serves the inspector page and its JSON API from an HTTP server on a thread of its own, reading
 * everything from a shared Recorder. Requests pass the host check in trusted before they reach a
 * route. The listing and the live feed are written piece by piece by content providers, which keep
 * their state between calls; a replay sends a recorded request to the local service and returns
 * both answers. start sets the routes and the origin before the thread runs, and Stop must wake
 * the waiting feeds before it can join that thread.
 */
#include "pkg/traffic/request_viewer.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "internal/text.hpp"

namespace tarvello::traffic {
namespace {

using Clock = std::chrono::steady_clock;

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

}  // namespace

struct RequestViewer::Impl {
    Impl(std::shared_ptr<Recorder> r, int port) : recorder(std::move(r)), localPort(port) {}

    std::shared_ptr<Recorder> recorder;
    int localPort;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> stopping = false;  // ends the live feeds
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
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Unhandled lets the server go on to the routes below; Handled ends the request with
            // the 403.
            if (trusted(req)) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content("This page answers only as " + origin + "\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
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
            // Shared, because the provider runs after this handler has returned. Only the ids are
            // taken up front; each exchange is fetched when its turn comes.
            auto listing = std::make_shared<Listing>();
            listing->ids = recorder->ids();
            res.set_chunked_content_provider("application/json", [this, listing](std::size_t, httplib::DataSink& sink) {
                Listing& l = *listing;
                // Two requests go out as "[{...}" and then ",{...}]". An empty ring gives "[]" in
                // a single call.
                std::string out = l.next == 0 ? "[" : "";
                // One request per call; one that the ring dropped meanwhile is skipped.
                while (l.next < l.ids.size()) {
                    auto d = recorder->detail(l.ids[l.next++]);
                    if (!d) continue;
                    // The comma depends on what was written, not on the position in the list, so
                    // skipped ids leave no stray comma.
                    if (l.any) out += ",";
                    l.any = true;
                    out += dump(*d);
                    break;
                }
                // Tested after the loop, so the closing bracket goes out with the last request, or
                // alone if the remaining ones had all been dropped.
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
            // Each connection has its own position and first-call flag, kept in shared pointers so
            // that they last from one provider call to the next.
            auto seen = std::make_shared<std::uint64_t>(0);
            auto first = std::make_shared<bool>(true);
            res.set_chunked_content_provider("text/event-stream", [this, seen, first](std::size_t, httplib::DataSink& sink) {
                // The first call asks for changes after a position far beyond the feed's end, with
                // a deadline of now. It therefore returns at once with no changes and only the
                // current end, from which later calls continue. "retry" sets the browser's
                // reconnect delay in milliseconds.
                if (*first) {
                    // Where the feed stands now; the page loads the list itself.
                    *first = false;
                    *seen = recorder->changesAfter(~std::uint64_t{0} >> 1, Clock::now(), nullptr).second;
                    const std::string hello = "retry: 1000\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                auto [changes, next] = recorder->changesAfter(*seen, Clock::now() + std::chrono::seconds(15), &stopping);
                // Checked right after the wait, since Stop wakes it early; done() ends the stream
                // properly.
                if (stopping) {
                    sink.done();
                    return true;
                }
                *seen = next;
                std::string out;
                for (const auto& c : changes) out += "data: " + dump(c) + "\n\n";
                // After 15 seconds without a change a comment line goes out, which event stream
                // readers ignore. Writing it also shows when the reader has gone.
                if (out.empty()) out = ": idle\n\n";
                return sink.write(out.data(), out.size());
            });
        });
    }

    // Works on a copy, so the recorder's lock is not held during the network exchange. The result
    // goes only to the caller; nothing here adds the replay to the ring.
    void replay(std::uint64_t id, httplib::Response& res) {
        auto e = recorder->find(id);
        if (!e) return sendJson(res, 404, {{"error", "no such request (the ring may have dropped it)"}});
        if (e->requestBody.truncated())
            return sendJson(res, 409, {{"error", fmt::format("the request's body was {} bytes and only {} were kept; it cannot be "
                                                             "sent again", e->requestBody.size, e->requestBody.kept.size())}});
        httplib::Client client("localhost", localPort);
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
        // The length is set from the body actually sent. An empty body still gets "Content-Length:
        // 0" if the original request had that header, so a POST without content keeps its form.
        if (!out.body.empty() || sent.end() != std::find_if(sent.begin(), sent.end(), [](const auto& h) {
                return internal::asciiLower(h.first) == "content-length";
            }))
            out.headers.emplace("Content-Length", std::to_string(out.body.size()));
        const auto start = Clock::now();
        httplib::Response answer;
        httplib::Error error = httplib::Error::Success;
        // False means that no answer came at all. An error status from the service is still an
        // answer and is reported as the replay's result.
        if (!client.send(out, answer, error))
            return sendJson(res, 502, {{"error", fmt::format("the local service on port {} did not answer: {}", localPort,
                                                             httplib::to_string(error))}});
        Headers headers(answer.headers.begin(), answer.headers.end());
        Body body;
        body.size = answer.body.size();
        // The full size is recorded first and the text cut afterwards, so bodyJson reports the
        // cut: with a cap of 65536, an answer of 100000 bytes is shown as truncated.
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
    // Length and digits are tested before the conversions, so std::stoi sees at most 99999 and
    // cannot throw.
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) < 1 || std::stoi(portText) > 65535)
        return Fail(fmt::format("invalid inspector address {}: give HOST:PORT, such as 127.0.0.1:4040", address));
    const int first = std::stoi(portText);
    Impl& s = *impl_;
    s.routes();
    // A live feed holds a worker for as long as its page is open, so the pool must have threads
    // left over for ordinary requests.
    s.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    s.server.set_keep_alive_timeout(5);
    // Only SO_REUSEADDR: the library's default SO_REUSEPORT would let two
    // viewers share a port, and the next free one would never be taken.
    s.server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Near the top of the range fewer ports are tried: from 65530 only the six up to 65535.
    for (int port = first; port <= std::min(65535, first + 20); ++port) {
        if (!s.server.bind_to_port(host, port)) continue;
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        // Lowered because trusted compares it with a lowered Host, and set before the thread
        // starts because handlers read it.
        s.origin = fmt::format("http://{}:{}", internal::asciiLower(shown), port);
        s.thread = std::thread([&s] { s.server.listen_after_bind(); });
        // A stop() before the library's loop has started would be lost, and
        // Stop would then wait for ever.
        while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s.origin;
    }
    return Fail(fmt::format("cannot listen on {} for the inspector, nor on the 20 ports after it", address));
}

// Can be called again, or without a start: there is then no thread to join. The flag must be set
// before the wake, or a feed would find it unset and go back to waiting; the join lasts until the
// server's workers have finished.
void RequestViewer::Stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    // The live feeds wait on the recorder; they see the flag once woken.
    s.stopping = true;
    s.recorder->wake();
    s.server.stop();
    s.thread.join();
}

}  // namespace tarvello::traffic
