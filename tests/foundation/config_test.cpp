// Environment selection, including the fatal path in a child process.
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/config.hpp"

using tarvello::config::Load;
namespace env = tarvello::environments;

namespace {

// Clears the variables at both ends: first what the calling shell may have set, then what the test
// set. Earlier values are not restored. A new variable belongs in both lists.
struct EnvGuard {
    EnvGuard() {
        for (const char* n : {"TARVELLO_ENV", "TARVELLO_API_URL", "TARVELLO_DOMAIN"}) unsetenv(n);
    }
    ~EnvGuard() {
        for (const char* n : {"TARVELLO_ENV", "TARVELLO_API_URL", "TARVELLO_DOMAIN"}) unsetenv(n);
    }
};

}  // namespace

TEST(Load, SelectsPresets) {
    EnvGuard guard;
    EXPECT_EQ(Load(), env::Production);
    // Empty counts as unset here, whereas an empty TARVELLO_DOMAIN ends the process in the death
    // test below.
    setenv("TARVELLO_ENV", "", 1);
    EXPECT_EQ(Load(), env::Production);
    setenv("TARVELLO_ENV", "development", 1);
    auto dev = Load();
    EXPECT_EQ(dev, env::Development);
    EXPECT_NE(dev.BaseURL, env::Production.BaseURL);
    // Changes this copy only; the preset itself stays as it is.
    dev.BaseURL = env::Production.BaseURL;
    EXPECT_EQ(dev, env::Production);  // only BaseURL differs
    EXPECT_EQ(env::Production.CacheTTL, std::chrono::hours(8));
    EXPECT_EQ(env::Production.MaxCachedSessions, 100);
    EXPECT_TRUE(env::Base.BaseURL.empty());
}

TEST(Load, OverridesForSelfHostedRelays) {
    EnvGuard guard;
    // Plain http passes because the host is loopback; the death test has the same scheme refused
    // for another host.
    setenv("TARVELLO_API_URL", "http://127.0.0.1:8080", 1);
    setenv("TARVELLO_DOMAIN", "localhost", 1);
    auto c = Load();
    EXPECT_EQ(c.BaseURL, "http://127.0.0.1:8080");
    EXPECT_EQ(c.BaseDomain, "localhost");
    EXPECT_EQ(c.SupportEmail, env::Production.SupportEmail);
}

TEST(LoadDeathTest, UnusableValuesEndTheProcess) {
    // This style runs the test binary again for the child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* var;
        const char* value;
        const char* pattern;
    };
    // Only the first pattern is anchored at both ends and so pins the time stamp and the final
    // newline. Names are matched exactly: other case or a trailing space is unknown.
    const Case cases[] = {
        {"TARVELLO_ENV", "Production",
         R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unknown TARVELLO_ENV="Production"  \(valid values: development, production\)
$)"},
        {"TARVELLO_ENV", "DEV", R"(unknown TARVELLO_ENV="DEV"  \(valid)"},
        {"TARVELLO_ENV", "development ", R"(unknown TARVELLO_ENV="development "  \(valid)"},
        {"TARVELLO_API_URL", "api.example.com", "TARVELLO_API_URL=.*https://"},
        {"TARVELLO_API_URL", "https://api.example.com/", "TARVELLO_API_URL=.*no path"},
        {"TARVELLO_API_URL", "https://api.example.com/v1", "TARVELLO_API_URL=.*no path"},
        {"TARVELLO_API_URL", "http://api.example.com", "TARVELLO_API_URL=.*loopback"},
        {"TARVELLO_DOMAIN", "", "TARVELLO_DOMAIN="},
    };
    for (const auto& c : cases) {
        EnvGuard guard;
        setenv(c.var, c.value, 1);
        // Load() ends a child process, so the loop goes on here. Exit status and stderr text must
        // both match.
        EXPECT_EXIT(Load(), testing::ExitedWithCode(1), c.pattern) << c.var << "=" << c.value;
    }
}
