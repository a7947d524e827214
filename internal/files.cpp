/*
 * Wraps POSIX file calls so that a failed one becomes an Error holding both the errno code and a
 * readable text. Callers can then test the code, as isNotFound does, without parsing the message.
 */
#include "internal/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarvello::internal {
namespace {

// Takes err as a value because cleanup calls may overwrite errno. The generic category lets the
// code compare equal to std::errc values.
Error sysError(std::string_view op, std::string_view path, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return Error(std::error_code(err, std::generic_category()), fmt::format("{} {}: {}", op, path, reason));
}

// "a/b" gives "a", "/b" gives "/" and "b" gives ".". A trailing slash counts: "a/b/" gives "a/b".
std::string dirOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

Result<std::string> homeDir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail("$HOME is not defined");
    return std::string(home);
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Fail(sysError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> mkdirAll(const std::string& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(sysError("mkdir", path, ENOTDIR));
    }
    std::string parent = dirOf(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto r = mkdirAll(parent, mode); !r) return r;
    }
    // EEXIST is accepted because another process may create the directory after the stat, and
    // because "a/b/" has already been made as its own parent "a/b".
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(sysError("mkdir", path, errno));
    return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
    // One temporary name per process; writers within the process take turns.
    static std::mutex writeMu;
    std::lock_guard lock(writeMu);
    std::string tmpl = path + ".tmp." + std::to_string(::getpid());
    // O_TRUNC discards a leftover from an earlier process with the same id; O_NOFOLLOW refuses a
    // symbolic link at this name.
    int fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(sysError("open", tmpl, errno));
    auto fail = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return Fail(sysError(op, op == "rename" ? path : tmpl, err));
    };
    // Created owner-only; an existing target keeps its own bits.
    struct stat st {};
    // The mask drops the file type bits. fchmod ignores the umask, so a new file gets exactly
    // `mode`.
    unsigned want = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode;
    if (::fchmod(fd, want) != 0) return fail("chmod", errno);
    // write may accept only part of the data, so each round continues from the offset reached.
    for (size_t off = 0; off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        off += static_cast<size_t>(n);
    }
    // Must come before the rename, or a crash could leave the final name on contents that never
    // reached the disk.
    if (::fsync(fd) != 0) return fail("sync", errno);
    if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail("rename", errno);
    ::close(fd);
    return {};
}

Result<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return Fail(sysError("remove", path, errno));
    return {};
}

bool isNotFound(const Error& e) { return e.code() == std::errc::no_such_file_or_directory; }

}  // namespace tarvello::internal
