#include "relay/edge/domain_routes.hpp"

#include "relay/log.hpp"

namespace tarvello::relay {

asio::awaitable<std::optional<std::string>> DomainRoutes::tunnelOf(std::string host) {
    if (!validHostName(host)) co_return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mu_);
        if (auto it = memory_.find(host); it != memory_.end() && it->second.until > now) co_return it->second.tunnel;
    }
    if (running_.fetch_add(1) >= kLookups) {
        running_.fetch_sub(1);
        co_return std::nullopt;
    }
    std::function<State::DomainTunnel()> lookUp = [&store = store_, host]() -> State::DomainTunnel {
        auto tunnel = store.domainTunnel(host);
        if (tunnel) return *tunnel;
        logLine("cannot look up the tunnel of " + host + ": " + tunnel.error().text());
        return State::DomainTunnel{};
    };
    auto found = co_await lookups_.run(std::move(lookUp));
    running_.fetch_sub(1);
    std::optional<std::string> tunnel;
    if (!found.subdomain.empty()) tunnel = found.subdomain;
    // A mapped host whose tunnel is not up yet is asked again next time: a
    // tunnel that just started is reached at once. Names nobody mapped, and
    // tunnels found, are remembered for a while.
    if (found.mapped && !tunnel) co_return tunnel;
    std::lock_guard lock(mu_);
    if (memory_.size() > 10000) memory_.clear();
    memory_[host] = Remembered{tunnel, now + kMemory};
    co_return tunnel;
}

}  // namespace tarvello::relay
