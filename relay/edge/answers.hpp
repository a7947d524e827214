// The relay's own answers to public HTTP visitors: error pages, and an
// answer after which the connection closes without resetting under the
// visitor's feet.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace tarvello::relay {

// A whole HTTP/1.1 answer that announces the connection's close.
std::string closingAnswer(int status, const std::string& reason, const std::string& body);
std::string errorPage(int status, const std::string& detail);
// For a name no tunnel serves, and for a tunnel with all the streams it may have.
std::string noTunnelPage();
// For an http tunnel whose stream ended without a byte of answer (nothing
// listens on the developer's machine), and for one that gave nothing within
// `limit`.
std::string nothingAnsweredPage();
std::string noAnswerInTimePage(std::chrono::milliseconds limit);
inline constexpr const char* kTooManyPage = "<h1>503</h1><p>Too many connections to this tunnel.</p>";

// Writes a closing answer, ends the sending side, and reads what the visitor
// still sends (two seconds at most), so that closing does not reset the
// connection before the visitor has read the answer.
asio::awaitable<void> respond(asio::ip::tcp::socket& socket, int status, const std::string& reason, const std::string& body);
// The same with a whole answer of the caller's.
asio::awaitable<void> respondWith(asio::ip::tcp::socket& socket, std::string answer);
class TlsVisitor;
asio::awaitable<void> respond(TlsVisitor& visitor, int status, const std::string& reason, const std::string& body);
// A plain-HTTP visitor sent on to `location` (308: the method and body stay).
std::string redirectAnswer(const std::string& location);

}  // namespace tarvello::relay
