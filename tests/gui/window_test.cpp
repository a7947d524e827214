// The desktop window, driven through its widgets against a fake API and a
// TLS test relay on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QClipboard>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "cmd/tarvello-gui/qrimage.hpp"
#include "internal/files.hpp"
#include "cmd/tarvello-gui/window.hpp"
#include "tests/gui/gui_env.hpp"
#include "tests/support/fake_api.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_relay.hpp"

using namespace std::chrono_literals;
using tarvello::gui::MainWindow;
using testsupport::FakeAPI;
using testsupport::TestEnv;
using testsupport::TestRelay;

namespace {

// Each window in these tests is built from these options, so the limits here decide how long every
// wait below has to be. A test that needs another limit changes its own copy, as the hanging token
// request does.
tarvello::gui::WindowOptions fastOptions() {
    tarvello::gui::WindowOptions o;
    o.timings.probeInterval = 50ms;
    o.timings.probeTimeout = 1s;
    o.timings.readinessDeadline = 500ms;
    o.timings.session.diagnostics = [](const std::string&) {};
    // BrowserSignIn gets its token only on the fifth poll, so these values must leave room for
    // five polls within that test's 5 s wait.
    o.poll = {20ms, 20};
    return o;
}

// A fake service whose assignments point at a relay that answers with a URL
// on its own public port (so the readiness probe reaches the local server).
struct Service {
    // The handlers capture this and read relay only when a request or session comes in, by which
    // time the pointer has been assigned. A Service must therefore stay where it was built;
    // copying or moving it would leave them pointing at the old object.
    Service() {
        relay = std::make_unique<TestRelay>([this](const std::string& line) {
            bool tcp = line.find("type=tcp") != std::string::npos;
            return std::optional<std::string>((tcp ? "tcp://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(relay->publicPort()));
        });
        api.post("/tunnels/assign", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(nlohmann::json{{"server_addr", relay->relayAddr()}, {"subdomain", "s"}}.dump(), "application/json");
        });
        // The email starts with "guest_", which is what makes the window treat this token as a
        // guest's and show no account line.
        api.post("/auth/guest", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"api_token":"guest-tok","email":"guest_1@x"})", "application/json");
        });
        local.Get("/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        // Binding comes before the thread starts, so localPort is final and the port is taken by
        // the time a test reads it; the thread only runs the blocking accept loop.
        localPort = local.bind_to_any_port("127.0.0.1");
        localThread = std::thread([this] { local.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, and only then can the join finish. Without the join,
    // destroying a thread that is still joinable would end the whole test program.
    ~Service() {
        local.stop();
        localThread.join();
    }
    // Declared before api so that it is destroyed after it: the assignment handler in api reads
    // relay for as long as it can be called.
    std::unique_ptr<TestRelay> relay;
    FakeAPI api;
    httplib::Server local;
    int localPort = 0;
    std::thread localThread;
};

// Reads the picture back with a separate decoder, so the test doesn't depend on the code that drew
// it. With --raw the output is the bare content with no symbology prefix, and trimmed() takes off
// the line end. The tool has to be installed at this path.
QString decodePNG(const QString& path) {
    testsupport::Process p({"/usr/bin/zbarimg", "--raw", "-q", path.toStdString()});
    p.wait(10s);
    return QString::fromStdString(p.out()).trimmed();
}

}  // namespace

TEST(MainWindow, LayoutAndStartUp) {
    TestEnv env;
    Service svc;
    // Has to come before the window is built, since the window asks for its guest token by itself,
    // without a click.
    env.api(svc.api.url());
    // Declared last, so the window goes first and the service and environment are still there
    // while it shuts down. The other tests keep the same order.
    MainWindow w(fastOptions());
    EXPECT_EQ(w.windowTitle(), "Tarvello");
    EXPECT_EQ(w.size(), QSize(480, 620));
    EXPECT_EQ(w.portEntry()->text(), "3000");
    EXPECT_EQ(w.portEntry()->placeholderText(), "3000");
    EXPECT_EQ(w.domainEntry()->text(), "myproject");
    EXPECT_EQ(w.protocolSelect()->count(), 3);
    EXPECT_EQ(w.protocolSelect()->currentText(), "http");
    EXPECT_EQ(w.statusLabel()->text(), "Ready to connect");
    EXPECT_TRUE(w.statusLabel()->wordWrap());
    EXPECT_EQ(w.connectBtn()->text(), "Connect");
    // A guest token from the service (fetched off the UI thread): no account line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.currentToken() == "guest-tok"; }, 5000));
    // The window is never shown here, so isVisible() would be false for every child. isVisibleTo
    // asks whether the label would appear if the window did.
    EXPECT_FALSE(w.accountLabel()->isVisibleTo(&w));
    EXPECT_EQ(w.loginBtn()->text(), "Sign in / Register");
    auto* layout = w.layout();
    ASSERT_EQ(layout->count(), 14);  // the 13 objects and a stretch
    EXPECT_EQ(qobject_cast<QLabel*>(layout->itemAt(0)->widget())->text(), "Tarvello — expose localhost to the internet");
}

// Closing the window while a run waits for its guest token: the window goes
// at once; the request ends at its limit and finds nothing of the window
// (the sanitizers would say if it touched it).
TEST(MainWindow, ClosesAtOnceWhileATokenRequestHangs) {
    TestEnv env;
    FakeAPI api;
    std::atomic<bool> answer{false};
    api.post("/auth/guest", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the request for up to 500 × 10 ms = 5 s, far beyond the 500 ms token limit, so it
        // is the client that gives up first.
        for (int i = 0; i < 500 && !answer; ++i) std::this_thread::sleep_for(10ms);
        res.status = 503;
    });
    env.api(api.url());
    auto options = fastOptions();
    // Long enough that the request is still open when the window closes after 100 ms, and short
    // enough to run out during the 1000 ms wait that follows.
    options.tokenLimit = 500ms;
    auto w = std::make_unique<MainWindow>(options);
    w->portEntry()->setText("8080");
    w->domainEntry()->setText("x");
    QTest::mouseClick(w->connectBtn(), Qt::LeftButton);
    EXPECT_EQ(w->statusLabel()->text(), "Connecting...");
    QTest::qWait(100);  // the run's thread is inside the request now
    const auto start = std::chrono::steady_clock::now();
    w.reset();
    // About 400 ms of the token limit are left when the window closes. A destructor that waited
    // for the request would take that long and miss this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
    // Past the limit: the requests have given up by themselves.
    QTest::qWait(1000);
    // Lets a handler that is still sleeping return at its next 10 ms step instead of running out
    // its 5 s.
    answer = true;
}

TEST(MainWindow, InputChecks) {
    TestEnv env;
    // Nothing is expected to listen on port 1, so token requests fail without any service behind
    // them.
    env.api("http://127.0.0.1:1");
    MainWindow w(fastOptions());
    struct Case {
        QString port, domain, status;
    };
    // The port is checked before the subdomain: "abc" with an empty subdomain reports the port.
    // Both ends of the range, 1 and 65535, pass, and so does "+8080", while a leading space is
    // refused. Ports that pass are paired with an empty subdomain so that no row starts a run.
    const Case cases[] = {
        {"0", "x", "Error: invalid port"},      {"65536", "x", "Error: invalid port"},
        {"-1", "x", "Error: invalid port"},     {"abc", "x", "Error: invalid port"},
        {"", "x", "Error: invalid port"},       {" 8080", "x", "Error: invalid port"},
        {"abc", "", "Error: invalid port"},     {"1", "", "Error: enter a subdomain"},
        {"65535", "", "Error: enter a subdomain"}, {"+8080", "", "Error: enter a subdomain"},
    };
    for (const auto& c : cases) {
        w.portEntry()->setText(c.port);
        w.domainEntry()->setText(c.domain);
        QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
        EXPECT_EQ(w.statusLabel()->text(), c.status) << c.port.toStdString();
        // A refused input must leave the window idle, or the next row's click would act as
        // Disconnect.
        EXPECT_EQ(w.state(), MainWindow::State::Idle);
    }
    // No token and no service: the token error, and nothing else changes.
    w.portEntry()->setText("8080");
    w.domainEntry()->setText("x");
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    // Only the prefix is compared, because what follows is the reason the connection failed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.statusLabel()->text().startsWith("Error: failed to get token: failed to request guest token: "); }, 5000))
        << w.statusLabel()->text().toStdString();
    EXPECT_EQ(w.connectBtn()->text(), "Connect");
    EXPECT_TRUE(w.portEntry()->isEnabled() && w.domainEntry()->isEnabled() && w.protocolSelect()->isEnabled());
    // The warning stays visible while no token is held.
    EXPECT_TRUE(w.accountLabel()->isVisibleTo(&w));
    EXPECT_EQ(w.accountLabel()->text(), "⚠️  Failed to get token");
}

TEST(MainWindow, HttpRunStatusSequenceAndDisconnect) {
    TestEnv env;
    Service svc;
    env.api(svc.api.url());
    MainWindow w(fastOptions());
    w.portEntry()->setText(QString::number(svc.localPort));
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    // No events are processed between the click and these checks, so the click handler itself must
    // set the status, the button and the locked inputs.
    EXPECT_EQ(w.statusLabel()->text(), "Connecting...");
    EXPECT_EQ(w.connectBtn()->text(), "Disconnect");
    // The negated "or" holds only when all three inputs are disabled; one left enabled fails it.
    EXPECT_FALSE(w.portEntry()->isEnabled() || w.domainEntry()->isEnabled() || w.protocolSelect()->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.statusLabel()->text() == "Network ready — URL should work everywhere now."; }, 10000))
        << w.statusLabel()->text().toStdString();
    const QString url = "http://127.0.0.1:" + QString::number(svc.relay->publicPort());
    EXPECT_EQ(w.currentPublicURL(), url);
    auto* urlLabel = w.qrContainer()->findChild<QLabel*>("urlLabel");
    ASSERT_NE(urlLabel, nullptr);
    EXPECT_EQ(urlLabel->text(), url);
    ASSERT_NE(w.qrContainer()->findChild<QWidget*>("qrImage"), nullptr);
    EXPECT_NE(w.dnsStatusContainer()->findChild<QLabel*>("readyLine"), nullptr);
    QTest::mouseClick(w.qrContainer()->findChild<QPushButton*>("copyBtn"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), url);

    // Disconnect: Stopping until the run has returned, then Idle with "Disconnected".
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    EXPECT_EQ(w.statusLabel()->text(), "Disconnected");
    EXPECT_EQ(w.connectBtn()->text(), "Connect");
    // The click doesn't wait for the run to end. Until that end is handled the state is Stopping,
    // with the port open for editing but the protocol still locked; the protocol opens again at
    // Idle.
    EXPECT_EQ(w.state(), MainWindow::State::Stopping);
    EXPECT_TRUE(w.portEntry()->isEnabled());
    EXPECT_FALSE(w.protocolSelect()->isEnabled());
    // The address block must leave the container during the click. A label left in place and
    // merely scheduled with deleteLater would still be found here, as no event loop has run.
    EXPECT_EQ(w.qrContainer()->findChild<QLabel*>("urlLabel"), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.state() == MainWindow::State::Idle; }, 5000));
    EXPECT_EQ(w.statusLabel()->text(), "Disconnected");  // not the "max reconnect attempts" error
    EXPECT_TRUE(w.protocolSelect()->isEnabled());
}

