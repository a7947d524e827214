// tarvello-relay's command line: its flags fill Options (checked and with
// their defaults filled in), or name an accounts subcommand.
#pragma once

#include <string>
#include <variant>

#include "relay/log.hpp"
#include "relay/options.hpp"

namespace tarvello::relay {

struct Command {
    enum class Kind { serve, accountsAdd, accountsList, accountsRemove, domainsAdd, domainsList, domainsRemove };
    Kind kind = Kind::serve;
    Options options;
    LogFormat logFormat = LogFormat::text;
    std::string email;      // of accounts add and remove, and domains add
    std::string host;       // of domains add and remove
    std::string subdomain;  // of domains add
};

// The command, or the exit status when there is nothing to run (--help,
// --version, or a flag in error, which has been said on stderr).
std::variant<Command, int> parseCommandLine(int argc, char** argv);

// tarvello-relay accounts add|list|remove: the invitations of --signin=invite.
int runAccountsCommand(const Command& command);

// What the relay serves, and how clients reach it, on stdout.
class RelayNode;
void printBanner(RelayNode& node);

}  // namespace tarvello::relay
