/*
 * Finds the tunnels file, parses its TOML and turns it into checked entries in the order the user
 * wrote them. The loader handles the top-level keys and passes each tunnel's table to readEntry,
 * which reads values through an EntryReader so that errors carry file, line and key. Access rules
 * are tried one value at a time with the same AccessRules::make that the command flags go through.
 * The first error ends the load, so a caller gets either a whole TunnelsFile or a message, never a
 * partial list.
 */
#include "cmd/tunnels_file.hpp"

#include <algorithm>
#include <sys/stat.h>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "cmd/cmd.hpp"
#include "internal/files.hpp"

namespace tarvello::cmd {
namespace {

// A path that stat can't reach counts as absent, whatever the cause, so the search simply moves on
// to the next place.
bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// Reads one tunnel's table; every failure is "LINE: KEY: why".
class EntryReader {
public:
    EntryReader(const std::string& path, std::string key) : path_(path), prefix_(std::move(key)) {}

    Error at(const toml::node& node, std::string_view key, std::string_view why) const {
        return Error(fmt::format("{}:{}: {}{}: {}", path_, node.source().begin.line, prefix_, key.empty() ? "" : "." + std::string(key), why));
    }

    Result<std::string> text(const toml::node& node, std::string_view key) const {
        auto v = node.value<std::string>();
        if (!node.is_string() || !v) return Fail(at(node, key, "expected a string"));
        return *v;
    }

