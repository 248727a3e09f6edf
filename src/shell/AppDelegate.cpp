/*
 * Runs the app from the tray. A status report from the service goes to the model first and then to
 * the icon, and the menu is filled from a fresh snapshot of model, event bus and sponsor state. A
 * chosen row comes back through perform(), which copies, opens a window or asks the model to act.
 * Windows are made when first opened and then kept until the destructor, because their views refer
 * to the model. Callbacks given to the service, the timers and the permission check hold a weak
 * pointer to m_alive, so they do nothing once the delegate is gone.
 */
#include "shell/AppDelegate.h"

#include "api/EventBus.h"
#include "base/Log.h"
#include "platform/RunningApplications.h"
#include "settings/Config.h"
#include "shell/PairBrowserView.h"
#include "shell/PreviousInstall.h"
#include "shell/Views.h"
#include "sponsor/SponsorManager.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>

#ifndef QUORVEL_WEBSITE
// The build may define this itself. It has to be a quoted literal without a trailing slash,
// because openWindowsClient() joins "/windows" to it at compile time.
#define QUORVEL_WEBSITE "https://quorvel.app"
#endif

namespace quorvel::shell {

// The dependencies are copied into m_deps before they are moved into the model, which holds
// because m_deps is declared ahead of m_model. Both copies refer to the same services. An empty
// `locate` is replaced here, so m_locate can be called without a check.
AppDelegate::AppDelegate(AgentModel::Dependencies dependencies, SponsorManager& sponsor, Locate locate,
                         QObject* parent)
    : QObject(parent), m_deps(dependencies), m_sponsor(sponsor),
      m_locate(locate ? std::move(locate) : Locate([] { return PreviousInstall::locate(); })),
      m_model(std::make_unique<AgentModel>(std::move(dependencies))) {
    // The Settings window's button asks through the model.
    connect(m_model.get(), &AgentModel::pairBrowserRequested, this, [this] { openPairBrowser(); });
}

AppDelegate::~AppDelegate() {
    *m_alive = false;
    // Cancelled by hand because the callback's guard lapses only when m_alive itself is destroyed,
    // after this body has run.
    if (m_copyConfirmation)
        m_deps.timers.cancel(*m_copyConfirmation);
    m_deps.service.setOnStatusChange({});
    // The views hold a reference to the model, and the pairing view cancels its timer through it,
    // so the windows have to go before m_model does. A window that was never opened is null, which
    // delete accepts.
    delete m_settingsWindow;
    delete m_aboutWindow;
    delete m_pairBrowserWindow;
    // The tray item does not own its context menu, so both are deleted, the item before the menu
    // it points to.
    delete m_tray;
    delete m_menu;
}

void AppDelegate::launch(bool startupPrompts) {
    std::weak_ptr<bool> alive = m_alive;
    // Set before start() below, so a status reported while the service is starting is not missed.
    m_deps.service.setOnStatusChange([this, alive](const RelayService::Status& status) {
        if (alive.lock())
            statusReported(status);
    });
    // Without a tray both pointers stay null. setIcon() and rebuildMenu() check for that, and the
    // windows open all the same.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_menu = new QMenu;
        connect(m_menu, &QMenu::aboutToShow, this, [this] { menuWillOpen(); });
        m_tray = new QSystemTrayIcon;
        m_tray->setToolTip("Quorvel");
        m_tray->setContextMenu(m_menu);
        updateStatusIcon();
        rebuildMenu();
        m_tray->show();
    } else {
        Log::write("no tray is available on this desktop; open the windows with %@ or %@",
                   {"quorvel --settings", "quorvel --about"});
    }
    m_deps.service.start();
    if (!startupPrompts)
        return;
    // The prompts wait for an answer, so they come a second after the service was started instead
    // of holding it up.
    m_deps.timers.after(startupPromptDelay, [this, alive] {
        if (alive.lock())
            runStartupPrompts();
    });
}

void AppDelegate::statusReported(const RelayService::Status& status) {
    // The model has to take the status first, because updateStatusIcon() reads the running flag
    // from it.
    m_model->apply(status);
    updateStatusIcon();
    if (status.kind == RelayService::Status::Kind::failed)
        Log::write("%@", {status.text});
}