TEST(MainWindow, TcpAddressBlockAndConnectWhileStopping) {
    TestEnv env;
    Service svc;
    env.api(svc.api.url());
    MainWindow w(fastOptions());
    w.portEntry()->setText(QString::number(svc.localPort));
    w.protocolSelect()->setCurrentText("tcp");
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.qrContainer()->findChild<QLabel*>("addrLabel") != nullptr; }, 10000));
    const QString addr = "127.0.0.1:" + QString::number(svc.relay->publicPort());
    EXPECT_EQ(w.qrContainer()->findChild<QLabel*>("addrLabel")->text(), addr);
    EXPECT_EQ(w.qrContainer()->findChild<QWidget*>("qrImage"), nullptr);
    QTest::mouseClick(w.qrContainer()->findChild<QPushButton*>("copyBtn"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), addr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dnsStatusContainer()->findChild<QLabel*>("readyLine") != nullptr; }, 10000));

    // Disconnect, then Connect at once: the new run is tracked; the old one's
    // end leaves it alone.
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    // The state is still Stopping, yet the button already says Connect, so this click starts a
    // second run before the first has returned.
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    EXPECT_EQ(w.state(), MainWindow::State::Running);
    const auto newRun = w.trackedRun();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.dnsStatusContainer()->findChild<QLabel*>("readyLine") != nullptr; }, 10000));
    // Gives the old run's end time to arrive, so the next check would catch it clearing or
    // replacing the tracked run.
    QTest::qWait(300);
    EXPECT_EQ(w.trackedRun(), newRun);
    EXPECT_EQ(w.connectBtn()->text(), "Disconnect");

    // What each event shows, on the tracked run.
    using tarvello::tunnel::RunEvent;
    struct Case {
        RunEvent event;
        QString shown;
    };
    const Case cases[] = {
        {RunEvent::of(RunEvent::Kind::Connecting), "Connecting..."},
        {RunEvent::at(RunEvent::Kind::Ready, "x"), "Network ready — URL should work everywhere now."},
        {RunEvent::at(RunEvent::Kind::Pending, "x"), "URL is live — DNS may still be updating in some networks."},
        {RunEvent::failing(RunEvent::Kind::Disconnected, tarvello::Error("tunnel closed: x")), "Disconnected: tunnel closed: x"},
        {RunEvent::at(RunEvent::Kind::Connected, "  tcp://h:1  "), "Connected — try your URL now."},
    };
    for (const auto& c : cases) {
        // Events are handed in directly, without the run, so each text is checked by itself. The
        // id must be that of the tracked run, or the event is ignored.
        w.applyStatus(newRun, c.event);
        EXPECT_EQ(w.statusLabel()->text(), c.shown) << c.shown.toStdString();
    }
    EXPECT_EQ(w.currentPublicURL(), "tcp://h:1");
    EXPECT_EQ(w.qrContainer()->findChild<QLabel*>("addrLabel")->text(), "h:1");
    w.applyStatus(newRun - 1, RunEvent::at(RunEvent::Kind::Connected, "stale"));  // the stopped run's words are dropped
    EXPECT_EQ(w.currentPublicURL(), "tcp://h:1");
    // The run is still going, so this is a Disconnect; waiting for Idle means the window is
    // destroyed with no run left.
    QTest::mouseClick(w.connectBtn(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.state() == MainWindow::State::Idle; }, 5000));
}

