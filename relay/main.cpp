// tarvello-relay: run the whole tunnel path on one machine or your own server.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <variant>

#include "multiplexer/buffers.hpp"
#include "relay/app/command_line.hpp"
#include "relay/app/node.hpp"

using namespace tarvello;

int main(int argc, char** argv) {
    multiplexer::keepFreedMemory();
    auto parsed = relay::parseCommandLine(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const auto& command = std::get<relay::Command>(parsed);

    // SIGINT and SIGTERM are waited for below, by this thread alone.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (command.kind != relay::Command::Kind::serve) return relay::runAccountsCommand(command);

    relay::RelayNode node(command.options);
    if (auto r = node.start(); !r) {
        std::fprintf(stderr, "relay: %s\n", r.error().text().c_str());
        return 1;
    }
    relay::printBanner(node);
    int sig = 0;
    sigwait(&signals, &sig);
    std::fprintf(stderr, "relay: stopping\n");
    node.stop();
    return 0;
}
