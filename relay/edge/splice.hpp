// The splice: a public connection joined to a stream (of a tunnel's session,
// or of a link to the node that holds the tunnel) until both directions
// end. Each direction passes its end on: the visitor's FIN closes the
// stream, the stream's end shuts the visitor's sending side; an error on
// either side resets the other. A connection that moves nothing either way
// for `idleLimit` is aborted, so that it does not hold one of the tunnel's
// streams for ever; an HTTP connection between an answer and its next
// request, for `keepAliveLimit`. For HTTP, the visitor whose request the tunnel answers
// with nothing gets the relay's own answer: 502 when the stream ends without
// a byte (nothing listens on the developer's machine), 504 when nothing
// comes within `answerLimit`. Runs on the loop of the stream's session.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "multiplexer/session.hpp"
#include "relay/edge/request_guard.hpp"
#include "relay/tunnels/registry.hpp"

namespace tarvello::relay {

// The relay draining: resting HTTP connections close, and the splices under
// way are counted until they end. Shared by every loop.
struct Drain {
    std::atomic<bool> on = false;
    std::atomic<int> active = 0;  // splices running
};

struct SpliceOptions {
    // For HTTP, checks every later request on the connection; a refused one
    // is answered after the answers to the requests before it. Its presence
    // also says that the first request has gone into the stream already.
    std::shared_ptr<RequestGuard> guard;
    // When given, the tunnel's end aborts the connection through it.
    std::shared_ptr<PublicConnections> publics;
    std::chrono::milliseconds idleLimit{0};  // 0: no limit
    // HTTP only: the first byte of the first answer must come within this; 0: no limit.
    std::chrono::milliseconds answerLimit{0};
    // HTTP only: a connection whose last request has been answered and that
    // moved nothing since is closed after this, much sooner than one in the
    // middle of a request; 0: only the idle limit.
    std::chrono::milliseconds keepAliveLimit{0};
    // HTTP only: a request the guard refused before the splice began (behind
    // the first, in the same read); answered after the answers before it.
    RequestGuard::Step refused{};
    Drain* drain = nullptr;  // counts this splice; while on, a resting connection closes
    // Held until the connection has ended: its place among its address's
    // connections and its stream's among the tunnel's (may be null).
    std::shared_ptr<void> admission{};
    std::shared_ptr<void> slot{};
};

asio::awaitable<void> splice(asio::ip::tcp::socket socket, multiplexer::StreamPtr stream, SpliceOptions options);
// The same for a visitor the relay decrypts.
class TlsVisitor;
asio::awaitable<void> splice(std::shared_ptr<TlsVisitor> visitor, multiplexer::StreamPtr stream, SpliceOptions options);

}  // namespace tarvello::relay
