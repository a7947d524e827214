// How the relay sets up its multiplexed sessions: the clients' sessions and
// the cluster's links between nodes carry hundreds of requests at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "multiplexer/session.hpp"
#include "relay/log.hpp"

namespace tarvello::relay {

// How far a stream's receive window grows (sessions and links). Bytes from
// the client towards a visitor (a download) come at most this far ahead of
// the visitor; a stream that never moved fast keeps the protocol's 256 KiB.
inline constexpr std::uint32_t kStreamWindowCap = 1024 * 1024;

// A session's diagnostics go to the log as "WHO: [LEVEL] ..."; the session's
// own timestamp is left out, so that the log keeps one form.
inline std::function<void(const std::string&)> diagnosticsFor(std::string who) {
    return [who = std::move(who)](const std::string& line) {
        auto level = line.find(" [");
        logLine(who + ":" + (level == std::string::npos ? line : line.substr(level)));
    };
}

// Settings for a session or link named `who` in the log. The writer's queue
// has room for hundreds of requests at once, and a request or answer under
// 16 KiB is queued as a copy: its sender goes on at once and does not wait
// until the event loop has written it.
inline multiplexer::Settings relaySessionSettings(std::string who) {
    multiplexer::Settings settings;
    settings.maxStreamWindowSize = kStreamWindowCap;
    settings.sendQueueCapacity = 1024;
    settings.queueSmallWrites = true;
    settings.diagnostics = diagnosticsFor(std::move(who));
    return settings;
}

}  // namespace tarvello::relay
