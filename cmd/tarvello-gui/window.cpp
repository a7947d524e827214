#include "cmd/tarvello-gui/window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>

#include "cmd/cmd.hpp"
#include "cmd/tarvello-gui/qrimage.hpp"
#include "config/config.hpp"

namespace tarvello::gui {
namespace {

QFrame* separator() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QLabel* boldLabel(const QString& text, Qt::Alignment align = Qt::AlignLeading) {
    auto* label = new QLabel(text);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    label->setAlignment(align | Qt::AlignVCenter);
    return label;
}

// Runs `f` on the UI thread later, unless the window is gone by then.
template <typename F>
void post(MainWindow* window, F f) {
    // The window is the context object of the queued call, so Qt discards the call if the window
    // is destroyed first; only that makes the raw pointer in the capture usable.
    QMetaObject::invokeMethod(window, [window, f = std::move(f)]() mutable { f(window); }, Qt::QueuedConnection);
}

}  // namespace

// Only the first UTF-16 unit changes case; the rest stays as it is, so names and codes inside an
// error text are not altered.
QString capitalizeFirst(const QString& text) {
    if (text.isEmpty()) return text;
    return text.left(1).toUpper() + text.mid(1);
}

// ---- sign-in dialog -------------------------------------------------------------

SignInDialog::SignInDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Authorization");
    setModal(true);
    // No close button in the title bar.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Opening browser...\nComplete sign-in on the website."));
}

void SignInDialog::finish() {
    // From here on reject() and closeEvent() no longer hold the dialog back. deleteLater()
    // destroys it once control is back in the event loop, so the caller must drop its pointer, as
    // finishSignIn() does.
    finishing_ = true;
    hide();
    deleteLater();
}

void SignInDialog::reject() {
    if (finishing_) QDialog::reject();  // Escape does nothing while signing in
}

void SignInDialog::closeEvent(QCloseEvent* event) {
    // A close event counts as accepted unless told otherwise, so ignore() is what keeps the dialog
    // on screen.
    if (!finishing_) event->ignore();
}

// ---- window -------------------------------------------------------------------

MainWindow::MainWindow(WindowOptions options, QWidget* parent)
    : QWidget(parent),
      options_(std::move(options)),
      portEntry_(new QLineEdit("3000")),
      domainEntry_(new QLineEdit("myproject")),
      protocolSelect_(new QComboBox),
      connectBtn_(new QPushButton("Connect")),
      accountLabel_(new QLabel),
      loginBtn_(new QPushButton("Sign in / Register")),
      statusLabel_(new QLabel("Ready to connect")),
      qrContainer_(new QWidget),
      dnsStatusContainer_(new QWidget) {
    setWindowTitle("Tarvello");
    resize(480, 620);
    cfg_ = config::Load();
    controller_ = std::make_unique<Controller>(options_.timings, options_.poll, nullptr, options_.tokenLimit);
    connect(controller_.get(), &Controller::runEvent, this, &MainWindow::applyStatus);
    connect(controller_.get(), &Controller::runEnded, this, &MainWindow::finishRun);
    connect(controller_.get(), &Controller::tokenReady, this, &MainWindow::tokenArrived);
    connect(controller_.get(), &Controller::signInFinished, this, &MainWindow::finishSignIn);
    // A stored token is read at once; a guest token is asked for in the background.
    if (auto stored = auth::LoadConfig(); stored && !stored->Token.empty()) {
        currentToken_ = stored->Token;
        currentEmail_ = stored->Email;
    } else {
        controller_->fetchToken(cfg_.BaseURL);
    }

    portEntry_->setPlaceholderText("3000");
    domainEntry_->setPlaceholderText("myproject");
    protocolSelect_->addItems({"http", "tcp", "tls"});
    protocolSelect_->setCurrentIndex(0);
    protocolSelect_->setPlaceholderText("(Select one)");
    statusLabel_->setWordWrap(true);
    statusLabel_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    accountLabel_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    new QVBoxLayout(qrContainer_);
    new QVBoxLayout(dnsStatusContainer_);
    qrContainer_->layout()->setContentsMargins(0, 0, 0, 0);
    dnsStatusContainer_->layout()->setContentsMargins(0, 0, 0, 0);

    connect(loginBtn_, &QPushButton::clicked, this, [this] {
        if (loginAction_) loginAction_();
    });
    refreshAuthUI();

    connectBtn_->setDefault(true);
    connectBtn_->setStyleSheet("QPushButton { background-color: #1f6feb; color: white; font-weight: bold; padding: 6px; }"
                               "QPushButton:disabled { background-color: #8fb3f0; }");
    connect(connectBtn_, &QPushButton::clicked, this, &MainWindow::toggleConnection);

    auto* form = new QWidget;
    auto* formLayout = new QFormLayout(form);
    formLayout->addRow("Port", portEntry_);
    formLayout->addRow("Subdomain", domainEntry_);
    formLayout->addRow("Protocol", protocolSelect_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(boldLabel("Tarvello — expose localhost to the internet", Qt::AlignHCenter));
    layout->addWidget(separator());
    layout->addWidget(form);
    layout->addWidget(connectBtn_);
    layout->addWidget(separator());
    layout->addWidget(boldLabel("Account"));
    layout->addWidget(accountLabel_);
    layout->addWidget(loginBtn_);
    layout->addWidget(separator());
    layout->addWidget(boldLabel("Status"));
    layout->addWidget(statusLabel_);
    layout->addWidget(qrContainer_);
    layout->addWidget(dnsStatusContainer_);
    layout->addStretch(1);
}

MainWindow::~MainWindow() {
    // Before any widget goes: the controller stops the run and waits for it.
    controller_.reset();
}

// A live run wins over one that is still ending: with run 1 stopped and run 2 started, tracked_ is
// 2 and unwinding_ is 1, and the answer is Running.
MainWindow::State MainWindow::state() const {
    if (tracked_ != 0) return State::Running;
    return unwinding_ != 0 ? State::Stopping : State::Idle;
}

void MainWindow::clearLayout(QWidget* container) {
    // takeAt() hands the item to the caller and moves the others up, so index 0 is taken until it
    // returns null.
    while (QLayoutItem* item = container->layout()->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Out of the window at once; destroyed once its events are done.
            w->hide();
            // Without a parent the old widget is no longer found among the container's children,
            // so a new block with the same object names cannot be confused with it while the
            // deletion is pending.
            w->setParent(nullptr);
            w->deleteLater();
        }
        // The layout item does not own its widget, so each of the two needs its own deletion.
        delete item;
    }
}

