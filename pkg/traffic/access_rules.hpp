// Who may reach an http tunnel's local service, and what the headers become
// on the way: one table of rules, checked by the client on every request's
// head before it leaves for the local service, so that it works with any
// relay that forwards HTTP. A visitor's address is the one tarvello-relay
// puts in X-Forwarded-For (it replaces whatever the visitor sent): behind a
// relay that passes visitors' own X-Forwarded-For on, address rules can be
// fooled.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace tarvello::traffic {

// The rules as a user writes them.
struct AccessSettings {
    std::vector<std::string> basicAuth;                           // USER:PASSWORD
    std::vector<std::string> basicAuthHash;                       // USER:HEX, HEX the SHA-256 of "USER:PASSWORD"
    std::vector<std::string> allowCidr, denyCidr;                 // 203.0.113.0/24, 2001:db8::/32, or one address
    std::vector<std::string> requestHeaderAdd, responseHeaderAdd;  // "Name: value"
    std::vector<std::string> requestHeaderRemove, responseHeaderRemove;  // "Name"
    bool empty() const {
        return basicAuth.empty() && basicAuthHash.empty() && allowCidr.empty() && denyCidr.empty() && requestHeaderAdd.empty() &&
               responseHeaderAdd.empty() && requestHeaderRemove.empty() && responseHeaderRemove.empty();
    }
};

class AccessRules {
public:
    // Nothing, with `error` naming the flag and the value that is wrong,
    // when the settings do not make rules. (No Result here: the tap, and so
    // this header, builds into the fuzz target alone.)
    static std::optional<AccessRules> make(const AccessSettings& settings, std::string& error);

    struct Refusal {
        int status = 0;
        std::string reason;
        std::string answer;  // the whole HTTP/1.1 answer, which closes the connection
    };
    // A request's head as it will leave (request line, header lines, and
    // the start of the empty line): refused, or edited in place.
    std::optional<Refusal> check(std::string& head) const;
    // Whether answers' heads are edited, and the edit.
    bool editsAnswers() const { return !responseAdd_.empty() || !responseRemove_.empty(); }
    void editAnswer(std::string& head) const;

private:
    struct Network {
        std::array<unsigned char, 16> bytes{};
        int bits = 0;
        bool v6 = false;
        bool contains(const Network& address) const;
    };
    static std::optional<Network> network(std::string_view text);

    std::vector<std::array<unsigned char, 32>> credentials_;  // SHA-256 of "USER:PASSWORD": no password kept
    std::vector<Network> allow_, deny_;
    std::vector<std::pair<std::string, std::string>> requestAdd_, responseAdd_;
    std::vector<std::string> requestRemove_, responseRemove_;  // lower case
};

}  // namespace tarvello::traffic
