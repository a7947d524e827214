// The session cache: assignments remembered under the name the user asked
// for, so a terminal run survives a short outage of the assignment API.
#include <mutex>

#include <fmt/format.h>

#include "internal/files.hpp"
#include "internal/json.hpp"
#include "internal/text.hpp"
#include "pkg/tunnel/internal.hpp"

namespace tarvello::tunnel {
namespace {

// A JSON null becomes a default entry, which loadCachedSession later refuses for its empty
// address. Only a value of the wrong shape gives nullopt.
std::optional<cachedEntry> decodeEntry(const nlohmann::json& v) {
    cachedEntry e;
    if (v.is_null()) return e;
    if (!v.is_object()) return std::nullopt;
    if (!internal::decodeString(v, "server_addr", e.ServerAddr) || !internal::decodeString(v, "subdomain", e.Subdomain) ||
        !internal::decodeInt64(v, "public_port", e.PublicPort) || !internal::decodeString(v, "public_url", e.PublicURL))
        return std::nullopt;
    // A missing or null time leaves SavedAt at its default; a time that is present but unreadable
    // rejects the entry.
    if (const auto* saved = internal::findField(v, "saved_at"); saved && !saved->is_null()) {
        if (!saved->is_string()) return std::nullopt;
        auto t = internal::parseRFC3339(saved->get<std::string>());
        if (!t) return std::nullopt;
        e.SavedAt = *t;
    }
    return e;
}

}  // namespace

Result<std::string> sessionFilePath() {
    auto home = internal::homeDir();
    if (!home) return Fail(home.error());
    return *home + "/.tarvello/sessions.json";
}

// Any failure, from no home directory to malformed JSON, gives an empty map, so callers cannot
// tell a missing cache from a damaged one.
SessionEntries readSessionCache() {
    auto path = sessionFilePath();
    if (!path) return {};
    auto data = internal::readFile(*path);
    if (!data) return {};
    auto root = internal::parseWhole(*data);
    if (!root || !root->is_object()) return {};
    const auto* entries = internal::findField(*root, "entries");
    if (!entries || entries->is_null() || !entries->is_object()) return {};
    SessionEntries out;
    for (auto it = entries->begin(); it != entries->end(); ++it) {
        auto e = decodeEntry(it.value());
        if (!e) return {};  // one damaged entry spoils the whole file
        out[it.key()] = std::move(*e);
    }
    return out;
}

std::string encodeSessionCache(const SessionEntries& entries) {
    // Starting from an explicit object makes an empty cache come out as {} and not as null.
    nlohmann::ordered_json byName = nlohmann::ordered_json::object();
    for (const auto& [name, e] : entries)  // std::map: byte order of keys
        byName[name] = {{"server_addr", e.ServerAddr},
                        {"subdomain", e.Subdomain},
                        {"public_port", e.PublicPort},
                        {"public_url", e.PublicURL},
                        {"saved_at", internal::formatRFC3339Nano(e.SavedAt)}};
    return internal::writeJson({{"entries", byName}});
}

// Failures end here without a report: the cache is a convenience, and losing it must not fail a
// run that has its assignment.
void writeSessionCache(const SessionEntries& entries) {
    auto path = sessionFilePath();
    if (!path) return;
    std::string dir = path->substr(0, path->rfind('/'));
    if (!internal::mkdirAll(dir, 0700)) return;
    // Two runs starting together must never leave a torn file: write aside, then rename.
    (void)internal::writeFileAtomic(*path, encodeSessionCache(entries), 0600);
}

void saveSession(const Config& cfg, const std::string& name, const AssignResponse& resp) {
    // The tunnels of one `tarvello start` save theirs at the same moment:
    // each reads the file and writes it back, and must not drop another's.
    static std::mutex mu;
    // Held from the read to the write, so that each save starts from the result of the one before.
    std::lock_guard lock(mu);
    SessionEntries entries = readSessionCache();
    entries[name] = cachedEntry{resp.ServerAddr, resp.Subdomain, resp.PublicPort, resp.PublicURL, internal::WallTime::now()};
    // With a limit of 10, an eleventh name evicts one entry; saving a known name again only
    // replaces it and leaves the size as it was.
    if (static_cast<std::int64_t>(entries.size()) > cfg.MaxCachedSessions) {
        auto oldest = entries.begin();
        // A negative difference means an earlier time. On a tie the first name in key order goes.
        for (auto it = entries.begin(); it != entries.end(); ++it)
            if (it->second.SavedAt.nanosSince(oldest->second.SavedAt) < 0) oldest = it;
        entries.erase(oldest);
    }
    writeSessionCache(entries);
}

// RunLoop::run comes here in terminal mode when the assignment fails, with the same requested
// domain that saveSession used as the key.
Result<AssignResponse> loadCachedSession(const Config& cfg, const std::string& name) {
    SessionEntries entries = readSessionCache();
    auto it = entries.find(name);
    if (it == entries.end()) return Fail(fmt::format("no cached session for {}", internal::quote(name)));
    const cachedEntry& e = it->second;
    // The count is compared with nanoseconds as it stands, so CacheTTL has to count nanoseconds.
    // An age equal to the limit still passes.
    if (internal::WallTime::now().nanosSince(e.SavedAt) > static_cast<__int128>(cfg.CacheTTL.count()))
        return Fail("cached session expired");
    // An empty public URL is tolerated, since overSession prefers the address the relay answers
    // with.
    if (e.ServerAddr.empty() || e.Subdomain.empty()) return Fail("incomplete cached session");
    AssignResponse r;
    r.ServerAddr = e.ServerAddr;
    r.Subdomain = e.Subdomain;
    r.PublicPort = e.PublicPort;
    r.PublicURL = e.PublicURL;
    return r;
}

}  // namespace tarvello::tunnel
