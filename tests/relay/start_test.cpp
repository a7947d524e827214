// tarvello start: a project's tunnels from a tunnels file, all in one
// process, against the real relay; and files that are wrong, which must say
// where.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tests/relay/relay_env.hpp"
#include "tests/support/http_server.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Process;
using testsupport::TestEnv;

using namespace relaytest;

namespace {

// Missing parent folders are made first, since std::ofstream creates files but not directories. An
// existing file is truncated, so a loop can rewrite one path case after case.
void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // process started afterwards reads the whole text.
    std::ofstream(path) << text;
}

// Hashes the text in one call and returns 64 lowercase hex digits, two for each of the 32 digest
// bytes. The 02 in the format keeps leading zeros: byte 10 becomes "0a", not "a".
std::string sha256Hex(const std::string& text) {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned char c : digest) out += fmt::format("{:02x}", c);
    return out;
}

// A local service that says which one it is.
std::unique_ptr<testsupport::HttpServer> service(const std::string& name) {
    // Both lambdas capture name by value, because the handler runs long after this function's
    // reference parameter is gone.
    return std::make_unique<testsupport::HttpServer>([name](httplib::Server& s) {
        // The pattern matches every GET path, "/" included. Echoing the path lets a test check
        // both which service answered and that the path came through unchanged.
        s.Get("/.*", [name](const httplib::Request& req, httplib::Response& res) {
            res.set_content("I am " + name + " at " + req.path, "text/plain");
        });
    });
}

// The line of tunnel `name` as it last appeared (every change is a new line
// when the output is not a terminal).
std::string lastLine(const std::string& out, const std::string& name) {
    // Stays empty when the tunnel has not printed a line yet. The space after the name in the test
    // below keeps "web" from matching a line of "web2".
    std::string found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + " ")) found = line;
    return found;
}

// Polls until the latest line of every named tunnel ends in "online", or the limit passes. A
// tunnel without a line yields an empty string and so counts as not online. The state is checked
// before the deadline, so even a tiny limit gets one look.
bool allOnline(Process& p, const std::vector<std::string>& names, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const bool online = std::all_of(names.begin(), names.end(), [&](const std::string& n) { return lastLine(p.out(), n).ends_with("  online"); });
        if (online) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        p.waitForOutput("\x01", 200ms);  // reads what came meanwhile
    }
}

// Takes the first http or tcp URL, up to the next space; https does not match. Without one the
// result is empty, which the callers' HasSubstr assertions then report.
std::string urlIn(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("(http|tcp)://[^ ]+")) ? m.str(0) : "";
}

}  // namespace

