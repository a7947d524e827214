/*
 * Finds out from the environment whether the relay is reached through a proxy, and opens the
 * connection through it. proxyFor picks the variable, lets noProxyCovers rule the host out and
 * turns the URL into a Proxy. connectThroughProxy connects the caller's socket to that proxy and
 * hands it to httpConnect or socks5Connect, which ask for the relay's host and port. On success
 * the same socket leads to the relay; after a failure it is left for the caller to close. No step
 * sets a time limit of its own.
 */
#include "pkg/tunnel/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/text.hpp"
#include "multiplexer/session.hpp"

namespace tarvello::tunnel {
namespace {

using multiplexer::as_tuple;

using internal::trimSpace;

// A proxy's words as they may reach a terminal: no control characters.
std::string printable(std::string_view s) {
    // At most 200 bytes are kept. An escape character (0x1b) becomes a question mark, so a colour
    // sequence shows as "?[31m"; bytes from 0x80 up are left alone, which keeps UTF-8 text
    // readable.
    std::string out(s.substr(0, 200));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// "[::1]" becomes "::1"; text without both brackets is returned unchanged.
std::string stripBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return std::string(host);
}

// An address of either family as bytes, or nullopt for a name.
std::optional<std::vector<std::uint8_t>> addressBytes(const std::string& text) {
    // The buffer has room for IPv6; an IPv4 address fills the first 4 bytes and just those are
    // returned. Callers tell the family by the size, 4 or 16.
    std::array<std::uint8_t, 16> buf{};
    if (::inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
    if (::inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::vector<std::uint8_t>(buf.begin(), buf.end());
    return std::nullopt;
}

bool inRange(const std::vector<std::uint8_t>& address, std::string_view cidr) {
    const auto slash = cidr.find('/');
    auto network = addressBytes(std::string(cidr.substr(0, slash)));
    if (!network || network->size() != address.size()) return false;
    int bits = static_cast<int>(address.size() * 8);
    if (slash != std::string_view::npos) {
        const std::string prefix(cidr.substr(slash + 1));
        // Up to three digits and nothing else may pass, so std::stoi below cannot throw.
        if (prefix.empty() || prefix.find_first_not_of("0123456789") != std::string::npos || prefix.size() > 3) return false;
        bits = std::stoi(prefix);
        if (bits > static_cast<int>(address.size() * 8)) return false;
    }
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
        if ((address[i] & mask) != ((*network)[i] & mask)) return false;
    }
    return true;
}

std::string base64(std::string_view in) {
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating zero. Five bytes need 8 + 1 = 9; the returned length is 8, and the resize drops
    // the zero.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Decodes percent escapes, so a password written as p%40ss is returned as p@ss. A component that
// is absent or cannot be decoded comes back empty.
std::string part(CURLU* url, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, CURLU_URLDECODE) != CURLUE_OK || !value) return {};
    std::string out = value;
    curl_free(value);
    return out;
}

const char* socksReply(std::uint8_t code) {
    switch (code) {
        case 1: return "general failure";
        case 2: return "connection not allowed by its rules";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown failure";
    }
}

asio::awaitable<Result<void>> httpConnect(const Proxy& proxy, asio::ip::tcp::socket& socket, const std::string& host,
                                          const std::string& port, const std::function<Error(std::string)>& fail) {
    // host must come without brackets. A colon in it marks an IPv6 address, which needs them to
    // set its own colons apart from the port's: "[2001:db8::1]:443".
    const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // The credentials go out with the first request, without waiting for the proxy to ask for
    // them.
    if (!proxy.user.empty()) request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
    request += "\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected(fail(wec.message()));
    // The answer's head only: the relay speaks after our TLS hello, so
    // nothing of the tunnel can follow it in the same read.
    std::string head;
    // The limit stops a proxy that never ends its headers: at 16 KiB without a blank line the read
    // fails, and the error is reported below.
    auto buffer = asio::dynamic_buffer(head, 16 * 1024);
    auto [rec, rn] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", as_tuple(asio::use_awaitable));
    if (rec == asio::error::eof) co_return std::unexpected(fail("closed the connection without an answer"));
    if (rec) co_return std::unexpected(fail(rec.message()));
    const std::string statusLine = head.substr(0, head.find("\r\n"));
    const auto space = statusLine.find(' ');
    if (!statusLine.starts_with("HTTP/1.") || space == std::string::npos)
        co_return std::unexpected(fail("answered with something that is not HTTP"));
    // "HTTP/1.1 200 OK" leaves "200 OK". The first digit decides, so any 2xx answer opens the
    // tunnel, and a refusal is shown with its code and reason.
    const std::string status = statusLine.substr(space + 1);
    if (!status.starts_with('2'))
        co_return std::unexpected(fail("refused the tunnel: " + printable(status)));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> socks5Connect(const Proxy& proxy, asio::ip::tcp::socket& socket, const std::string& host,
                                            const std::string& port, const std::function<Error(std::string)>& fail) {
    auto ex = co_await asio::this_coro::executor;
    // Whole messages each way; the SOCKS5 exchange is a few of them in turn.
    const auto send = [&socket](asio::const_buffer b) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_write(socket, b, as_tuple(asio::use_awaitable));
        co_return ec;
    };
    // async_read completes when the buffer is full or the connection fails, so an answer that
    // arrives in pieces is put together here. The buffer sizes below must therefore match the
    // message lengths exactly, or the exchange would stall or leave bytes behind.
    const auto receive = [&socket](asio::mutable_buffer b) -> asio::awaitable<std::error_code> {
        auto [ec, n] = co_await asio::async_read(socket, b, as_tuple(asio::use_awaitable));
        co_return ec;
    };
    const bool credentials = !proxy.user.empty();
    // Each length travels in a single byte. Checking first means that nothing has been sent when
    // this fails.
    if (credentials && (proxy.user.size() > 255 || proxy.password.size() > 255))
        co_return std::unexpected(fail("the user name or password is longer than SOCKS5 allows"));

    // The address to ask for: resolved here for socks5://, by name for socks5h://.
    std::vector<std::uint8_t> address;
    // Holds the type byte and the address as the request needs them: 1 for IPv4, 4 for IPv6, 3 for
    // a name. An address given literally needs no lookup, whatever the kind of proxy.
    if (auto literal = addressBytes(host)) {
        address.push_back(literal->size() == 4 ? 1 : 4);
        address.insert(address.end(), literal->begin(), literal->end());
    } else if (proxy.kind == Proxy::Kind::Socks5h) {
        if (host.size() > 255) co_return std::unexpected(fail("the relay's name is longer than SOCKS5 allows"));
        address.push_back(3);
        // A name is preceded by its length: "relay.example" is sent as 3, 13 and its 13
        // characters.
        address.push_back(static_cast<std::uint8_t>(host.size()));
        address.insert(address.end(), host.begin(), host.end());
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto [rec, found] = co_await resolver.async_resolve(host, port, as_tuple(asio::use_awaitable));
        // Does not go through fail, because the lookup happens on this machine and the proxy has
        // no part in it.
        if (rec || found.empty()) co_return std::unexpected(Error(fmt::format("cannot resolve {}: {}", host, rec.message())));
        // The first address found is the one asked for; the others are not tried.
        const auto ip = found.begin()->endpoint().address();
        if (ip.is_v4()) {
            address.push_back(1);
            auto b = ip.to_v4().to_bytes();
            address.insert(address.end(), b.begin(), b.end());
        } else {
            address.push_back(4);
            auto b = ip.to_v6().to_bytes();
            address.insert(address.end(), b.begin(), b.end());
        }
    }
    // The port must be decimal digits here, since std::stoi throws on a service name.
    const int portNumber = std::stoi(port);

    // The greeting is the version, the number of methods and the methods: 0 for no authentication,
    // 2 for user name and password. It reads 5, 2, 0, 2 with credentials and 5, 1, 0 without.
    std::vector<std::uint8_t> hello = {5, static_cast<std::uint8_t>(credentials ? 2 : 1), 0};
    if (credentials) hello.push_back(2);
    if (auto ec = co_await send(asio::buffer(hello)))
        co_return std::unexpected(fail(ec.message()));
    std::array<std::uint8_t, 2> choice{};
    if (auto ec = co_await receive(asio::buffer(choice)))
        co_return std::unexpected(fail(ec == asio::error::eof ? "closed the connection during the SOCKS5 greeting" : ec.message()));
    if (choice[0] != 5) co_return std::unexpected(fail("does not speak SOCKS5"));
    // The proxy chooses the method. If it chooses 0, both branches are passed over and the request
    // follows directly, even when credentials were offered.
    if (choice[1] == 2 && credentials) {
        // The login starts with 1, the version of this sub-exchange and not of SOCKS, then gives
        // name and password, each after its length.
        std::vector<std::uint8_t> login = {1, static_cast<std::uint8_t>(proxy.user.size())};
        login.insert(login.end(), proxy.user.begin(), proxy.user.end());
        login.push_back(static_cast<std::uint8_t>(proxy.password.size()));
        login.insert(login.end(), proxy.password.begin(), proxy.password.end());
        if (auto ec = co_await send(asio::buffer(login)))
            co_return std::unexpected(fail(ec.message()));
        std::array<std::uint8_t, 2> verdict{};
        if (auto ec = co_await receive(asio::buffer(verdict)))
            co_return std::unexpected(fail(ec.message()));
        if (verdict[1] != 0) co_return std::unexpected(fail("refused the user name and password"));
    } else if (choice[1] != 0) {
        // Reached for a method that was not offered, including 255, by which a proxy says that
        // none of them suits it.
        co_return std::unexpected(fail(credentials ? "accepts neither no authentication nor a user name and password"
                                                   : "requires authentication (give user:password@ in the proxy's URL)"));
    }

    // Version 5, command 1 for connect and a reserved zero come before the address.
    std::vector<std::uint8_t> ask = {5, 1, 0};
    ask.insert(ask.end(), address.begin(), address.end());
    // The port goes high byte first: 443 is sent as 1, 187.
    ask.push_back(static_cast<std::uint8_t>(portNumber >> 8));
    ask.push_back(static_cast<std::uint8_t>(portNumber & 0xff));
    if (auto ec = co_await send(asio::buffer(ask)))
        co_return std::unexpected(fail(ec.message()));
    // Four fixed bytes and the first of the address, which for a name is its length. An IPv4
    // answer has 10 bytes in all: 5 here, then 3 of the address and 2 of the port.
    std::array<std::uint8_t, 5> reply{};
    if (auto ec = co_await receive(asio::buffer(reply)))
        co_return std::unexpected(fail(ec == asio::error::eof ? "closed the connection instead of answering" : ec.message()));
    if (reply[0] != 5) co_return std::unexpected(fail("does not speak SOCKS5"));
    if (reply[1] != 0) co_return std::unexpected(fail(fmt::format("refused the tunnel: {}", socksReply(reply[1]))));
    // The rest of the bound address: its length depends on its type.
    std::size_t rest = reply[3] == 1 ? 4 - 1 : reply[3] == 4 ? 16 - 1 : reply[3] == 3 ? reply[4] : 0;
    if (reply[3] != 1 && reply[3] != 3 && reply[3] != 4) co_return std::unexpected(fail("answered with an unknown address type"));
    // The bound address is of no use here but has to be read to its last byte, or what is left of
    // it would be taken for the start of the relay's data.
    std::vector<std::uint8_t> bound(rest + 2);
    if (auto ec = co_await receive(asio::buffer(bound)))
        co_return std::unexpected(fail(ec.message()));
    co_return Result<void>{};
}

}  // namespace

// Goes into error messages, so user name and password are left out.
std::string Proxy::display() const {
    const char* scheme = kind == Kind::Http ? "http" : kind == Kind::Socks5 ? "socks5" : "socks5h";
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return fmt::format("{}://{}:{}", scheme, h, port);
}

// A name is compared as text and not looked up, so an address range in the list does not cover a
// host given by name.
bool noProxyCovers(std::string_view list, std::string_view hostText) {
    const std::string host = internal::asciiLower(stripBrackets(hostText));
    const auto ip = addressBytes(host);
    std::size_t pos = 0;
    while (pos <= list.size()) {
        // Commas and spaces both separate entries; a run of them yields empty entries, which are
        // skipped. After the last entry pos is past list.size(), which ends the loop.
        auto end = list.find_first_of(", ", pos);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = internal::asciiLower(trimSpace(list.substr(pos, end - pos)));
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (ip) {
            // For a host that is an address, entries that are names simply fail to match.
            if (inRange(*ip, stripBrackets(entry))) return true;
            continue;
        }
        // With the dot removed, ".example.com" covers example.com itself as well as the names
        // below it.
        if (entry.front() == '.') entry.erase(0, 1);
        if (!entry.empty() && entry.back() == '.') entry.pop_back();
        std::string name = host;
        if (!name.empty() && name.back() == '.') name.pop_back();
        if (name == entry) return true;
        // The character before the suffix must be a dot: for the entry "example.com",
        // "api.example.com" has one at index 3 and matches, while "myexample.com" has a y there
        // and does not.
        if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

Result<std::optional<Proxy>> proxyFor(std::string_view host, const Getenv& getenv) {
    const char* variable = nullptr;
    const char* value = nullptr;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* v = getenv(name);
        // A variable that is set but empty is passed over, so the next name in the list still
        // counts.
        if (v && *v) {
            variable = name;
            value = v;
            break;
        }
    }
    if (!value) return std::nullopt;
    const char* noProxy = getenv("no_proxy");
    if (!noProxy || !*noProxy) noProxy = getenv("NO_PROXY");
    // Asked before the URL is parsed, so a malformed proxy setting does no harm to a host that is
    // reached directly.
    if (noProxy && noProxyCovers(noProxy, host)) return std::nullopt;

    std::string text = std::string(trimSpace(value));
    // A bare "host:3128" is taken as an HTTP proxy.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // Accepting unsupported schemes here lets the check below name the scheme it rejects. The
    // message gives the variable and not its value, which may contain a password.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return Fail(fmt::format("the proxy in {} is not a valid URL", variable));
    Proxy p;
    p.variable = variable;
    const std::string scheme = internal::asciiLower(part(url.get(), CURLUPART_SCHEME));
    if (scheme == "http") p.kind = Proxy::Kind::Http;
    else if (scheme == "socks5") p.kind = Proxy::Kind::Socks5;
    else if (scheme == "socks5h") p.kind = Proxy::Kind::Socks5h;
    else return Fail(fmt::format("the proxy in {} is a {}:// proxy; the tunnel connection goes through http://, socks5:// "
                                 "or socks5h:// proxies", variable, printable(scheme)));
    // Proxy keeps an IPv6 host without brackets, as the resolver needs it; display puts them back.
    p.host = stripBrackets(part(url.get(), CURLUPART_HOST));
    p.port = part(url.get(), CURLUPART_PORT);
    if (p.port.empty()) p.port = "1080";  // libcurl's default for every kind of proxy
    // The handshakes look at the user name to decide on authentication, so a password without one
    // is not sent.
    p.user = part(url.get(), CURLUPART_USER);
    p.password = part(url.get(), CURLUPART_PASSWORD);
    if (p.host.empty()) return Fail(fmt::format("the proxy in {} names no host", variable));
    return p;
}

asio::awaitable<Result<void>> connectThroughProxy(const Proxy& proxy, asio::ip::tcp::socket& socket, std::string host,
                                                  std::string port) {
    // Puts the proxy and the variable it came from in front of each message. It holds proxy by
    // reference, so the caller must keep that object alive until the connection attempt is over.
    const std::function<Error(std::string)> fail = [&proxy](std::string what) {
        return Error(fmt::format("proxy {} (from {}): {}", proxy.display(), proxy.variable, what));
    };
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(proxy.host, proxy.port, as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(fail("cannot resolve it: " + rec.message()));
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(fail(cec.message()));
    std::error_code ignored;
    // A failure to set this is ignored, since the connection works without it.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (proxy.kind == Proxy::Kind::Http) co_return co_await httpConnect(proxy, socket, host, port, fail);
    // Serves both SOCKS kinds; socks5Connect itself decides who resolves the name.
    co_return co_await socks5Connect(proxy, socket, host, port, fail);
}

}  // namespace tarvello::tunnel
