// The main window: connection panel, account area and status area.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "cmd/tarvello-gui/controller.hpp"
#include "config/environments/environments.hpp"
#include "internal/error.hpp"
#include "pkg/auth/auth.hpp"
#include "pkg/tunnel/tunnel.hpp"

namespace tarvello::gui {

// The sign-in dialog: modal, without buttons; neither Escape nor the
// window's close button dismisses it while the sign-in runs.
class SignInDialog : public QDialog {
public:
    explicit SignInDialog(QWidget* parent);
    void finish();

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    bool finishing_ = false;
};

struct WindowOptions {
    tunnel::Timings timings;  // the product's values unless a test shortens them
    auth::PollSettings poll;
    std::chrono::milliseconds tokenLimit = auth::kGuestTokenLimit;  // the whole guest-token request
};

class MainWindow : public QWidget {
public:
    explicit MainWindow(WindowOptions options = {}, QWidget* parent = nullptr);
    // Stops a running tunnel and waits for its run to return; a run still
    // waiting for its guest token is not waited for.
    ~MainWindow() override;

    enum class State { Idle, Running, Stopping };
    State state() const;

    // Widgets, reachable for tests and screenshots.
    QLineEdit* portEntry() const { return portEntry_; }
    QLineEdit* domainEntry() const { return domainEntry_; }
    QComboBox* protocolSelect() const { return protocolSelect_; }
    QPushButton* connectBtn() const { return connectBtn_; }
    QLabel* accountLabel() const { return accountLabel_; }
    QPushButton* loginBtn() const { return loginBtn_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QWidget* qrContainer() const { return qrContainer_; }
    QWidget* dnsStatusContainer() const { return dnsStatusContainer_; }
    const QString& currentPublicURL() const { return currentPublicURL_; }
    const std::string& currentToken() const { return currentToken_; }
    std::uint64_t trackedRun() const { return tracked_; }

    void toggleConnection();
    void applyStatus(std::uint64_t run, const tunnel::RunEvent& event);
    void signIn();
    void signOut();
    void refreshAuthUI();

private:
    void tokenArrived(const TokenOutcome& outcome);
    void finishRun(std::uint64_t run, const Error& err);
    void finishSignIn(const TokenOutcome& result);
    void showError(const QString& text);
    void showInfo(const QString& title, const QString& text);
    void clearLayout(QWidget* container);
    void setInputsEnabled(bool portAndDomain, bool protocol);
    QVBoxLayout* addCopyableBlock(const QString& heading, const QString& value, const char* valueName,
                                  const QString& copyText, std::function<QString()> copied);
    void buildURLBlock();
    void buildAddressBlock(const QString& addr);
    void setDNSLine(const QString& kind);

    WindowOptions options_;
    environments::Config cfg_;
    std::string currentToken_, currentEmail_;
    bool tokenFailed_ = false;
    std::unique_ptr<Controller> controller_;
    std::uint64_t tracked_ = 0;    // the run the window follows; 0 when none
    std::uint64_t unwinding_ = 0;  // a stopped run that has not returned yet
    QString currentPublicURL_;
    QString selectedProtocol_;

    QLineEdit* portEntry_;
    QLineEdit* domainEntry_;
    QComboBox* protocolSelect_;
    QPushButton* connectBtn_;
    QLabel* accountLabel_;
    QPushButton* loginBtn_;
    QLabel* statusLabel_;
    QWidget* qrContainer_;
    QWidget* dnsStatusContainer_;
    SignInDialog* progress_ = nullptr;
    std::function<void()> loginAction_;
};

// "failed to sign out" → "Failed to sign out" for the error dialog.
QString capitalizeFirst(const QString& text);

}  // namespace tarvello::gui