void AppDelegate::setIcon(const std::string& name, const QString& description) {
    // Recorded even without a tray, so iconName() still tells which symbol would be shown.
    m_iconName = name;
    if (!m_tray)
        return;
    // Dark on light panels and light on dark ones, like a template image; on macOS it is one (a mask), which
    // the menu bar draws in its own colour.
    const QColor colour = QApplication::palette().color(QPalette::WindowText);
    QIcon icon = symbol(QString::fromStdString(name), colour);
    icon.setIsMask(true);
    m_tray->setIcon(icon);
    m_tray->setToolTip(description);
}

void AppDelegate::updateStatusIcon() {
    // A failure has no symbol of its own here; the menu's indicator is what tells it from a plain
    // stop.
    setIcon(m_model->isRunning() ? "bubble.left.and.bubble.right.fill" : "bubble.left.and.bubble.right",
            "Quorvel");
}

std::vector<MenuRow> AppDelegate::menu() const {
    MenuState state;
    state.statusText = m_model->statusText();
    state.isRunning = m_model->isRunning();
    state.selectedAddress = m_model->selectedAddress();
    state.configuredPort = m_model->configuredPort();
    // Counted at the event bus itself, not taken from the model's stored number, so the menu shows
    // the count as of this call.
    state.connectedClients = m_deps.events.subscriberCount();
    state.sponsor = m_sponsor.status();
    state.failed = m_model->statusKind() == RelayService::Status::Kind::failed;
    return menuRows(state);
}

void AppDelegate::menuWillOpen() {
    m_model->refreshAddresses();
    rebuildMenu();
}

void AppDelegate::rebuildMenu() {
    if (m_menu)
        fillMenu(*m_menu);
}

void AppDelegate::fillMenu(QMenu& target) {
    // Clearing deletes the actions the menu owns and their connections with them, so refilling on
    // each opening does not make a click act twice.
    target.clear();
    for (const MenuRow& row : menu()) {
        if (row.separator) {
            target.addSeparator();
            continue;
        }
        QAction* action = target.addAction(QString::fromStdString(row.title));
        action->setEnabled(row.enabled());
        if (row.indicator != MenuRow::Indicator::none) {
            using Kind = RelayService::Status::Kind;
            // Any indicator other than running or failed is drawn as the stopped dot.
            const Kind kind = row.indicator == MenuRow::Indicator::running  ? Kind::running
                              : row.indicator == MenuRow::Indicator::failed ? Kind::failed
                                                                            : Kind::stopped;
            // Drawn as it is, not greyed like the disabled row it sits on.
            QIcon dot = statusDot(kind);
            // The same pixmap is stored for the disabled mode at each size, so Qt has no need to
            // derive a grey one. The list of sizes is a copy, which adding pixmaps does not
            // disturb.
            for (const QSize& size : dot.availableSizes())
                dot.addPixmap(dot.pixmap(size), QIcon::Disabled);
            action->setIcon(dot);
            // Overrides the platforms and styles that leave icons out of menus.
            action->setIconVisibleInMenu(true);
        }
        // A zero key means no shortcut. A key of 'c' gives "Ctrl+C", which Qt shows as Command-C
        // on macOS.
        if (row.key)
            action->setShortcut(QKeySequence(QString("Ctrl+") + QChar(row.key).toUpper()));
        // Copied out because the rows are a temporary list that is gone by the time the action is
        // triggered.
        const MenuRow::Action what = row.action;
        connect(action, &QAction::triggered, this, [this, what] { perform(what); });
    }
}

void AppDelegate::perform(MenuRow::Action action) {
    using A = MenuRow::Action;
    switch (action) {
    case A::none:
        break;
    case A::copyAddress:
        copyAddress();
        break;
    case A::copyPairing:
        copyPairing();
        break;
    case A::openSettings:
        openSettings();
        break;
    case A::openAbout:
        openAbout();
        break;
    case A::openSponsor:
        openSponsor();
        break;
    case A::openSponsorInfo:
        openSponsorInfo();
        break;
    case A::openWindowsClient:
        openWindowsClient();
        break;
    case A::openWebClient:
        // The URL is worked out at the click, so it follows an address or port changed since the
        // menu was filled.
        m_model->openURL(m_model->webClientURL());
        break;
    case A::pairBrowser:
        openPairBrowser();
        break;
    case A::toggleAgent:
        toggleAgent();
        break;
    case A::quit:
        // Only a signal: ending the program is left to whoever is connected to it.
        emit quitRequested();
        break;
    }
}

