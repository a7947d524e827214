// The diagnostics log: console lines, the uploaded document, masking, and
// the values of TARVELLO_DEBUG that leave it off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <thread>

#include "debuglog/debuglog.hpp"

using namespace tarvello::debuglog;
using testing::MatchesRegex;

// The time is passed in as text, which makes exact comparison possible. Metadata lines come out
// sorted by key: attempt precedes server although it was given second.
TEST(DebugLogConsole, LinesByLevel) {
    EXPECT_EQ(consoleForm("warn", "careful", {}, "09:05:03.042"), "\x1b[33m[09:05:03.042] WARN careful\x1b[0m\n");
    // A trace line has no opening colour, but the closing reset is still expected.
    EXPECT_EQ(consoleForm("trace", "x", {}, "09:05:03.042"), "[09:05:03.042] TRACE x\x1b[0m\n");
    EXPECT_EQ(consoleForm("error", "dial failed", {{"server", std::string("h:1")}, {"attempt", std::int64_t{3}}}, "T"),
              "\x1b[31m[T] ERROR dial failed\x1b[0m\n  attempt = 3\n  server = h:1\n");
    EXPECT_EQ(consoleForm("debug", "d", {{"tls", true}}, "T"), "\x1b[36m[T] DEBUG d\x1b[0m\n  tls = true\n");
    EXPECT_EQ(consoleForm("info", "i", {}, "T"), "\x1b[32m[T] INFO i\x1b[0m\n");
}

TEST(DebugLogUpload, DocumentIsCompactAndSorted) {
    // Without metadata the key is left out altogether, not written as an empty object.
    EXPECT_EQ(uploadDocument("warn", "m", {}, "tok"), R"({"level":"warn","message":"m","token":"tok"})");
    EXPECT_EQ(uploadDocument("debug", "a<b", {{"z", std::int64_t{1}}, {"a", std::string("&")}, {"b", false}}, "t"),
              R"({"level":"debug","message":"a\u003cb","metadata":{"a":"\u0026","b":false,"z":1},"token":"t"})");
}

// Against a real service on loopback: the upload carries the real token in
// "token" and the masked handshake in the metadata; stderr shows the mask.
TEST(DebugLogUpload, MasksTokenInMetadataOnly) {
    httplib::Server server;
    std::mutex mu;
    std::vector<std::string> bodies, types;
    server.Post("/log", [&](const httplib::Request& req, httplib::Response& res) {
        // The handler runs on a server thread. The test reads both lists without the lock, which
        // is possible because it does so only after that server has been stopped and joined.
        std::lock_guard lock(mu);
        bodies.push_back(req.body);
        types.push_back(req.get_header_value("Content-Type"));
        res.status = 500;  // ignored by the client
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });

    configure(true, "http://127.0.0.1:" + std::to_string(port), "secret-token");
    // Capturing ends before the wait for uploads, so console holds what was written by the time
    // Log returned.
    testing::internal::CaptureStderr();
    Log("debug", "sending handshake", {{"handshake", std::string("token=secret-token subdomain=x")}});
    std::string console = testing::internal::GetCapturedStderr();
    // Has to precede server.stop(), which could otherwise cut off an upload still under way.
    waitForUploads(std::chrono::seconds(5));
    server.stop();
    t.join();
    // The settings are shared by the whole process, so they are switched off again for the tests
    // that follow.
    configure(false, "", "");

    // MatchesRegex must match the entire text, so a stray extra line would fail. Only the time is
    // left variable.
    EXPECT_THAT(console, MatchesRegex("\x1b\\[36m\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] DEBUG sending handshake\x1b\\[0m\n"
                                      "  handshake = token=\\*\\*\\* subdomain=x\n"));
    // Fatal on purpose, as the next lines index the first element.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], R"({"level":"debug","message":"sending handshake","metadata":{"handshake":"token=*** subdomain=x"},"token":"secret-token"})");
    EXPECT_EQ(types[0], "application/json");
}

TEST(DebugLogUpload, OffOrUnreachableChangesNothing) {
    // A base address is given although logging is off, so the silence below comes from the switch
    // alone.
    configure(false, "http://127.0.0.1:1", "t");
    testing::internal::CaptureStderr();
    Log("error", "nothing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Empty base and a refused port: only the console line appears.
    for (const char* base : {"", "http://127.0.0.1:1"}) {
        configure(true, base, "t");
        testing::internal::CaptureStderr();
        Log("error", "down");
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("ERROR down"));
    }
    // Attempts against the refused port are waited out before the settings change.
    waitForUploads(std::chrono::seconds(20));
    configure(false, "", "");
}
