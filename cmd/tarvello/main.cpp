// The console program: runs the command tree over the process arguments.
// Ctrl+C and SIGTERM stop a running tunnel cleanly before the exit.
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cmd/cmd.hpp"
#include "multiplexer/buffers.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace {

std::mutex tunnelMu;
std::function<void()> running;  // stops the running command's tunnels
int caughtSignal = 0;

// Waits for SIGINT/SIGTERM on a thread of its own (they are blocked everywhere else).
void watchSignals(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::lock_guard lock(tunnelMu);
        if (caughtSignal != 0 || !running) {
            // A second signal, or nothing to stop: leave at once.
            std::fflush(stdout);
            std::_Exit(128 + sig);
        }
        caughtSignal = sig;
        running();
    }
}

}  // namespace

int main(int argc, char** argv) {
    multiplexer::keepFreedMemory();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watchSignals, set).detach();

    tarvello::cmd::CommandTree tree;
    int status = tree.execute(argc, argv, [](std::function<void()> stop) {
        std::lock_guard lock(tunnelMu);
        running = std::move(stop);
    });
    std::lock_guard lock(tunnelMu);
    // A stopped tunnel has said so on its own line.
    if (caughtSignal != 0) {
        std::fflush(stdout);
        std::_Exit(128 + caughtSignal);
    }
    std::fflush(stdout);
    std::_Exit(status);
}
