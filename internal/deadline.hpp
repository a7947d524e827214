// A time limit on work a coroutine awaits: when the time is up, `onExpiry`
// runs (it closes what the work waits on, which ends the wait). The limit
// ends with the Deadline object, which lives in the coroutine's frame.
//
// The timer's handler may already be queued when the work finishes at the
// same moment; it then runs after the Deadline (and perhaps the whole frame)
// is gone. The handler therefore holds only a shared record, never the
// frame, and does nothing once the Deadline has ended.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace tarvello::internal {

class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit, std::function<void()> onExpiry)
        : timer_(ex, limit) {
        timer_.async_wait([shared = shared_, f = std::move(onExpiry)](std::error_code ec) {
            if (ec || !shared->live) return;
            shared->expired = true;
            f();
        });
    }
    ~Deadline() {
        shared_->live = false;
        timer_.cancel();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Whether the time ran out (and `onExpiry` ran).
    bool expired() const { return shared_->expired; }

private:
    struct Shared {
        bool live = true;
        bool expired = false;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    asio::steady_timer timer_;
};

}  // namespace tarvello::internal
