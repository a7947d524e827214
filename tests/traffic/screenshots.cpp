// Renders the inspector's page with a few sample requests to PNG files, in
// headless Chromium, for review by eye (scripts/screenshots).
#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>

#include "pkg/traffic/http_stream.hpp"
#include "pkg/traffic/request_viewer.hpp"
#include "tests/support/browser.hpp"

using namespace tarvello::traffic;

int main(int argc, char** argv) {
    // The directory must exist already: opening a file does not create it, and each picture would
    // then count as failed.
    const std::string out = argc > 1 ? argv[1] : "build/screenshots";
    auto recorder = std::make_shared<Recorder>(Recorder::Limits{});
    // Heads with their bodies, the Content-Length worked out here.
    auto message = [](std::string head, const std::string& body) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string host = "Host: myapp-4d25.example.com\r\n";
    // The first body is 42 bytes, so its head ends in Content-Length: 42. The image body is given
    // an explicit length of 16 (8 signature bytes, 4 of length, 4 of chunk name) because a plain
    // literal would stop at its first zero byte.
    const std::string exchanges[][2] = {
        {"GET / HTTP/1.1\r\n" + host + "User-Agent: Mozilla/5.0\r\nAccept: text/html\r\n\r\n",
         message("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "<!doctype html><title>My app</title><p>Hi!")},
        {message("POST /webhooks/stripe HTTP/1.1\r\n" + host +
                     "Content-Type: application/json\r\nStripe-Signature: t=1765880000,v1=5257a869\r\n",
                 R"({"id":"evt_1Q","type":"invoice.paid","data":{"object":{"amount_paid":2000,"currency":"eur"}}})"),
         message("HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\n",
                 R"({"error":"invoice 1Q not found in store"})")},
        {"GET /static/logo.png HTTP/1.1\r\n" + host + "\r\n",
         message("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16))},
        {"GET /api/users?page=2 HTTP/1.1\r\n" + host + "Accept: application/json\r\n\r\n",
         message("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", R"([{"id":11,"name":"Ada"},{"id":12,"name":"Grace"}])")},
    };
    for (const auto& [request, response] : exchanges) {
        // Each exchange gets a tap of its own, as if on its own connection; the request goes in
        // first so that the answer has one to belong to. What would go to the service is thrown
        // away.
        StreamTap tap({.hostHeader = std::nullopt, .recorder = recorder});
        std::string toLocal;
        tap.fromPublic(request, toLocal);
        tap.fromLocal(response);
    }
    RequestViewer inspector(recorder, 1);
    auto url = inspector.start("127.0.0.1:4940");
    if (!url) {
        std::fprintf(stderr, "%s\n", url.error().text().c_str());
        return 1;
    }
    // Through chromedriver: the page's live feed never lets a plain
    // headless screenshot decide that the page has settled.
    testsupport::Browser browser;
    if (!browser.ready()) {
        std::fprintf(stderr, "chromedriver did not start a session\n");
        return 1;
    }
    int failed = 0;
    // Saves one picture once the ready script holds. If it does not, the string stays empty, and
    // an unwritable file makes the stream test false; either is counted, and the next picture is
    // still tried.
    auto shoot = [&](const std::string& name, const std::string& ready) {
        const std::string file = out + "/" + name + ".png";
        const std::string png = browser.waitFor(ready) ? browser.screenshot() : "";
        if (png.empty() || !(std::ofstream(file, std::ios::binary) << png)) {
            std::fprintf(stderr, "%s: not rendered\n", name.c_str());
            ++failed;
            return;
        }
        std::printf("%s\n", file.c_str());
    };
    browser.open(*url + "/");
    // The 4 is the number of exchanges above and must change with them.
    shoot("inspector-list", "return document.querySelectorAll('#requests tr[data-id]').length === 4;");
    // Only the fragment differs, which a browser does not send, so the page's own script has to
    // bring up the detail.
    browser.open(*url + "/#2");
    shoot("inspector-detail", "return !!document.getElementById('replay');");
    return failed ? 1 : 0;
}
