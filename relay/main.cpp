// tarvello-relay: run the whole tunnel path on one machine or your own server.
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <thread>
#include <cstdio>
#include <variant>

#include "multiplexer/buffers.hpp"
#include "relay/app/command_line.hpp"
#include "relay/app/node.hpp"
#include "relay/log.hpp"

using namespace tarvello;

// jemalloc (the relay's allocator outside sanitizer builds) gives memory that
// is no longer used back to the system only while something allocates,
// unless a thread of its own does it: a relay gone quiet after its visitors
// left would otherwise keep what they made it hold. Other allocators never
// read this.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,dirty_decay_ms:3000";
}

int main(int argc, char** argv) {
    multiplexer::keepFreedMemory();
    auto parsed = relay::parseCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& command = std::get<relay::Command>(parsed);

    // SIGINT, SIGTERM and SIGHUP are waited for below, by this thread alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (command.kind != relay::Command::Kind::serve) return relay::runAccountsCommand(command);

    relay::setLogFormat(command.logFormat);
    relay::RelayNode node(command.options);
    if (auto r = node.start(); !r) {
        relay::logText("relay: " + r.error().text());
        relay::flushLog();
        return 1;
    }
    relay::printBanner(node);
    int sig = 0;
    // SIGHUP: the public certificate's files are read again.
    while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) node.refreshCertificates();
    // SIGTERM: public connections under way may finish; a second signal
    // (or SIGINT, typed at a terminal) stops at once.
    if (sig == SIGTERM) {
        relay::logText("relay: draining (a second signal stops at once)");
        std::atomic<bool> cut = false, drained = false;
        std::thread draining([&] {
            node.drain(cut);
            drained = true;
        });
        const timespec tick{0, 50'000'000};
        while (!drained)
            if (const int s = sigtimedwait(&signals, nullptr, &tick); s > 0 && s != SIGHUP) cut = true;
        draining.join();
    }
    relay::logText("relay: stopping");
    node.stop();
    relay::flushLog();
    return 0;
}
