#include <cstdio>

#include "relay/app/command_line.hpp"
#include "relay/relay.hpp"

namespace tarvello::relay {
namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "relay: %s\n", text.c_str());
    return 1;
}

}  // namespace

int runAccountsCommand(const Command& command) {
    State state(command.options);
    if (auto r = state.Load(); !r) return fail(r.error().text());
    if (command.kind == Command::Kind::accountsAdd) {
        if (auto r = state.invite(command.email); !r) return fail(r.error().text());
        std::printf("invited %s\n", command.email.c_str());
    } else if (command.kind == Command::Kind::accountsRemove) {
        auto r = state.uninvite(command.email);
        if (!r) return fail(r.error().text());
        if (!*r) return fail(command.email + " is not invited");
        std::printf("removed %s\n", command.email.c_str());
    } else {
        auto list = state.invites();
        if (!list) return fail(list.error().text());
        for (const auto& e : *list) std::printf("%s\n", e.c_str());
    }
    return 0;
}

}  // namespace tarvello::relay
