#include "shell/AgentModel.h"

#include "api/EventBus.h"
#include "base/Log.h"
#include "base/MainThread.h"
#include "identity/PairingPayload.h"
#include "identity/TLSIdentity.h"
#include "sending/SendRateLimiter.h"
#include "settings/Config.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QSysInfo>
#include <future>

namespace quorvel::shell {

namespace {

// The processor family this build runs on, as the version details name it.
const char* processorLabel() {
#if defined(__APPLE__) && defined(__aarch64__)
    return "Apple silicon";
#elif defined(__aarch64__)
    return "ARM64";
#else
    return "x86-64";
#endif
}

// The locale's medium date: its long form with the month abbreviated and no weekday, "Mar 1, 2025".
QString mediumDate(const QDate& date) {
    // A US English format of "dddd, MMMM d, yyyy" becomes "MMM d, yyyy". Working on the locale's
    // own format keeps its order of day, month and year; the trim removes a space left where the
    // weekday stood at the end.
    QLocale locale;
    QString format = locale.dateFormat(QLocale::LongFormat);
    format.replace("MMMM", "MMM");
    static const QRegularExpression weekday("dddd[,.]?\\s*");
    format.remove(weekday);
    return locale.toString(date, format.trimmed());
}

} // namespace

AgentModel::AgentModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_deps(std::move(dependencies)) {
    // One copy for all the members below, so that they come from the same state of the settings.
    const Config::Settings settings = m_deps.config.settings();
    m_port = settings.port;
    m_allowSending = settings.allowSending;
    m_bindAll = settings.bindAllInterfaces;
    m_advertiseBonjour = settings.advertiseBonjour;
    m_useSnapshot = settings.useSnapshot;
    m_pollIntervalMs = settings.pollIntervalMs;
    m_launchAtLogin = settings.launchAtLogin;

    // Reports already come on the main thread; the delegate later puts its own handler in place of this one.
    std::weak_ptr<bool> alive = m_alive;
    m_deps.service.setOnStatusChange([this, alive](const RelayService::Status& status) {
        if (alive.lock())
            apply(status);
    });
    // Asked for after the handler is in place, so that a change between the two steps is not
    // missed.
    apply(m_deps.service.status());
    refreshAddresses();
    refreshPermissions();
    refreshCertificateSummary();
    m_refreshTimer = m_deps.timers.every(clientRefreshInterval, [this] { refreshClients(); });
}

AgentModel::~AgentModel() {
    *m_alive = false;
    // The reads use this object and the TLS identity, so they must end first. The flag is cleared
    // before the wait: work they still post is then dropped.
    for (auto& read : m_backgroundReads)
        read.wait();
    // The timers' callbacks hold a plain `this` and must not fire after this point.
    m_deps.timers.cancel(m_refreshTimer);
    if (m_portApplyWork)
        m_deps.timers.cancel(*m_portApplyWork);
}

// Emits the signal of one property and then the general `changed`, so that a listener may follow
// either.
void AgentModel::notify(void (AgentModel::*signal)()) {
    (this->*signal)();
    emit changed();
}

AgentModel::MainThreadWork AgentModel::mainThreadHandoff() {
    return [this, alive = std::weak_ptr<bool>(m_alive),
            mainThread = &m_deps.mainThread](std::function<void(AgentModel&)> work) {
        if (alive.expired())
            return;
        mainThread->post([this, alive, work = std::move(work)] {
            auto living = alive.lock();
            if (living && *living)
                work(*this);
        });
    };
}

QStringList AgentModel::addressesQ() const {
    QStringList list;
    for (const auto& address : m_addresses)
        list << QString::fromStdString(address);
    return list;
}

// MARK: derived values

std::string AgentModel::pairingString() const {
    // Built anew at each call, so it follows a changed token, certificate or address without being
    // stored.
    return PairingPayload::current(m_deps.config, m_deps.tls, m_selectedAddress).pairingString();
}

qint64 AgentModel::sendLimitPerWindow() const {
    return m_deps.config.settings().sendLimitPerWindow;
}

// The signal goes out whatever was stored, because the stored limit may not be the one given: 0 is
// stored as 1, and the view must read that back.
void AgentModel::setSendLimitPerWindow(qint64 limit) {
    save([limit](Config::Settings& s) { s.sendLimitPerWindow = limit; });
    notify(&AgentModel::sendLimitChanged);
}

std::string AgentModel::sendBudgetSummary() const {
    const SendRateLimiter::Budget budget = m_deps.sendLimiter.budget();
    return std::to_string(budget.used) + " of " + std::to_string(budget.limit) + " in the last " +
           std::to_string(budget.windowHours) + " hours";
}

// High from eight tenths of the limit, rounded down: 800 of 1000, or 7 of 9, since 72 / 10 is 7. A
// limit below 1 is never high.
bool AgentModel::budgetIsHigh(int64_t used, int64_t limit) {
    if (limit < 1)
        return false;
    return used >= (limit * 8) / 10;
}

bool AgentModel::sendBudgetIsHigh() const {
    const SendRateLimiter::Budget budget = m_deps.sendLimiter.budget();
    return budgetIsHigh(budget.used, budget.limit);
}

bool AgentModel::selectedIsLocalOnly() const {
    return m_selectedAddress != m_tailscaleAddress && m_selectedAddress != "127.0.0.1";
}

std::string AgentModel::versionDetails() const {
    const std::string system =
        m_deps.systemVersion.empty() ? QSysInfo::prettyProductName().toStdString() : m_deps.systemVersion;
    return std::string("Quorvel agent ") + QUORVEL_VERSION + " · " + system + " · " + processorLabel();
}

// Takes the saved port, not `m_port`, which may hold a number that is still being typed or is out
// of range.
std::string AgentModel::webClientURL() const {
    return "https://" + m_selectedAddress + ":" + std::to_string(configuredPort()) + "/app/";
}

// Explains why the saved address is not the one in use, and is empty when they agree or none is
// saved. Listening on one address alone is tested first, because it rules the choice out even if
// the address exists.
std::optional<std::string> AgentModel::addressChoiceNote() const {
    const std::optional<std::string> saved = m_deps.config.settings().pairingAddress;
    if (!saved || saved->empty() || *saved == m_selectedAddress)
        return std::nullopt;
    const std::string& choice = *saved;
    if (!m_bindAll)
        return choice + " cannot be used while \"Listen on all network interfaces\" is off: only " +
               m_selectedAddress + " accepts connections. Turn it on under Options to use " + choice + ".";
    return choice + " is not an address of this Mac at the moment, so " + m_selectedAddress + " is used.";
}

std::optional<std::string> AgentModel::addressHint() const {
    if (m_selectedAddress == "127.0.0.1" || (m_tailscaleAddress && !selectedIsLocalOnly()))
        return std::nullopt;
    if (m_tailscaleAddress)
        return "This address only works while both machines are on this network. Tailscale is installed — "
               "pair with that address instead and it keeps working anywhere.";
    return "This address only works while both machines are on the same network. To reach your Mac from "
           "anywhere, install Tailscale on both and pair with the address it adds here.";
}

std::optional<std::string> AgentModel::browserReachNote() const {
    if (m_selectedAddress != "127.0.0.1")
        return std::nullopt;
    if (!m_bindAll)
        return "Only a browser on this Mac can open 127.0.0.1. For a PC or a phone, turn on \"Listen on all "
               "network interfaces\" under Options.";
    return "Only a browser on this Mac can open 127.0.0.1. For a PC or a phone, choose another address under "
           "Connect from Windows.";
}

void AgentModel::setAddressSelection(const std::string& address) {
    if (address.empty())
        return;
    save([&](Config::Settings& s) { s.pairingAddress = address; });
    // Works out the selection from the saved choice, so an address that is not usable now stays
    // saved without being selected.
    refreshAddresses();
    // A choice that cannot be used leaves the selection as it was: the picker must still say why.
    notify(&AgentModel::selectedAddressChanged);
}

// An address without a label is shown as itself.
std::string AgentModel::label(const std::string& address) const {
    auto found = m_addressLabels.find(address);
    return found == m_addressLabels.end() ? address : found->second;
}

std::string AgentModel::token() const {
    return m_deps.config.settings().token;
}

uint16_t AgentModel::configuredPort() const {
    return m_deps.config.settings().port;
}

int64_t AgentModel::sendWindowHours() const {
    return m_deps.config.settings().sendWindowHours;
}

std::optional<std::string> AgentModel::fingerprint() const {
    return m_deps.tls.fingerprint();
}

// MARK: refreshes

void AgentModel::refreshAddresses() {
    // One scan serves both the list and the selection, so the two cannot disagree about which
    // addresses exist.
    const std::vector<NetworkInfo::Interface> scan = m_deps.scanInterfaces();
    const NetworkInfo::AddressChoices choices = NetworkInfo::addressChoices(scan);
    assign(m_addresses, choices.addresses, &AgentModel::addressesChanged);
    std::map<std::string, std::string> labels(choices.labels.begin(), choices.labels.end());
    assign(m_addressLabels, std::move(labels), &AgentModel::addressesChanged);
    assign(m_tailscaleAddress, choices.tailscaleAddress, &AgentModel::tailscaleAddressChanged);
    // Uses `m_bindAll` rather than the stored setting, so the member must be up to date before
    // this is called.
    const std::string selected =
        NetworkInfo::pairingAddress(scan, m_deps.config.settings().pairingAddress, m_bindAll);
    assign(m_selectedAddress, selected, &AgentModel::selectedAddressChanged);
}

void AgentModel::refreshPermissions() {
    assign(m_fullDiskAccess, m_deps.permissions.fullDiskAccess(), &AgentModel::fullDiskAccessChanged);
    m_deps.permissions.automationAsync([toModel = mainThreadHandoff()](State state) {
        toModel([state](AgentModel& model) {
            model.assign(model.m_automationAccess, state, &AgentModel::automationAccessChanged);
        });
    });
    if (m_deps.config.settings().advertiseBonjour) {
        m_deps.permissions.localNetwork(
            Permissions::localNetworkServiceType, Permissions::localNetworkTimeout,
            [toModel = mainThreadHandoff()](State state) {
                toModel([state](AgentModel& model) {
                    model.assign(model.m_localNetwork, state, &AgentModel::localNetworkChanged);
                });
            });
    } else {
        assign(m_localNetwork, State::unknown, &AgentModel::localNetworkChanged);
    }
}

std::string AgentModel::certificateSummaryFor(const std::optional<Date>& notAfter) {
    if (!notAfter)
        return "No certificate yet";
    const auto seconds = notAfter->time_since_epoch().count();
    // Converted to local time before the day is taken: an end at 23:30 UTC falls on the next day
    // for someone two hours ahead.
    const QDate date = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().date();
    return "Valid until " + mediumDate(date).toStdString();
}

void AgentModel::refreshCertificateSummary() {
    // Reading the certificate is quick; the model waits for reads still running when it goes, so that none
    // outlives the identity it reads.
    std::erase_if(m_backgroundReads, [](std::future<void>& read) {
        // A zero wait asks without blocking. Just finished reads are removed, because destroying
        // the future of a running `std::async` task would wait for it.
        return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    TLSIdentity& tls = m_deps.tls;
    // The future has to be kept: as a discarded temporary it would block here until the read
    // ended, which is the same as reading on the main thread. A certificate that cannot be read
    // leaves the date empty and gives "No certificate yet".
    m_backgroundReads.push_back(std::async(std::launch::async, [this, &tls] {
        std::optional<Date> notAfter;
        if (auto validity = tls.validity())
            notAfter = validity->notAfter;
        const std::string summary = certificateSummaryFor(notAfter);
        onMainThread([summary](AgentModel& model) {
            model.assign(model.m_certificateSummary, summary, &AgentModel::certificateSummaryChanged);
        });
    }));
}

void AgentModel::refreshClients() {
    assign(m_connectedClients, static_cast<int>(m_deps.events.subscriberCount()),
           &AgentModel::connectedClientsChanged);
}

// MARK: operations

void AgentModel::copy(const std::string& text) {
    m_deps.desktop.copyText(text);
    // A counter rather than a flag, so that copying the same text twice is still seen as two
    // copies.
    ++m_copyCount;
    notify(&AgentModel::copyCountChanged);
}

void AgentModel::regenerateToken() {
    const int answer =
        m_deps.prompter.show({Alert::Style::warning,
                              "Regenerate the access token?",
                              "Every paired client will stop working until you give it the new token.",
                              {"Regenerate", "Cancel"}});
    // The answer is the index of the button, so 0 is "Regenerate"; any other answer leaves the
    // token alone.
    if (answer != 0)
        return;
    // A token that could not be written is not taken: the old one still holds, and the person must hear so.
    if (auto token = m_deps.config.regenerateToken(); !token) {
        m_deps.prompter.show({Alert::Style::warning,
                              "Could not save the settings",
                              token.error().description() + "\n\nThe access token was not changed.",
                              {}});
        return;
    }
    // No restart is needed, since `Config::tokenMatches` reads the stored token at each call.
    // Views that show the token or the pairing string are told to read them again.
    notify(&AgentModel::credentialsChanged);
}

void AgentModel::regenerateCertificate() {
    const int answer = m_deps.prompter.show(
        {Alert::Style::warning,
         "Replace the security certificate?",
         "Every paired PC will stop connecting until you give it a new pairing string. Do this if you think "
         "the current one has been exposed.",
         {"Replace", "Cancel"}});
    if (answer != 0)
        return;
    // On failure the method ends before the restart, so connected clients are not interrupted for
    // nothing.
    if (auto rotated = m_deps.tls.regenerate(); !rotated) {
        m_deps.prompter.show(
            {Alert::Style::warning, "Could not replace the certificate", rotated.error().description(), {}});
        return;
    }
    // Restarts the service after the new certificate is in place. The final message comes last, so
    // the pairing string it asks the person to copy is already the new one.
    m_deps.service.restart();
    notify(&AgentModel::credentialsChanged);
    refreshCertificateSummary();
    m_deps.prompter.show({Alert::Style::informational,
                          "Certificate replaced",
                          "Copy the new pairing string and paste it into each PC.",
                          {}});
}

void AgentModel::requestAutomation() {
    if (m_requestingAutomation)
        return;
    assign(m_requestingAutomation, true, &AgentModel::requestingAutomationChanged);
    m_deps.permissions.requestAutomation(
        Permissions::automationRequestTimeout, [toModel = mainThreadHandoff()](State state) {
            toModel([state](AgentModel& model) {
                model.assign(model.m_requestingAutomation, false, &AgentModel::requestingAutomationChanged);
                model.assign(model.m_automationAccess, state, &AgentModel::automationAccessChanged);
                model.explainAutomation(state);
            });
        });
}

// Speaks up just for a refusal and for a request that got no answer; for other states the changed
// permission display is enough.
void AgentModel::explainAutomation(State state) {
    if (state == State::denied) {
        const int answer = m_deps.prompter.show(
            {Alert::Style::warning,
             "Automation access was refused",
             "macOS records a refusal and will not ask again, so this has to be switched on by hand: System "
             "Settings › Privacy & Security › Automation › Quorvel › Messages.\n\nUntil then the agent can "
             "read your conversations but cannot reply.",
             {"Open System Settings", "Later"}});
        if (answer == 0)
            m_deps.desktop.openLink(Permissions::automationLink);
    } else if (state == State::unknown) {
        m_deps.prompter.show({Alert::Style::warning,
                              "Could not ask for Automation access",
                              "Messages.app has to be running before macOS will ask, and it did not start in "
                              "time. Open Messages yourself, then try again.",
                              {}});
    }
}

void AgentModel::openURL(const std::string& text) {
    m_deps.desktop.openLink(text);
}

void AgentModel::apply(const RelayService::Status& status) {
    m_statusKind = status.kind;
    assign(m_statusText, status.summary(), &AgentModel::statusTextChanged);
    assign(m_isRunning, status.kind == RelayService::Status::Kind::running, &AgentModel::isRunningChanged);
}

void AgentModel::pairBrowser() {
    emit pairBrowserRequested();
}

std::string AgentModel::showPairingCode() {
    return m_deps.pairingCode.show();
}

void AgentModel::hidePairingCode() {
    m_deps.pairingCode.hide();
}

PairingCode::Shown AgentModel::pairingCode() const {
    return m_deps.pairingCode.current();
}

void AgentModel::startService() {
    m_deps.service.start();
}

void AgentModel::stopService() {
    m_deps.service.stop();
}

// MARK: setters

bool AgentModel::save(const std::function<void(Config::Settings&)>& change) {
    // The one way this class writes a setting, apart from a new token. On failure the person is
    // told and the members go back to the stored values, so a setter may change its member before
    // it calls this.
    Result<void> written = m_deps.config.mutate(change);
    if (written)
        return true;
    m_deps.prompter.show({Alert::Style::warning,
                          "Could not save the settings",
                          written.error().description() + "\n\nThe change was not made.",
                          {}});
    showStoredSettings();
    return false;
}

bool AgentModel::saveAndRestart(const std::function<void(Config::Settings&)>& change) {
    // A restart on the settings of before would change nothing.
    if (!save(change))
        return false;
    m_deps.service.restart();
    return true;
}

// Reads the settings with their lower bounds applied, so a stored poll interval below 250 is shown
// as 250.
void AgentModel::showStoredSettings() {
    const Config::Settings settings = m_deps.config.settings();
    assign(m_port, static_cast<int>(settings.port), &AgentModel::portChanged);
    assign(m_allowSending, settings.allowSending, &AgentModel::allowSendingChanged);
    assign(m_bindAll, settings.bindAllInterfaces, &AgentModel::bindAllChanged);
    assign(m_advertiseBonjour, settings.advertiseBonjour, &AgentModel::advertiseBonjourChanged);
    assign(m_useSnapshot, settings.useSnapshot, &AgentModel::useSnapshotChanged);
    assign(m_pollIntervalMs, static_cast<qint64>(settings.pollIntervalMs),
           &AgentModel::pollIntervalMsChanged);
    assign(m_launchAtLogin, settings.launchAtLogin, &AgentModel::launchAtLoginChanged);
    // The limit has no member here and is read from the settings on demand, so its views just need
    // the signal.
    notify(&AgentModel::sendLimitChanged);
}

void AgentModel::setTokenVisible(bool visible) {
    assign(m_tokenVisible, visible, &AgentModel::tokenVisibleChanged);
}

// Shows the number at once but puts off saving it. Each new change cancels the waiting timer and
// starts another, so typing a port restarts the service once, not at every digit.
void AgentModel::setPort(int port) {
    if (port == m_port)
        return;
    m_port = port;
    notify(&AgentModel::portChanged);
    if (m_portApplyWork)
        m_deps.timers.cancel(*m_portApplyWork);
    m_portApplyWork = m_deps.timers.after(portApplyDelay, [this] { applyPort(); });
}

void AgentModel::applyPort() {
    // Called directly, this also drops the waiting timer, so that the port is not applied a second
    // time.
    if (m_portApplyWork) {
        m_deps.timers.cancel(*m_portApplyWork);
        m_portApplyWork.reset();
    }
    // A port out of range stays in the field without being saved. Going from 8787 to 8788 and back
    // within the delay ends here too, without a restart. Port 0 is refused, although the settings
    // file may hold it.
    if (m_port < 1 || m_port > 65535 || m_port == m_deps.config.settings().port)
        return;
    const auto port = static_cast<uint16_t>(m_port);
    saveAndRestart([port](Config::Settings& s) { s.port = port; });
}

void AgentModel::setAllowSending(bool on) {
    save([on](Config::Settings& s) { s.allowSending = on; });
    assign(m_allowSending, on, &AgentModel::allowSendingChanged);
}

void AgentModel::setBindAll(bool on) {
    if (on == m_bindAll)
        return;
    // Set before the save and the refresh, since `refreshAddresses` chooses the address by this
    // member. If the save fails, `showStoredSettings` takes it back.
    m_bindAll = on;
    notify(&AgentModel::bindAllChanged);
    if (!save([on](Config::Settings& s) { s.bindAllInterfaces = on; }))
        return;
    refreshAddresses();
    m_deps.service.restart();
}

void AgentModel::setAdvertiseBonjour(bool on) {
    if (on == m_advertiseBonjour)
        return;
    m_advertiseBonjour = on;
    notify(&AgentModel::advertiseBonjourChanged);
    saveAndRestart([on](Config::Settings& s) { s.advertiseBonjour = on; });
}

void AgentModel::setUseSnapshot(bool on) {
    if (on == m_useSnapshot)
        return;
    m_useSnapshot = on;
    notify(&AgentModel::useSnapshotChanged);
    // The service is told that the watcher's settings changed, rather than being restarted as for
    // the port.
    if (save([on](Config::Settings& s) { s.useSnapshot = on; }))
        m_deps.service.watcherSettingsChanged();
}

void AgentModel::setPollIntervalMs(qint64 milliseconds) {
    if (milliseconds == m_pollIntervalMs)
        return;
    m_pollIntervalMs = milliseconds;
    notify(&AgentModel::pollIntervalMsChanged);
    // A number below the smallest interval is shown but neither saved nor passed on, so a
    // half-typed value leaves the watcher as it was.
    if (milliseconds >= smallestPollIntervalMs &&
        save([milliseconds](Config::Settings& s) { s.pollIntervalMs = milliseconds; }))
        m_deps.service.watcherSettingsChanged();
}

void AgentModel::setLaunchAtLogin(bool on) {
    if (on == m_launchAtLogin)
        return;
    // Must come before `applyLaunchAtLogin`, which takes the wanted state from this member.
    m_launchAtLogin = on;
    notify(&AgentModel::launchAtLoginChanged);
    applyLaunchAtLogin();
}

void AgentModel::applyLaunchAtLogin() {
    const bool on = m_launchAtLogin;
    // Saved before the system is asked: if the setting cannot be written, the login item is left
    // alone.
    if (!save([on](Config::Settings& s) { s.launchAtLogin = on; }))
        return;
    Result<void> registered = m_deps.desktop.setLoginItem(on);
    if (registered)
        return;
    Log::write("launch at login failed: %@", {registered.error().description()});
    m_deps.prompter.show(
        {Alert::Style::warning,
         "Could not change the login item",
         registered.error().description() + "\n\nThis usually means the app needs to be in /Applications.",
         {}});
    // The setting says what the system does: a change that did not happen is taken back.
    save([on](Config::Settings& s) { s.launchAtLogin = !on; });
    // Read from the settings instead of assumed to be `!on`, because taking the change back is
    // itself a save that may fail.
    assign(m_launchAtLogin, m_deps.config.settings().launchAtLogin, &AgentModel::launchAtLoginChanged);
}

} // namespace quorvel::shell
