// The client's HTTPS requests trust the authorities that OpenSSL's own
// variables name, so an API behind a team's private authority needs no
// switch that turns verification off.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/http.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

using namespace std::chrono_literals;

namespace {

bool run(const std::vector<std::string>& argv) { return testsupport::Process(argv).wait(30s) == 0; }

// An HTTPS server for "localhost" with a certificate of a private authority.
class PrivateAuthority : public testing::Test {
protected:
    // Makes a self-signed authority and a leaf certificate signed by it, then serves one small
    // file over HTTPS with the leaf. The authority's certificate has a directory to itself, so
    // that a case can name either the file or the directory.
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's files.
        dir = std::filesystem::temp_directory_path() / ("tarvello-http-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "authorities");
        const std::string d = dir.string();
        const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2"};
        auto req = [&](std::vector<std::string> extra) {
            std::vector<std::string> argv = {"/usr/bin/openssl", "req", "-x509"};
            argv.insert(argv.end(), key.begin(), key.end());
            argv.insert(argv.end(), extra.begin(), extra.end());
            return run(argv);
        };
        ASSERT_TRUE(req({"-keyout", d + "/ca.key", "-out", d + "/authorities/ca.pem", "-subj", "/CN=team authority"}));
        // The alternative name must match the host in request(), or verification would fail even
        // with the authority trusted.
        ASSERT_TRUE(req({"-keyout", d + "/leaf.key", "-out", d + "/leaf.pem", "-subj", "/CN=localhost", "-addext",
                         "subjectAltName=DNS:localhost", "-CA", d + "/authorities/ca.pem", "-CAkey", d + "/ca.key"}));
        // OpenSSL finds certificates in a directory by hash-named links; without this step the
        // SSL_CERT_DIR case could not find ca.pem.
        ASSERT_TRUE(run({"/usr/bin/openssl", "rehash", d + "/authorities"}));
        std::ofstream(dir / "who") << "private\n";
        port = testsupport::FreeLoopbackPort();
        // The cd matters because -WWW serves files relative to the working directory, and exec
        // puts the server in the shell's place, so the process held here is the server itself.
        server = std::make_unique<testsupport::Process>(std::vector<std::string>{
            "/bin/sh", "-c", "cd " + d + " && exec /usr/bin/openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                                 " -cert leaf.pem -key leaf.key -WWW"});
        // An error that mentions SSL also ends the wait: the private certificate is refused, but
        // the server has answered. Other errors are tried again, up to 100 times 50 ms apart.
        for (int i = 0; i < 100; ++i) {
            auto probe = tarvello::internal::httpDo(request());
            if (probe || probe.error().text().find("SSL") != std::string::npos) break;
            std::this_thread::sleep_for(50ms);
        }
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        // The server goes first, as it works in the directory removed next.
        server.reset();
        std::filesystem::remove_all(dir);
    }
    tarvello::internal::HttpRequest request() const {
        tarvello::internal::HttpRequest r;
        r.url = "https://localhost:" + std::to_string(port) + "/who";
        r.timeout = 5s;
        return r;
    }

    std::filesystem::path dir;
    int port = 0;
    std::unique_ptr<testsupport::Process> server;
};

TEST_F(PrivateAuthority, TrustedThroughOpenSSLsVariables) {
    struct Case {
        const char* variable;  // nullptr: neither is set
        std::string value;
        bool trusted;
    };
    // The first case shows that the server is not trusted by default, so the two successes come
    // from the variables. The last names a file that exists but holds a key, so merely setting a
    // variable must not be enough.
    const std::vector<Case> cases = {
        {nullptr, "", false},
        {"SSL_CERT_FILE", (dir / "authorities" / "ca.pem").string(), true},
        {"SSL_CERT_DIR", (dir / "authorities").string(), true},
        {"SSL_CERT_FILE", (dir / "leaf.key").string(), false},  // not an authority
    };
    for (const auto& c : cases) {
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_DIR");
        // All cases run in one process, so each starts with both variables cleared and httpDo has
        // to heed the value set just before the call.
        if (c.variable) ::setenv(c.variable, c.value.c_str(), 1);
        auto r = tarvello::internal::httpDo(request());
        const std::string label = c.variable ? std::string(c.variable) + "=" + c.value : "no variable";
        if (c.trusted) {
            // Stops the test here on failure, since the next lines read the response through r.
            ASSERT_TRUE(r) << label << ": " << r.error().text();
            EXPECT_EQ(r->status, 200) << label;
            EXPECT_EQ(r->body, "private\n") << label;
        } else {
            EXPECT_FALSE(r) << label;
        }
    }
}

}  // namespace
