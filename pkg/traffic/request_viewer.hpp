// The request viewer: a small local web page that lists every HTTP request
// through the tunnel as it happens, shows each with its answer, and sends one
// again to the local service. The same data as JSON under /api/ for scripts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/error.hpp"
#include "pkg/traffic/recorder.hpp"

namespace tarvello::traffic {

class RequestViewer {
public:
    // Replays go to localhost:`localPort`.
    RequestViewer(std::shared_ptr<Recorder> recorder, int localPort);
    ~RequestViewer();
    RequestViewer(const RequestViewer&) = delete;
    RequestViewer& operator=(const RequestViewer&) = delete;

    // Listens on HOST:PORT; when that port is taken, on the next free one
    // (up to 20 further). Returns the page's URL.
    Result<std::string> start(const std::string& address);
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The page, served from the binary.
extern const char* const kViewerPage;

}  // namespace tarvello::traffic
