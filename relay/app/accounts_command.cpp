/*
 * Runs one domain or account command from the command line against the relay's store and prints
 * the outcome. It loads a State from the command's options and then carries out the single action
 * that command.kind selects. Results go to standard output; failures go to standard error with
 * exit status 1, so a script can tell them apart.
 */
#include <cstdio>
#include <ctime>

#include "internal/text.hpp"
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
    // Integer division drops the milliseconds, and the format then drops the seconds: 90500 ms
    // prints as 1970-01-01 00:01 UTC.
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
    // Must succeed before any of the actions below touches the store.
    if (auto r = state.Load(); !r) return fail(r.error().text());
    if (command.kind == Command::Kind::domainsAdd) {
        if (auto r = state.addDomain(command.host, command.email, command.subdomain); !r) return fail(r.error().text());
        std::printf("%s serves the tunnel %s of %s\n", internal::asciiLower(command.host).c_str(), command.subdomain.c_str(),
                    command.email.c_str());
        std::printf("point %s at this relay (a CNAME to a name under %s)\n", internal::asciiLower(command.host).c_str(),
                    command.options.domain.c_str());
    } else if (command.kind == Command::Kind::domainsRemove) {
        auto r = state.removeDomain(command.host);
        if (!r) return fail(r.error().text());
        // The removal itself worked but found nothing to remove. That still exits with 1, so a
        // mistyped host is noticed.
        if (!*r) return fail(command.host + " is not a custom domain here");
        std::printf("removed %s\n", command.host.c_str());
    } else if (command.kind == Command::Kind::domainsList) {
        auto list = state.domains();
        if (!list) return fail(list.error().text());
        for (const auto& d : *list) std::printf("%s  %s  %s\n", d.host.c_str(), d.email.c_str(), d.name.c_str());
    } else if (command.kind == Command::Kind::accountsAdd) {
        auto invitation = state.invite(command.email);
        if (!invitation) return fail(invitation.error().text());
        std::printf("invited %s\ninvitation code: %s (signs in one device, until %s)\n", command.email.c_str(),
                    invitation->code.c_str(), utcTime(invitation->expiresAt).c_str());
    } else if (command.kind == Command::Kind::accountsRemove) {
        auto r = state.uninvite(command.email);
        if (!r) return fail(r.error().text());
        if (!*r) return fail(command.email + " is not invited");
        std::printf("removed %s\n", command.email.c_str());
    } else {
        // Takes every kind not named above, so a new command needs its own branch before this one
        // or it would list the invitations.
        auto list = state.invites();
        if (!list) return fail(list.error().text());
        for (const auto& e : *list) std::printf("%s\n", e.c_str());
    }
    return 0;
}

}  // namespace tarvello::relay