TEST(TunnelsFile, StartsEveryTunnelInOneProcessWithOneInspector) {
    TestEnv env;
    Relay r(env);
    auto web = service("web"), api = service("api"), db = service("db");
    // The port is chosen up front because it goes into the file and is needed again to check the
    // printed address and to query the inspector.
    const int inspector = freePort();
    const std::string file = env.home() + "/project/tarvello.toml";
    // The hash covers the whole "dev:pw" pair, not the password alone, with the user name repeated
    // in clear before it. The db tunnel is tcp but leads to an HTTP service, so the same curl
    // helper can test it.
    write(file, fmt::format(R"(# the team's tunnels
inspect = "127.0.0.1:{}"

[tunnels.web]
proto = "http"
port = {}
subdomain = "web"
basic_auth_hash = ["dev:{}"]
request_header_add = "X-From: file"

[tunnels.api]
proto = "http"
port = {}
subdomain = "api"

[tunnels.db]
proto = "tcp"
port = {}
subdomain = "db"
)",
                            inspector, web->port(), sha256Hex("dev:pw"), api->port(), db->port()));
    Process client({testsupport::BinaryPath("cmd/tarvello"), "start", "--all", "--config", file}, clientEnv(r, env));
    ASSERT_TRUE(allOnline(client, {"web", "api", "db"}, 40s)) << client.out() << client.err();
    // One snapshot, taken once all are online, supplies all three URLs. They are asserted before
    // use because the requests below are built from them.
    const std::string out = client.out();
    const std::string webURL = urlIn(lastLine(out, "web")), apiURL = urlIn(lastLine(out, "api")), dbURL = urlIn(lastLine(out, "db"));
    ASSERT_THAT(webURL, HasSubstr("http://web-"));
    ASSERT_THAT(apiURL, HasSubstr("http://api-"));
    ASSERT_THAT(dbURL, HasSubstr("tcp://localhost:"));
    EXPECT_THAT(lastLine(out, "web"), HasSubstr("\u2192 localhost:" + std::to_string(web->port())));
    EXPECT_THAT(out, HasSubstr("Inspector:   http://127.0.0.1:" + std::to_string(inspector)));
    EXPECT_THAT(out, testing::Not(HasSubstr("\x1b[47m"))) << "no QR codes without --qr";

    // Each tunnel reaches its own service, with its own rules.
    struct Case {
        std::string url;
        std::vector<std::string> curlArgs;
        std::string want;
    };
    const Case cases[] = {
        {webURL + "/a", {"-w", "%{http_code}"}, "401"},  // the refusal's page is in the body; the status ends it
        {webURL + "/a", {"-u", "dev:wrong", "-o", "/dev/null", "-w", "%{http_code}"}, "401"},
        {webURL + "/a", {"-u", "dev:pw"}, "I am web at /a"},
        {apiURL + "/b", {}, "I am api at /b"},
        {"http://127.0.0.1:" + dbURL.substr(dbURL.rfind(':') + 1) + "/c", {}, "I am db at /c"},
    };
    for (const auto& c : cases) {
        const std::string got = curl(c.url, c.curlArgs);
        EXPECT_TRUE(got.ends_with(c.want)) << c.url << ": " << got;
    }

    // One inspector: both http tunnels' requests, each with its tunnel.
    httplib::Client page("127.0.0.1", inspector);
    auto listed = page.Get("/api/requests");
    ASSERT_TRUE(listed) << "inspector";
    // With exceptions off, malformed JSON gives a discarded value instead of throwing; the array
    // check then fails and prints the body.
    auto list = nlohmann::json::parse(listed->body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << listed->body;
    // A multiset ignores the order of the entries but keeps duplicates, so both 401 answers of web
    // must be listed. The request to db must not appear, as its tunnel is tcp.
    std::multiset<std::string> seen;
    for (const auto& e : list)
        if (e.value("path", "") != "/")  // the readiness probes' own
            seen.insert(e.value("tunnel", "?") + " " + std::to_string(e.value("status", 0)));
    EXPECT_EQ(seen, (std::multiset<std::string>{"web 401", "web 401", "web 200", "api 200"})) << listed->body;

    // Ctrl-C ends them all.
    client.signal(SIGINT);
    // SIGINT is 2, so the expected status is 130. Waiting for the exit first lets the final
    // "stopped" lines be printed before they are checked.
    EXPECT_EQ(client.wait(10s), 128 + SIGINT);
    for (const char* name : {"web", "api", "db"}) EXPECT_TRUE(lastLine(client.out(), name).ends_with("  stopped")) << client.out();
}

