#pragma once

#include "identity/NetworkInfo.h"
#include "identity/PairingCode.h"
#include "permissions/Permissions.h"
#include "service/RelayService.h"
#include "shell/Seams.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
class Config;
// This type and the three below appear here only as references inside Dependencies, so a
// declaration is enough. A source file that calls into them needs the full definitions.
class EventBus;
class MainThread;
class SendRateLimiter;
class TLSIdentity;
} // namespace quorvel

namespace quorvel::shell {

// The one observable object behind the tray menu and the windows: mirrors the service, the permissions,
// the addresses and the certificate, and turns edits into saved settings and restarts. Main thread only.
class AgentModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString statusText READ statusTextQ NOTIFY statusTextChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool tokenVisible READ tokenVisible WRITE setTokenVisible NOTIFY tokenVisibleChanged)
    Q_PROPERTY(QString fullDiskAccess READ fullDiskAccessText NOTIFY fullDiskAccessChanged)
    Q_PROPERTY(QString automationAccess READ automationAccessText NOTIFY automationAccessChanged)
    Q_PROPERTY(QString localNetwork READ localNetworkText NOTIFY localNetworkChanged)
    Q_PROPERTY(QStringList addresses READ addressesQ NOTIFY addressesChanged)
    Q_PROPERTY(QString selectedAddress READ selectedAddressQ NOTIFY selectedAddressChanged)
    Q_PROPERTY(QString tailscaleAddress READ tailscaleAddressQ NOTIFY tailscaleAddressChanged)
    Q_PROPERTY(int connectedClients READ connectedClients NOTIFY connectedClientsChanged)
    Q_PROPERTY(int port READ port WRITE setPort NOTIFY portChanged)
    Q_PROPERTY(bool allowSending READ allowSending WRITE setAllowSending NOTIFY allowSendingChanged)
    Q_PROPERTY(bool bindAll READ bindAll WRITE setBindAll NOTIFY bindAllChanged)
    Q_PROPERTY(
        bool advertiseBonjour READ advertiseBonjour WRITE setAdvertiseBonjour NOTIFY advertiseBonjourChanged)
    Q_PROPERTY(bool useSnapshot READ useSnapshot WRITE setUseSnapshot NOTIFY useSnapshotChanged)
    Q_PROPERTY(qint64 pollIntervalMs READ pollIntervalMs WRITE setPollIntervalMs NOTIFY pollIntervalMsChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    Q_PROPERTY(QString certificateSummary READ certificateSummaryQ NOTIFY certificateSummaryChanged)
    Q_PROPERTY(int copyCount READ copyCount NOTIFY copyCountChanged)
    Q_PROPERTY(bool requestingAutomation READ requestingAutomation NOTIFY requestingAutomationChanged)
    Q_PROPERTY(
        qint64 sendLimitPerWindow READ sendLimitPerWindow WRITE setSendLimitPerWindow NOTIFY sendLimitChanged)

public:
    using State = Permissions::State;
    using Scan = std::function<std::vector<NetworkInfo::Interface>()>;

    static constexpr std::chrono::milliseconds portApplyDelay{1200};
    static constexpr std::chrono::milliseconds clientRefreshInterval{5000};
    static constexpr int64_t smallestPollIntervalMs = 250;

    struct Dependencies {
        Config& config;
        TLSIdentity& tls;
        RelayService& service;
        EventBus& events;
        SendRateLimiter& sendLimiter;
        Permissions& permissions;
        MainThread& mainThread;
        Desktop& desktop;
        Prompter& prompter;
        Timers& timers;
        // The code that pairs a browser, shown while the person pairs one.
        PairingCode& pairingCode;
        // Replaceable so that a caller can supply a fixed list of interfaces in place of the
        // machine's real ones. Left alone, it reads the local addresses.
        Scan scanInterfaces = NetworkInfo::localAddresses;
        // Empty: the system's own description.
        std::string systemVersion;
    };

    explicit AgentModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AgentModel() override;

    // Observable state.
    const std::string& statusText() const { return m_statusText; }
    bool isRunning() const { return m_isRunning; }
    // What the status's coloured dot shows: listening, stopped, or failed.
    RelayService::Status::Kind statusKind() const { return m_statusKind; }
    bool tokenVisible() const { return m_tokenVisible; }
    State fullDiskAccess() const { return m_fullDiskAccess; }
    State automationAccess() const { return m_automationAccess; }
    State localNetwork() const { return m_localNetwork; }
    const std::vector<std::string>& addresses() const { return m_addresses; }
    const std::string& selectedAddress() const { return m_selectedAddress; }
    const std::map<std::string, std::string>& addressLabels() const { return m_addressLabels; }
    const std::optional<std::string>& tailscaleAddress() const { return m_tailscaleAddress; }
    int connectedClients() const { return m_connectedClients; }
    int port() const { return m_port; }
    bool allowSending() const { return m_allowSending; }
    bool bindAll() const { return m_bindAll; }
    bool advertiseBonjour() const { return m_advertiseBonjour; }
    bool useSnapshot() const { return m_useSnapshot; }
    qint64 pollIntervalMs() const { return m_pollIntervalMs; }
    bool launchAtLogin() const { return m_launchAtLogin; }
    const std::string& certificateSummary() const { return m_certificateSummary; }
    int copyCount() const { return m_copyCount; }
    bool requestingAutomation() const { return m_requestingAutomation; }

    // Derived values, read anew each time.
    std::string pairingString() const;
    qint64 sendLimitPerWindow() const;
    void setSendLimitPerWindow(qint64 limit);
    std::string sendBudgetSummary() const;
    bool sendBudgetIsHigh() const;
    static bool budgetIsHigh(int64_t used, int64_t limit);
    bool selectedIsLocalOnly() const;
    std::string versionDetails() const;
    std::string addressSelection() const { return m_selectedAddress; }
    // The web client at the selected address and the configured port.
    std::string webClientURL() const;
    // Why the saved address choice is not the one in use, when it is not; none when it is.
    std::optional<std::string> addressChoiceNote() const;
    // What the selected address means for reaching this Mac, under the picker; none where the address's
    // own label says it all (127.0.0.1, this Mac only) or Tailscale carries it anywhere.
    std::optional<std::string> addressHint() const;
    // Why a browser elsewhere cannot open the web client at the selected address; none when it can.
    std::optional<std::string> browserReachNote() const;
    void setAddressSelection(const std::string& address);
    std::string label(const std::string& address) const;
    // What other parts own, read for display.
    std::string token() const;
    uint16_t configuredPort() const;
    int64_t sendWindowHours() const;
    std::optional<std::string> fingerprint() const;

    // Operations.
    void refreshAddresses();
    void refreshPermissions();
    void copy(const std::string& text);
    void regenerateToken();
    void regenerateCertificate();
    void requestAutomation();
    void explainAutomation(State state);
    void openURL(const std::string& text);
    void apply(const RelayService::Status& status);
    // Asks for the window that pairs a browser (the delegate opens it).
    void pairBrowser();
    // A new code for pairing a browser, shown from now on; hiding it stops it working.
    std::string showPairingCode();
    void hidePairingCode();
    PairingCode::Shown pairingCode() const;
    void applyPort();
    void startService();
    void stopService();

    // Setters with their effects.
    void setTokenVisible(bool visible);
    void setPort(int port);
    void setAllowSending(bool on);
    void setBindAll(bool on);
    void setAdvertiseBonjour(bool on);
    void setUseSnapshot(bool on);
    void setPollIntervalMs(qint64 milliseconds);
    void setLaunchAtLogin(bool on);

    // The certificate's expiry in words, as the summary shows it.
    static std::string certificateSummaryFor(const std::optional<Date>& notAfter);

    // The views are constructed with nothing but the model, so these accessors are their way to
    // the shared objects. They return references to borrowed objects, which the caller must not
    // delete.
    Desktop& desktop() { return m_deps.desktop; }
    Prompter& prompter() { return m_deps.prompter; }
    Timers& timers() { return m_deps.timers; }
    RelayService& service() { return m_deps.service; }
    Config& config() { return m_deps.config; }
    Permissions& permissions() { return m_deps.permissions; }

signals:
    // Every change, for views that redraw as a whole.
    void changed();
    void statusTextChanged();
    void isRunningChanged();
    void tokenVisibleChanged();
    void fullDiskAccessChanged();
    void automationAccessChanged();
    void localNetworkChanged();
    void addressesChanged();
    void selectedAddressChanged();
    void tailscaleAddressChanged();
    void connectedClientsChanged();
    void portChanged();
    void allowSendingChanged();
    void bindAllChanged();
    void advertiseBonjourChanged();
    void useSnapshotChanged();
    void pollIntervalMsChanged();
    void launchAtLoginChanged();
    void certificateSummaryChanged();
    void copyCountChanged();
    void requestingAutomationChanged();
    void sendLimitChanged();
    // The token or the certificate was replaced: the pairing string and the fingerprint are new.
    void credentialsChanged();
    // The person chose to pair a browser.
    void pairBrowserRequested();

private:
    QString statusTextQ() const { return QString::fromStdString(m_statusText); }
    QString fullDiskAccessText() const { return Permissions::text(m_fullDiskAccess); }
    QString automationAccessText() const { return Permissions::text(m_automationAccess); }
    QString localNetworkText() const { return Permissions::text(m_localNetwork); }
    QStringList addressesQ() const;
    QString selectedAddressQ() const { return QString::fromStdString(m_selectedAddress); }
    // A missing address becomes an empty string, since the property has no way to express "none".
    // C++ callers can tell the difference through tailscaleAddress().
    QString tailscaleAddressQ() const { return QString::fromStdString(m_tailscaleAddress.value_or("")); }
    QString certificateSummaryQ() const { return QString::fromStdString(m_certificateSummary); }

    void notify(void (AgentModel::*signal)());
    template <class T> void assign(T& field, T value, void (AgentModel::*signal)()) {
        if (field == value)
            return;
        field = std::move(value);
        notify(signal);
    }
    // Runs `work` on the main thread if this model still exists then.
    using MainThreadWork = std::function<void(std::function<void(AgentModel&)>)>;
    void onMainThread(std::function<void(AgentModel&)> work) { mainThreadHandoff()(std::move(work)); }
    // The same, for a completion that may run after the model has gone: it holds nothing of the model
    // but the token that says whether it is still there, so take it before the work leaves the model.
    MainThreadWork mainThreadHandoff();
    void refreshCertificateSummary();
    void refreshClients();
    // False, with an alert and the stored settings shown again, when the change could not be written.
    bool saveAndRestart(const std::function<void(Config::Settings&)>& change);
    void applyLaunchAtLogin();
    bool save(const std::function<void(Config::Settings&)>& change);
    void showStoredSettings();

    Dependencies m_deps;
    // Callbacks that may outlive the model can hold a weak pointer to this and give up once it has
    // expired. The pointer's lifetime is the signal, so it must not be shared out as a strong copy
    // that lives on.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::string m_statusText = "Stopped";
    bool m_isRunning = false;
    RelayService::Status::Kind m_statusKind = RelayService::Status::Kind::stopped;
    bool m_tokenVisible = false;
    // The three permissions start as unknown, which is distinct from denied: nothing has been
    // asked yet.
    State m_fullDiskAccess = State::unknown;
    State m_automationAccess = State::unknown;
    State m_localNetwork = State::unknown;
    std::vector<std::string> m_addresses;
    // Loopback is a valid address before any scan has run, so text built from it is well formed,
    // though it only reaches this machine.
    std::string m_selectedAddress = "127.0.0.1";
    std::map<std::string, std::string> m_addressLabels;
    std::optional<std::string> m_tailscaleAddress;
    int m_connectedClients = 0;
    // An int here, while configuredPort() is a uint16_t. A range check has to come before any
    // conversion: 70000 fits this field but would wrap to 4464 in 16 bits.
    int m_port = 0;
    bool m_allowSending = true;
    bool m_bindAll = true;
    bool m_advertiseBonjour = true;
    bool m_useSnapshot = false;
    qint64 m_pollIntervalMs = 0;
    bool m_launchAtLogin = false;
    std::string m_certificateSummary = "Checking…";
    int m_copyCount = 0;
    bool m_requestingAutomation = false;

    // Empty means that nothing is waiting, so no particular timer id needs to be reserved for that
    // case.
    std::optional<Timers::Id> m_portApplyWork;
    Timers::Id m_refreshTimer = 0;
    // Declared last and therefore destroyed first, while m_deps and m_alive still exist. A future
    // that came from std::async waits for its task in its destructor, so such a task can still use
    // them until it ends.
    std::vector<std::future<void>> m_backgroundReads;
};

} // namespace quorvel::shell
