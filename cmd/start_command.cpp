// tarvello start [NAME...] [--all] [--config FILE]: the tunnels of a tunnels
// file, all in this process. Each runs as `tarvello http|tcp|tls` would, on
// a thread and event loop of its own, reconnecting by itself; the terminal
// shows one line per tunnel, and one inspector shows every http tunnel's
// requests.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "cmd/cmd.hpp"
#include "cmd/tunnels_file.hpp"
#include "config/config.hpp"
#include "pkg/traffic/request_viewer.hpp"
#include "pkg/tunnel/board.hpp"
#include "pkg/tunnel/internal.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::cmd {

void CommandTree::setupStart() {
    auto* sub = root_->add_subcommand("start", "Start tunnels from a tunnels file");
    sub->footer("The file is ./tarvello.toml, else ~/.tarvello/tunnels.toml:\n"
                "  [tunnels.web]\n  proto = \"http\"\n  port = 3000\n  subdomain = \"myapp\"\n\n"
                "Examples:\n  tarvello start web api\n  tarvello start --all");
    sub->add_option("name", start_.names, "the tunnels to start, by their names in the file");
    sub->add_flag("--all", start_.all, "start every tunnel in the file");
    sub->add_option("--config", start_.config, "the tunnels file");
    sub->add_flag("--qr", start_.qr, "show a QR code of each http tunnel's URL");
    sub->add_option("--token", token_, "API token (optional, uses stored or guest if not provided)");
    sub->add_option("--retry", retry_, "forever: keep reconnecting however many attempts fail (the pause grows to 32 s)")
        ->check(CLI::IsMember({"forever"}));
    sub->callback([this] {
        action_ = [this](const TunnelObserver& observer) {
            return runStart({.names = start_.names,
                             .all = start_.all,
                             .qr = start_.qr,
                             .config = start_.config,
                             .token = token_,
                             .retry = retry_},
                            observer);
        };
    });
}

namespace {

// The chosen tunnels, in the order the command line names them (the file's
// with --all).
Result<std::vector<TunnelEntry>> choose(const TunnelsFile& file, const StartRequest& request) {
    std::string known;
    for (const auto& t : file.tunnels) known += (known.empty() ? "" : ", ") + t.name;
    if (request.all) {
        if (!request.names.empty()) return Fail("give tunnel names or --all, not both");
        return file.tunnels;
    }
    if (request.names.empty()) return Fail(fmt::format("give the tunnels to start, or --all ({} has {})", file.path, known));
    std::vector<TunnelEntry> out;
    for (const auto& name : request.names) {
        auto it = std::find_if(file.tunnels.begin(), file.tunnels.end(), [&](const TunnelEntry& t) { return t.name == name; });
        if (it == file.tunnels.end()) return Fail(fmt::format("no tunnel named {} in {} (it has {})", name, file.path, known));
        if (std::any_of(out.begin(), out.end(), [&](const TunnelEntry& t) { return t.name == name; }))
            return Fail(fmt::format("{} is named twice", name));
        out.push_back(*it);
    }
    return out;
}

int terminalWidth() {
    if (!::isatty(STDOUT_FILENO)) return 0;
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 80;
    return ws.ws_col;
}

}  // namespace

