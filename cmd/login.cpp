// tarvello login: browser sign-in.
#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "config/config.hpp"
#include "pkg/auth/auth.hpp"
#include "pkg/tunnel/internal.hpp"

namespace tarvello::cmd {

// Registers the login command and runs it: the callback only stores an action while parsing, and
// execute() calls it afterwards, so the browser sign-in starts after the command line has parsed
// and its error is printed there.
void CommandTree::setupLogin() {
    auto* login = root_->add_subcommand("login", "Sign in or register via browser");
    login->allow_extras();  // extra arguments are not looked at
    login->callback([this] { action_ = [](const TunnelObserver&) { return runLogin(); }; });
}

Result<void> runLogin() {
    auto cfg = config::Load();
    auto signedIn = auth::StartWebLogin(cfg.BaseURL);
    if (!signedIn) return Fail(signedIn.error());
    tunnel::writeStdout(fmt::format("✅  Successfully signed in as {}\n", signedIn->email));
    return {};
}

}  // namespace tarvello::cmd
