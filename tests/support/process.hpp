// Runs one of our programs as a user would: arguments, environment, captured
// output, a time limit, signals.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// The build tree our programs are in: TARVELLO_BIN_DIR when CTest runs the
// test, else the first folder above this test's own executable that holds a
// CMakeCache.txt (a test binary run by hand from anywhere), else nothing.
inline std::string BuildTree() {
    if (const char* dir = std::getenv("TARVELLO_BIN_DIR"); dir && *dir) return dir;
    std::error_code ec;
    auto here = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    for (auto dir = here.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir.string();
        if (dir == dir.root_path()) break;
    }
    return {};
}

// One of our programs by its path in the build tree ("relay/tarvello-relay").
// Outside a build tree the path stays relative, and starting it fails the
// test with a line that names it.
inline std::string BinaryPath(const std::string& relative) {
    static const std::string tree = [] {
        auto t = BuildTree();
        if (t.empty())
            std::fprintf(stderr, "tests: no build tree found (set TARVELLO_BIN_DIR to the build folder)\n");
        return t;
    }();
    return (tree.empty() ? std::string(".") : tree) + "/" + relative;
}

// Every signal a Process sends goes through here, so that a test can see
// which pids would be signalled without signalling anything.
inline int (*sendSignal)(pid_t, int) = ::kill;

class Process {
public:
    // `env` entries replace or add variables; a value of "\x01" removes one.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v == "\x01") merged.erase(k);
            else merged[k] = v;
        }
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
        std::vector<char*> envp, args;
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argCopy = argv;
        for (auto& s : argCopy) args.push_back(s.data());
        args.push_back(nullptr);

        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot start " << argv.front() << ": pipe: " << std::strerror(errno);
            return;
        }
        outFd_ = out[0];
        errFd_ = err[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        if (failed != 0 || pid <= 0) {
            // Nothing runs: the process reads as one that exited at once
            // (as a shell's 127 for a missing command), and every later
            // signal is a no-op. A pid of -1 must never reach kill(), which
            // would signal every process we may signal.
            ADD_FAILURE() << "cannot start " << argv.front() << ": " << std::strerror(failed ? failed : ECHILD);
            status_ = 127;
            return;
        }
        pid_ = pid;
    }
    ~Process() {
        if (pid_ > 0 && status_ < 0) {
            sendSignal(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
        if (outFd_ >= 0) close(outFd_);
        if (errFd_ >= 0) close(errFd_);
    }

    // Reads output until `needle` shows on stdout or the limit passes.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit) { return waitIn(out_, needle, limit); }

    // The same for stderr.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds limit) { return waitIn(err_, needle, limit); }

    // Signals the program while it runs; never anything else.
    void signal(int sig) {
        if (pid_ > 0 && status_ < 0) sendSignal(pid_, sig);
    }
    // Whether the program was started.
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits for the exit; returns the exit status (128 + signal when killed), -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (status_ < 0 && pid_ > 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            pump(20);
        }
        while (pump(0)) {
        }
        return status_;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    // Reads what is available; false when both pipes are closed or nothing came in time.
    bool waitIn(const std::string& buffer, const std::string& needle, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (buffer.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return buffer.find(needle) != std::string::npos;
        }
        return true;
    }

    bool pump(int timeoutMs) {
        if (outFd_ < 0) return false;
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        int n = poll(fds, 2, timeoutMs);
        if (n <= 0) return false;
        bool any = false;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t k = read(fds[i].fd, buf, sizeof buf);
            if (k > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(k));
                any = true;
            }
        }
        return any;
    }

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    int status_ = -1;
    std::string out_, err_;
};

}  // namespace testsupport
