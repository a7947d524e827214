// The real tarvello binary, driven as a user drives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/fake_api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_relay.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::FakeAPI;
using testsupport::Process;
using testsupport::TestEnv;

namespace {

// Resolved once, during static initialisation. run() puts it in front of the arguments, while the
// end-to-end test starts it directly because that test needs the process while it is still alive.
const std::string kBin = testsupport::BinaryPath("cmd/tarvello");

// Both streams are kept apart, so a test can demand exact text on one and silence on the other.
struct Result {
    int status;
    std::string out, err;
};

// Suits commands that end by themselves. The path of the binary goes in as argv[0], so callers
// pass only what a user would type after the program name.
Result run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {kBin};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env);
    // The wait comes before the output is read, so out and err hold what the program wrote up to
    // its end.
    int status = p.wait(20s);
    return {status, p.out(), p.err()};
}

}  // namespace

// The expected messages also fix the order of the checks: argument count, then port, then domain.
// "tcp abc" lacks -d too, yet must complain about the port.
TEST(CommandLine, ArgumentAndPortChecks) {
    TestEnv env;  // HOME is empty: no credential file anywhere
    // error leaves out the "Error: " prefix and the final newline, which the comparison below
    // adds.
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // "--" ends the options, so "-1" arrives as a port and not as a flag. The last three cases
    // prove that 65535, +80 and 08080 are accepted as ports: they get past that check and stop at
    // the missing domain.
    const Case cases[] = {
        {{"http"}, "accepts 1 arg(s), received 0"},
        {{"http", "1", "2"}, "accepts 1 arg(s), received 2"},
        {{"tcp", "abc"}, "invalid port: abc"},  // the port is checked before the subdomain
        {{"http", "0", "-d", "x"}, "invalid port: 0"},
        {{"http", "65536", "-d", "x"}, "invalid port: 65536"},
        {{"tls", "--", "-1"}, "invalid port: -1"},
        {{"http", " 80", "-d", "x"}, "invalid port:  80"},
        {{"http", "0x50", "-d", "x"}, "invalid port: 0x50"},
        {{"http", "65535"}, "-d / --domain is required"},
        {{"http", "+80"}, "-d / --domain is required"},
        {{"tcp", "08080"}, "-d / --domain is required"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        // Compared as a whole, so usage text printed after the error would fail the test. For "
        // 80" two spaces follow the colon, one from the message and one from the argument.
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.args.back();
        EXPECT_EQ(r.out, "");
    }
    // One environment spans the loop, so this single check covers all eleven runs: a refused
    // command leaves no directory behind.
    EXPECT_FALSE(std::filesystem::exists(env.home() + "/.tarvello"));
}

TEST(CommandLine, HelpVersionAndUnknowns) {
    auto version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, HasSubstr("v0.3.7"));
    auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Expose localhost to the internet via "));
    auto http = run({"http", "--help"});
    EXPECT_THAT(http.out, HasSubstr("API token (optional, uses stored or guest if not provided)"));
    EXPECT_THAT(http.out, HasSubstr("  tarvello http 3333 -d myapp"));
    // The expected text stops right after "<code>.", so the domain that follows it is not pinned
    // here.
    EXPECT_THAT(http.out, HasSubstr("subdomain name (e.g. myapp \u2192 myapp-<code>."));
    auto tls = run({"tls", "--help"});
    EXPECT_THAT(tls.out, HasSubstr("  tarvello tls 5432 -d mydb   # reachable at tls://mydb-<code>."));
    auto unknown = run({"bogus"});
    // A nonzero status is enough here, unlike the exact 1 for bad arguments; what matters is that
    // stderr tells the user where to look.
    EXPECT_NE(unknown.status, 0);
    EXPECT_THAT(unknown.err, HasSubstr("--help"));
    auto flag = run({"http", "80", "--frob"});
    EXPECT_NE(flag.status, 0);
    EXPECT_THAT(flag.err, HasSubstr("--frob"));
}

