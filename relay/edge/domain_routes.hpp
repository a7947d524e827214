// The custom domains' routes, read from the store off the loops: each host
// is looked up at most once a second, and only so many lookups run at once,
// so that requests for names nobody mapped cannot load the database.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "relay/edge/entries.hpp"
#include "relay/net/offload.hpp"
#include "relay/store/store.hpp"

namespace tarvello::relay {

class DomainRoutes final : public CustomDomains {
public:
    explicit DomainRoutes(State& store) : store_(store), lookups_(2) {}
    ~DomainRoutes() override { lookups_.join(); }

    asio::awaitable<std::optional<std::string>> tunnelOf(std::string host) override;

private:
    static constexpr auto kMemory = std::chrono::seconds(1);
    static constexpr int kLookups = 64;  // at once; more are answered "none"
    struct Remembered {
        std::optional<std::string> tunnel;
        std::chrono::steady_clock::time_point until;
    };
    State& store_;
    Offload lookups_;
    std::atomic<int> running_{0};
    std::mutex mu_;
    std::map<std::string, Remembered> memory_;
};

}  // namespace tarvello::relay
