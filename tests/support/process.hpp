// Runs one of our programs as a user would: arguments, environment, captured
// output, a time limit, signals.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

inline std::string BinaryPath(const std::string& relative) {
    const char* dir = std::getenv("TARVELLO_BIN_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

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
        (void)pipe2(out, O_CLOEXEC);
        (void)pipe2(err, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        outFd_ = out[0];
        errFd_ = err[0];
    }
    ~Process() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait(std::chrono::seconds(5));
        }
        close(outFd_);
        close(errFd_);
    }

    // Reads output until `needle` shows on stdout or the limit passes.
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit) { return waitIn(out_, needle, limit); }

    // The same for stderr.
    bool waitForStderr(const std::string& needle, std::chrono::milliseconds limit) { return waitIn(err_, needle, limit); }

    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

    // Waits for the exit; returns the exit status (128 + signal when killed), -1 on time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (status_ < 0) {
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