// Closing the window while its tunnel runs (at each stage a user could):
// the run is stopped and waited for, and the relay sees its session end.
TEST(MainWindow, ClosedMidRun) {
    for (const char* stage : {"connecting", "connected", "ready"}) {
        SCOPED_TRACE(stage);
        TestEnv env;
        Service svc;
        env.api(svc.api.url());
        auto w = std::make_unique<MainWindow>(fastOptions());
        // With the token already held, the run doesn't have to wait for a guest token, so each
        // stage is about the tunnel and not the token request.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !w->currentToken().empty(); }, 5000));
        w->portEntry()->setText(QString::number(svc.localPort));
        QTest::mouseClick(w->connectBtn(), Qt::LeftButton);
        // "connecting" matches neither condition, so that window closes straight after the click.
        if (std::string_view(stage) == "connected") {
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->qrContainer()->findChild<QLabel*>("urlLabel") != nullptr; }, 10000));
        }
        if (std::string_view(stage) == "ready") {
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->dnsStatusContainer()->findChild<QLabel*>("readyLine") != nullptr; }, 10000));
        }
        const auto start = std::chrono::steady_clock::now();
        w.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        QTest::qWait(50);  // anything the run posted late finds no window
        // At "connecting" the window may close before the relay has seen a session, so a count of
        // zero would prove nothing there.
        if (std::string_view(stage) != "connecting") {
            ASSERT_TRUE(QTest::qWaitFor([&] { return svc.relay->liveSessions() == 0; }, 5000));
        }
    }
}

