// The session cache file: format, eviction, age and the three load errors.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/files.hpp"
#include "pkg/tunnel/internal.hpp"
#include "tests/support/fake_api.hpp"

using namespace tarvello::tunnel;
using tarvello::internal::WallTime;
using testsupport::TestEnv;

namespace {

Config cfg() { return tarvello::environments::Production; }

// Just the subdomain and the URL built from it vary, so tests tell one saved assignment from
// another by its subdomain. The last two fields stay empty.
AssignResponse resp(const std::string& sub) { return {"203.0.113.7:7000", sub, 0, "https://" + sub + ".example", "", ""}; }

std::string cachePath(const TestEnv& env) { return env.home() + "/.tarvello/sessions.json"; }

// Puts text on disk without going through writeSessionCache, for content that function would not
// produce. ASSERT_TRUE returns from this helper alone, so after a failure here the calling test
// still runs on.
void writeRaw(const TestEnv& env, const std::string& text) {
    ASSERT_TRUE(tarvello::internal::mkdirAll(env.home() + "/.tarvello", 0700));
    ASSERT_TRUE(tarvello::internal::writeFileAtomic(cachePath(env), text, 0600));
}

WallTime ago(std::chrono::nanoseconds d) {
    WallTime t = WallTime::now();
    // One count of nanoseconds lets a single division handle the borrow between the two fields: 10
    // s + 200 ns less 500 ns is 9999999700, which splits into 9 s and 999999700 ns. A negative d
    // moves the time forward, as the "future time" case needs. The total must not be negative,
    // because % keeps the sign.
    __int128 ns = static_cast<__int128>(t.sec) * 1000000000 + t.nsec - d.count();
    t.sec = static_cast<std::int64_t>(ns / 1000000000);
    t.nsec = static_cast<std::int32_t>(ns % 1000000000);
    return t;
}

}  // namespace

TEST(SessionCache, ByteExactFile) {
    TestEnv env;
    SessionEntries entries;
    WallTime t;
    // 1700000000 is 22:13:20 UTC; the offset of 3600 s makes it 23:13:20+01:00 in the file. The
    // 500 ns appear as .0000005, with trailing zeros dropped.
    t.sec = 1700000000;
    t.nsec = 500;
    t.offset = 3600;
    entries["zeta"] = {"h:1", "z-1", 0, "u", t};
    entries["a<&>"] = {"h:2", "a\u2028", 8443, "tls://a", WallTime{}};
    writeSessionCache(entries);
    auto text = tarvello::internal::readFile(cachePath(env));
    ASSERT_TRUE(text);
    // The entries appear in key order, not in the order they were added, and there is no blank or
    // newline outside the values.
    EXPECT_EQ(*text,
              R"({"entries":{"a\u003c\u0026\u003e":{"server_addr":"h:2","subdomain":"a\u2028","public_port":8443,"public_url":"tls://a","saved_at":"0001-01-01T00:00:00Z"},)"
              R"("zeta":{"server_addr":"h:1","subdomain":"z-1","public_port":0,"public_url":"u","saved_at":"2023-11-14T23:13:20.0000005+01:00"}}})");
    struct stat st{};
    ASSERT_EQ(stat(cachePath(env).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: owner only, for the file and for
    // its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((env.home() + "/.tarvello").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(readSessionCache().size(), 2u);
}

TEST(SessionCache, SaveReplaceEvict) {
    TestEnv env;
    // First save creates the directory and one entry.
    saveSession(cfg(), "myapp", resp("myapp-abc"));
    auto entries = readSessionCache();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["myapp"].Subdomain, "myapp-abc");
    // Same name: replaced, count unchanged.
    saveSession(cfg(), "myapp", resp("myapp-def"));
    entries = readSessionCache();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries["myapp"].Subdomain, "myapp-def");
    // 100 entries, the oldest in the middle of the key order; the 101st evicts it.
    SessionEntries full;
    // Entry i is 100 - i minutes old, so n0 is the oldest at 100 minutes and n99 the newest at 1
    // minute.
    for (int i = 0; i < 100; ++i) full["n" + std::to_string(i)] = {"h:1", "s", 0, "u", ago(std::chrono::minutes(100 - i))};
    // At 300 minutes n50 is now older than n0. It is neither the first key nor the first one
    // added, so evicting by either of those orders would remove the wrong entry and fail the check
    // below.
    full["n50"].SavedAt = ago(std::chrono::hours(5));
    writeSessionCache(full);
    saveSession(cfg(), "n0", resp("again"));  // a replacement: nothing evicted
    EXPECT_EQ(readSessionCache().size(), 100u);
    saveSession(cfg(), "new", resp("new-1"));
    entries = readSessionCache();
    EXPECT_EQ(entries.size(), 100u);
    EXPECT_FALSE(entries.contains("n50"));
    EXPECT_TRUE(entries.contains("new"));
}

