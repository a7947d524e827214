// The helper that starts our programs in tests: a program that cannot be
// started fails the test by name and is never signalled.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::Process;

// Records the signals a Process would send instead of sending them.
class RecordedSignals {
public:
    RecordedSignals() : saved_(testsupport::sendSignal) {
        sent().clear();
        testsupport::sendSignal = [](pid_t pid, int sig) {
            sent().emplace_back(pid, sig);
            return 0;
        };
    }
    ~RecordedSignals() { testsupport::sendSignal = saved_; }
    static std::vector<std::pair<pid_t, int>>& sent() {
        static std::vector<std::pair<pid_t, int>> list;
        return list;
    }

private:
    int (*saved_)(pid_t, int);
};

TEST(Process, AProgramThatDoesNotExistFailsTheTestByNameAndIsNeverSignalled) {
    RecordedSignals signals;
    const std::string missing = "/nonexistent/tarvello-missing-program";
    EXPECT_NONFATAL_FAILURE(
        {
            Process p({missing, "--flag"});
            EXPECT_FALSE(p.started());
            p.signal(SIGTERM);
            EXPECT_EQ(p.wait(1s), 127);
            EXPECT_FALSE(p.waitForOutput("anything", 50ms));
        },
        "cannot start /nonexistent/tarvello-missing-program: No such file or directory");
    EXPECT_TRUE(RecordedSignals::sent().empty()) << "signalled pid " << RecordedSignals::sent().front().first;
}

TEST(Process, ARunningProgramIsSignalledByItsOwnPidOnly) {
    RecordedSignals signals;
    {
        Process p({"/bin/sleep", "30"});
        ASSERT_TRUE(p.started());
        p.signal(SIGTERM);
        ASSERT_EQ(RecordedSignals::sent().size(), 1u);
        EXPECT_EQ(RecordedSignals::sent()[0], std::make_pair(p.pid(), SIGTERM));
        testsupport::sendSignal = ::kill;  // the destructor really ends it
    }
}

TEST(Process, OurProgramsAreFoundFromTheTestBinaryWithoutTheEnvironment) {
    // Run by hand, a test has no TARVELLO_BIN_DIR: the build tree is found
    // above the test's own executable.
    const char* set = std::getenv("TARVELLO_BIN_DIR");
    const std::string saved = set ? set : "";
    unsetenv("TARVELLO_BIN_DIR");
    const std::string tree = testsupport::BuildTree();
    if (set) setenv("TARVELLO_BIN_DIR", saved.c_str(), 1);
    ASSERT_FALSE(tree.empty());
    EXPECT_TRUE(std::filesystem::exists(tree + "/CMakeCache.txt")) << tree;
    if (set) {
        EXPECT_EQ(std::filesystem::canonical(tree), std::filesystem::canonical(saved));
    }
}

}  // namespace