void AppDelegate::copyAddress() {
    m_deps.desktop.copyText(m_model->selectedAddress() + ":" + std::to_string(m_model->configuredPort()));
    confirmCopy();
}

void AppDelegate::copyPairing() {
    m_model->copy(m_model->pairingString());
    confirmCopy();
}

void AppDelegate::confirmCopy() {
    // A second copy restarts the full time. With copies at 0 and 1000 ms the tick goes at 2200 ms;
    // without the cancel, the first timer would remove it at 1200 ms.
    if (m_copyConfirmation)
        m_deps.timers.cancel(*m_copyConfirmation);
    setIcon("checkmark.circle.fill", "Copied");
    std::weak_ptr<bool> alive = m_alive;
    m_copyConfirmation = m_deps.timers.after(copyConfirmationTime, [this, alive] {
        if (!alive.lock())
            return;
        // Forget the fired timer first, so that neither the next copy nor the destructor cancels a
        // stale id. The icon then follows the state at this moment, not the one before the copy.
        m_copyConfirmation.reset();
        updateStatusIcon();
    });
}

namespace {

QWidget* makeWindow(QWidget* content, const QString& title, bool minimisable) {
    // CustomizeWindowHint drops the default decorations, leaving just those listed. Qt::Widget is
    // zero and adds nothing, so the window then has no minimise button. Nothing asks for deletion
    // on close, so closing only hides the window and the caller's pointer stays usable.
    auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                            (minimisable ? Qt::WindowMinimizeButtonHint : Qt::Widget) |
                                            Qt::CustomizeWindowHint);
    window->setWindowTitle(title);
    auto* layout = new QHBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    // The content needs its final size before it is passed in, since the window is fixed to it.
    window->setFixedSize(content->size());
    // There may be no screen at all. On a free area of 1440 by 900 at the origin, a 400 by 500
    // window goes to (719, 449) - (199, 249) = (520, 200).
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    return window;
}

void bringToFront(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
    // A program without a Dock icon is not brought forward with its window.
    platform::RunningApplications::bringCurrentToFront();
}

} // namespace

void AppDelegate::openSettings() {
    // Done on every opening, not just the first, because the window is kept and access may have
    // been changed in System Settings meanwhile.
    m_model->refreshAddresses();
    m_model->refreshPermissions();
    if (!m_settingsWindow)
        m_settingsWindow = makeWindow(new SettingsView(*m_model), "Quorvel", true);
    bringToFront(m_settingsWindow);
}

void AppDelegate::openAbout() {
    if (!m_aboutWindow)
        m_aboutWindow = makeWindow(new AboutWindowView(*m_model), "About Quorvel", false);
    bringToFront(m_aboutWindow);
}

void AppDelegate::openPairBrowser() {
    if (!m_pairBrowserWindow)
        m_pairBrowserWindow = makeWindow(new PairBrowserView(*m_model), "Pair a Browser", false);
    // Showing a hidden window makes the view ask for a new code. One that is already visible gets
    // no show event and keeps its code.
    bringToFront(m_pairBrowserWindow);
}

void AppDelegate::openSponsor() {
    const SponsorStatus status = m_sponsor.status();
    m_model->openURL(status.sponsorUrl);
    // Unrecorded, the prompt simply comes back at its next time.
    if (auto recorded = m_sponsor.record("later", m_sponsor.now()); !recorded)
        Log::write("could not record the sponsorship answer: %@", {recorded.error().description()});
}

void AppDelegate::openSponsorInfo() {
    m_model->openURL(m_sponsor.status().infoUrl);
}

void AppDelegate::openWindowsClient() {
    m_model->openURL(QUORVEL_WEBSITE "/windows");
}

void AppDelegate::toggleAgent() {
    if (m_model->isRunning())
        m_model->stopService();
    else
        m_model->startService();
}

