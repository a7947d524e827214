// A stable one-way identifier of this machine, and random device codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "internal/files.hpp"
#include "internal/text.hpp"
#include "pkg/auth/auth.hpp"

// Reads an ID the platform already keeps, from a file or a system tool's output, and hashes it so
// that the raw value does not appear in the result. GetDeviceFingerprint chains the two steps:
// hardwareID picks its source at compile time, and fingerprintFromID turns what it returns into
// the digest. Sources that need a tool go through runCapture and then a regex parser. A failure at
// any step is returned to the caller; generateRandomID is independent of the machine and is not
// used as a fallback.
extern char** environ;

namespace tarvello::auth {
namespace {

// Compiled once at start-up, read-only afterwards.
const std::regex winGUIDRe(R"(MachineGuid\s+REG_SZ\s+([0-9A-Fa-f-]+))");
const std::regex ioregUUIDRe(R"rx("IOPlatformUUID"\s*=\s*"([^"]+)")rx");


}  // namespace

Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program; the dup2 onto descriptor 1 yields
    // a copy without that flag, so its stdout survives the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail(std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // These pointers borrow from `program` and `args`, which outlive the spawn call; the list must
    // end with a null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawnp returns the error number itself, so `rc` is tested here, not errno.
    if (rc != 0) {
        ::close(out[0]);
        if (rc == ENOENT) return Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", program));
        return Fail(fmt::format("exec: \"{}\": {}", program, std::strerror(rc)));
    }
    std::string captured;
    char buf[4096];
    // End of file arrives only once every write end is closed, hence the parent's close above.
    // Draining before waitpid matters too: a child blocked on a full pipe would never exit.
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        captured.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) return Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
    return captured;
}

Result<std::string> parseMachineGuid(const std::string& regOutput) {
    std::smatch m;
    if (!std::regex_search(regOutput, m, winGUIDRe)) return Fail("MachineGuid not found");
    return m[1].str();
}

Result<std::string> parseIoregUUID(const std::string& ioregOutput) {
    std::smatch m;
    if (!std::regex_search(ioregOutput, m, ioregUUIDRe)) return Fail("IOPlatformUUID not found");
    return m[1].str();
}

Result<std::string> windowsHardwareID() {
    auto out = runCapture("reg", {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
    if (!out) return Fail(Error("reg query failed: " + out.error().text(), out.error()));
    return parseMachineGuid(*out);
}

Result<std::string> hardwareID() {
#if defined(_WIN32)
    return windowsHardwareID();
#elif defined(__APPLE__)
    auto out = runCapture("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"});
    if (!out) return Fail(Error("ioreg failed: " + out.error().text(), out.error()));
    return parseIoregUUID(*out);
#else
    // The first readable file wins; if both fail, the error returned is the first one's.
    auto id = internal::readFile("/etc/machine-id");
    if (id) return id;
    auto dbus = internal::readFile("/var/lib/dbus/machine-id");
    if (dbus) return dbus;
    return Fail(id.error());
#endif
}

Result<std::string> fingerprintFromID(const std::string& rawID) {
    // Trimming makes "abc\n" and "abc" give the same fingerprint, both hashed as "tarvello:abc".
    std::string id(internal::trimSpace(rawID));
    if (id.empty()) return Fail("empty hardware id");
    std::string input = "tarvello:" + id;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr)) return Fail("sha256 failed");
    return internal::hexLower(digest, len);
}

Result<std::string> GetDeviceFingerprint() {
    auto raw = hardwareID();
    if (!raw) return Fail(raw.error());
    return fingerprintFromID(*raw);
}

Result<std::string> generateRandomID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return Fail(text);
    }
    // 16 random bytes become 32 hex digits.
    return internal::hexLower(bytes, sizeof bytes);
}

}  // namespace tarvello::auth
