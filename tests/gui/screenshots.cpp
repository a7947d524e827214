// Renders the window in its main states to PNG files for review by eye:
// idle, connected over http (with the QR picture), connected over tcp,
// signed in, and signing in.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QTest>
#include <nlohmann/json.hpp>

#include "cmd/tarvello-gui/window.hpp"
#include "tests/support/fake_api.hpp"
#include "tests/support/test_relay.hpp"

using namespace std::chrono_literals;
using tarvello::gui::MainWindow;

namespace {

// The wait runs the event loop, so pending layout and painting are done before the picture is
// taken. A failure is reported and returned, not fatal, so the remaining pictures are still made.
bool save(QWidget& w, const QString& dir, const QString& name) {
    QTest::qWait(200);
    bool ok = w.grab().save(dir + "/" + name);
    std::printf("%s %s/%s\n", ok ? "wrote" : "FAILED", qPrintable(dir), qPrintable(name));
    return ok;
}

// Probes are quick, so the connected states come up soon, while the sign-in poll is set to 60
// seconds, far beyond the 200 ms for which its dialog is needed.
tarvello::gui::WindowOptions options() {
    tarvello::gui::WindowOptions o;
    o.timings.probeInterval = 50ms;
    o.timings.readinessDeadline = 1s;
    o.timings.session.diagnostics = [](const std::string&) {};
    o.poll = {std::chrono::milliseconds(60000), 1};
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Must be set before QApplication is built, since the platform is chosen there. A value given
    // by the caller wins.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Read after QApplication, which removes the options it knows from argc and argv.
    const QString dir = argc > 1 ? argv[1] : "screenshots";
    std::filesystem::create_directories(dir.toStdString());
    bool ok = true;

    testsupport::TestEnv env;
    std::unique_ptr<testsupport::TestRelay> relay;
    relay = std::make_unique<testsupport::TestRelay>([&](const std::string& line) {
        // The kind of tunnel is read from the line the client sends. tcp gets a fixed address that
        // is only displayed; http gets the relay's real public port.
        bool tcp = line.find("type=tcp") != std::string::npos;
        return std::optional<std::string>(tcp ? "tcp://localhost:20001"
                                              : "http://myproject-4d25.localhost:" + std::to_string(relay->publicPort()));
    });
    testsupport::FakeAPI api;
    api.post("/tunnels/assign", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(nlohmann::json{{"server_addr", relay->relayAddr()}, {"subdomain", "myproject-4d25"}}.dump(),
                        "application/json");
    });
    api.post("/auth/guest", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"api_token":"g","email":"guest_1@x"})", "application/json");
    });
    api.post("/auth/device_code", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    // Answers 202 each time, so the sign-in stays unfinished and its dialog stays up.
    api.post("/auth/device_token", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
    env.api(api.url());
    setenv("PATH", "/nonexistent", 1);  // no browser opens while signing in

    {
        MainWindow w(options());
        w.show();
        ok &= save(w, dir, "idle.png");
        w.portEntry()->setText("8080");
        // The result of the wait is discarded: if the line has not appeared after 10 seconds, the
        // picture is taken all the same.
        QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
        (void)QTest::qWaitFor([&] { return w.dnsStatusContainer()->findChild<QWidget*>("tuningLine") != nullptr; }, 10000);
        ok &= save(w, dir, "connected-http.png");
        // The same button now disconnects. Waiting for Idle lets the http run end before the tcp
        // run starts.
        QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
        (void)QTest::qWaitFor([&] { return w.state() == MainWindow::State::Idle; }, 10000);
        w.protocolSelect()->setCurrentText("tcp");
        QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
        (void)QTest::qWaitFor([&] { return w.dnsStatusContainer()->findChild<QWidget*>("pendingLine") != nullptr; }, 10000);
        ok &= save(w, dir, "connected-tcp.png");
        QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
        (void)QTest::qWaitFor([&] { return w.state() == MainWindow::State::Idle; }, 10000);

        // Signing in: the window with its dialog drawn over it.
        QTest::mouseClick(w.loginBtn(), Qt::LeftButton);
        QTest::qWait(200);
        // Grabbing the window leaves out the dialog, which is a window of its own, so it is
        // grabbed separately and painted on top.
        QPixmap shot = w.grab();
        if (auto* dialog = w.findChild<QDialog*>()) {
            QPixmap d = dialog->grab();
            // Lives only inside this block, so painting has ended when shot is saved.
            QPainter p(&shot);
            p.fillRect(shot.rect(), QColor(0, 0, 0, 60));
            // Centres the dialog: in a window 480 wide, a dialog of 300 starts at 90.
            p.drawPixmap((shot.width() - d.width()) / 2, (shot.height() - d.height()) / 2, d);
        }
        bool saved = shot.save(dir + "/signing-in.png");
        std::printf("%s %s/signing-in.png\n", saved ? "wrote" : "FAILED", qPrintable(dir));
        ok &= saved;
    }
    {
        // Written before the window is built, because the constructor reads the stored account.
        // The temporary stream closes at the end of the statement.
        std::ofstream(env.home() + "/.tarvello/config.json") << R"({"token":"a","email":"me@example.com"})";
        MainWindow w(options());
        w.show();
        ok &= save(w, dir, "signed-in.png");
    }
    // _Exit runs no destructors and flushes no streams, so the lines printed so far could be lost
    // without this.
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);  // the sign-in thread is still polling; do not wait for it
}