void MainWindow::setInputsEnabled(bool portAndDomain, bool protocol) {
    portEntry_->setEnabled(portAndDomain);
    domainEntry_->setEnabled(portAndDomain);
    protocolSelect_->setEnabled(protocol);
}

void MainWindow::toggleConnection() {
    if (tracked_ != 0) {  // Disconnect
        controller_->stopRun(tracked_);
        // The number moves over so that finishRun() can still recognise this run. Stopping run 7
        // turns tracked_ from 7 to 0 and unwinding_ from 0 to 7: applyStatus() now ignores its
        // events, and state() says Stopping until finishRun(7).
        unwinding_ = tracked_;
        tracked_ = 0;
        setInputsEnabled(true, false);  // the protocol waits for the stopped run to end
        connectBtn_->setText("Connect");
        statusLabel_->setText("Disconnected");
        clearLayout(qrContainer_);
        return;
    }
    // Both checks come before anything changes, so after a refused input the fields stay enabled
    // and the button still says "Connect".
    auto port = cmd::parsePort(portEntry_->text().toStdString());
    if (!port) {
        statusLabel_->setText("Error: invalid port");
        return;
    }
    if (domainEntry_->text().isEmpty()) {
        statusLabel_->setText("Error: enter a subdomain");
        return;
    }
    // Index -1 means nothing is selected and counts as http. The choice is kept in a member
    // because applyStatus() needs it later to decide between the URL block and the address block.
    selectedProtocol_ = protocolSelect_->currentIndex() < 0 ? "http" : protocolSelect_->currentText().toLower();
    setInputsEnabled(false, false);
    connectBtn_->setText("Disconnect");
    statusLabel_->setText("Connecting...");
    clearLayout(qrContainer_);
    // Without a token the run gets one first (tokenArrived shows the outcome).
    tracked_ = controller_->startRun(tunnel::RunRequest{.port = *port,
                                                        .token = currentToken_,
                                                        .domain = domainEntry_->text().toStdString(),
                                                        .version = {},
                                                        .protocol = selectedProtocol_.toStdString()},
                                     cfg_.BaseURL);
}

void MainWindow::tokenArrived(const TokenOutcome& outcome) {
    if (!outcome.token) {
        if (currentToken_.empty()) tokenFailed_ = true;  // the next Connect tries again
    } else {
        // A token already held is not replaced. If the user signs in while the fetch from startup
        // is still under way, the guest token that arrives afterwards would otherwise push out the
        // account's.
        if (currentToken_.empty()) {
            currentToken_ = outcome.token->token;
            currentEmail_ = outcome.token->email;
        }
        tokenFailed_ = false;
    }
    refreshAuthUI();
}

