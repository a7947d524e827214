// Terminal presentation, byte for byte, and a QR code that a real decoder reads.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/tunnel/internal.hpp"

using namespace tarvello::tunnel;

namespace {

// Leaves bold green switched on; the expected strings add the URL and the reset after it.
const std::string kTitleOpen = "  \x1b[1mtarvello\x1b[0m   \x1b[32;1m";
// A module is two blanks on a coloured background, black for dark and white for light, so it takes
// two columns. Counting the colour codes it is 11 bytes long: 5 to set, 2 blanks, 4 to reset.
const std::string kDark = "\x1b[40m  \x1b[0m";
const std::string kLight = "\x1b[47m  \x1b[0m";

std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// Turns the printed cells back into a picture and asks zbarimg what it says.
std::string decodePrintedQR(const std::string& drawing) {
    std::vector<std::vector<bool>> rows;
    std::size_t pos = 0;
    // Relies on a newline after each line, the last one included: pos then lands exactly on the
    // end of the drawing and the loop stops.
    while (pos < drawing.size()) {
        std::size_t end = drawing.find('\n', pos);
        std::string line = drawing.substr(pos, end - pos);
        pos = end + 1;
        std::vector<bool> row;
        // Advances by whole cells. Anything else on a line, even a trailing blank, returns a text
        // that cannot equal the URL, so the test fails.
        for (std::size_t i = 0; i < line.size();) {
            if (line.compare(i, kDark.size(), kDark) == 0) row.push_back(true), i += kDark.size();
            else if (line.compare(i, kLight.size(), kLight) == 0) row.push_back(false), i += kLight.size();
            else return "unexpected cell";
        }
        rows.push_back(row);
    }
    // Scanners need a light margin around the code, and the drawing brings just one module of it.
    // Four more are added here at six pixels a module: 31 rows give (31 + 8) * 6 = 234 pixels a
    // side.
    const int scale = 6, quiet = 4;
    const int n = static_cast<int>(rows.size());
    const int size = (n + 2 * quiet) * scale;
    char path[] = "/tmp/tarvello-qr-XXXXXX.pgm";
    // mkstemps fills in the X characters in place, so path must be a writable array; 4 is the
    // length of the ".pgm" suffix it has to leave alone.
    int fd = mkstemps(path, 4);
    std::FILE* f = fdopen(fd, "wb");
    // Header of a binary grey picture: the pixels follow as one byte each, 0 for black and 255 for
    // white.
    std::fprintf(f, "P5\n%d %d\n255\n", size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Pixels 0 to 23 give -4 to -1, the margin; pixel 24 gives module 0. The range tests
            // in the next line must come before the indexing, and whatever fails them is drawn
            // white.
            int my = y / scale - quiet, mx = x / scale - quiet;
            bool dark = my >= 0 && my < n && mx >= 0 && mx < n && rows[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)];
            std::fputc(dark ? 0 : 255, f);
        }
    // Closing flushes the picture to disk, which has to happen before zbarimg opens it by name.
    std::fclose(f);
    std::string out;
    // With --raw the tool prints the decoded text without a type prefix. If it cannot be run or
    // finds no code, the result is empty and the comparison with the URL fails.
    std::FILE* p = popen((std::string("zbarimg --raw -q ") + path + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    while (std::size_t k = std::fread(buf, 1, sizeof buf, p)) out.append(buf, k);
    pclose(p);
    std::remove(path);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

TEST(Banner, TcpAndTlsWithConnectLine) {
    const std::string url = "tcp://203.0.113.5:31000";
    // The title line without its colour codes: 2 blanks, 8 for the name, 3 blanks, 23 for the URL,
    // 2 blanks.
    EXPECT_EQ(bannerWidth(url), 38);
    // The other lines are centred on those 38 columns: the connect line is 30 wide and gets (38 -
    // 30) / 2 = 4 blanks, the support line is 19 wide and gets 9, and the localhost line at 37
    // gets none.
    const std::string want = "\nForwarding:  tcp://203.0.113.5:31000 \u2192 localhost:8080\n\n"
                             "\n" +
                             kTitleOpen + url + "\x1b[0m  \n" +
                             "\n" +
                             spaces(4) + "  \x1b[2mconnect: 203.0.113.5:31000\x1b[0m  \n" +
                             "  \x1b[2mlocalhost:8080     ctrl+c to stop\x1b[0m  \n" +
                             spaces(9) + "\x1b[2m  support: s@x.io  \x1b[0m\n" +
                             "\n";
    EXPECT_EQ(renderTunnelInfo(url, 8080, "s@x.io", "tcp"), want);

    std::string tls = renderTunnelInfo("tls://203.0.113.5:443", 5432, "s@x.io", "tls");
    EXPECT_NE(tls.find("\x1b[2mconnect: 203.0.113.5:443\x1b[0m"), std::string::npos);
}

TEST(Banner, PadsNeverNegativeAndOddHalvesDropped) {
    std::string out;
    // Width 10 is narrower than every line: nothing gets leading blanks.
    printBanner("u", 1, "a-rather-long-support-address@example.com", "tcp", 10, out);
    EXPECT_EQ(out, "\n" + kTitleOpen + "u\x1b[0m  \n\n"
                   "  \x1b[2mconnect: u\x1b[0m  \n"
                   "  \x1b[2mlocalhost:1     ctrl+c to stop\x1b[0m  \n"
                   "\x1b[2m  support: a-rather-long-support-address@example.com  \x1b[0m\n\n");
    // Title of "abcde" is 20 wide; on width 25 the difference 5 gives 2 blanks.
    out.clear();
    printBanner("abcde", 80, "s", "http", 25, out);
    EXPECT_EQ(out.substr(0, 1 + 2 + kTitleOpen.size()), "\n" + spaces(2) + kTitleOpen);
    EXPECT_EQ(out.find("connect:"), std::string::npos);
}

TEST(TerminalQR, HttpLayoutAndDecodes) {
    const std::string url = "https://myapp-k3x9.tarvello.dev/path?q=1";  // 40 bytes: version 3
    std::string out = renderTunnelInfo(url, 3000, "s@x.io", "http");
    const std::string head = "\nForwarding:  " + url + " \u2192 localhost:3000\n\n";
    // An ASSERT, because the offsets used below are meaningful only if this head is there.
    ASSERT_EQ(out.substr(0, head.size()), head);
    std::string qr;
    int width = printQR(url, qr);
    // 29 modules and a border of one on each side make 31, at two columns each.
    EXPECT_EQ(width, 62);  // N = 29
    EXPECT_EQ(out.substr(head.size(), qr.size()), qr);
    // Every line is N + 2 modules and ends right after the last reset.
    std::size_t firstLine = qr.find('\n');
    EXPECT_EQ(firstLine, 31 * kLight.size());
    std::string banner;
    // Below a QR code the banner is centred on the width of the code, 62, and not on its own
    // bannerWidth.
    printBanner(url, 3000, "s@x.io", "http", 62, banner);
    EXPECT_EQ(out.substr(head.size() + qr.size()), banner);
    EXPECT_EQ(decodePrintedQR(qr), url);
}

TEST(TerminalQR, TooLongForAnyVersion) {
    // 3007 bytes, while the largest QR version holds 2953 at most. printQR then returns 0 and
    // writes nothing, and the banner falls back to its own width.
    std::string url = "http://" + std::string(3000, 'a');
    std::string qr;
    EXPECT_EQ(printQR(url, qr), 0);
    EXPECT_TRUE(qr.empty());
    std::string out = renderTunnelInfo(url, 1, "s", "http");
    std::string banner;
    printBanner(url, 1, "s", "http", bannerWidth(url), banner);
    EXPECT_TRUE(out.ends_with(banner));
}

TEST(TerminalQR, ProtocolSetIsExact) {
    EXPECT_TRUE(qrEnabledProtocols.contains("http"));
    EXPECT_TRUE(qrEnabledProtocols.contains("https"));
    // Membership is by exact bytes, so upper case gets no QR code here, although isHTTPProtocol
    // ignores case.
    EXPECT_FALSE(qrEnabledProtocols.contains("HTTP"));
    EXPECT_FALSE(qrEnabledProtocols.contains("tcp"));
}
