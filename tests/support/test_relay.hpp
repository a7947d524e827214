// A small relay for tests: a TLS listener running the server role of the
// session, a scripted answer to the handshake line, and a plain public TCP
// port whose connections become relay-opened streams.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TestRelay {
public:
    // Answer to a handshake line; nullopt means never answer.
    using Answer = std::function<std::optional<std::string>(const std::string& line)>;

    explicit TestRelay(Answer answer = nullptr);
    ~TestRelay();

    int relayPort() const;
    int publicPort() const;
    std::string relayAddr() const { return "127.0.0.1:" + std::to_string(relayPort()); }

    // Every control-stream payload received, in order.
    std::vector<std::string> handshakes() const;
    // The raw bytes of the first Data frame on stream 1 of the latest session.
    int connections() const;
    // Sessions that have not ended yet.
    int liveSessions() const;
    // Closes every live session (the client sees its session end).
    void dropSessions();
    // Stops accepting relay connections: later dials are refused.
    void refuse();
    // Waits until `n` handshakes have arrived.
    bool waitForHandshakes(std::size_t n, std::chrono::milliseconds limit) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