// Every mistake in a file stops the command before anything starts, with
// the file, the line and the key.
TEST(TunnelsFile, ABrokenFileNamesTheLineAndTheKey) {
    TestEnv env;
    const std::string file = env.home() + "/t.toml";
    const std::string head = "[tunnels.web]\nproto = \"http\"\nport = 3000\nsubdomain = \"web\"\n";
    struct Case {
        std::string text;
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {"colour = 1\n" + head, {"--all"}, file + ":1: colour: no such key"},
        {head + "subdomian = \"x\"\n", {"--all"}, file + ":5: tunnels.web.subdomian: no such option"},
        {"[tunnels.web]\nproto = \"http\"\nport = \"3000\"\nsubdomain = \"web\"\n", {"--all"}, file + ":3: tunnels.web.port: expected a port"},
        {"[tunnels.web]\nproto = \"http\"\nport = 70000\nsubdomain = \"web\"\n", {"--all"}, file + ":3: tunnels.web.port: expected a port"},
        {"[tunnels.web]\nproto = \"udp\"\nport = 1\nsubdomain = \"web\"\n", {"--all"}, file + ":2: tunnels.web.proto: expected \"http\""},
        {"[tunnels.web]\nproto = \"http\"\nsubdomain = \"web\"\n", {"--all"}, file + ":1: tunnels.web.port: missing"},
        {"[tunnels.db]\nproto = \"tcp\"\nport = 5432\nsubdomain = \"db\"\nbasic_auth = \"a:b\"\n", {"--all"},
         file + ":5: tunnels.db.basic_auth: only http tunnels take this option"},
        {head + "allow_cidr = [\"10.0.0.0/8\", \"10.0.0.0/33\"]\n", {"--all"}, file + ":5: tunnels.web.allow_cidr: 10.0.0.0/33: give"},
        {head + "basic_auth_hash = [\"dev:abc\"]\n", {"--all"}, file + ":5: tunnels.web.basic_auth_hash: give USER:HEX"},
        {head + "inspect = \"yes\"\n", {"--all"}, file + ":5: tunnels.web.inspect: expected true or false"},
        {head + "request_header_add = [\"X-A: 1\", 2]\n", {"--all"}, file + ":5: tunnels.web.request_header_add: expected a string"},
        {"[tunnels.web]\nproto = \"http\"\nport = = 3\n", {"--all"}, file + ":3:"},
        {"inspect = 3\n" + head, {"--all"}, file + ":1: inspect: expected an address"},
        {"", {"--all"}, file + ": no tunnels"},
        {head, {"api"}, "no tunnel named api in " + file + " (it has web)"},
        {head, {}, "give the tunnels to start, or --all"},
        {head, {"web", "--all"}, "give tunnel names or --all, not both"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(file, c.text);
        std::vector<std::string> argv = {testsupport::BinaryPath("cmd/tarvello"), "start", "--config", file};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // The API address is one where no server is expected, so the case relies on the file or
        // argument error being reported before any connection.
        Process p(argv, {{"TARVELLO_API_URL", "http://127.0.0.1:1"}});
        EXPECT_EQ(p.wait(10s), 1);
        EXPECT_THAT(p.err(), HasSubstr("Error: " + c.error));
        EXPECT_THAT(p.out(), testing::Not(HasSubstr("connecting")));
    }
    // A file named with --config that does not exist is an error of its own, worded differently
    // from a file without tunnels.
    Process missing({testsupport::BinaryPath("cmd/tarvello"), "start", "--all", "--config", env.home() + "/none.toml"});
    EXPECT_EQ(missing.wait(10s), 1);
    EXPECT_THAT(missing.err(), HasSubstr("Error: cannot read " + env.home() + "/none.toml"));
}

// Without --config: ./tarvello.toml, else ~/.tarvello/tunnels.toml.
TEST(TunnelsFile, TheFileIsFoundInTheProjectThenInTheHome) {
    TestEnv env;
    const std::string project = env.home() + "/project";
    write(env.home() + "/.tarvello/tunnels.toml", "[tunnels.home]\nproto = \"tcp\"\nport = 1\nsubdomain = \"h\"\n");
    std::filesystem::create_directories(project);
    // The shell is there to change the working directory. Paths are passed as $1 and $2 ("sh"
    // fills $0), so they need no quoting inside the script, and exec replaces the shell with the
    // command, which is then what the wait applies to.
    auto run = [&] {
        // A name neither file has: the error says which file was read.
        Process p({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" start none", "sh", project, testsupport::BinaryPath("cmd/tarvello")},
                  {{"HOME", env.home()}});
        p.wait(10s);
        return p.err();
    };
    EXPECT_THAT(run(), HasSubstr("no tunnel named none in " + env.home() + "/.tarvello/tunnels.toml (it has home)"));
    // Now both files exist and the project's must win. The error shows it by the relative name and
    // by listing "here" instead of "home".
    write(project + "/tarvello.toml", "[tunnels.here]\nproto = \"tcp\"\nport = 1\nsubdomain = \"h\"\n");
    EXPECT_THAT(run(), HasSubstr("no tunnel named none in tarvello.toml (it has here)"));
    // With both removed the search finds nothing, which must give its own error rather than an
    // unknown tunnel name.
    std::filesystem::remove(env.home() + "/.tarvello/tunnels.toml");
    std::filesystem::remove(project + "/tarvello.toml");
    EXPECT_THAT(run(), HasSubstr("Error: no tunnels file"));
}
