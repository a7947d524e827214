// The root command and the tree's assembly, in the order users see it.
#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "config/environments/environments.hpp"
#include "config/environments/presets.hpp"

namespace tarvello::cmd {

// Builds the command tree and turns a command line into an exit status. The constructor registers
// the subcommands; execute() parses, then runs the action a subcommand left in action_, or prints
// the help when there is none.
const std::string Version = TARVELLO_VERSION;

std::optional<int> parsePort(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value cannot overflow however long the text is: 1234567 is
        // refused at its seventh digit, while 0080 still gives 80.
        if (value > 1'000'000) return std::nullopt;  // far outside the range already
    }
    if (negative) value = -value;
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<int>(value);
}

CommandTree::CommandTree()
    : root_(std::make_unique<CLI::App>("Expose localhost to the internet via " + environments::Base.BaseDomain, "tarvello")) {
    root_->set_version_flag("--version", Version);
    root_->require_subcommand(0, 1);
    setupTunnel("http", "http", "Expose a local HTTP port", "myapp", "  tarvello http 3333 -d myapp");
    setupLogin();
    setupTunnel("tcp", "tcp", "Expose a local TCP port", "mydb", "  tarvello tcp 2222 -d mydb");
    setupTunnel("tls", "tls", "Expose a local TCP port through a TLS-terminated tunnel", "mysecure",
                "  tarvello tls 5432 -d mydb   # reachable at tls://mydb-<code>." + environments::Base.BaseDomain + ":8443");
    setupStart();
}

int CommandTree::execute(int argc, char** argv, const TunnelObserver& observer) {
    try {
        root_->parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions; exit() prints their text and
        // returns 0 for them.
        return root_->exit(e);
    }
    if (!action_) {
        std::cout << root_->help();
        return 0;
    }
    auto result = action_(observer);
    if (!result) {
        // Flushes earlier output first, so the error appears after it.
        std::fflush(stdout);
        std::fprintf(stderr, "Error: %s\n", result.error().text().c_str());
        return 1;
    }
    return 0;
}

}  // namespace tarvello::cmd