    // A string, or an array of strings: the repeatable flags.
    Result<std::vector<std::string>> texts(const toml::node& node, std::string_view key) const {
        // A single string becomes a list of one, so callers handle both forms alike. An empty
        // array is accepted and adds nothing.
        std::vector<std::string> out;
        if (node.is_string()) {
            out.push_back(*node.value<std::string>());
            return out;
        }
        const auto* array = node.as_array();
        if (!array) return Fail(at(node, key, "expected a string or an array of strings"));
        for (const auto& item : *array) {
            // The error is placed at the item, not the array, so in an array spread over several
            // lines it names the line of the bad element.
            if (!item.is_string()) return Fail(at(item, key, "expected a string or an array of strings"));
            out.push_back(*item.value<std::string>());
        }
        return out;
    }

private:
    // Held by reference: the path must outlive the reader, which readEntry ensures by keeping its
    // reader local.
    const std::string& path_;
    std::string prefix_;
};

// The rules' own check of one value, with the flag's name in its message
// replaced by the key the file gave.
Result<void> checkRule(const EntryReader& reader, const toml::node& node, std::string_view key,
                       std::vector<std::string> traffic::AccessSettings::*field, const std::string& value) {
    // The settings hold just this one value, so a failure can only be about it. The rules built
    // here are thrown away; only success or the message matters.
    traffic::AccessSettings one;
    (one.*field).push_back(value);
    std::string why;
    if (traffic::AccessRules::make(one, why)) return {};
    if (why.starts_with("invalid ")) {
        // "invalid --allow-cidr: X: give ..." -> "X: give ..."
        const auto colon = why.find(": ");
        if (colon != std::string::npos) why = why.substr(colon + 2);
    }
    return Fail(reader.at(node, key, why));
}

// Ties a key of the file to the AccessSettings list it fills, so that one branch of readEntry
// serves every rule. A new rule key needs only a new row in the table below.
struct RuleKey {
    std::string_view key;
    std::vector<std::string> traffic::AccessSettings::*field;
};
constexpr RuleKey kRuleKeys[] = {
    {"basic_auth", &traffic::AccessSettings::basicAuth},
    {"basic_auth_hash", &traffic::AccessSettings::basicAuthHash},
    {"allow_cidr", &traffic::AccessSettings::allowCidr},
    {"deny_cidr", &traffic::AccessSettings::denyCidr},
    {"request_header_add", &traffic::AccessSettings::requestHeaderAdd},
    {"request_header_remove", &traffic::AccessSettings::requestHeaderRemove},
    {"response_header_add", &traffic::AccessSettings::responseHeaderAdd},
    {"response_header_remove", &traffic::AccessSettings::responseHeaderRemove},
};

// The length is counted in bytes, and non-ASCII letters are refused because their bytes lie above
// 0x7f.
bool plausibleName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// Reads the keys in whatever order the table yields them, then checks what depends on the whole
// table: required keys, and options that fit the protocol.
Result<TunnelEntry> readEntry(const std::string& path, const std::string& name, const toml::node& node) {
    EntryReader reader(path, "tunnels." + name);
    const auto* table = node.as_table();
    if (!table) return Fail(reader.at(node, "", "expected a table of the tunnel's options"));
    if (!plausibleName(name)) return Fail(reader.at(node, "", "a tunnel's name is 1 to 64 printable characters without spaces"));
    TunnelEntry entry;
    entry.name = name;
    // Remembered rather than refused at once, because proto may not have been read yet: keys come
    // sorted, so basic_auth is seen before proto.
    const toml::node* httpOnly = nullptr;  // the first key only an http tunnel takes
    std::string httpOnlyKey;
    for (const auto& [k, v] : *table) {
        const std::string key(k.str());
        auto only = [&] {
            if (!httpOnly) {
                httpOnly = &v;
                httpOnlyKey = key;
            }
        };
        if (key == "proto") {
            auto p = reader.text(v, key);
            if (!p) return Fail(p.error());
            if (*p != "http" && *p != "tcp" && *p != "tls") return Fail(reader.at(v, key, "expected \"http\", \"tcp\" or \"tls\""));
            entry.proto = *p;
        } else if (key == "port") {
            auto n = v.value<std::int64_t>();
            // toml++ can convert a whole float such as 3000.0 to an integer, so the type is
            // checked as well. Refusing 0 here lets port == 0 mean "missing" after the loop.
            if (!v.is_integer() || !n || *n < 1 || *n > 65535) return Fail(reader.at(v, key, "expected a port from 1 to 65535"));
            entry.port = static_cast<int>(*n);
        } else if (key == "subdomain") {
            auto s = reader.text(v, key);
            if (!s) return Fail(s.error());
            // Refused here so that an empty subdomain after the loop can only mean the key was
            // absent.
            if (s->empty()) return Fail(reader.at(v, key, "must not be empty"));
            entry.subdomain = *s;
        } else if (key == "host_header") {
            auto s = reader.text(v, key);
            if (!s) return Fail(s.error());
            entry.hostHeader = *s;
            only();
        } else if (key == "inspect") {
            auto b = v.value<bool>();
            if (!v.is_boolean() || !b) return Fail(reader.at(v, key, "expected true or false"));
            entry.inspect = *b;
            only();
        } else {
            // Any key not handled above must be in the rule table; a misspelt option is thus an
            // error instead of being silently ignored.
            const auto* rule = std::find_if(std::begin(kRuleKeys), std::end(kRuleKeys), [&](const RuleKey& r) { return r.key == key; });
            if (rule == std::end(kRuleKeys)) return Fail(reader.at(v, key, "no such option"));
            auto values = reader.texts(v, key);
            if (!values) return Fail(values.error());
            // Each value is checked on its own before the list is added, so the message speaks of
            // the one that failed.
            for (const auto& value : *values)
                if (auto ok = checkRule(reader, v, key, rule->field, value); !ok) return Fail(ok.error());
            auto& into = entry.access.*(rule->field);
            into.insert(into.end(), values->begin(), values->end());
            only();
        }
    }
    if (entry.proto.empty()) return Fail(reader.at(node, "proto", "missing (\"http\", \"tcp\" or \"tls\")"));
    if (entry.port == 0) return Fail(reader.at(node, "port", "missing (the local port)"));
    if (entry.subdomain.empty()) return Fail(reader.at(node, "subdomain", "missing"));
    // The key's presence is what counts, not its value: inspect = false on a tcp tunnel is refused
    // too.
    if (entry.proto != "http" && httpOnly) return Fail(reader.at(*httpOnly, httpOnlyKey, "only http tunnels take this option"));
    return entry;
}

}  // namespace

// A given path is returned without looking for it; if it can't be read, loadTunnelsFile reports
// that. The working directory's file comes before the one in the home directory.
Result<std::string> findTunnelsFile(const std::string& given) {
    if (!given.empty()) return given;
    if (exists("tarvello.toml")) return std::string("tarvello.toml");
    auto home = internal::homeDir();
    if (home && exists(*home + "/.tarvello/tunnels.toml")) return *home + "/.tarvello/tunnels.toml";
    return Fail(home ? fmt::format("no tunnels file: give --config FILE, or write ./tarvello.toml or {}/.tarvello/tunnels.toml", *home)
                     : std::string("no tunnels file: give --config FILE, or write ./tarvello.toml"));
}

Result<TunnelsFile> loadTunnelsFile(const std::string& path) {
    auto content = internal::readFile(path);
    if (!content) return Fail(fmt::format("cannot read {}: {}", path, content.error().text()));
    toml::table root;
    // toml++ reports bad syntax by throwing; it is turned into a Result here, with the line, like
    // the other errors.
    try {
        root = toml::parse(*content, path);
    } catch (const toml::parse_error& e) {
        return Fail(fmt::format("{}:{}: {}", path, e.source().begin.line, e.description()));
    }
    TunnelsFile file;
    file.path = path;
    const toml::node* tunnels = nullptr;
    for (const auto& [k, v] : root) {
        const std::string key(k.str());
        if (key == "tunnels") {
            tunnels = &v;
        } else if (key == "inspect") {
            // true keeps the default address, false is stored as the text "false", and a non-empty
            // string replaces the address. The type checks keep a number such as 0 from passing as
            // a boolean.
            if (auto b = v.value<bool>(); v.is_boolean() && b) {
                file.inspect = *b ? file.inspect : "false";
            } else if (auto s = v.value<std::string>(); v.is_string() && s && !s->empty()) {
                file.inspect = *s;
            } else {
                return Fail(fmt::format("{}:{}: inspect: expected an address such as \"127.0.0.1:4040\", or false", path,
                                        v.source().begin.line));
            }
        } else {
            return Fail(fmt::format("{}:{}: {}: no such key (the file holds inspect and [tunnels.NAME] tables)", path,
                                    v.source().begin.line, key));
        }
    }
    if (!tunnels) return Fail(fmt::format("{}: no tunnels: add a [tunnels.NAME] table for each", path));
    const auto* table = tunnels->as_table();
    if (!table) return Fail(fmt::format("{}:{}: tunnels: expected tables such as [tunnels.web]", path, tunnels->source().begin.line));
    // A table's keys come sorted; the user's order is the file's.
    std::vector<std::pair<std::uint32_t, TunnelEntry>> read;
    for (const auto& [k, v] : *table) {
        auto entry = readEntry(path, std::string(k.str()), v);
        if (!entry) return Fail(entry.error());
        // An entry's inspect starts as true for every protocol, so it is cleared here for tcp and
        // tls tunnels.
        entry->inspect = entry->inspect && entry->proto == "http";
        read.emplace_back(v.source().begin.line, std::move(*entry));
    }
    if (read.empty()) return Fail(fmt::format("{}: no tunnels: add a [tunnels.NAME] table for each", path));
    std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, entry] : read) file.tunnels.push_back(std::move(entry));
    return file;
}

}  // namespace tarvello::cmd