// The token step: --token touches no file; a stored account e-mail is shown,
// a guest one is not, an empty one shows an empty name.
TEST(CommandLine, TokenStep) {
    struct Case {
        const char* name;
        std::string stored;  // credential file, empty for none
        std::vector<std::string> extra;
        std::string line;  // expected first stdout line, or empty
    };
    const Case cases[] = {
        {"flag", "", {"--token", "T"}, ""},
        {"account", R"({"token":"A","email":"me@example.com"})", {}, "🔑  Signed in as: me@example.com\n"},
        {"guest", R"({"token":"G","email":"guest_77@x"})", {}, ""},
        {"empty e-mail", R"({"token":"E","email":""})", {}, "🔑  Signed in as: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv env;
        env.api("http://127.0.0.1:1");  // the assignment then fails quickly
        if (!c.stored.empty()) {
            std::filesystem::create_directories(env.home() + "/.tarvello");
            // The directory must exist first, as ofstream does not create it and would fail
            // without a word. The temporary stream closes at the end of this statement, so the
            // file is complete before the program starts.
            std::ofstream(env.home() + "/.tarvello/config.json") << c.stored;
        }
        std::vector<std::string> args = {"http", "3000", "-d", "myapp"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = run(args);
        EXPECT_EQ(r.status, 1);
        // This is the whole of stdout, not only its beginning: the assignment fails, so nothing
        // may follow the account line.
        EXPECT_EQ(r.out, c.line);
        // The text after the last colon is left open, since it holds the reason for the failed
        // connection.
        EXPECT_THAT(r.err, HasSubstr("Error: assignment failed: cannot reach http://127.0.0.1:1/tunnels/assign: "));
        if (c.stored.empty()) {
            EXPECT_FALSE(std::filesystem::exists(env.home() + "/.tarvello/config.json"));
        }
    }
    // No token anywhere and no service: the token error with its advice.
    TestEnv env;
    env.api("http://127.0.0.1:1");
    // With neither --token nor a stored file a guest token is requested, and that fails before any
    // assignment is tried.
    auto r = run({"tcp", "22", "-d", "db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, testing::StartsWith("Error: failed to get token. Run `tarvello login` or provide --token\n"
                                           "failed to request guest token: "));
}

// End to end: a request through the public address reaches a local server;
// SIGINT ends the run cleanly with status 130.
TEST(CommandLine, TunnelEndToEndAndInterrupt) {
    TestEnv env;
    httplib::Server local;
    local.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello from local", "text/plain"); });
    // Bound on this thread, so the port number is known before the listening thread starts and
    // before it is passed to the program.
    int localPort = local.bind_to_any_port("127.0.0.1");
    std::thread localThread([&] { local.listen_after_bind(); });

    // Declared before it is filled because the callback asks the relay for its own public port.
    // The callback captures the variable by reference and must not run until the assignment is
    // done.
    std::unique_ptr<testsupport::TestRelay> relay;
    relay = std::make_unique<testsupport::TestRelay>([&](const std::string&) {
        return std::optional<std::string>("http://127.0.0.1:" + std::to_string(relay->publicPort()));
    });
    FakeAPI api;
    // The program learns the relay's address from this answer. relay is declared before api and so
    // outlives the handler that reads it.
    api.post("/tunnels/assign", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(nlohmann::json{{"server_addr", relay->relayAddr()}, {"subdomain", "myapp-1"}}.dump(), "application/json");
    });
    env.api(api.url());

    // One relay and one API serve both passes; each signal gets a process of its own.
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Process p({kBin, "http", std::to_string(localPort), "-d", "myapp", "--token", "T"});
        // The forwarding address must already be in the output when this text appears, which is
        // why the checks below need no further wait.
        ASSERT_TRUE(p.waitForOutput("Network ready", 15s)) << p.out() << p.err();
        const std::string url = "http://127.0.0.1:" + std::to_string(relay->publicPort());
        EXPECT_THAT(p.out(), HasSubstr("\nForwarding:  " + url + " \u2192 localhost:" + std::to_string(localPort) + "\n\n"));
        EXPECT_THAT(p.out(), HasSubstr("\x1b[32;1m" + url + "\x1b[0m"));
        httplib::Client client("127.0.0.1", relay->publicPort());
        auto res = client.Get("/");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body, "hello from local");
        p.signal(sig);
        // The shell convention for an end by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and
        // gives 143.
        EXPECT_EQ(p.wait(5s), 128 + sig);
        EXPECT_EQ(p.err(), "");
    }
    // stop() makes listen_after_bind return; without it the join would block forever.
    local.stop();
    localThread.join();
}
