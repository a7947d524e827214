// A headless Chromium driven through chromedriver's HTTP protocol (Debian's
// chromium and chromium-driver): open a page, run script in it, wait for a
// condition, take a screenshot.
#pragma once


#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace testsupport {

// Starts a chromedriver process on a free port, opens one browser session through it, and turns
// each later action into a blocking HTTP request under that session's path. The constructor must
// obtain a session id before anything else can work, so a test checks ready() before it opens a
// page. Failures do not throw here: call() hands back JSON null, which the methods above it read
// as false or empty.
class Browser {
public:
    Browser() : port_(FreeLoopbackPort()) {
        driver_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/chromedriver", "--port=" + std::to_string(port_)});
        httplib::Client c("127.0.0.1", port_);
        // The driver needs time to bind its port. Refused connections are retried up to 100 times,
        // 100 ms apart, so about ten seconds of pauses.
        for (int i = 0; i < 100; ++i) {
            if (auto r = c.Get("/status"); r && r->status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        nlohmann::json caps = {{"capabilities",
                                {{"alwaysMatch",
                                  {{"goog:chromeOptions",
                                    {{"binary", "/usr/bin/chromium"},
                                     {"args", {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                                               "--hide-scrollbars", "--window-size=1280,800"}}}}}}}}};
        auto r = call("POST", "/session", caps);
        // An error reply also carries an object but no string id, so session_ stays empty and
        // ready() reports false.
        session_ = r.is_object() && r["sessionId"].is_string() ? r["sessionId"].get<std::string>() : "";
    }
    ~Browser() {
        // The session ends before the driver is signalled, because the driver must still be
        // running to close the browser.
        if (!session_.empty()) call("DELETE", "/session/" + session_, nullptr);
        driver_->signal(SIGTERM);
        driver_->wait(std::chrono::seconds(5));
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    bool ready() const { return !session_.empty(); }
    void open(const std::string& url) { call("POST", "/session/" + session_ + "/url", {{"url", url}}); }
    // The script is a function body: it needs its own return statement to yield a value.
    nlohmann::json run(const std::string& script) {
        return call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", nlohmann::json::array()}});
    }
    // Runs `script` until it returns true, or `limit` passes.
    bool waitFor(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Only JSON true counts; a truthy 1 or "yes" keeps the loop polling. The limit is
            // checked between runs, so a slow script can overrun it.
            if (run(script) == true) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The visible page as PNG bytes; empty on failure.
    std::string screenshot() {
        auto r = call("GET", "/session/" + session_ + "/screenshot", nullptr);
        if (!r.is_string()) return {};
        const std::string b64 = r.get<std::string>();
        std::string png(b64.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                                      static_cast<int>(b64.size()));
        if (n < 0) return {};
        // The decoder counts padding as zero bytes. "QQ==" decodes to n = 3 with pad = 2, which
        // leaves the one real byte.
        std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
        png.resize(static_cast<std::size_t>(n) - pad);
        return png;
    }

private:
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(60);
        httplib::Result r = method == "POST"     ? c.Post(path.c_str(), body.dump(), "application/json")
                            : method == "DELETE" ? c.Delete(path.c_str())
                                                 : c.Get(path.c_str());
        if (!r) return nullptr;
        // With exceptions off, malformed JSON gives a discarded value, which is not an object and
        // so ends as null.
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.is_object() && j.contains("value") ? j["value"] : nlohmann::json();
    }
    int port_;
    std::string session_;
    std::unique_ptr<Process> driver_;
};

}  // namespace testsupport
