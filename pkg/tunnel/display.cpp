// Terminal presentation of a connected tunnel: forwarding line, QR code for
// web tunnels, and the centred banner.
#include <cstdio>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

#include "pkg/tunnel/internal.hpp"

namespace tarvello::tunnel {
namespace {

// A module is two blanks on a coloured background, because a terminal cell is roughly twice as
// high as it is wide. The colour is reset after each module, so it does not run on past the end of
// a row.
constexpr std::string_view kDark = "\x1b[40m  \x1b[0m";
constexpr std::string_view kLight = "\x1b[47m  \x1b[0m";

// Both prefixes are six characters long, and other schemes stay as they are. The result is a view
// into the caller's string and must not outlive it.
std::string_view stripScheme(std::string_view url) {
    if (url.starts_with("tcp://")) url.remove_prefix(6);
    if (url.starts_with("tls://")) url.remove_prefix(6);
    return url;
}

// visible is the number of columns the line takes on screen, handed in separately because
// line.size() would also count the escape sequences. With width 46 and visible 39 the pad is 3; a
// line wider than width starts at column 0.
void centred(std::string& out, int width, int visible, std::string_view line) {
    int pad = (width - visible) / 2;
    if (pad > 0) out.append(static_cast<std::size_t>(pad), ' ');
    out += line;
    out += '\n';
}

}  // namespace

// The extern declaration in internal.hpp gives this constant external linkage; without it a const
// at namespace scope would be local to this file. Lookups are exact, so "HTTP" would not match.
const std::set<std::string> qrEnabledProtocols = {"http", "https"};

void writeStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The constants are the visible characters round the text in printBanner: 15 is two margins of 2,
// "tarvello" with 8 and a gap of 3; 13 is the two margins and "connect: " with 9.
int bannerWidth(std::string_view publicURL) {
    auto target = stripScheme(publicURL);
    return std::max(static_cast<int>(publicURL.size()) + 15, static_cast<int>(target.size()) + 13);
}

int printQR(std::string_view publicURL, std::string& out) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    // The optional lets the code be built inside the try block and still be used after it.
    std::optional<QrCode> qr;
    try {
        // One segment in the most compact mode, level L kept as asked, mask 0.
        std::vector<QrSegment> segs = QrSegment::makeSegments(std::string(publicURL).c_str());
        if (segs.size() > 1) segs = {QrSegment::makeBytes(std::vector<std::uint8_t>(publicURL.begin(), publicURL.end()))};
        // Versions 1 to 40 are allowed and the smallest that fits is taken; the final false keeps
        // the library from raising the error correction level.
        qr.emplace(QrCode::encodeSegments(segs, QrCode::Ecc::LOW, 1, 40, 0, false));
    } catch (const std::exception&) {
        // Nothing has been appended to out at this point, so the caller can go on as if no code
        // had been asked for.
        return 0;  // too long for any version: no code
    }
    const int n = qr->getSize();
    // One light module surrounds the drawing on all four sides, which makes each row n + 2 modules
    // wide.
    auto border = [&] {
        for (int i = 0; i < n + 2; ++i) out += kLight;
        out += '\n';
    };
    border();
    for (int y = 0; y < n; ++y) {
        out += kLight;
        for (int x = 0; x < n; ++x) out += qr->getModule(x, y) ? kDark : kLight;
        out += kLight;
        out += '\n';
    }
    border();
    // Two columns per module: the smallest code has n = 21, so its rows are 23 modules or 46
    // columns wide.
    return 2 * n + 4;
}

void printBanner(std::string_view publicURL, int localPort, std::string_view support, std::string_view protocol,
                 int width, std::string& out) {
    out += '\n';
    // The visible widths here and below must change together with the format strings, or the lines
    // drift off centre.
    centred(out, width, static_cast<int>(publicURL.size()) + 15,
            fmt::format("  \x1b[1mtarvello\x1b[0m   \x1b[32;1m{}\x1b[0m  ", publicURL));
    out += '\n';
    if (!qrEnabledProtocols.contains(std::string(protocol))) {
        auto target = stripScheme(publicURL);
        centred(out, width, static_cast<int>(target.size()) + 13, fmt::format("  \x1b[2mconnect: {}\x1b[0m  ", target));
    }
    std::string local = fmt::format("localhost:{}", localPort);
    // The 23 is two margins of 2, the gap of 5 and "ctrl+c to stop" with 14.
    centred(out, width, static_cast<int>(local.size()) + 23, fmt::format("  \x1b[2m{}     ctrl+c to stop\x1b[0m  ", local));
    std::string supportText = fmt::format("  support: {}  ", support);
    centred(out, width, static_cast<int>(supportText.size()), fmt::format("\x1b[2m{}\x1b[0m", supportText));
    out += '\n';
}

