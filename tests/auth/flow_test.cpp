// Guest tokens and the browser sign-in against a fake service on loopback.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/files.hpp"
#include "pkg/auth/auth.hpp"
#include "tests/support/fake_api.hpp"

using namespace tarvello::auth;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::FakeAPI;
using testsupport::TestEnv;

namespace {

// The browser opener is a stand-in on PATH that records the link.
struct FakeBrowser {
    // The script writes its first argument without a trailing newline, so the recorded text can be
    // compared with the link as it is. Its directory goes in front of PATH, which hides a real
    // xdg-open and leaves other programs reachable.
    explicit FakeBrowser(const TestEnv& env) : bin(env.home() + "/bin"), log(env.home() + "/opened") {
        std::filesystem::create_directories(bin);
        std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << log << "'\n";
        // A newly written file has no execute bit. The temporary stream above is closed at the end
        // of its statement, so the script is complete before it can be run.
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    ~FakeBrowser() { setenv("PATH", oldPath.c_str(), 1); }
    // Waits up to 200 times 10 ms, about two seconds, for the script to leave its record, so the
    // test does not depend on the opener having finished. An empty result means that no link was
    // recorded in that time.
    std::string opened() const {
        for (int i = 0; i < 200; ++i) {
            if (auto t = tarvello::internal::readFile(log)) return *t;
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }
    std::string bin, log, oldPath;
};

// Kept small so that the case that never signs in ends quickly, yet it must allow at least five
// polls: PollsUntilSignedIn gets its token only on the fifth.
const PollSettings kFastPoll{10ms, 6};

}  // namespace

TEST(EnsureToken, StoredTokenNeedsNoRequest) {
    TestEnv env;
    FakeAPI api;
    // The guest endpoint would answer 500, so a needless call would show up both as a failed
    // result and in the request list.
    api.post("/auth/guest", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    ASSERT_TRUE(SaveConfig("stored", "me@example.com"));
    auto t = EnsureToken(api.url());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->token, "stored");
    EXPECT_EQ(t->email, "me@example.com");
    EXPECT_TRUE(api.requests().empty());
}

TEST(EnsureToken, GuestTokenCases) {
    struct Case {
        const char* name;
        std::string stored;  // file content, empty for none
        int status;
        std::string body;
        std::string error;  // empty: success
        std::string token;
    };
    // The second row shows that the key is matched in any letter case and that text after the JSON
    // object is tolerated. In the "missing api_token" row both error and token are empty: the call
    // succeeds, and an empty token is returned and stored.
    const Case cases[] = {
        {"no file, 200", "", 200, R"({"api_token":"g1","email":"guest_1@x"})", "", "g1"},
        {"empty token, 201", R"({"token":"","email":""})", 201, R"({"API_TOKEN":"g2","email":"guest_2@x"} extra)", "", "g2"},
        {"damaged file", "{oops", 200, R"({"api_token":"g3"})", "", "g3"},
        {"204 refused", "", 204, "", "guest auth failed with status 204", ""},
        {"500", "", 500, R"({"api_token":"no"})", "guest auth failed with status 500", ""},
        {"missing api_token", "", 200, R"({"email":"guest_4@x"})", "", ""},
        {"not JSON", "", 200, "<html>", "failed to decode guest response: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv env;
        // An empty `stored` writes no file at all, which is a different case from the file holding
        // an empty token.
        if (!c.stored.empty()) {
            std::filesystem::create_directories(env.home() + "/.tarvello");
            std::ofstream(env.home() + "/.tarvello/config.json") << c.stored;
        }
        // A new service for each row starts with an empty request list, so the count below belongs
        // to this row alone.
        FakeAPI api;
        api.post("/auth/guest", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        });
        auto t = EnsureToken(api.url());
        auto reqs = api.requests("/auth/guest");
        // Exactly one request in each row: a refused or unreadable answer is not tried again, and
        // a damaged or empty credential file leads to a new guest token instead of an error.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
        // MatchesRegex has to match the whole body, so the form carries the fingerprint of 64 hex
        // digits and no other field.
        EXPECT_THAT(reqs[0].body, testing::MatchesRegex("fingerprint=[0-9a-f]{64}"));
        if (!c.error.empty()) {
            ASSERT_FALSE(t);
            // Only the start is compared, because the decoder's own message follows the prefix in
            // the "not JSON" row.
            EXPECT_TRUE(t.error().text().starts_with(c.error)) << t.error().text();
            continue;
        }
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->token, c.token);
        // Reads the file back to show that the new token was also saved, replacing the empty or
        // damaged content where there was some.
        auto stored = LoadConfig();
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->Token, c.token);
    }
}

TEST(EnsureToken, UnreachableService) {
    TestEnv env;
    // Nothing normally listens on port 1 of the loopback address, so the connection is refused at
    // once and the test needs no timeout.
    auto t = EnsureToken("http://127.0.0.1:1");
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().text().starts_with("failed to request guest token: ")) << t.error().text();
}