void MainWindow::applyStatus(std::uint64_t run, const tunnel::RunEvent& event) {
    using Kind = tunnel::RunEvent::Kind;
    // The test for 0 is needed as well: when idle, tracked_ is 0 and an event numbered 0 would
    // match it.
    if (run == 0 || run != tracked_) return;  // a stopped run's late words
    switch (event.kind) {
    case Kind::Connecting:
        statusLabel_->setText("Connecting...");
        return;
    case Kind::Connected: {
        statusLabel_->setText("Connected — try your URL now.");
        currentPublicURL_ = QString::fromStdString(event.url).trimmed();
        // Clearing first makes a repeated Connected event replace the block instead of adding a
        // second one.
        clearLayout(qrContainer_);
        if (selectedProtocol_ == "tcp" || selectedProtocol_ == "tls") {
            QString addr = currentPublicURL_;
            if (addr.startsWith("tcp://")) addr.remove(0, 6);
            if (addr.startsWith("tls://")) addr.remove(0, 6);
            buildAddressBlock(addr);
        } else {
            buildURLBlock();
        }
        // A later Ready or Pending event replaces this line and leaves the URL block and its QR
        // picture untouched.
        setDNSLine("tuning");
        return;
    }
    case Kind::Ready:
        statusLabel_->setText("Network ready — URL should work everywhere now.");
        setDNSLine("ready");
        return;
    case Kind::Pending:
        statusLabel_->setText("URL is live — DNS may still be updating in some networks.");
        setDNSLine("pending");
        return;
    case Kind::Disconnected:
        // Only the text changes here. The run stays tracked and the button keeps saying
        // "Disconnect" until finishRun() reports the end.
        statusLabel_->setText(QString::fromStdString("Disconnected: " + event.error.text()));
        return;
    default:
        return;  // terminal-mode events
    }
}

// A block of a bold heading, the value (selectable, wrapped) and its copy
// button; the URL block adds the QR box below it.
QVBoxLayout* MainWindow::addCopyableBlock(const QString& heading, const QString& value, const char* valueName,
                                          const QString& copyText, std::function<QString()> copied) {
    auto* block = new QWidget;
    auto* v = new QVBoxLayout(block);
    v->setContentsMargins(0, 0, 0, 0);
    v->addWidget(boldLabel(heading));
    auto* label = new QLabel(value);
    label->setObjectName(valueName);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    v->addWidget(label);
    auto* copy = new QPushButton(copyText);
    copy->setObjectName("copyBtn");
    // The function is called at the click, not now, which lets each caller choose between a
    // current and a fixed value.
    connect(copy, &QPushButton::clicked, this, [copied = std::move(copied)] { QGuiApplication::clipboard()->setText(copied()); });
    v->addWidget(copy);
    qrContainer_->layout()->addWidget(block);
    // The layout belongs to the block, so the pointer is good only until the next
    // clearLayout(qrContainer_).
    return v;
}

void MainWindow::buildURLBlock() {
    // "Copy URL" copies the URL as it is at the moment of the tap.
    auto* v = addCopyableBlock("Public URL:", currentPublicURL_, "urlLabel", "Copy URL", [this] { return currentPublicURL_; });
    auto* qrBox = new QWidget;
    qrBox->setObjectName("qrBox");
    auto* q = new QVBoxLayout(qrBox);
    q->setContentsMargins(0, 0, 0, 0);
    // Without a picture the caption is left out too, and the "qrBox" widget is added empty; the
    // URL and its copy button work regardless.
    if (QWidget* image = generateQRImage(currentPublicURL_)) {
        auto* caption = new QLabel("Scan to access:");
        caption->setAlignment(Qt::AlignCenter);
        q->addWidget(caption);
        image->setObjectName("qrImage");
        q->addWidget(image, 0, Qt::AlignHCenter);
    }
    v->addWidget(qrBox);
}

void MainWindow::buildAddressBlock(const QString& addr) {
    // The capture copies the string, because `addr` refers to a local of applyStatus() that is
    // gone by the time of a click.
    addCopyableBlock("Connection address:", addr, "addrLabel", "Copy address", [addr] { return addr; });
}

// Shows one line at a time, since the previous one is cleared first. Any kind other than "tuning"
// and "ready" gets the pending text.
void MainWindow::setDNSLine(const QString& kind) {
    clearLayout(dnsStatusContainer_);
    if (kind == "tuning") {
        auto* line = new QWidget;
        line->setObjectName("tuningLine");
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        auto* bar = new QProgressBar;
        bar->setRange(0, 0);  // indeterminate
        bar->setMaximumWidth(80);
        h->addWidget(bar);
        h->addWidget(new QLabel("Still tuning network... try now, or use an incognito/private window."), 1);
        dnsStatusContainer_->layout()->addWidget(line);
    } else if (kind == "ready") {
        auto* label = boldLabel("✓ Network ready — URL should work everywhere now.");
        label->setObjectName("readyLine");
        dnsStatusContainer_->layout()->addWidget(label);
    } else {
        auto* label = boldLabel("! URL is live — if it doesn't open, wait a minute and try an incognito/private window.");
        label->setObjectName("pendingLine");
        label->setWordWrap(true);
        dnsStatusContainer_->layout()->addWidget(label);
    }
}

