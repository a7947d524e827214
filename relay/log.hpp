// The relay's log on stderr. Texts from the outside (subdomains, peers'
// diagnostics) may hold anything, so control characters are escaped; and a
// flood of one kind of line (a hostile peer can cause one per frame) is
// printed once in ten seconds and otherwise counted.
//
// Lines are written by one thread of their own from a bounded queue: an
// event loop never waits for stderr. When the queue is full (nobody reads a
// pipe, a terminal is paused) lines are dropped and counted, and the count is
// written once lines move again.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvello::relay {

enum class LogFormat { text, json };
// Before the first line: text ("relay: TEXT") or one JSON object per line
// ({"time":…,"level":"info","msg":…}).
void setLogFormat(LogFormat format);

// Writes "relay: TEXT" unless a line of the same kind (the same but for its
// numbers) was written in the last ten seconds; those are counted, and the
// count is written before the next line of that kind.
void logLine(std::string_view text);
// Writes TEXT as it is (after escaping), with no "relay: " and no holding back.
void logText(std::string_view text);
// Control characters and bytes that are not UTF-8 as \xNN.
std::string escapeForLog(std::string_view text);

// Waits (at most `limit`) until the queued lines are written: before the
// process exits.
void flushLog(std::chrono::milliseconds limit = std::chrono::seconds(2));
// Lines dropped because the queue was full, since the start.
std::uint64_t droppedLogLines();

}  // namespace tarvello::relay