Result<void> runStart(const StartRequest& request, const TunnelObserver& observer) {
    auto path = findTunnelsFile(request.config);
    if (!path) return Fail(path.error());
    auto file = loadTunnelsFile(*path);
    if (!file) return Fail(file.error());
    auto chosen = choose(*file, request);
    if (!chosen) return Fail(chosen.error());

    // Every tunnel's tap is made before anything starts: a bad value stops
    // the command with the tunnel named, and nothing is left half started.
    std::vector<traffic::TapOptions> taps;
    for (const auto& t : *chosen) {
        if (t.proto != "http") {
            taps.emplace_back();
            continue;
        }
        auto tap = httpTap(t.port, t.hostHeader, t.access);
        if (!tap) return Fail(fmt::format("{}: tunnels.{}: {}", file->path, t.name, tap.error().text()));
        taps.push_back(std::move(*tap));
    }

    const auto cfg = config::Load();
    auto token = tokenFor(request.token, cfg.BaseURL);
    if (!token) return Fail(token.error());

    // One inspector for all: each exchange says which tunnel it came through,
    // and a replay goes to that tunnel's local port.
    std::unique_ptr<traffic::RequestViewer> inspector;
    const auto firstInspected =
        std::find_if(chosen->begin(), chosen->end(), [](const TunnelEntry& t) { return t.proto == "http" && t.inspect; });
    if (firstInspected != chosen->end() && !turnedOff(file->inspect)) {
        auto recorder = std::make_shared<traffic::Recorder>(traffic::Recorder::Limits{});
        inspector = std::make_unique<traffic::RequestViewer>(recorder, firstInspected->port);
        auto url = inspector->start(file->inspect);
        if (!url) {
            tunnel::writeStdout(fmt::format("Inspector:   off ({})\n", url.error().text()));
            inspector.reset();
        } else {
            tunnel::writeStdout(fmt::format("Inspector:   {}\n", *url));
            for (std::size_t i = 0; i < chosen->size(); ++i) {
                if ((*chosen)[i].proto != "http" || !(*chosen)[i].inspect) continue;
                taps[i].recorder = recorder;
                taps[i].origin = std::make_shared<const traffic::Origin>(traffic::Origin{(*chosen)[i].name, (*chosen)[i].port});
            }
        }
    }

    std::vector<tunnel::Board::Row> rows;
    for (const auto& t : *chosen) rows.push_back({.name = t.name, .local = fmt::format("localhost:{}", t.port), .url = {}, .state = "starting"});
    tunnel::Board board(std::move(rows), tunnel::writeStdout, terminalWidth());
    board.draw();

    // Each tunnel's own run; all of them stop together.
    std::vector<std::unique_ptr<tunnel::Tunnel>> tunnels;
    for (std::size_t i = 0; i < chosen->size(); ++i) {
        auto t = std::make_unique<tunnel::Tunnel>();
        t->setRetryForever(request.retry == "forever");
        if ((*chosen)[i].proto == "http") t->setHttpTap(taps[i]);
        tunnels.push_back(std::move(t));
    }
    if (observer)
        observer([&tunnels] {
            for (auto& t : tunnels) t->Stop();
        });
    std::vector<Error> results(chosen->size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < chosen->size(); ++i) {
        threads.emplace_back([&, i] {
            const TunnelEntry& t = (*chosen)[i];
            const bool qr = request.qr && tunnel::qrEnabledProtocols.contains(t.proto);
            bool shown = false;
            tunnel::RunRequest run{.port = t.port, .token = *token, .domain = t.subdomain, .version = Version, .protocol = t.proto};
            results[i] = tunnels[i]->Run(run, tunnel::RunMode::Terminal, [&, i](const tunnel::RunEvent& e) {
                board.show(i, e);
                if (qr && !shown && e.kind == tunnel::RunEvent::Kind::Connected) {
                    shown = true;
                    std::string code = fmt::format("{}  {}\n", t.name, e.url);
                    if (tunnel::printQR(e.url, code) > 0) board.above(code + "\n");
                }
            });
        });
    }
    for (auto& th : threads) th.join();
    if (observer) observer({});
    if (inspector) inspector->Stop();

    if (tunnels.front()->stopped()) return {};  // the user ended them; nothing went wrong
    std::string failed;
    for (std::size_t i = 0; i < chosen->size(); ++i)
        failed += fmt::format("{}{}: {}", failed.empty() ? "" : "; ", (*chosen)[i].name, results[i].text());
    return Fail(failed);
}

}  // namespace tarvello::cmd
