// The credential file and the device fingerprint.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/files.hpp"
#include "pkg/auth/auth.hpp"
#include "tests/support/fake_api.hpp"

using namespace tarvello::auth;
using testsupport::TestEnv;

namespace {

std::string configPath(const TestEnv& env) { return env.home() + "/.tarvello/config.json"; }

// Writes the text as given, past SaveConfig, so that tests can plant content SaveConfig would not
// produce. The directory comes first because a file stream does not create it.
void writeConfig(const TestEnv& env, const std::string& text) {
    std::filesystem::create_directories(env.home() + "/.tarvello");
    std::ofstream(configPath(env)) << text;
}

}  // namespace

TEST(CredentialStore, ByteExactFileAndModes) {
    TestEnv env;
    ASSERT_TRUE(SaveConfig("abc", ""));
    auto text = tarvello::internal::readFile(configPath(env));
    ASSERT_TRUE(text);
    // The format is fixed to the byte: two spaces of indent, an empty email still written, and no
    // newline at the end.
    EXPECT_EQ(*text, "{\n  \"token\": \"abc\",\n  \"email\": \"\"\n}");
    struct stat st{};
    ASSERT_EQ(stat(configPath(env).c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: the file is for
    // its owner only, and so is the directory below.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((env.home() + "/.tarvello").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(SaveConfig("t<&>", "a@b.c\u2028"));
    EXPECT_EQ(*tarvello::internal::readFile(configPath(env)),
              "{\n  \"token\": \"t\\u003c\\u0026\\u003e\",\n  \"email\": \"a@b.c\\u2028\"\n}");
}

TEST(CredentialStore, ReadingRules) {
    struct Case {
        const char* name;
        std::string file;
        bool ok;
        std::string token, email;
    };
    // A missing email reads as empty, unknown keys are skipped and key names match in any letter
    // case. A token of the wrong type fails the whole load instead of reading as empty.
    const Case cases[] = {
        {"only token", R"({"token":"t"})", true, "t", ""},
        {"extra keys", R"({"token":"t","email":"e","other":[1,2]})", true, "t", "e"},
        {"letter case", R"({"TOKEN":"T","Email":"E"})", true, "T", "E"},
        {"wrong type", R"({"token":5})", false, "", ""},
        {"damaged", R"({"token":)", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestEnv env;
        writeConfig(env, c.file);
        auto r = LoadConfig();
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(r->Token, c.token);
            EXPECT_EQ(r->Email, c.email);
        }
    }
    TestEnv env;
    writeConfig(env, R"({"token":"t","email":"e","other":1})");
    ASSERT_TRUE(SaveConfig("t", "e"));  // a later save drops the extra key
    EXPECT_EQ(*tarvello::internal::readFile(configPath(env)), "{\n  \"token\": \"t\",\n  \"email\": \"e\"\n}");
}

TEST(CredentialStore, ClearAndMissingParents) {
    TestEnv env;
    // Neither directory of this path exists, so the save has to create both of them as well as
    // .tarvello.
    setenv("HOME", (env.home() + "/deeper/still").c_str(), 1);
    ASSERT_TRUE(SaveConfig("t", "e"));
    ASSERT_TRUE(ClearConfig());
    auto load = LoadConfig();
    ASSERT_FALSE(load);
    EXPECT_TRUE(tarvello::internal::isNotFound(load.error())) << load.error().text();
    // Clearing twice is an error, not a silent success; a caller that does not mind has to test
    // for isNotFound.
    auto again = ClearConfig();
    ASSERT_FALSE(again);
    EXPECT_TRUE(tarvello::internal::isNotFound(again.error()));
    // Without HOME the load must fail.
    unsetenv("HOME");
    EXPECT_FALSE(LoadConfig());
}

// A save that fails half-way leaves the stored credential as it was.
TEST(CredentialStore, FailedSaveKeepsTheOldFile) {
    TestEnv env;
    ASSERT_TRUE(SaveConfig("precious", "me@example.com"));
    // This has to be the very name SaveConfig gives its temporary file, process id included. If
    // that naming changes, the directory no longer blocks the save and the check below fails.
    const std::string tmp = configPath(env) + ".tmp." + std::to_string(getpid());
    std::filesystem::create_directory(tmp);  // in the way of the temporary file
    EXPECT_FALSE(SaveConfig("new", "new@example.com"));
    auto r = LoadConfig();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Token, "precious");
    std::filesystem::remove(tmp);
}

TEST(Fingerprint, RegOutputTable) {
    struct Case {
        const char* name;
        std::string output;
        std::string guid;  // empty: "MachineGuid not found"
    };
    // The value ends before the carriage return, and the first of two matches wins. Only the type
    // REG_SZ counts, so the REG_EXPAND_SZ row gives the same error as output with no value at all.
    const Case cases[] = {
        {"plain", "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    6f1e2d3c-aaaa-bbbb-cccc-0123456789ab\r\n",
         "6f1e2d3c-aaaa-bbbb-cccc-0123456789ab"},
        {"first of two", "MachineGuid REG_SZ AAAA-1\nMachineGuid REG_SZ BBBB-2\n", "AAAA-1"},
        {"expand type", "    MachineGuid    REG_EXPAND_SZ    6f1e2d3c\r\n", ""},
        {"nothing", "ERROR: The system was unable to find the specified registry key\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseMachineGuid(c.output);
        if (c.guid.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "MachineGuid not found");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, c.guid);
        }
    }
    auto uuid = parseIoregUUID(R"(    "IOPlatformUUID" = "12345678-ABCD-1234-ABCD-1234567890AB")");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(*uuid, "12345678-ABCD-1234-ABCD-1234567890AB");
}

