// The Settings and About windows, built off screen and read through their widgets.
#include "ShellFixture.h"
#include "identity/PairingPayload.h"
#include "shell/AppDelegate.h"
#include "shell/Views.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using shell::AgentModel;
using shell::PermissionRow;
using shell::ReleaseNoteView;
using shell::SettingsView;
using namespace std::chrono_literals;

namespace {

// Expected when a LAN address is selected and no Tailscale address is among the interfaces.
const char* const installTailscaleHint =
    "This address only works while both machines are on the same network. To reach your Mac from anywhere, "
    "install Tailscale on both and pair with the address it adds here.";
// Expected when a LAN address is selected although a Tailscale one is there to choose; the
// useTailscale button appears with it.
const char* const useTailscaleHint = "This address only works while both machines are on this network. "
                                     "Tailscale is installed — pair with that address instead and it keeps "
                                     "working anywhere.";
// Expected under the switch while bindAllInterfaces is off.
const char* const loopbackCaption = "Only 127.0.0.1 will accept connections — useful with an SSH tunnel. The "
                                    "pairing string follows, since no other address could answer.";

const NetworkInfo::Interface lan{"en0", "192.168.1.20", true};
const NetworkInfo::Interface tailscale{"utun4", "100.101.102.103", false};

// Finds a descendant by type and object name, in hidden panes too. A miss is recorded as a failure
// and gives null; ASSERT cannot be used here because it needs a function that returns void.
template <class T = QWidget> T* named(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Finds a button by the exact text a person reads, including any "…" at its end, and takes the
// first match. Hidden panes are searched as well, so a button can be pressed without showing its
// pane first.
QAbstractButton* button(QWidget* root, const QString& text) {
    for (auto* candidate : root->findChildren<QAbstractButton*>())
        if (candidate->text() == text)
            return candidate;
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

std::string clipboard() {
    return QGuiApplication::clipboard()->text().toStdString();
}

// A model and its Settings window, over settings prepared before either is made.
struct SettingsWindow {
    explicit SettingsWindow(
        ShellFixture& shell, const std::function<void(Config::Settings&)>& prepare = [](Config::Settings&) {})
        : shell(shell) {
        (void)shell.fx.config().mutate(prepare);
        model = std::make_unique<AgentModel>(shell.deps());
        view = std::make_unique<SettingsView>(*model);
        // Shown because isVisible() is false for every child of a window that is not, which would
        // defeat the visibility checks in the tests.
        view->show();
    }
    ~SettingsWindow() {
        // The view is built on the model, so it has to go first.
        view.reset();
        model.reset();
    }
    // Replaces the field's text through key events, because QLineEdit sends textEdited for typing
    // but not for setText. The field passes through the empty text and each prefix on the way:
    // typing 2000 shows 2, 20 and 200 first. Return is left to the caller.
    void type(const char* field, const QString& text) {
        auto* edit = named<QLineEdit>(view.get(), field);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }

    ShellFixture& shell;
    std::unique_ptr<AgentModel> model;
    std::unique_ptr<SettingsView> view;
};

} // namespace

// One short pane at a time: each but About (with its release notes) fits the window without scrolling, and
// choosing a pane in the sidebar shows it alone.
TEST(SettingsWindow, ThePanesComeInTheirOrderAndEachFitsAtAGlance) {
    ShellFixture shell;
    // A LAN address chosen while Tailscale is present brings the hint and its button into the
    // first pane, so its height is checked with both in place.
    shell.interfaces = {lan, tailscale};
    SettingsWindow window(shell, [](Config::Settings& s) {
        s.bindAllInterfaces = true;
        s.pairingAddress = "192.168.1.20";
    });
    EXPECT_EQ(window.view->size(), QSize(720, 500));
    const QStringList panes = {"Connect from Windows", "Web browser", "Encryption",          "Sending limit",
                               "Permissions",          "Options",     "What Apple could do", "About"};
    EXPECT_EQ(window.view->paneTitles(), panes);
    EXPECT_EQ(window.view->currentPane(), "Connect from Windows");
    auto* stack = named<QStackedWidget>(window.view.get(), "panes");
    for (int i = 0; i < panes.size(); ++i) {
        SCOPED_TRACE(panes[i].toStdString());
        named<QListWidget>(window.view.get(), "sidebar")->setCurrentRow(i);
        // Delivers the pending layout and show events, so that the sizes read below belong to the
        // pane just chosen.
        QCoreApplication::processEvents();
        EXPECT_EQ(window.view->currentPane(), panes[i]);
        auto* scroll = qobject_cast<QScrollArea*>(stack->currentWidget());
        // Fatal, because the pointer is used straight away.
        ASSERT_NE(scroll, nullptr);
        if (panes[i] != "About") {
            // If the smallest height the content can take is no more than the viewport's, the pane
            // needs no vertical scrolling.
            EXPECT_LE(scroll->widget()->minimumSizeHint().height(), scroll->viewport()->height());
        }
    }
    ASSERT_TRUE(window.view->showPane("Permissions"));
    // A widget counts as visible only when all its parents are, so this tells which pane is up.
    EXPECT_TRUE(named(window.view.get(), "fullDiskAccess")->isVisible());
    EXPECT_FALSE(named(window.view.get(), "address")->isVisible());
    std::vector<std::string> rows;
    // Children are found in the order they were added, so the names also check the order of the
    // rows.
    for (auto* row : window.view->findChildren<PermissionRow*>())
        rows.push_back(row->objectName().toStdString());
    EXPECT_EQ(rows, (std::vector<std::string>{"fullDiskAccess", "automation", "localNetwork"}));
}

// The web client's row reads the address in use and the port, and opens it; a choice that cannot be
// used says why beside the picker instead of snapping back in silence.
TEST(SettingsWindow, TheWebClientRowAndAnUnusableAddressChoice) {
    struct Case {
        std::string name;
        bool bindAll;
        std::string pairingAddress, url, note;
        std::string reach; // why a browser elsewhere cannot open it; empty: the QR code shows instead
    };
    const std::vector<Case> cases = {
        {"usable", true, "192.168.1.20", "https://192.168.1.20:8765/app/", "", ""},
        {"loopback only", false, "192.168.1.20", "https://127.0.0.1:8765/app/",
         "192.168.1.20 cannot be used while \"Listen on all network interfaces\" is off: only 127.0.0.1 "
         "accepts connections. Turn it on under Options to use 192.168.1.20.",
         "Only a browser on this Mac can open 127.0.0.1. For a PC or a phone, turn on \"Listen on all "
         "network "
         "interfaces\" under Options."},
        {"loopback chosen", true, "127.0.0.1", "https://127.0.0.1:8765/app/", "",
         "Only a browser on this Mac can open 127.0.0.1. For a PC or a phone, choose another address under "
         "Connect from Windows."},
        {"gone", true, "10.9.9.9", "https://192.168.1.20:8765/app/",
         "10.9.9.9 is not an address of this Mac at the moment, so 192.168.1.20 is used.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shell for each case, so the recorded links hold just this case's click.
        ShellFixture shell;
        shell.interfaces = {lan};
        SettingsWindow window(shell, [&](Config::Settings& s) {
            s.bindAllInterfaces = c.bindAll;
            s.pairingAddress = c.pairingAddress;
            // Replaces the fixture's port so that the table can spell out whole URLs. The service
            // is not started here, so nothing has to listen on 8765.
            s.port = 8765;
        });
        auto* web = named<QPushButton>(window.view.get(), "webClient");
        EXPECT_EQ(web->text().toStdString(), c.url);
        web->click();
        EXPECT_EQ(shell.desktop.links, std::vector<std::string>{c.url});
        auto* note = named<QLabel>(window.view.get(), "addressNote");
        // Checked before the pane changes: the note sits in the pane that is open at the start,
        // and would read as hidden from any other.
        EXPECT_EQ(note->isVisible(), !c.note.empty());
        EXPECT_EQ(note->text().toStdString(), c.note);

        window.view->showPane("Web browser");
        auto* reach = named<QLabel>(window.view.get(), "browserReach");
        EXPECT_EQ(reach->isVisible(), !c.reach.empty());
        EXPECT_EQ(reach->text().toStdString(), c.reach);
        auto* qr = named<QLabel>(window.view.get(), "qrCode");
        EXPECT_EQ(qr->isVisible(), c.reach.empty());
        // The code is drawn in every case, even where its label is hidden.
        EXPECT_FALSE(qr->pixmap().isNull());
    }
}

TEST(SettingsWindow, TheAddressHintFollowsTailscaleAndTheSelection) {
    struct Case {
        std::string name;
        std::vector<NetworkInfo::Interface> interfaces;
        bool bindAll;
        std::string pairingAddress, selected;
        const char* hint; // null: no hint
    };
    const std::vector<Case> cases = {
        // 127.0.0.1 is this Mac only, as its label says: no word about the network.
        {"no Tailscale, loopback", {lan}, false, "192.168.1.20", "127.0.0.1", nullptr},
        {"no Tailscale, loopback chosen", {lan}, true, "127.0.0.1", "127.0.0.1", nullptr},
        {"no Tailscale, LAN", {lan}, true, "192.168.1.20", "192.168.1.20", installTailscaleHint},
        {"Tailscale, LAN", {lan, tailscale}, true, "192.168.1.20", "192.168.1.20", useTailscaleHint},
        {"Tailscale selected", {lan, tailscale}, true, tailscale.address, tailscale.address, nullptr},
        {"Tailscale, loopback", {lan, tailscale}, false, "192.168.1.20", "127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellFixture shell;
        shell.interfaces = c.interfaces;
        SettingsWindow window(shell, [&](Config::Settings& s) {
            s.bindAllInterfaces = c.bindAll;
            s.pairingAddress = c.pairingAddress;
        });
        auto* picker = named<QComboBox>(window.view.get(), "address");
        // The bare address is in the item's data; the visible text is a label meant for people.
        EXPECT_EQ(picker->currentData().toString().toStdString(), c.selected);
        auto* hint = named<QLabel>(window.view.get(), "addressHint");
        EXPECT_EQ(hint->isVisible(), c.hint != nullptr);
        if (c.hint) {
            EXPECT_EQ(hint->text().toStdString(), c.hint);
        }
        // This compares pointers, not text, which works because the table uses the same constant.
        EXPECT_EQ(named(window.view.get(), "useTailscale")->isVisible(), c.hint == useTailscaleHint);
    }
}

TEST(SettingsWindow, UseItAndThePickerMoveThePairingString) {
    ShellFixture shell;
    shell.interfaces = {lan, tailscale};
    SettingsWindow window(shell, [](Config::Settings& s) {
        s.bindAllInterfaces = true;
        s.pairingAddress = "192.168.1.20";
    });
    auto* picker = named<QComboBox>(window.view.get(), "address");
    ASSERT_EQ(picker->count(), 3) << "the LAN, Tailscale and loopback addresses";
    named<QPushButton>(window.view.get(), "useTailscale")->click();
    // The button writes the choice to the settings, and the picker has to follow without being
    // touched.
    EXPECT_EQ(shell.fx.config().settings().pairingAddress, tailscale.address);
    EXPECT_EQ(picker->currentData().toString().toStdString(), tailscale.address);
    EXPECT_FALSE(named(window.view.get(), "addressHint")->isVisible());
    button(window.view.get(), "Copy Pairing String")->click();
    auto payload = PairingPayload::parse(clipboard());
    // Fatal, because the payload is read on the next line.
    ASSERT_TRUE(payload);
    // The copied string is parsed back, so the check is on what a client would connect to.
    EXPECT_EQ(payload->host, tailscale.address);

    // Choosing in the picker saves the choice the same way.
    const int lanIndex = picker->findData(QString::fromStdString(lan.address));
    picker->setCurrentIndex(lanIndex);
    // QComboBox sends activated for a person's choice but not for setCurrentIndex, so the signal
    // is sent by hand.
    emit picker->activated(lanIndex);
    EXPECT_EQ(shell.fx.config().settings().pairingAddress, lan.address);
    // With the LAN address selected again, the offer to use Tailscale comes back.
    EXPECT_TRUE(named(window.view.get(), "useTailscale")->isVisible());
}

TEST(SettingsWindow, TheTokenIsMaskedWhateverItsLengthAndCopiedInFull) {
    // One token is shorter than the mask and one is longer. Both 3 and 64 characters show as 24
    // bullets, so the mask tells nothing about the length.
    for (const std::string& token : {std::string("abc"), std::string(64, 'f')}) {
        ShellFixture shell;
        SettingsWindow window(shell, [&](Config::Settings& s) { s.token = token; });
        auto* shown = named<QLabel>(window.view.get(), "token");
        auto* toggle = named<QPushButton>(window.view.get(), "showToken");
        EXPECT_EQ(shown->text(), QString(24, QChar(0x2022))) << token;
        EXPECT_EQ(toggle->text(), "Show");
        // Copied while the label is still masked, so the text has to come from the token itself
        // and not from what is shown.
        button(window.view.get(), "Copy Token")->click();
        EXPECT_EQ(clipboard(), token);
        toggle->click();
        EXPECT_EQ(shown->text().toStdString(), token);
        EXPECT_EQ(toggle->text(), "Hide");
        toggle->click();
        EXPECT_EQ(shown->text(), QString(24, QChar(0x2022)));
    }
}

TEST(SettingsWindow, ThePortFieldAppliesOnlyWholePortsInRange) {
    ShellFixture shell;
    SettingsWindow window(shell);
    Config& config = shell.fx.config();
    const uint16_t saved = config.settings().port;
    auto* field = named<QLineEdit>(window.view.get(), "port");
    // The number has to be plain: a port such as 49152 must not appear as 49,152.
    EXPECT_EQ(field->text(), QString::number(saved)) << "no grouping separators";
    // "abc" is no number, and 0 and 70000 fall outside 1 to 65535; cut to 16 bits, 70000 would
    // become 4464. "80a" goes through the valid ports 8 and 80 while it is typed, so its last
    // letter has to withdraw a change that is already waiting.
    for (const QString typed : {"abc", "0", "70000", "80a"}) {
        window.type("port", typed);
        // Moves time on, so that a change still waiting would be applied and seen.
        shell.timers.advance(2s);
        EXPECT_EQ(config.settings().port, saved) << typed.toStdString();
        EXPECT_EQ(field->text(), typed) << "the field keeps what was typed";
        // A count of one shows that no port change is left waiting to fire later.
        EXPECT_EQ(shell.timers.pending(), 1u) << "only the client refresh is left";
    }

    // Letters after digits take the digits' pending change back, and Return on them applies nothing.
    window.type("port", "80a");
    QTest::keyClick(field, Qt::Key_Return);
    shell.timers.advance(2s);
    EXPECT_EQ(config.settings().port, saved);

    const uint16_t paused = freePort();
    window.type("port", QString::number(paused));
    // Stops one millisecond short of the delay. advance() also fires what is due exactly at its
    // end, so the single millisecond that follows is enough.
    shell.timers.advance(AgentModel::portApplyDelay - 1ms);
    EXPECT_EQ(config.settings().port, saved) << "applied before the pause ended";
    shell.timers.advance(1ms);
    EXPECT_EQ(config.settings().port, paused);

    // Nothing has bound the first port, so freePort() may hand out the same number again. An equal
    // number would let the check after Return pass without any change.
    uint16_t atOnce = freePort();
    while (atOnce == paused)
        atOnce = freePort();
    window.type("port", QString::number(atOnce));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(config.settings().port, atOnce) << "Return applies without the pause";
    // Return also has to drop the waiting change, or the port would be applied a second time after
    // the pause.
    EXPECT_EQ(shell.timers.pending(), 1u);
}

TEST(SettingsWindow, TheLimitAndPollFieldsSaveCommittedNumbers) {
    // Fixes the grouping sign to a comma whatever the machine's locale is, and does so before the
    // window formats its numbers.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    ShellFixture shell;
    SettingsWindow window(shell);
    Config& config = shell.fx.config();
    auto* limit = named<QLineEdit>(window.view.get(), "limit");
    EXPECT_EQ(limit->text(), "1,000") << "grouped for the locale";
    window.type("limit", "many");
    QTest::keyClick(limit, Qt::Key_Return);
    // Text that is not a number leaves the saved limit alone, even when it is committed with
    // Return.
    EXPECT_EQ(config.settings().sendLimitPerWindow, 1000);
    // The field accepts the grouped form it shows itself, so 2,500 is read as 2500.
    window.type("limit", "2,500");
    QTest::keyClick(limit, Qt::Key_Return);
    EXPECT_EQ(config.settings().sendLimitPerWindow, 2500);
    EXPECT_EQ(named<QLabel>(window.view.get(), "used")->text(), "0 of 2500 in the last 12 hours");

    auto* poll = named<QLineEdit>(window.view.get(), "pollInterval");
    // Unlike the limit, the interval is shown without grouping.
    EXPECT_EQ(poll->text(), "1500");
    window.type("pollInterval", "2000");
    QTest::keyClick(poll, Qt::Key_Return);
    EXPECT_EQ(config.settings().pollIntervalMs, 2000);
    // The default locale belongs to the whole process, so it is put back for the tests that
    // follow.
    QLocale::setDefault(QLocale::system());
}

TEST(SettingsWindow, SwitchingLoopbackOnlyChangesTheCaptionAndThePairingAddress) {
    ShellFixture shell;
    shell.interfaces = {lan};
    SettingsWindow window(shell, [](Config::Settings& s) {
        s.bindAllInterfaces = true;
        s.pairingAddress = "192.168.1.20";
    });
    auto* caption = named<QLabel>(window.view.get(), "bindCaption");
    // The caption must differ at first, or the comparison after the click would prove nothing.
    EXPECT_NE(caption->text(), loopbackCaption);
    auto* bindAll = named<QCheckBox>(window.view.get(), "bindAll");
    EXPECT_TRUE(bindAll->isChecked());
    bindAll->click();
    EXPECT_FALSE(shell.fx.config().settings().bindAllInterfaces);
    EXPECT_EQ(caption->text(), loopbackCaption);
    EXPECT_EQ(named<QComboBox>(window.view.get(), "address")->currentData().toString(), "127.0.0.1");
    EXPECT_EQ(PairingPayload::parse(window.model->pairingString())->host, "127.0.0.1");

    // The other switches write their settings.
    named<QCheckBox>(window.view.get(), "allowSending")->click();
    // Sending is allowed by default, so one click turns it off.
    EXPECT_FALSE(shell.fx.config().settings().allowSending);
    named<QCheckBox>(window.view.get(), "launchAtLogin")->click();
    // The switch starts off, so one click makes a single call, with true.
    EXPECT_EQ(shell.desktop.loginItemCalls, std::vector<bool>{true});
}

TEST(PermissionRow, TheButtonShowsUntilGrantedAndWaitsWhileBusy) {
    using State = Permissions::State;
    // Being granted hides the button and being busy disables it, independently of each other: the
    // granted row's button is hidden yet still enabled.
    struct Case {
        State state;
        bool busy, visible, enabled;
    };
    int runs = 0;
    PermissionRow row("Full Disk Access", [&] { ++runs; });
    // The row has no parent and must be shown itself, or its button would never count as visible.
    row.show();
    for (auto c : {Case{State::granted, false, false, true}, Case{State::denied, false, true, true},
                   Case{State::notDetermined, true, true, false}, Case{State::unknown, false, true, true}}) {
        row.update("detail", c.state, "Request", c.busy);
        EXPECT_EQ(row.button()->isVisible(), c.visible) << Permissions::text(c.state);
        EXPECT_EQ(row.button()->isEnabled(), c.enabled) << Permissions::text(c.state);
    }
    // The loop ends on the unknown state, not busy, so the button is visible and enabled; a click
    // on a disabled button would run nothing.
    row.button()->click();
    EXPECT_EQ(runs, 1);
}

TEST(SettingsWindow, AnAutomationRequestReadsRequestingUntilItIsAnswered) {
    ShellFixture shell;
    SettingsWindow window(shell);
    auto* automation = named<PermissionRow>(window.view.get(), "automation");
    automation->button()->click();
    // The answer comes through the main thread, so until events run the request is still out.
    EXPECT_EQ(automation->button()->text(), "Requesting…");
    EXPECT_FALSE(automation->button()->isEnabled());
    // Runs events until the answer has come through; the button's text and state are bound to the
    // same flag.
    ASSERT_TRUE(waitFor([&] { return !window.model->requestingAutomation(); }));
    EXPECT_EQ(automation->button()->text(), "Request");
    EXPECT_TRUE(automation->button()->isEnabled());
    // This machine has no Messages to ask.
    EXPECT_EQ(shell.prompter.messages(), std::vector<std::string>{"Could not ask for Automation access"});

    // A readable database is granted Full Disk Access, and a granted row offers no button.
    window.view->showPane("Permissions");
    // The pane is brought up first, so that a hidden button below is the row's own doing and not
    // that of a pane out of sight.
    auto* fullDisk = named<PermissionRow>(window.view.get(), "fullDiskAccess");
    EXPECT_EQ(fullDisk->state(), Permissions::State::granted);
    EXPECT_FALSE(fullDisk->button()->isVisible());
}

TEST(SettingsWindow, TheHeaderStartsAndStopsTheService) {
    ShellFixture shell;
    SettingsWindow window(shell);
    auto* toggle = named<QPushButton>(window.view.get(), "toggle");
    auto* status = named<QLabel>(window.view.get(), "status");
    EXPECT_EQ(toggle->text(), "Start");
    EXPECT_EQ(status->text(), "Stopped");
    toggle->click();
    const QString listening = "Listening on port " + QString::number(shell.fx.config().settings().port);
    // The service reports its state through the main thread, so the label changes only while
    // events run.
    ASSERT_TRUE(waitFor([&] { return status->text() == listening; })) << status->text().toStdString();
    EXPECT_EQ(toggle->text(), "Stop");
    toggle->click();
    EXPECT_TRUE(waitFor([&] { return toggle->text() == "Start"; }));
    // A stopped service reports port 0.
    EXPECT_EQ(shell.components->service->serverPort(), 0);
}

TEST(Windows, ButtonsCopyAndOpenWhatTheySay) {
    ShellFixture shell;
    SettingsWindow window(shell);
    // This window is not shown: click() works on a hidden button as long as it is enabled.
    shell::AboutWindowView about(*window.model);
    struct Case {
        QWidget* root;
        QString title;
        std::string copied, opened; // the copied text, or the end of the opened link
    };
    const std::string fingerprint = window.model->fingerprint().value();
    // Each button either copies or opens, and the field left empty is checked as well, so one that
    // did both would fail. Links are compared by their ending alone.
    const std::vector<Case> cases = {
        {window.view.get(), "Copy Pairing String", window.model->pairingString(), {}},
        {window.view.get(), "Copy Fingerprint", fingerprint, {}},
        {&about, "Copy Version Details", window.model->versionDetails(), {}},
        {window.view.get(), "Read the detail", {}, "/risks"},
        {window.view.get(), "If macOS stops opening this", {}, "/gatekeeper"},
        {&about, "Website", {}, "/mac"},
    };
    EXPECT_EQ(named<QLabel>(window.view.get(), "fingerprint")->text().toStdString(), fingerprint);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title.toStdString());
        // Both records are emptied for each case, so that neither the clipboard nor a link left by
        // the previous button can satisfy the checks.
        QGuiApplication::clipboard()->clear();
        shell.desktop.links.clear();
        auto* pressed = button(c.root, c.title);
        // Fatal, because the button is clicked on the next line.
        ASSERT_NE(pressed, nullptr);
        pressed->click();
        EXPECT_EQ(clipboard(), c.copied);
        if (c.opened.empty()) {
            EXPECT_TRUE(shell.desktop.links.empty());
        } else {
            ASSERT_EQ(shell.desktop.links.size(), 1u);
            EXPECT_TRUE(shell.desktop.links[0].ends_with(c.opened)) << shell.desktop.links[0];
        }
    }
}

TEST(AboutWindow, OnlyTheRunningVersionStartsOpenAndOlderNotesExpand) {
    ShellFixture shell;
    AgentModel model(shell.deps());
    shell::AboutWindowView about(model);
    about.show();
    EXPECT_EQ(about.size(), QSize(440, 560));
    // The version macro is a string literal, joined to the text before it at compile time.
    EXPECT_EQ(named<QLabel>(&about, "version")->text(), "Version " QUORVEL_VERSION);
    const auto notes = about.findChildren<ReleaseNoteView*>();
    // At least two notes are needed, so that both the open and the closed state are checked.
    ASSERT_GE(notes.size(), 2) << "the bundled changelog holds the running and older versions";
    int running = 0;
    for (auto* note : notes) {
        // The space after the version keeps a longer one from matching: with 1.2 running, "Version
        // 1.2.1 " does not start with "Version 1.2 ".
        const bool isRunning = note->disclosure()->text().startsWith("Version " QUORVEL_VERSION " ");
        // Adds 1 or 0, so the total must be one: a changelog without the running version fails,
        // and so does one that lists it twice.
        running += isRunning;
        EXPECT_EQ(note->isExpanded(), isRunning) << note->disclosure()->text().toStdString();
        EXPECT_EQ(note->findChild<QLabel*>("runningBadge") != nullptr, isRunning);
    }
    EXPECT_EQ(running, 1);

    // The last note is taken as an older one, so the running version must not stand at the end of
    // the list.
    ReleaseNoteView* older = notes.back();
    auto* paragraph = older->findChild<QLabel*>("releaseParagraph");
    ASSERT_NE(paragraph, nullptr);
    // The paragraph exists while its note is closed; opening and closing just show and hide it.
    EXPECT_FALSE(paragraph->isVisible());
    QTest::mouseClick(older->disclosure(), Qt::LeftButton);
    EXPECT_TRUE(older->isExpanded());
    EXPECT_TRUE(paragraph->isVisible());
    EXPECT_FALSE(paragraph->text().isEmpty());
    QTest::mouseClick(older->disclosure(), Qt::LeftButton);
    EXPECT_FALSE(paragraph->isVisible());
}

TEST(AppDelegate, WindowsAreKeptAndShownAgainAfterClosing) {
    ShellFixture shell;
    shell::AppDelegate delegate(shell.deps(), shell.components->sponsor, [] { return std::nullopt; });
    // The window is fetched through a function because it is asked for after open() has run.
    struct Case {
        std::function<void()> open;
        std::function<QWidget*()> window;
        QString title;
    };
    for (const auto& c :
         {Case{[&] { delegate.openSettings(); }, [&] { return delegate.settingsWindow(); }, "Quorvel"},
          Case{[&] { delegate.openAbout(); }, [&] { return delegate.aboutWindow(); }, "About Quorvel"}}) {
        c.open();
        QWidget* first = c.window();
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->isVisible());
        EXPECT_EQ(first->windowTitle(), c.title);
        EXPECT_EQ(first->size(), first == delegate.aboutWindow() ? QSize(440, 560) : QSize(720, 500));
        // Closing has to hide the window without deleting it: the same pointer is used again below
        // and compared with what the next open() shows.
        first->close();
        EXPECT_FALSE(first->isVisible());
        c.open();
        EXPECT_EQ(c.window(), first) << "the same window, not a new one";
        EXPECT_TRUE(first->isVisible());
    }
    // A window shown again is still bound to the model.
    auto* token = delegate.settingsWindow()->findChild<QLabel*>("token");
    // The change is made in the model alone; the label shows the token only if the reopened window
    // still listens.
    delegate.model().setTokenVisible(true);
    EXPECT_EQ(token->text().toStdString(), delegate.model().token());
}

// The window that pairs a browser shows a new code each time it comes up, says what became of it, and
// ends it when it closes; the menu and the Settings pane both open it.
TEST(AppDelegate, PairingABrowserShowsACodeThatEndsWithItsWindow) {
    ShellFixture shell;
    shell::AppDelegate delegate(shell.deps(), shell.components->sponsor, [] { return std::nullopt; });
    // The same object the delegate was given through deps(), so the test can play the browser's
    // part on it.
    PairingCode& code = shell.components->pairingCode;
    EXPECT_EQ(code.current().state, PairingCode::State::none) << "no code before the person asks";
    delegate.perform(shell::MenuRow::Action::pairBrowser);
    QWidget* window = delegate.pairBrowserWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Pair a Browser");
    ASSERT_EQ(code.current().state, PairingCode::State::showing);
    // Copied before anything is redeemed, since the test still needs the code after the window has
    // changed its text.
    const std::string shown = code.current().code;
    auto* digits = named<QLabel>(window, "pairingCode");
    auto* state = named<QLabel>(window, "pairingCodeState");
    // The six digits are shown in two groups, so 123456 reads as "123 456".
    EXPECT_EQ(digits->text().toStdString(), shown.substr(0, 3) + " " + shown.substr(3));
    EXPECT_TRUE(state->text().startsWith("It works once, for ")) << state->text().toStdString();
    EXPECT_EQ(named<QLabel>(window, "pairAddress")->text().toStdString(), delegate.model().webClientURL());
    // There is nothing to renew while the code can still be used.
    EXPECT_FALSE(named(window, "newCode")->isVisible());

    // What a browser does is shown within a second.
    (void)code.redeem(shown == "000000" ? "000001" : "000000");
    // The window looks at the code on a timer, so the clock has to move before its text can
    // change.
    shell.timers.advance(1s);
    EXPECT_TRUE(state->text().endsWith(" 4 wrong tries are left.")) << state->text().toStdString();
    // One wrong try does not spend the code; the right one is still accepted after it.
    EXPECT_EQ(code.redeem(shown).outcome, PairingCode::Outcome::accepted);
    shell.timers.advance(1s);
    EXPECT_EQ(digits->text(), "Paired");
    // Once the code has been used, the window offers a new one.
    EXPECT_TRUE(named(window, "newCode")->isVisible());

    window->close();
    // Closing ends the code whatever became of it, here after a successful pairing.
    EXPECT_EQ(code.current().state, PairingCode::State::none);
    delegate.openSettings();
    // The settings window contains the view, so the view is looked up as its child.
    auto* settings = delegate.settingsWindow()->findChild<SettingsView*>();
    ASSERT_NE(settings, nullptr);
    settings->showPane("Web browser");
    button(settings, "Pair a Browser…")->click();
    // The earlier pointer is still good: the pane's button brings back the same window the menu
    // opened.
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(code.current().state, PairingCode::State::showing) << "a new code for the window shown again";
    // This time the code is still unused, and closing the window has to end it all the same.
    window->close();
    EXPECT_EQ(code.current().state, PairingCode::State::none);
}
