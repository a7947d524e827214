// A fake of the service's HTTP API on 127.0.0.1, and a temporary HOME.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "tests/support/http_server.hpp"

namespace testsupport {

// Gives a test a local HTTP API with handlers of its own, and an environment whose HOME is a fresh
// temporary folder. POST requests are recorded on the server's threads before their handler
// answers, and the test reads copies of the records under the same mutex. GET requests are served
// but not recorded. The environment helper saves the variables it may change, and its destructor
// restores them and deletes the folder.
struct RecordedRequest {
    std::string path, contentType, body;
};

class FakeAPI {
public:
    std::string url() const { return http_.url(); }

    // Installs a POST handler that records each request.
    void post(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        http_.server().Post(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the recording and is released before the handler runs. A
                // handler may therefore call requests(), which would deadlock on this
                // non-recursive mutex if it were still held.
                std::lock_guard lock(mu_);
                requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
            }
            handler(req, res);
        });
    }
    void get(const std::string& path, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        http_.server().Get(path, handler);
    }
    std::vector<RecordedRequest> requests(const std::string& path = "") const {
        std::lock_guard lock(mu_);
        std::vector<RecordedRequest> out;
        for (const auto& r : requests_)
            if (path.empty() || r.path == path) out.push_back(r);
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<RecordedRequest> requests_;
    HttpServer http_;  // last: stopped before the records its handlers write go away
};

// Points HOME (and the API/domain settings) at test values for one test.
class TestEnv {
public:
    TestEnv() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tarvello-test-XXXXXX";
        home_ = mkdtemp(tmpl);
        // Saving has to come before the first setenv or unsetenv, or the destructor would restore
        // the test's values.
        save("HOME");
        for (const char* n : {"TARVELLO_ENV", "TARVELLO_API_URL", "TARVELLO_DOMAIN", "TARVELLO_DEBUG", "TARVELLO_TLS_INSECURE"})
            save(n);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("TARVELLO_ENV");
        unsetenv("TARVELLO_DEBUG");
    }
    ~TestEnv() {
        for (auto& [name, value, had] : saved_) {
            if (had) setenv(name.c_str(), value.c_str(), 1);
            else unsetenv(name.c_str());
        }
        std::error_code ec;
        // A test may have taken away access to its home folder; the owner's rights are put back so
        // that it can be emptied. The error_code forms keep file system errors from throwing out
        // of the destructor.
        std::filesystem::permissions(home_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(home_, ec);
    }
    void api(const std::string& url, const std::string& domain = "localhost") {
        setenv("TARVELLO_API_URL", url.c_str(), 1);
        setenv("TARVELLO_DOMAIN", domain.c_str(), 1);
        setenv("TARVELLO_TLS_INSECURE", "1", 1);
    }
    const std::string& home() const { return home_; }

private:
    void save(const char* name) {
        const char* v = std::getenv(name);
        // The flag keeps an unset variable apart from one set to an empty string, since both are
        // stored as "".
        saved_.push_back({name, v ? v : "", v != nullptr});
    }
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::string home_;
    std::vector<Saved> saved_;
};

}  // namespace testsupport
