// The window's worker: tunnel runs, the guest token and the browser sign-in
// happen here, off the Qt thread. Results come back as signals on the
// controller's own (Qt) thread; nothing the window calls here waits for the
// network or a process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QObject>

#include "internal/error.hpp"
#include "pkg/auth/auth.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::gui {

// A token, or why there is none. (A plain struct: Qt's meta-types cannot
// carry std::expected.)
struct TokenOutcome {
    std::optional<auth::Token> token;
    Error error;
    static TokenOutcome of(const Result<auth::Token>& r) { return r ? TokenOutcome{*r, {}} : TokenOutcome{{}, r.error()}; }
};

class Controller : public QObject {
    Q_OBJECT

public:
    // `tokenLimit`: the whole guest-token request of a run or of fetchToken.
    Controller(tunnel::Timings timings, auth::PollSettings poll, QObject* parent = nullptr,
               std::chrono::milliseconds tokenLimit = auth::kGuestTokenLimit);
    // Stops every run. A run past its token returns at once and is waited
    // for; one still waiting for its token is left to end by itself (within
    // the token's limit), touching nothing of the controller.
    ~Controller() override;

    // A run in callback mode; its events and its end arrive as runEvent and
    // runEnded with the returned id (never 0). Without a token in `request`
    // the run first gets one (the stored one, else a guest token from
    // `baseURL`) and reports it with tokenReady.
    std::uint64_t startRun(tunnel::RunRequest request, std::string baseURL);
    // Ends the run; runEnded follows once it has returned. Unknown ids are ignored.
    void stopRun(std::uint64_t run);

    // The stored token, else a guest token from the service: tokenReady.
    void fetchToken(std::string baseURL);
    // The browser sign-in: signInFinished.
    void signIn(std::string baseURL);

signals:
    void runEvent(std::uint64_t run, const tarvello::tunnel::RunEvent& event);
    void runEnded(std::uint64_t run, const tarvello::Error& error);
    void tokenReady(const tarvello::gui::TokenOutcome& outcome);
    void signInFinished(const tarvello::gui::TokenOutcome& outcome);

private:
    // Where a run's thread stands, as it and the destructor agree.
    struct Phase {
        enum Value { token, running, abandoned };
        std::atomic<int> value = token;
        // The thread moves on to the tunnel, unless the controller has left it.
        bool enterRun() {
            int expected = token;
            return value.compare_exchange_strong(expected, running);
        }
        // The controller leaves a thread still waiting for its token.
        bool abandon() {
            int expected = token;
            return value.compare_exchange_strong(expected, abandoned);
        }
    };
    struct Run {
        std::shared_ptr<tunnel::Tunnel> tunnel;
        std::shared_ptr<Phase> phase;
        std::thread thread;
    };

    // Runs `f` on this object's thread later, unless the controller is gone.
    template <typename F>
    void post(F f);
    // The background task of one run, and its event sink (any thread; posts and returns at once).
    // Static: until the run moves on to its tunnel the controller may be
    // gone, and the thread must not so much as call a member of it.
    static void runTunnel(Controller* self, std::uint64_t run, std::shared_ptr<tunnel::Tunnel> tunnel, std::shared_ptr<Phase> phase,
                   tunnel::RunRequest request, std::string baseURL, std::chrono::milliseconds tokenLimit,
                   std::shared_ptr<std::mutex> aliveMu, std::shared_ptr<bool> alive);
    void showStatus(std::uint64_t run, const tunnel::RunEvent& event);
    void finishRun(std::uint64_t run, const Error& error);
    // Starts `work` on a thread of its own; the thread is joined by the destructor.
    template <typename F>
    void background(F work);

    tunnel::Timings timings_;
    auth::PollSettings poll_;
    std::chrono::milliseconds tokenLimit_;
    std::uint64_t lastRun_ = 0;
    std::map<std::uint64_t, Run> runs_;  // Qt thread only
    // Token and sign-in work. A sign-in may poll for minutes and cannot be
    // interrupted, so the destructor does not wait for it: its thread is
    // detached and finds the controller gone (see `alive_`).
    std::shared_ptr<std::mutex> aliveMu_ = std::make_shared<std::mutex>();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvello::gui