// `reg` found through PATH: a stand-in script plays it on this platform.
TEST(Fingerprint, RegProgramThroughPath) {
    TestEnv env;
    const std::string bin = env.home() + "/bin";
    std::filesystem::create_directories(bin);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // PATH holds this directory alone, so that once the script is removed no other `reg` can be
    // found. The script still runs because /bin/sh is an absolute path and it uses only commands
    // built into the shell.
    setenv("PATH", bin.c_str(), 1);
    // Replaces the whole script on each call, so one test can play both a working and a failing
    // program.
    auto writeReg = [&](const std::string& body) {
        std::ofstream(bin + "/reg") << "#!/bin/sh\n" << body;
        std::filesystem::permissions(bin + "/reg", std::filesystem::perms::owner_all);
    };
    // The stand-in checks its arguments the way the real program takes them.
    writeReg("[ \"$1 $2 $3 $4\" = 'query HKLM\\SOFTWARE\\Microsoft\\Cryptography /v MachineGuid' ] || exit 9\n"
             "printf '    MachineGuid    REG_SZ    ABCD-ef01\\r\\n'\n");
    auto id = windowsHardwareID();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(*id, "ABCD-ef01");
    // A program that runs but fails is reported with its exit status, and its output is not parsed
    // for an id.
    writeReg("exit 3\n");
    auto failed = windowsHardwareID();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "reg query failed: exit status 3");
    // Now the program cannot be found at all. The message keeps the same prefix, and only that is
    // checked.
    std::filesystem::remove(bin + "/reg");
    auto missing = windowsHardwareID();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("reg query failed: ")) << missing.error().text();
    setenv("PATH", oldPath.c_str(), 1);
}

TEST(Fingerprint, DigestRules) {
    auto upper = fingerprintFromID("ABCD-EF01\r\n");
    auto lower = fingerprintFromID("abcd-ef01");
    ASSERT_TRUE(upper && lower);
    // Letter case is part of the id: the same digits in capitals give another fingerprint, so it
    // must not be folded before hashing.
    EXPECT_NE(*upper, *lower);
    // Surrounding blanks are trimmed before hashing, so a line ending left by a system tool does
    // not change the fingerprint.
    EXPECT_EQ(*fingerprintFromID("  abcd-ef01 "), *lower);
    EXPECT_EQ(upper->size(), 64u);
    EXPECT_EQ(upper->find_first_not_of("0123456789abcdef"), std::string::npos);
    // SHA-256("tarvello:abc"), computed independently with sha256sum.
    EXPECT_EQ(*fingerprintFromID("abc"), "1619b944e496dfa262bc14b48c3607801e8966e09abff9527262204468197297");
    // The check for an empty id comes after the trimming, so blanks alone are refused too instead
    // of giving machines without an id one shared fingerprint.
    EXPECT_EQ(fingerprintFromID(" \n").error().text(), "empty hardware id");
    auto machine = GetDeviceFingerprint();
    ASSERT_TRUE(machine) << machine.error().text();
    // Asking twice on one machine must give the same value, whereas the random ids below must
    // differ.
    EXPECT_EQ(*machine, *GetDeviceFingerprint());
    auto a = generateRandomID(), b = generateRandomID();
    ASSERT_TRUE(a && b);
    // 32 hex digits stand for 16 bytes, so two equal ids by chance are practically impossible.
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}
