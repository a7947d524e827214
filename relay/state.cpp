#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "internal/files.hpp"
#include "internal/json.hpp"
#include "relay/relay.hpp"

namespace tarvello::relay {
namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string sha256(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    return hex(d, n);
}

bool sameDigest(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr auto kDeviceLifetime = std::chrono::minutes(10);

}  // namespace

bool ValidName(const std::string& name) {
    if (name.empty() || name.size() > 63) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool VersionLess(const std::string& a, const std::string& b) {
    auto parse = [](std::string v) -> std::vector<long> {
        if (!v.empty() && v[0] == 'v') v.erase(0, 1);
        std::vector<long> parts;
        std::size_t pos = 0;
        while (pos <= v.size()) {
            std::size_t dot = v.find('.', pos);
            std::string part = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
            parts.push_back(std::stol(part));
            if (dot == std::string::npos) break;
            pos = dot + 1;
        }
        return parts;
    };
    return parse(a) < parse(b);
}

State::State(Options options) : options_(std::move(options)) {}

std::string State::HashToken(const std::string& token) { return sha256("tarvello-relay-token:" + token); }

std::string State::newToken() const {
    unsigned char b[32];
    RAND_bytes(b, sizeof b);
    return hex(b, sizeof b);
}

Result<void> State::Load() {
    std::lock_guard lock(mu_);
    auto text = internal::ReadFile(options_.stateDir + "/state.json");
    if (!text) return internal::IsNotFound(text.error()) ? Result<void>{} : Fail(text.error());
    auto doc = internal::ParseWhole(*text);
    if (!doc || !doc->is_object()) return Fail("state.json is damaged");
    if (auto* a = internal::FindField(*doc, "accounts"); a && a->is_object())
        for (auto it = a->begin(); it != a->end(); ++it)
            if (it->is_array())
                for (const auto& h : *it)
                    if (h.is_string()) accounts_[it.key()].push_back(h.get<std::string>());
    if (auto* n = internal::FindField(*doc, "names"); n && n->is_object())
        for (auto it = n->begin(); it != n->end(); ++it)
            if (it->is_string()) names_[it.key()] = it->get<std::string>();
    return {};
}

Result<void> State::save() {
    nlohmann::json doc = {{"accounts", accounts_}, {"names", names_}};
    if (auto r = internal::MkdirAll(options_.stateDir, 0700); !r) return r;
    return internal::WriteFileAtomic(options_.stateDir + "/state.json", doc.dump(2), 0600);
}

Result<State::Issued> State::IssueGuest(const std::string& fingerprint) {
    if (fingerprint.size() != 64 || fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos)
        return Fail("fingerprint must be 64 lower-case hex digits");
    return IssueAccount("guest_" + fingerprint.substr(0, 16) + "@guest." + options_.domain);
}

Result<State::Issued> State::IssueAccount(const std::string& email) {
    std::lock_guard lock(mu_);
    std::string token = newToken();
    accounts_[email].push_back(HashToken(token));
    if (auto r = save(); !r) return Fail(r.error());
    return Issued{token, email};
}

std::optional<std::string> State::AccountOf(const std::string& token) const {
    const std::string digest = HashToken(token);
    std::lock_guard lock(mu_);
    std::optional<std::string> found;
    // Every digest is compared, so timing says nothing about which matched.
    for (const auto& [email, digests] : accounts_)
        for (const auto& d : digests)
            if (sameDigest(d, digest)) found = email;
    return found;
}

std::int64_t State::allocatePort() {
    for (int p = options_.tcpPortMin; p <= options_.tcpPortMax; ++p) {
        bool used = false;
        for (const auto& [sub, a] : assignments_) used |= a.publicPort == p;
        if (!used) return p;
    }
    return 0;
}

Result<Assignment> State::Assign(const std::string& token, const std::string& name, const std::string& type) {
    auto email = AccountOf(token);
    if (!email) return Fail("invalid token");
    if (type != "http" && type != "tcp" && type != "tls") return Fail("unknown tunnel type \"" + type + "\"");
    if (!ValidName(name)) return Fail("invalid name \"" + name + "\": use 1-63 of a-z, 0-9 and -");
    const std::string digest = HashToken(token);

    std::lock_guard lock(mu_);
    // A reconnecting client asks again with the subdomain it was given.
    if (auto it = assignments_.find(name); it != assignments_.end() && sameDigest(it->second.tokenHash, digest) &&
                                           it->second.type == type)
        return it->second;
    if (auto held = names_.find(name); held != names_.end() && held->second != *email)
        return Fail("subdomain " + name + " is already in use");

    const std::string subdomain = name + "-" + sha256(digest + ":" + name).substr(0, 4);
    if (auto it = assignments_.find(subdomain); it != assignments_.end() && it->second.type == type) return it->second;
    int count = 0;
    for (const auto& [sub, a] : assignments_) count += sameDigest(a.tokenHash, digest);
    if (count >= options_.maxTunnelsPerToken)
        return Fail(fmt::format("too many tunnels for this token (limit {})", options_.maxTunnelsPerToken));

    Assignment a{digest, subdomain, type, 0, ""};
    if (type == "http") {
        a.publicURL = fmt::format("http://{}.{}:{}", subdomain, options_.domain, options_.httpPort);
    } else if (type == "tls") {
        a.publicPort = options_.tlsPort;
        a.publicURL = fmt::format("tls://{}.{}:{}", subdomain, options_.domain, options_.tlsPort);
    } else {
        a.publicPort = allocatePort();
        if (a.publicPort == 0) return Fail("no public TCP port left");
        a.publicURL = fmt::format("tcp://{}:{}", options_.domain, a.publicPort);
    }
    assignments_[subdomain] = a;
    if (!names_.contains(name)) {
        names_[name] = *email;
        (void)save();
    }
    return a;
}

Result<Assignment> State::Check(const std::string& token, const std::string& subdomain, const std::string& type) const {
    const std::string digest = HashToken(token);
    std::lock_guard lock(mu_);
    auto it = assignments_.find(subdomain);
    if (it == assignments_.end()) return Fail("unknown subdomain " + subdomain);
    if (!sameDigest(it->second.tokenHash, digest)) return Fail("token does not match this tunnel");
    if (it->second.type != type) return Fail("tunnel " + subdomain + " was assigned for " + it->second.type);
    return it->second;
}

void State::RegisterDevice(const std::string& code) {
    std::lock_guard lock(mu_);
    devices_[code] = Device{std::chrono::steady_clock::now() + kDeviceLifetime, ""};
}

bool State::LinkDevice(const std::string& code, const std::string& email) {
    std::lock_guard lock(mu_);
    auto it = devices_.find(code);
    if (it == devices_.end() || std::chrono::steady_clock::now() > it->second.expires) return false;
    it->second.email = email;
    return true;
}

State::DeviceStatus State::PollDevice(const std::string& code, Issued& out) {
    std::string email;
    {
        std::lock_guard lock(mu_);
        auto it = devices_.find(code);
        if (it == devices_.end()) return DeviceStatus::Unknown;
        if (std::chrono::steady_clock::now() > it->second.expires) return DeviceStatus::Expired;
        if (it->second.email.empty()) return DeviceStatus::Pending;
        email = it->second.email;
        devices_.erase(it);
    }
    auto issued = IssueAccount(email);
    if (!issued) return DeviceStatus::Pending;
    out = *issued;
    return DeviceStatus::Linked;
}

}  // namespace tarvello::relay
