/*
 * Carries out one accounts subcommand: loads the state from the configured store, then invites an
 * address, removes one or lists them. Results go to stdout, errors to stderr, and the return value
 * serves as exit status, 0 or 1.
 */
#include <cstdio>
#include <ctime>

#include "relay/app/command_line.hpp"
#include "relay/relay.hpp"

namespace tarvello::relay {
namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "relay: %s\n", text.c_str());
    return 1;
}

// "2026-12-25 13:40 UTC"
std::string utcTime(std::int64_t ms) {
    // Whole seconds only: 61500 ms becomes 61, printed as 00:01.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

}  // namespace

int runAccountsCommand(const Command& command) {
    State state(command.options);
    if (auto r = state.Load(); !r) return fail(r.error().text());
    if (command.kind == Command::Kind::accountsAdd) {
        auto invitation = state.invite(command.email);
        if (!invitation) return fail(invitation.error().text());
        std::printf("invited %s\ninvitation code: %s (signs in one device, until %s)\n", command.email.c_str(),
                    invitation->code.c_str(), utcTime(invitation->expiresAt).c_str());
    } else if (command.kind == Command::Kind::accountsRemove) {
        auto r = state.uninvite(command.email);
        if (!r) return fail(r.error().text());
        // The call worked but there was nothing to remove; a script sees this as a failure too.
        if (!*r) return fail(command.email + " is not invited");
        std::printf("removed %s\n", command.email.c_str());
    } else {
        // Reached for any kind but add and remove, so the caller must pass accounts commands only.
        auto list = state.invites();
        if (!list) return fail(list.error().text());
        for (const auto& e : *list) std::printf("%s\n", e.c_str());
    }
    return 0;
}

}  // namespace tarvello::relay