TEST(AccountPanel, StatesSignInAndSignOut) {
    struct Case {
        std::string stored;
        bool signedIn;
        QString line;
    };
    // Only the lowercase prefix "guest_" marks a guest. "GUEST_x@y" and even an empty email count
    // as signed in, the latter with nothing after the key sign.
    const Case cases[] = {
        {R"({"token":"a","email":"me@example.com"})", true, "🔑  me@example.com"},
        {R"({"token":"a","email":""})", true, "🔑  "},
        {R"({"token":"a","email":"GUEST_x@y"})", true, "🔑  GUEST_x@y"},
        {R"({"token":"g","email":"guest_x@y"})", false, ""},
    };
    for (const auto& c : cases) {
        TestEnv env;
        env.api("http://127.0.0.1:1");
        std::filesystem::create_directories(env.home() + "/.tarvello");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the window reads it on construction.
        std::ofstream(env.home() + "/.tarvello/config.json") << c.stored;
        MainWindow w(fastOptions());
        EXPECT_EQ(w.accountLabel()->isVisibleTo(&w), c.signedIn) << c.stored;
        EXPECT_EQ(w.accountLabel()->text(), c.line);
        EXPECT_EQ(w.loginBtn()->text(), c.signedIn ? "Sign out" : "Sign in / Register");
    }

    // Sign out, then a failing sign-out (the file is already gone).
    TestEnv env;
    env.api("http://127.0.0.1:1");
    std::filesystem::create_directories(env.home() + "/.tarvello");
    std::ofstream(env.home() + "/.tarvello/config.json") << R"({"token":"a","email":"me@example.com"})";
    MainWindow w(fastOptions());
    // The window already holds the account, so deleting the file behind its back makes the
    // sign-out fail at removing it.
    std::filesystem::remove(env.home() + "/.tarvello/config.json");
    QTest::mouseClick(w.loginBtn(), Qt::LeftButton);
    QString title;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !guitest::messageBoxText(&title).isEmpty(); }, 2000));
    EXPECT_EQ(title, "Error");
    EXPECT_TRUE(guitest::messageBoxText().startsWith("Failed to sign out: remove ")) << guitest::messageBoxText().toStdString();
    // A failed sign-out changes nothing: the account is kept and the button still offers to sign
    // out.
    EXPECT_EQ(w.loginBtn()->text(), "Sign out");
    guitest::closeMessageBoxes();
    // Puts the file back so that the second sign-out has something to remove and succeeds.
    std::ofstream(env.home() + "/.tarvello/config.json") << R"({"token":"a","email":"me@example.com"})";
    QTest::mouseClick(w.loginBtn(), Qt::LeftButton);
    QTest::qWait(50);
    EXPECT_EQ(w.loginBtn()->text(), "Sign in / Register");
    EXPECT_FALSE(w.accountLabel()->isVisibleTo(&w));
    EXPECT_TRUE(w.currentToken().empty());
}