TEST(WebLogin, PollsUntilSignedIn) {
    TestEnv env;
    FakeBrowser browser(env);
    // A guest credential is already stored, so the checks at the end also show that signing in
    // replaces it.
    ASSERT_TRUE(SaveConfig("guest-token", "guest_9@x"));
    FakeAPI api;
    // Filled in by the registration handler and compared by the poll handler, which proves that
    // both requests carry the same device code.
    std::string code;
    api.post("/auth/device_code", [&](const httplib::Request& req, httplib::Response& res) {
        code = req.get_param_value("device_code");
        res.status = 201;
    });
    int polls = 0;
    api.post("/auth/device_token", [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_param_value("device_code"), code);
        // The first four polls get 202, 400, 404 and 500 in turn, and none of them may end the
        // wait; the fifth falls through to the 200 with the token.
        const int statuses[] = {202, 400, 404, 500};
        if (polls < 4) {
            res.status = statuses[polls++];
            res.set_content("wait", "text/plain");
            return;
        }
        res.status = 200;
        res.set_content(R"({"api_token":"acct-token","email":"me@example.com"})", "application/json");
    });
    testing::internal::CaptureStdout();
    auto t = StartWebLogin(api.url(), kFastPoll);
    // The capture ends before the first ASSERT, so an early return cannot leave standard output
    // redirected for the tests that follow.
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->token, "acct-token");
    EXPECT_THAT(code, testing::MatchesRegex("[0-9a-f]{32}"));
    const std::string link = api.url() + "/auth/link?device_code=" + code;
    // The whole output is compared. The line for the final 200 shows an empty body although the
    // reply had one, which keeps the account token off the terminal.
    EXPECT_EQ(out, "🌐  Browser opened. Complete sign-in or registration on the site.\n"
                   "   If browser didn't open, use this link:\n"
                   "   " + link + "\n\n"
                   "⏳  Waiting for authorization...\n"
                   "DEBUG: poll status=202 body=wait\n"
                   "DEBUG: poll status=400 body=wait\n"
                   "DEBUG: poll status=404 body=wait\n"
                   "DEBUG: poll status=500 body=wait\n"
                   "DEBUG: poll status=200 body=\n");
    EXPECT_EQ(browser.opened(), link);
    auto stored = LoadConfig();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Token, "acct-token");
    EXPECT_EQ(stored->Email, "me@example.com");
}

TEST(WebLogin, EndingsAndErrors) {
    struct Case {
        const char* name;
        int registerStatus;
        int pollStatus;
        std::string pollBody;
        std::string error;
    };
    // Complete, valid JSON of 14 + 5000 + 2 = 5016 bytes. It is over 4 KiB, so the decode error
    // comes from its length and not from its syntax.
    const std::string big = R"({"api_token":")" + std::string(5000, 'x') + R"("})";
    // Status 410 ends the login, unlike the 400, 404 and 500 that PollsUntilSignedIn waits
    // through. Text after the object is an error here, while the guest answer tolerates it. The
    // last row answers 202 to each poll until the settings run out.
    const Case cases[] = {
        {"registration 500", 500, 0, "", "failed to register device code, status 500"},
        {"expired", 200, 410, "gone", "code expired. try again: tarvello login"},
        {"no token", 200, 200, R"({"api_token":"","email":"e"})",
         R"(token response missing api_token (body: {"api_token":"","email":"e"}))"},
        {"over 4 KiB", 201, 200, big, "failed to decode token response: "},
        {"trailing data", 201, 200, R"({"api_token":"t"} {})", "failed to decode token response: "},
        {"never", 200, 202, "", "timed out. try again: tarvello login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv env;
        FakeBrowser browser(env);
        FakeAPI api;
        api.post("/auth/device_code", [&](const httplib::Request&, httplib::Response& res) { res.status = c.registerStatus; });
        api.post("/auth/device_token", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.pollStatus;
            res.set_content(c.pollBody, "application/json");
        });
        testing::internal::CaptureStdout();
        auto t = StartWebLogin(api.url(), kFastPoll);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_FALSE(t);
        EXPECT_TRUE(t.error().text().starts_with(c.error)) << t.error().text();
        // Nothing may be printed before the registration has succeeded, or the user would be shown
        // a link with a code the service does not know.
        if (c.registerStatus == 500) {
            EXPECT_EQ(out, "");
        }
        // The error quotes the start of the body even when it cannot be decoded.
        if (std::string(c.name) == "over 4 KiB") {
            EXPECT_THAT(t.error().text(), HasSubstr("(body: {\"api_token\":\"xxx"));
        }
        EXPECT_FALSE(LoadConfig());  // nothing stored on failure
    }
}

TEST(WebLogin, UnwritableFileStillSignsIn) {
    TestEnv env;
    FakeBrowser browser(env);
    // A directory at the path of the credential file makes the save fail, yet the login must still
    // return the token it received.
    std::filesystem::create_directories(env.home() + "/.tarvello/config.json");  // a directory in the way
    FakeAPI api;
    api.post("/auth/device_code", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    api.post("/auth/device_token", [](const httplib::Request&, httplib::Response& res) {
        // No status is set here; httplib then answers 200.
        res.set_content(R"({"api_token":"t","email":"e@x"})", "application/json");
    });
    testing::internal::CaptureStdout();
    auto t = StartWebLogin(api.url(), kFastPoll);
    // The text is not needed; the call only ends the capture.
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->token, "t");
    EXPECT_EQ(t->email, "e@x");
}