TEST(SessionCache, LoadCases) {
    struct Case {
        const char* name;
        std::function<void(const TestEnv&)> prepare;
        std::string load;
        std::string error;  // empty: success
    };
    // The age is turned into a time when the returned function runs, not when the table is built.
    // The 50 ms margin of the "just under 8 h" case therefore starts with that case and is not
    // used up by the ones before it.
    auto entryAged = [](std::chrono::nanoseconds age, std::string server = "h:1") {
        return [age, server](const TestEnv&) {
            SessionEntries e;
            e["app"] = {server, "app-1", 5, "u", ago(age)};
            writeSessionCache(e);
        };
    };
    // The table also fixes the order of the checks: an entry both old and incomplete is reported
    // as expired, so age is judged first. A saved_at or port of the wrong form counts as no
    // session, while a missing saved_at counts as expired. The unknown members x and y do not
    // spoil the parse.
    const Case cases[] = {
        {"fresh", entryAged(std::chrono::minutes(1)), "app", ""},
        {"just under 8 h", entryAged(std::chrono::hours(8) - std::chrono::milliseconds(50)), "app", ""},
        {"8 h and a bit", entryAged(std::chrono::hours(8) + std::chrono::nanoseconds(1000)), "app", "cached session expired"},
        {"never saved", entryAged(std::chrono::minutes(1)), "other \"x\"", "no cached session for \"other \\\"x\\\"\""},
        {"incomplete", entryAged(std::chrono::minutes(1), ""), "app", "incomplete cached session"},
        {"old and incomplete", entryAged(std::chrono::hours(9), ""), "app", "cached session expired"},
        {"not JSON", [](const TestEnv& e) { writeRaw(e, "garbage"); }, "app", "no cached session for \"app\""},
        {"bad saved_at",
         [](const TestEnv& e) {
             writeRaw(e, R"({"entries":{"app":{"server_addr":"h:1","subdomain":"s","saved_at":"yesterday"}}})");
         },
         "app", "no cached session for \"app\""},
        {"missing saved_at",
         [](const TestEnv& e) { writeRaw(e, R"({"entries":{"app":{"server_addr":"h:1","subdomain":"s","x":1}},"y":2})"); },
         "app", "cached session expired"},
        {"port as text",
         [](const TestEnv& e) { writeRaw(e, R"({"entries":{"app":{"server_addr":"h:1","public_port":"1"}}})"); }, "app",
         "no cached session for \"app\""},
        {"future time", entryAged(-std::chrono::hours(30)), "app", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case, made before prepare writes its file.
        TestEnv env;
        c.prepare(env);
        auto r = loadCachedSession(cfg(), c.load);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->ServerAddr, "h:1");
            EXPECT_EQ(r->Subdomain, "app-1");
            EXPECT_EQ(r->PublicPort, 5);
            EXPECT_TRUE(r->Message.empty() && r->Error.empty());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(SessionCache, DamagedFileIsReplacedBySave) {
    TestEnv env;
    // Text that does not parse must count as an empty cache: the save then succeeds and leaves its
    // own entry as the only one.
    writeRaw(env, "{not json");
    saveSession(cfg(), "one", resp("one-1"));
    EXPECT_EQ(readSessionCache().size(), 1u);
}