void AppDelegate::runStartupPrompts() {
    // Each prompt waits for its answer and the delegate may be destroyed meanwhile, so this is
    // tested again before any member is touched.
    std::weak_ptr<bool> alive = m_alive;
    if (m_deps.permissions.fullDiskAccess() != Permissions::State::granted)
        showFullDiskAccessPrompt();
    if (!alive.lock())
        return;
    offerToRemovePreviousInstall();
    // The order matters: the settings are reached through a member, so the guard has to come
    // first. With advertising off there is nothing to warn about.
    if (!alive.lock() || !m_deps.config.settings().advertiseBonjour)
        return;
    // Taken out as a reference so that the callback can post without reading m_deps from a
    // delegate that may be gone. The guard is then tested on the main thread, right before the
    // warning is shown.
    MainThread& mainThread = m_deps.mainThread;
    m_deps.permissions.localNetwork(Permissions::localNetworkServiceType, Permissions::localNetworkTimeout,
                                    [this, alive, &mainThread](Permissions::State state) {
                                        // Only a clear denial warns; an undecided result stays
                                        // silent.
                                        if (state != Permissions::State::denied)
                                            return;
                                        mainThread.post([this, alive] {
                                            if (alive.lock())
                                                showNetworkWarning();
                                        });
                                    });
}

void AppDelegate::showFullDiskAccessPrompt() {
    const int answer = m_deps.prompter.show(
        {Alert::Style::warning,
         "Quorvel needs Full Disk Access",
         "Messages stores its history in a protected database. Until this app is granted Full Disk Access it "
         "cannot read or relay anything.\n\nAdd it in System Settings › Privacy & Security › Full Disk "
         "Access, "
         "then quit and reopen the app.",
         {"Open System Settings", "Later"}});
    // The answer is the index of the button, so 0 is "Open System Settings". Nothing is stored,
    // and the prompt returns at each start until access is granted.
    if (answer == 0)
        m_model->openURL(Permissions::fullDiskAccessLink);
}

void AppDelegate::offerToRemovePreviousInstall() {
    // Checked before searching, so a person who chose to leave the old copy is not asked again.
    if (m_deps.config.settings().keptPreviousInstall)
        return;
    const std::optional<std::string> older = m_locate();
    if (!older)
        return;
    const int answer = m_deps.prompter.show(
        {Alert::Style::informational,
         "An older copy of this app is still installed",
         "macOS sees an earlier build as a separate app — the name and the identifier both changed with the "
         "rename — so this copy sits beside the old one instead of replacing it. Two relays on one Mac "
         "compete "
         "for the same port and the same login item.\n\n" +
             *older + "\n\nYour settings and pairing have already been carried across to this copy.",
         {"Move Old Copy to Trash", "Leave It"}});
    // Any answer but the first button counts as leaving the copy, and that choice is saved.
    if (answer != 0) {
        if (auto kept = m_deps.config.mutate([](Config::Settings& s) { s.keptPreviousInstall = true; });
            !kept)
            m_deps.prompter.show({Alert::Style::warning,
                                  "Could not save the settings",
                                  kept.error().description() + "\n\nThis offer comes back at the next start.",
                                  {}});
        return;
    }
    Result<void> moved = PreviousInstall::moveToTrash(*older, m_deps.desktop);
    if (!moved) {
        m_deps.prompter.show({Alert::Style::warning,
                              "Could not move the old copy to the Trash",
                              moved.error().description() + "\n\nDrag " + *older + " to the Trash by hand.",
                              {}});
        return;
    }
    // The older copy may have held the login item.
    if (m_deps.config.settings().launchAtLogin)
        if (auto registered = m_deps.desktop.setLoginItem(true); !registered)
            Log::write("could not register the login item again: %@", {registered.error().description()});
}

void AppDelegate::showNetworkWarning() {
    const int answer = m_deps.prompter.show(
        {Alert::Style::warning,
         "This Mac is not appearing on the network",
         "Nothing on the network can see the agent advertise itself, so a PC cannot find this Mac on its "
         "own. "
         "The usual reason is Local Network access, which macOS grants per app — and this app's identifier "
         "changed with the rename, so an earlier version's permission does not carry over.\n\nPairing still "
         "works in the meantime: use Copy Pairing String from the menu bar, which carries the address.",
         {"Open System Settings", "Later"}});
    if (answer == 0)
        m_model->openURL(Permissions::localNetworkLink);
}

} // namespace quorvel::shell
