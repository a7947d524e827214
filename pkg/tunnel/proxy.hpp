// The relay connection through a proxy. The assignment requests go through
// libcurl, which honours the proxy environment; the relay connection follows
// the same variables and the same rules, so that both go the same way:
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY (the first one set), unless
// no_proxy / NO_PROXY names the relay's host. HTTP proxies are asked with
// CONNECT; socks5:// resolves the relay's name here, socks5h:// at the proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "internal/error.hpp"

namespace tarvello::tunnel {

struct Proxy {
    enum class Kind { Http, Socks5, Socks5h };
    Kind kind = Kind::Http;
    std::string host;  // IPv6 without brackets
    std::string port;
    std::string user, password;  // decoded; empty when none
    std::string variable;        // the environment variable it came from

    // "http://HOST:PORT" for messages: never the credentials.
    std::string display() const;
};

using Getenv = std::function<const char*(const char*)>;

// The proxy for a TLS connection to `host`, from the environment; nullopt
// for a direct connection. An error for a proxy setting that cannot be used.
Result<std::optional<Proxy>> proxyFor(std::string_view host, const Getenv& getenv);

// Whether a no_proxy list (names, domains with or without a leading dot,
// IP addresses, CIDR ranges, "*") covers `host`.
bool noProxyCovers(std::string_view list, std::string_view host);

// Connects `socket` to the proxy and asks it for a tunnel to host:port. The
// error's text names the proxy.
asio::awaitable<Result<void>> connectThroughProxy(const Proxy& proxy, asio::ip::tcp::socket& socket,
                                                  std::string host, std::string port);

}  // namespace tarvello::tunnel
