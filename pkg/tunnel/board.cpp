#include "pkg/tunnel/board.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvello::tunnel {
namespace {

// Columns a line takes: UTF-8 continuation bytes take none, escapes none.
std::string cutTo(const std::string& line, int width) {
    std::string out;
    int columns = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if ((c & 0xc0) != 0x80) {
            if (columns == width) break;
            ++columns;
        }
        out += line[i];
    }
    return out;
}

}  // namespace

Board::Board(std::vector<Row> rows, std::function<void(const std::string&)> out, int width)
    : rows_(std::move(rows)), out_(std::move(out)), width_(width) {}

std::string Board::stateOf(const RunEvent& e) {
    using Kind = RunEvent::Kind;
    switch (e.kind) {
    case Kind::Connecting: return "connecting";
    case Kind::UsingCache: return fmt::format("connecting (service unreachable; cached name {})", e.subdomain);
    case Kind::Connected:
    case Kind::Tuning: return "online, tuning network";
    case Kind::Ready:
    case Kind::Reconnected: return "online";
    case Kind::Pending: return "online (the URL does not answer yet)";
    case Kind::Reconnecting:
        if (e.maxAttempts == 0) return fmt::format("reconnecting in {}s (attempt {})", e.pauseSeconds, e.attempt);
        return fmt::format("reconnecting in {}s (attempt {}/{})", e.pauseSeconds, e.attempt, e.maxAttempts);
    case Kind::Retrying: return "reconnecting";
    case Kind::Disconnected: return "disconnected: " + e.error.text();
    case Kind::Stopped: return "stopped";
    case Kind::Failed: return "failed: " + e.error.text();
    }
    return {};
}

std::string Board::lineLocked(std::size_t index) const {
    std::size_t nameWidth = 0, urlWidth = 0, localWidth = 0;
    for (const auto& r : rows_) {
        nameWidth = std::max(nameWidth, r.name.size());
        urlWidth = std::max(urlWidth, r.url.size());
        localWidth = std::max(localWidth, r.local.size());
    }
    const Row& r = rows_[index];
    const std::string url = r.url.empty() ? "-" : r.url;
    return fmt::format("{:<{}}  {:<{}}  \u2192 {:<{}}  {}", r.name, nameWidth, url, std::max<std::size_t>(urlWidth, 1), r.local,
                       localWidth, r.state);
}

void Board::redrawLocked(std::string prefix) {
    std::string out;
    // Back to the first line of the table, and everything below it cleared.
    if (drawn_ > 0) out += fmt::format("\x1b[{}F\x1b[J", drawn_);
    out += prefix;
    for (std::size_t i = 0; i < rows_.size(); ++i) out += cutTo(lineLocked(i), std::max(width_ - 1, 1)) + "\n";
    drawn_ = rows_.size();
    out_(out);
}

void Board::draw() {
    std::lock_guard lock(mu_);
    if (width_ > 0) return redrawLocked({});
    std::string out;
    for (std::size_t i = 0; i < rows_.size(); ++i) out += lineLocked(i) + "\n";
    out_(out);
}

void Board::show(std::size_t index, const RunEvent& e) {
    std::lock_guard lock(mu_);
    Row& r = rows_[index];
    std::string url = r.url;
    if ((e.kind == RunEvent::Kind::Connected || e.kind == RunEvent::Kind::Reconnected || e.kind == RunEvent::Kind::Ready) &&
        !e.url.empty())
        url = e.url;
    std::string state = stateOf(e);
    if (url == r.url && state == r.state) return;  // the spinner's ticks change nothing here
    r.url = std::move(url);
    r.state = std::move(state);
    if (width_ > 0) return redrawLocked({});
    out_(lineLocked(index) + "\n");
}

void Board::above(const std::string& text) {
    std::lock_guard lock(mu_);
    if (width_ > 0) return redrawLocked(text);
    out_(text);
}

}  // namespace tarvello::tunnel