TEST(AccountPanel, BrowserSignIn) {
    TestEnv env;
    FakeAPI api;
    api.post("/auth/guest", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"api_token":"g","email":"guest_1@x"})", "application/json");
    });
    // The reply has a status and no body, so the sign-in has to go on from the 201 alone.
    api.post("/auth/device_code", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    std::atomic<int> polls{0};
    api.post("/auth/device_token", [&](const httplib::Request&, httplib::Response& res) {
        // Polls one to four are answered 202, still waiting, and the fifth gets the token. The
        // counter is atomic because handlers run on the server's threads.
        if (++polls < 5) {
            res.status = 202;
            return;
        }
        res.set_content(R"({"api_token":"acct","email":"me@example.com"})", "application/json");
    });
    env.api(api.url());
    const std::string bin = env.home() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\nexit 0\n";
    // A file created through ofstream isn't executable, and a PATH lookup would pass over it.
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const std::string oldPath = std::getenv("PATH");
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    MainWindow w(fastOptions());
    w.show();
    QTest::mouseClick(w.loginBtn(), Qt::LeftButton);
    // The click has returned with the dialog open, so it can't be run with a blocking exec(); that
    // would hold the test here.
    auto* dialog = w.findChild<QDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Authorization");
    EXPECT_TRUE(dialog->isModal());
    // A plain QDialog is dismissed by Escape and hidden by close(), so the dialog has to refuse
    // both.
    QTest::keyClick(dialog, Qt::Key_Escape);
    dialog->close();
    EXPECT_TRUE(dialog->isVisible());  // neither Escape nor close dismisses it
    ASSERT_TRUE(QTest::qWaitFor([&] { return guitest::messageBoxText() == "Signed in as me@example.com"; }, 5000));
    EXPECT_EQ(w.accountLabel()->text(), "🔑  me@example.com");
    EXPECT_EQ(w.loginBtn()->text(), "Sign out");
    EXPECT_EQ(w.currentToken(), "acct");
    guitest::closeMessageBoxes();
    // The environment belongs to the whole process, so PATH is put back for the tests that run
    // after this one.
    setenv("PATH", oldPath.c_str(), 1);
}