std::string renderTunnelInfo(std::string_view publicURL, int localPort, std::string_view support,
                             std::string_view protocol) {
    std::string out = fmt::format("\nForwarding:  {} \u2192 localhost:{}\n\n", publicURL, localPort);
    // This width holds when no code is drawn, be it for the protocol or because the URL is too
    // long; otherwise the banner is centred under the code.
    int width = bannerWidth(publicURL);
    if (qrEnabledProtocols.contains(std::string(protocol))) {
        if (int qrWidth = printQR(publicURL, out); qrWidth > 0) width = qrWidth;
    }
    printBanner(publicURL, localPort, support, protocol, width, out);
    return out;
}

void PrintTunnelInfo(std::string_view publicURL, int localPort, std::string_view support, std::string_view protocol,
                     const Out& out) {
    out(renderTunnelInfo(publicURL, localPort, support, protocol));
}

void TerminalView::show(const RunEvent& e) {
    using Kind = RunEvent::Kind;
    // The spinner and the reconnect countdown end without a newline, so that the next text can
    // replace them. The sequence ESC[2K followed by \r in later texts clears that line and returns
    // to column 0.
    static constexpr const char* frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    switch (e.kind) {
    case Kind::Connecting:
    case Kind::Failed:  // the command prints the error
        return;
    case Kind::UsingCache:
        return out_(fmt::format("⚠ Cannot reach server ({})\n  Using cached session — subdomain: {}\n", e.error.text(),
                                e.subdomain));
    case Kind::Connected:
        PrintTunnelInfo(e.url, localPort_, support_, protocol_, out_);
        return out_("\n⏳  Still tuning network... Try your URL now.\n"
                    "    If it doesn't open yet, use an incognito/private browser window and try again.\n");
    case Kind::Tuning:
        // The frame number grows without wrapping, so the remainder picks the picture: frame 12
        // shows frames[2].
        return out_(fmt::format("\x1b[2K\r{}  Still tuning network... try your URL now", frames[e.frame % 10]));
    case Kind::Ready:
    case Kind::Pending:
        if (e.kind == Kind::Ready)
            out_(fmt::format("\x1b[2K\r\x1b[32m✓\x1b[0m  Network ready — {} should work everywhere now.\n", e.url));
        else
            out_("\x1b[2K\r\x1b[33m!\x1b[0m  URL is live — if it doesn't open, wait a minute and try an incognito window.\n");
        // The exchange empties notice_ before the text is written, so a later Ready or Pending
        // event finds nothing to print.
        if (!notice_.empty()) out_(std::exchange(notice_, {}));
        return;
    case Kind::Reconnecting:
        // Zero attempts stands for no upper limit, so no total is shown.
        if (e.maxAttempts == 0)
            return out_(fmt::format("\x1b[2K\rReconnecting in {}s (attempt {})...", e.pauseSeconds, e.attempt));
        return out_(fmt::format("\x1b[2K\rReconnecting in {}s (attempt {}/{})...", e.pauseSeconds, e.attempt, e.maxAttempts));
    case Kind::Retrying:
        return out_("\x1b[2K\rReconnecting...");
    case Kind::Reconnected:
        return out_(fmt::format("\x1b[32m✓ Reconnected\x1b[0m  {}\n\n", e.url));
    case Kind::Disconnected:
        return out_(fmt::format("\x1b[2K\rDisconnected ({})\n\x1b[2mIf the problem persists, contact us: {}\x1b[0m\n",
                                e.error.text(), support_));
    case Kind::Stopped:
        return out_("\x1b[2K\rTunnel stopped.\n");
    }
}

EventSink statusTexts(StatusCallback onStatus) {
    return [onStatus = std::move(onStatus)](const RunEvent& e) {
        using Kind = RunEvent::Kind;
        // Reconnecting, Retrying and Reconnected fall to the default, so a callback hears nothing
        // of a connection that is lost and regained.
        switch (e.kind) {
        case Kind::Connecting: return onStatus("Connecting...");
        case Kind::Connected: return onStatus("Connected: " + e.url);
        case Kind::Ready: return onStatus("DNS ready: " + e.url);
        case Kind::Pending: return onStatus("DNS pending: " + e.url);
        case Kind::Disconnected: return onStatus("Disconnected: " + e.error.text());
        default: return;
        }
    };
}

}  // namespace tarvello::tunnel
