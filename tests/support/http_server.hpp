// An HTTP server on 127.0.0.1 with an ephemeral port, serving the routes the
// test installs before it starts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace testsupport {

// Runs an httplib server on a background thread for as long as the object lives. The constructor
// installs the optional routes, binds a port and returns once the server is running, so port() and
// url() can be used at once.
class HttpServer {
public:
    explicit HttpServer(const std::function<void(httplib::Server&)>& routes = {}) {
        if (routes) routes(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpServer() {
        // Stopping makes listen_after_bind return, which lets the join finish.
        server_.stop();
        thread_.join();
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Server& server() { return server_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
