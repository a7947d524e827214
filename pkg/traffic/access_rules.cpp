/*
 * Decides whether a request may pass, by address networks and Basic credentials, and edits header
 * lines in request and answer heads. make() turns a user's settings into parsed networks,
 * credential digests and header lists, or stops at the first bad value with an error text. check()
 * then works in a fixed order: the visitor's address, the credentials, and last the header edits,
 * so a refused head is left as it was. A refusal carries a complete HTTP answer for the caller to
 * send.
 */
#include "pkg/traffic/access_rules.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <asio/ip/address.hpp>
#include <fmt/format.h>

#include "internal/text.hpp"

namespace tarvello::traffic {
namespace {

// Both sides of the credential check go through this: make() hashes the configured USER:PASSWORD
// and check() the decoded one, so digests of one fixed length are compared.
std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// A header name: RFC 9110's token.
bool validName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// CR and LF are refused, so a configured value cannot end its header line early and start another
// when editHead writes it out. Tabs and bytes from 0x80 up pass.
bool validValue(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// A line without a colon gives an empty name, which matches no header looked for here.
std::string_view nameOf(std::string_view line) {
    const auto colon = line.find(':');
    return internal::trimHeaderSpace(line.substr(0, colon == std::string_view::npos ? 0 : colon));
}

// The value of every header line named `lower` in a head, in order.
std::vector<std::string_view> valuesOf(std::string_view head, std::string_view lower) {
    // The views point into `head`, so they hold until it is edited; check() is done with them
    // before it calls editHead.
    std::vector<std::string_view> out;
    // Starting at the first line break skips the request line, whose URL may hold a colon too.
    std::size_t pos = head.find('\n');
    while (pos != std::string_view::npos && pos + 1 < head.size()) {
        const auto start = pos + 1;
        const auto end = head.find('\n', start);
        if (end == std::string_view::npos) break;
        const std::string_view line = head.substr(start, end - start);
        if (internal::equalsLower(nameOf(line), lower))
            out.push_back(internal::trimHeaderSpace(line.substr(line.find(':') + 1)));
        pos = end;
    }
    return out;
}

// The head without the lines named in `remove` (and their continuations),
// with `add` before the empty line.
void editHead(std::string& head, const std::vector<std::string>& remove, const std::vector<std::pair<std::string, std::string>>& add) {
    const std::string_view eol = head.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string out;
    out.reserve(head.size() + 64 * add.size());
    bool first = true, dropping = false;
    std::size_t pos = 0;
    while (pos < head.size()) {
        const auto end = head.find('\n', pos);
        if (end == std::string::npos) break;  // the empty line's start
        const std::string_view line(head.data() + pos, end + 1 - pos);
        pos = end + 1;
        if (first) {
            first = false;
            out += line;
            continue;
        }
        // A folded line has no name of its own, so `dropping` keeps its value and the line shares
        // the fate of the one before it.
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (!continuation) {
            const std::string name = internal::asciiLower(nameOf(line));
            dropping = std::find(remove.begin(), remove.end(), name) != remove.end();
        }
        if (!dropping) out += line;
    }
    // Removal is done by now, so a name in both lists is replaced: the old lines go and the added
    // one stays.
    for (const auto& [name, value] : add) out.append(name).append(": ").append(value).append(eol);
    // `pos` is just past the last line break, so this puts the start of the empty line back after
    // the added headers.
    out.append(head, pos, std::string::npos);
    head = std::move(out);
}

// Bad input gives an empty string. Text without its padding counts as bad, since the length must
// be a multiple of 4.
std::string base64Decode(std::string_view text) {
    if (text.size() % 4 != 0 || text.empty()) return {};
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    // EVP_DecodeBlock counts padding as decoded bytes, so these must come off: "dTpwdw==" gives 8
    // / 4 * 3 = 6, less 2 is 4, for "u:pw".
    std::size_t len = static_cast<std::size_t>(n);
    if (text.ends_with("==")) len -= 2;
    else if (text.ends_with("=")) len -= 1;
    out.resize(len);
    return out;
}

// `extraHeaders` is empty or whole lines with their CRLF, as it goes straight before Content-Type.
// StreamTap::refuse later splits head from body at the empty line written here.
AccessRules::Refusal refusal(int status, const char* reason, const std::string& extraHeaders, const std::string& detail) {
    const std::string body = fmt::format("<h1>{}</h1><p>{}</p>", status, detail);
    return {status, reason,
            fmt::format("HTTP/1.1 {} {}\r\n{}Content-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        status, reason, extraHeaders, body.size(), body)};
}

}  // namespace

// Reads the settings' networks and also the visitor's address in check(). Bits beyond the prefix
// are kept as written, as contains() masks them.
std::optional<AccessRules::Network> AccessRules::network(std::string_view text) {
    const auto slash = text.find('/');
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(text.substr(0, slash)), ec);
    if (ec) return std::nullopt;
    Network n;
    n.v6 = address.is_v6();
    if (n.v6) {
        const auto b = address.to_v6().to_bytes();
        std::copy(b.begin(), b.end(), n.bytes.begin());
    } else {
        const auto b = address.to_v4().to_bytes();
        // An IPv4 address fills the first 4 of the 16 bytes; with 32 bits at most, contains()
        // looks no further.
        std::copy(b.begin(), b.end(), n.bytes.begin());
    }
    const int most = n.v6 ? 128 : 32;
    n.bits = most;
    if (slash != std::string_view::npos) {
        const std::string bits(text.substr(slash + 1));
        if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        n.bits = std::stoi(bits);
        if (n.bits > most) return std::nullopt;
    }
    return n;
}

bool AccessRules::Network::contains(const Network& a) const {
    if (a.v6 != v6) return false;
    const int whole = bits / 8, rest = bits % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, a.bytes.begin())) return false;
    // Also keeps a full IPv6 prefix in range: with 128 bits, whole is 16 and there is no
    // bytes[16].
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (bytes[static_cast<std::size_t>(whole)] & mask) == (a.bytes[static_cast<std::size_t>(whole)] & mask);
}

std::optional<AccessRules> AccessRules::make(const AccessSettings& settings, std::string& error) {
    auto fail = [&error](std::string why) {
        error = std::move(why);
        return std::nullopt;
    };
    AccessRules r;
    for (const auto& c : settings.basicAuth) {
        const auto colon = c.find(':');
        // The first colon ends the user name, so a password may hold more of them. Neither part
        // may be empty.
        if (colon == std::string::npos || colon == 0 || colon + 1 == c.size())
            return fail("invalid --basic-auth: give USER:PASSWORD");
        r.credentials_.push_back(sha256(c));
    }
    // A hash in place of the password, so that a tunnels file need not hold
    // one: the same digest the rules keep of a password given in full.
    for (const auto& c : settings.basicAuthHash) {
        const auto colon = c.find(':');
        const std::string_view hex = colon == std::string::npos ? std::string_view{} : std::string_view(c).substr(colon + 1);
        std::array<unsigned char, 32> digest{};
        // The user name is not kept apart: the digest is taken over USER:PASSWORD and so covers
        // it. Checking for 64 digits first keeps hex[2 * i + 1] in range below.
        bool ok = colon != std::string::npos && colon > 0 && hex.size() == 64;
        for (std::size_t i = 0; ok && i < 32; ++i) {
            auto nibble = [](char h) -> int {
                if (h >= '0' && h <= '9') return h - '0';
                if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                return -1;
            };
            // Two digits make one byte, the high one first: "a7" gives 10 << 4 | 7 = 167.
            const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
            ok = hi >= 0 && lo >= 0;
            digest[i] = static_cast<unsigned char>(hi << 4 | lo);
        }
        if (!ok) return fail("invalid basic auth hash: give USER:HEX, HEX the SHA-256 of USER:PASSWORD in 64 hex digits");
        r.credentials_.push_back(digest);
    }
    // The tuples carry pointers, so the copies made by `auto` still read the settings and fill r's
    // own lists.
    for (auto [flag, from, into] : {std::tuple{"--allow-cidr", &settings.allowCidr, &r.allow_}, std::tuple{"--deny-cidr", &settings.denyCidr, &r.deny_}})
        for (const auto& text : *from) {
            auto n = network(text);
            if (!n) return fail(fmt::format("invalid {}: {}: give an address or a network such as 203.0.113.0/24", flag, text));
            into->push_back(*n);
        }
    for (auto [flag, from, into] : {std::tuple{"--request-header-add", &settings.requestHeaderAdd, &r.requestAdd_},
                                    std::tuple{"--response-header-add", &settings.responseHeaderAdd, &r.responseAdd_}})
        for (const auto& text : *from) {
            const auto colon = text.find(':');
            // Split at the first colon, so "X-Up: a:b" gives the name X-Up and the value a:b. The
            // value may be empty, the name may not.
            const std::string name(internal::trimHeaderSpace(std::string_view(text).substr(0, colon == std::string::npos ? 0 : colon)));
            const std::string value = colon == std::string::npos ? std::string()
                                                                 : std::string(internal::trimHeaderSpace(std::string_view(text).substr(colon + 1)));
            if (colon == std::string::npos || !validName(name) || !validValue(value))
                return fail(fmt::format("invalid {}: {}: give NAME: VALUE", flag, text));
            into->emplace_back(name, value);
        }
    for (auto [flag, from, into] : {std::tuple{"--request-header-remove", &settings.requestHeaderRemove, &r.requestRemove_},
                                    std::tuple{"--response-header-remove", &settings.responseHeaderRemove, &r.responseRemove_}})
        for (const auto& text : *from) {
            if (!validName(text)) return fail(fmt::format("invalid {}: {}: give a header name", flag, text));
            // editHead lowers a line's name and looks it up here by plain equality, so an
            // upper-case letter left in the list would match nothing.
            into->push_back(internal::asciiLower(text));
        }
    return r;
}

std::optional<AccessRules::Refusal> AccessRules::check(std::string& head) const {
    if (!allow_.empty() || !deny_.empty()) {
        // The last address is the one the relay saw the visitor connect from.
        std::optional<Network> visitor;
        const auto forwarded = valuesOf(head, "x-forwarded-for");
        if (!forwarded.empty()) {
            std::string_view last = forwarded.back();
            if (const auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
            visitor = network(internal::trimHeaderSpace(last));
            if (visitor && visitor->bits != (visitor->v6 ? 128 : 32)) visitor.reset();
        }
        // A deny match wins over an allow match. A visitor without a readable address matches no
        // network, so an allow list turns it away and a deny list does not.
        const bool denied = visitor && std::any_of(deny_.begin(), deny_.end(), [&](const Network& n) { return n.contains(*visitor); });
        const bool allowed =
            allow_.empty() || (visitor && std::any_of(allow_.begin(), allow_.end(), [&](const Network& n) { return n.contains(*visitor); }));
        if (denied || !allowed) return refusal(403, "Forbidden", "", "This tunnel does not take requests from your address.");
    }
    if (!credentials_.empty()) {
        bool ok = false;
        for (const auto value : valuesOf(head, "authorization")) {
            const auto space = value.find(' ');
            if (space == std::string_view::npos || !internal::equalsLower(value.substr(0, space), "basic")) continue;
            const auto given = sha256(base64Decode(internal::trimHeaderSpace(value.substr(space + 1))));
            // Every credential is compared, in constant time: how long the
            // answer takes says nothing of which one came close.
            for (const auto& c : credentials_) ok |= CRYPTO_memcmp(c.data(), given.data(), c.size()) == 0;
        }
        if (!ok)
            return refusal(401, "Unauthorized", "WWW-Authenticate: Basic realm=\"tarvello\", charset=\"UTF-8\"\r\n",
                           "This tunnel needs a user name and password.");
    }
    // Edits come last so that the checks read the headers as they came: a rule may remove
    // Authorization and the credentials have still been seen.
    if (!requestAdd_.empty() || !requestRemove_.empty()) editHead(head, requestRemove_, requestAdd_);
    return std::nullopt;
}

void AccessRules::editAnswer(std::string& head) const { editHead(head, responseRemove_, responseAdd_); }

}  // namespace tarvello::traffic
