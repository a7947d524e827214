// Plays the relay with arbitrary bytes against the client role of the
// session: nothing the peer sends may crash, leak or hang the session.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <asio.hpp>

#include "multiplexer/session.hpp"

namespace {

// A connection whose reads return the fuzz input in small pieces, then EOF;
// writes vanish.
class ScriptedConn : public multiplexer::Conn {
public:
    ScriptedConn(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    asio::awaitable<std::pair<std::error_code, std::size_t>> readSome(asio::mutable_buffer b) override {
        if (closed_ || pos_ >= size_) co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
        // The first byte of each piece sets the piece length, so partial
        // headers and payload splits are explored too.
        std::size_t piece = 1 + data_[pos_] % 64;
        std::size_t n = std::min({piece, b.size(), size_ - pos_});
        std::memcpy(b.data(), data_ + pos_, n);
        pos_ += n;
        co_return std::pair{std::error_code{}, n};
    }
    asio::awaitable<std::error_code> writeAll(std::span<const asio::const_buffer>) override {
        co_return closed_ ? std::error_code(asio::error::broken_pipe) : std::error_code{};
    }
    void close() override { closed_ = true; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    multiplexer::Settings settings;
    settings.enableKeepAlive = false;
    settings.diagnostics = [](const std::string&) {};
    auto session = multiplexer::Session::client(io.get_executor(), std::make_unique<ScriptedConn>(data, size), settings);
    asio::co_spawn(io, [session]() -> asio::awaitable<void> {
        auto [oec, control] = co_await session->open();
        if (!oec) {
            const char line[] = "token=t subdomain=s type=http local_port=1 public_port=0\n";
            (void)co_await control->writeAll(asio::buffer(line, sizeof line - 1));
        }
        for (;;) {
            auto [ec, stream] = co_await session->accept();
            if (ec) break;
            char buf[300];
            auto [rec, n] = co_await stream->readSome(asio::buffer(buf));
            if (!rec) (void)co_await stream->writeAll(asio::buffer(buf, n));
            co_await stream->close();
        }
    }, asio::detached);
    io.run_for(std::chrono::seconds(5));
    session->close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return 0;
}
