// The terminal view of several tunnels at once: one line per tunnel (name,
// public URL, local address, state). On a terminal the lines are redrawn in
// place; into a pipe or a file each changed line is written once more.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::tunnel {

class Board {
public:
    struct Row {
        std::string name;
        std::string local;  // localhost:PORT
        std::string url;    // empty until the relay gave one
        std::string state;
    };
    // `width` is the terminal's width in columns (lines are cut to it), or 0
    // to write changed lines one after another.
    Board(std::vector<Row> rows, std::function<void(const std::string&)> out, int width);

    // The run's events, for row `index`: its URL and state follow them.
    // Any thread.
    void show(std::size_t index, const RunEvent& event);
    // Text printed above the lines (a QR code): on a terminal the lines
    // move down under it.
    void above(const std::string& text);
    // The lines as they stand, once (the first drawing).
    void draw();

    // A run's event as the state column says it.
    static std::string stateOf(const RunEvent& event);

private:
    std::string lineLocked(std::size_t index) const;
    void redrawLocked(std::string prefix);

    std::mutex mu_;
    std::vector<Row> rows_;
    std::function<void(const std::string&)> out_;
    int width_;
    std::size_t drawn_ = 0;  // lines on the screen below the cursor's line start
};

}  // namespace tarvello::tunnel
