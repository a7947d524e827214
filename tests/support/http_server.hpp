// An HTTP server on 127.0.0.1 with an ephemeral port, serving the routes the
// test installs before it starts.
//
// Its listen queue is deep: a tunnel's client opens a local connection for
// each visitor at once, and the library's own queue of 5 overflows under a
// burst whenever its accepting thread waits for a core. The kernel then
// drops the new connections' SYNs, and each one waits for its second or
// third retransmission (1 s, then 3 s, then 7 s after the first), longer
// than a visitor in a test waits for its answer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <sys/socket.h>

#include <httplib.h>

namespace testsupport {

class HttpServer {
public:
    explicit HttpServer(const std::function<void(httplib::Server&)>& routes = {}) {
        if (routes) routes(server_);
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_.deepenQueue();
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpServer() {
        server_.stop();
        thread_.join();
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Server& server() { return server_; }

private:
    struct Server : httplib::Server {
        // Listening again on a listening socket changes only its queue's length.
        void deepenQueue() { ::listen(svr_sock_, SOMAXCONN); }
    };
    Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testsupport
