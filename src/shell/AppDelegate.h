#pragma once

#include "shell/AgentModel.h"
#include "shell/StatusMenu.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace quorvel {
class SponsorManager;
}

namespace quorvel::shell {

// Owns the tray item and its menu, the two windows and the model, and runs the start-up prompts.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds copyConfirmationTime{1200};
    static constexpr std::chrono::milliseconds startupPromptDelay{1000};
    using Locate = std::function<std::optional<std::string>()>;

    // `locate` finds an older copy of the app (PreviousInstall::locate by default).
    AppDelegate(AgentModel::Dependencies dependencies, SponsorManager& sponsor, Locate locate = {},
                QObject* parent = nullptr);
    ~AppDelegate() override;

    // Builds the tray item (when the desktop has a tray), starts the service and, unless told not to,
    // schedules the start-up prompts.
    void launch(bool startupPrompts = true);

    AgentModel& model() { return *m_model; }
    // The menu as it would be built now.
    std::vector<MenuRow> menu() const;
    // What the menu opening does: refresh the addresses, then rebuild.
    void menuWillOpen();
    // Replaces the menu's items with the rows of menu(), each acting through perform().
    void fillMenu(QMenu& menu);
    void perform(MenuRow::Action action);
    // The symbol the tray shows now.
    const std::string& iconName() const { return m_iconName; }
    bool hasTray() const { return m_tray != nullptr; }

    void copyAddress();
    void copyPairing();
    void openSettings();
    void openAbout();
    // The window with the code that pairs a browser; a new code each time it comes up.
    void openPairBrowser();
    void openSponsor();
    void openSponsorInfo();
    void openWindowsClient();
    void toggleAgent();

    void runStartupPrompts();
    void showFullDiskAccessPrompt();
    void offerToRemovePreviousInstall();
    void showNetworkWarning();

    QWidget* settingsWindow() const { return m_settingsWindow; }
    QWidget* aboutWindow() const { return m_aboutWindow; }
    QWidget* pairBrowserWindow() const { return m_pairBrowserWindow; }
    QMenu* trayMenu() const { return m_menu; }

signals:
    void quitRequested();

private:
    void statusReported(const RelayService::Status& status);
    void updateStatusIcon();
    void confirmCopy();
    void rebuildMenu();
    void setIcon(const std::string& name, const QString& description);

    AgentModel::Dependencies m_deps;
    SponsorManager& m_sponsor;
    Locate m_locate;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::unique_ptr<AgentModel> m_model;
    QSystemTrayIcon* m_tray = nullptr;
    QMenu* m_menu = nullptr;
    QWidget* m_settingsWindow = nullptr;
    QWidget* m_aboutWindow = nullptr;
    QWidget* m_pairBrowserWindow = nullptr;
    std::optional<Timers::Id> m_copyConfirmation;
    std::string m_iconName = "bubble.left.and.bubble.right";
};

} // namespace quorvel::shell
