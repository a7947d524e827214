#include "cmd/tarvello-gui/controller.hpp"

#include "cmd/cmd.hpp"

namespace tarvello::gui {

Controller::Controller(tunnel::Timings timings, auth::PollSettings poll, QObject* parent, std::chrono::milliseconds tokenLimit)
    : QObject(parent), timings_(std::move(timings)), poll_(poll), tokenLimit_(tokenLimit) {}

Controller::~Controller() {
    {
        std::lock_guard lock(*aliveMu_);
        *alive_ = false;
    }
    for (auto& [id, run] : runs_) run.tunnel->Stop();
    // A run's Stop ends its Run at once; a token request cannot be cut
    // short, so a thread still in it is not waited for here.
    for (auto& [id, run] : runs_) {
        if (run.phase->abandon()) run.thread.detach();
        else run.thread.join();
    }
}

template <typename F>
void Controller::post(F f) {
    // Held across both the check and the queuing, so the destructor cannot get past clearing
    // alive_ in between.
    std::lock_guard lock(*aliveMu_);
    if (*alive_) QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection);
}

template <typename F>
void Controller::background(F work) {
    // The thread owns copies of the mutex and flag, since the members may be gone when work()
    // returns. The work itself runs without the lock, or the destructor would wait for it.
    std::thread([this, mu = aliveMu_, alive = alive_, work = std::move(work)]() mutable {
        auto deliver = work();
        std::lock_guard lock(*mu);
        if (*alive) QMetaObject::invokeMethod(this, std::move(deliver), Qt::QueuedConnection);
    }).detach();
}

std::uint64_t Controller::startRun(tunnel::RunRequest request, std::string baseURL) {
    const std::uint64_t id = ++lastRun_;
    auto tunnel = std::make_shared<tunnel::Tunnel>(timings_);
    auto phase = std::make_shared<Phase>();
    runs_[id] = Run{tunnel, phase,
                    std::thread(&Controller::runTunnel, this, id, tunnel, phase, std::move(request), std::move(baseURL),
                                tokenLimit_, aliveMu_, alive_)};
    return id;
}

void Controller::stopRun(std::uint64_t run) {
    if (auto it = runs_.find(run); it != runs_.end()) it->second.tunnel->Stop();
}

// Until enterRun succeeds the controller may be gone: this thread then
// reaches it only through `aliveMu` and `alive` (and `self` only as the
// address Qt delivers to while it is alive), never through its members.
void Controller::runTunnel(Controller* self, std::uint64_t run, std::shared_ptr<tunnel::Tunnel> tunnel,
                           std::shared_ptr<Phase> phase, tunnel::RunRequest request, std::string baseURL,
                           std::chrono::milliseconds tokenLimit, std::shared_ptr<std::mutex> aliveMu,
                           std::shared_ptr<bool> alive) {
    request.version = cmd::Version;
    const auto deliver = [&](auto f) {
        std::lock_guard lock(*aliveMu);
        if (*alive) QMetaObject::invokeMethod(self, std::move(f), Qt::QueuedConnection);
    };
    if (request.token.empty()) {
        auto token = auth::EnsureToken(baseURL, tokenLimit);
        deliver([self, outcome = TokenOutcome::of(token)] { emit self->tokenReady(outcome); });
        if (!token) {
            Error failed("failed to get token: " + token.error().text(), token.error());
            if (phase->enterRun()) deliver([self, run, failed] { self->finishRun(run, failed); });
            return;
        }
        request.token = token->token;
    }
    if (!phase->enterRun()) return;
    // From here the controller waits for this thread before it goes.
    Error err = tunnel->Run(request, tunnel::RunMode::Callback,
                            [self, run](const tunnel::RunEvent& event) { self->showStatus(run, event); });
    self->post([self, run, err] { self->finishRun(run, err); });
}

void Controller::showStatus(std::uint64_t run, const tunnel::RunEvent& event) {
    using Kind = tunnel::RunEvent::Kind;
    if (event.kind == Kind::Stopped || event.kind == Kind::Failed) return;  // runEnded says it
    post([this, run, event] { emit runEvent(run, event); });
}

void Controller::finishRun(std::uint64_t run, const Error& error) {
    if (auto it = runs_.find(run); it != runs_.end()) {
        it->second.thread.join();  // it has returned: it posted this as its last step
        runs_.erase(it);
    }
    emit runEnded(run, error);
}

void Controller::fetchToken(std::string baseURL) {
    background([this, baseURL = std::move(baseURL), limit = tokenLimit_] {
        auto outcome = TokenOutcome::of(auth::EnsureToken(baseURL, limit));
        return [this, outcome] { emit tokenReady(outcome); };
    });
}

void Controller::signIn(std::string baseURL) {
    background([this, baseURL = std::move(baseURL), poll = poll_] {
        auto outcome = TokenOutcome::of(auth::StartWebLogin(baseURL, poll));
        return [this, outcome] { emit signInFinished(outcome); };
    });
}

}  // namespace tarvello::gui