TEST(QRPicture, FileDecodesAndStaysSafe) {
    TestEnv env;
    const QString dir = QString::fromStdString(env.home());
    const QString url = "http://myapp-4d25.localhost:8000";
    QString path = tarvello::gui::writeQRFile(url, dir);
    ASSERT_EQ(path, dir + "/tarvello_qr.png");
    QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(200, 200));
    // Walks all four edges of the 200 × 200 picture, corners included; each pixel must be white,
    // so the code never touches the border.
    for (int i = 0; i < 200; ++i)
        for (auto [x, y] : {std::pair{i, 0}, std::pair{0, i}, std::pair{i, 199}, std::pair{199, i}})
            ASSERT_EQ(image.pixelColor(x, y), QColor(Qt::white));
    EXPECT_EQ(decodePNG(path), url);
    // A second URL replaces the first.
    ASSERT_FALSE(tarvello::gui::writeQRFile("http://second.example", dir).isEmpty());
    EXPECT_EQ(decodePNG(path), "http://second.example");
    // A planted symlink is replaced, never written through.
    const std::string victim = env.home() + "/victim";
    std::ofstream(victim) << "keep me";
    // create_symlink fails when the path exists, so the earlier picture has to go first.
    std::filesystem::remove(path.toStdString());
    std::filesystem::create_symlink(victim, path.toStdString());
    ASSERT_FALSE(tarvello::gui::writeQRFile(url, dir).isEmpty());
    EXPECT_EQ(*tarvello::internal::readFile(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(path.toStdString()));
    // Too long for any version, or nowhere to write: no picture.
    EXPECT_TRUE(tarvello::gui::renderQR(QString(3000, 'a')).isNull());
    // A missing directory isn't created; the empty path is how the caller learns that nothing was
    // written.
    EXPECT_TRUE(tarvello::gui::writeQRFile(url, dir + "/missing").isEmpty());
}

// A main of its own is needed because widgets require a QApplication. The environment is
// registered before RUN_ALL_TESTS, which calls its SetUp ahead of the first test; GoogleTest then
// owns the object and deletes it.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new guitest::QtEnvironment);
    return RUN_ALL_TESTS();
}