void MainWindow::finishRun(std::uint64_t run, const Error& err) {
    if (run == tracked_) {
        // With an empty error the last status text stays, for example the reason a Disconnected
        // event has just given.
        if (!err.text().empty()) statusLabel_->setText(QString::fromStdString("Error: " + err.text()));
        setInputsEnabled(true, true);
        connectBtn_->setText("Connect");
        clearLayout(qrContainer_);
        clearLayout(dnsStatusContainer_);
        tracked_ = 0;
        return;
    }
    if (run != unwinding_) return;
    // A run the user stopped has ended: "Disconnected" stays, and unless a
    // newer run is live the window is idle again.
    unwinding_ = 0;
    // With run 1 stopped and run 2 live, the end of run 1 only clears unwinding_; going on would
    // unlock the fields and remove the URL of run 2.
    if (tracked_ != 0) return;
    setInputsEnabled(true, true);
    connectBtn_->setText("Connect");
    clearLayout(qrContainer_);
    clearLayout(dnsStatusContainer_);
}

// ---- account panel ------------------------------------------------------------

void MainWindow::refreshAuthUI() {
    // A guest is told by the email's prefix: a token with "guest_42" counts as not signed in, so
    // the button offers the sign-in and the label stays hidden.
    const bool signedIn = !currentToken_.empty() && !currentEmail_.starts_with("guest_");
    QFont plain = accountLabel_->font();
    // The font is taken from the label itself, which may still be bold from an earlier warning, so
    // bold is reset first.
    plain.setBold(false);
    if (signedIn) {
        accountLabel_->setFont(plain);
        accountLabel_->setText(QString::fromStdString("🔑  " + currentEmail_));
        accountLabel_->setVisible(true);
        loginBtn_->setText("Sign out");
        loginAction_ = [this] { signOut(); };
    } else {
        // Without any token the warning stays up until one is held.
        const bool warn = currentToken_.empty() && tokenFailed_;
        QFont f = plain;
        f.setBold(warn);
        accountLabel_->setFont(f);
        accountLabel_->setText(warn ? "⚠️  Failed to get token" : "");
        accountLabel_->setVisible(warn);
        loginBtn_->setText("Sign in / Register");
        loginAction_ = [this] { signIn(); };
    }
    accountLabel_->update();
    loginBtn_->update();
}

void MainWindow::signIn() {
    progress_ = new SignInDialog(this);
    // open() returns at once, unlike exec(), so the sign-in is started right after it. Being
    // modal, the dialog keeps the button out of reach and a second sign-in from starting.
    progress_->open();
    controller_->signIn(cfg_.BaseURL);
}

void MainWindow::finishSignIn(const TokenOutcome& outcome) {
    const auto& result = outcome.token;
    // The dialog goes on failure as well as on success, before a message box opens. The pointer is
    // cleared because finish() has scheduled the deletion.
    if (progress_) {
        progress_->finish();
        progress_ = nullptr;
    }
    if (!result) {
        showError(QString::fromStdString(outcome.error.text()));
        return;
    }
    // Unlike in tokenArrived(), the new token replaces whatever was held, a guest's included. On
    // failure, above, the old token and email stay in use.
    currentToken_ = result->token;
    currentEmail_ = result->email;
    tokenFailed_ = false;
    refreshAuthUI();
    showInfo("Success", QString::fromStdString("Signed in as " + result->email));
}

void MainWindow::signOut() {
    // The stored token goes first; if that fails, the window keeps showing the account, in line
    // with what is still stored.
    auto cleared = auth::ClearConfig();
    if (!cleared) {
        const QString text = QString::fromStdString("failed to sign out: " + cleared.error().text());
        post(this, [text](MainWindow* w) { w->showError(text); });
        return;
    }
    currentToken_.clear();
    currentEmail_.clear();
    // Queued because a click gets here through loginAction_, and refreshAuthUI() assigns that same
    // function; doing so now would destroy the closure while it is still running.
    post(this, [](MainWindow* w) { w->refreshAuthUI(); });
}

void MainWindow::showError(const QString& text) {
    // open() does not wait for the answer, so the box lives on the heap and deletes itself when
    // closed.
    auto* box = new QMessageBox(QMessageBox::Critical, "Error", capitalizeFirst(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::showInfo(const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace tarvello::gui
