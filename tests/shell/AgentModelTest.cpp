/*
 * Drives the model through its setters, confirmations and copy actions, and checks what reaches
 * the settings, the running service, the desktop and the clipboard. Every ModelTest case gets its
 * own fixture and a model built on that fixture's dependencies. Delays pass when a test advances
 * shell.timers, whereas results that arrive on their own, such as the service starting, are
 * awaited with waitFor. Prompts take their answers in order from shell.prompter.answers, as button
 * positions: 0 is the first button, 1 the second.
 */
#include "ShellFixture.h"
#include "identity/PairingPayload.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLocale>
#include <filesystem>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
using shell::AgentModel;
using namespace std::chrono_literals;

namespace {

// Member order matters: the model takes its dependencies from shell, so it is declared after it
// and destroyed before it. The config reference points into shell too.
struct ModelTest : ::testing::Test {
    ShellFixture shell;
    std::unique_ptr<AgentModel> model = std::make_unique<AgentModel>(shell.deps());
    Config& config = shell.fx.config();

    // Starts the service and records every status text from then on.
    std::vector<std::string> startAndRecord() {
        shell.components->service->start();
        // Waits for the service to run before connecting, so the first start leaves no entry and
        // the recorded texts begin with the first later change.
        EXPECT_TRUE(waitFor([&] { return model->isRunning(); }));
        // Owned by both the connected lambda and m_texts, so the list lives as long as either of
        // them.
        auto texts = std::make_shared<std::vector<std::string>>();
        QObject::connect(model.get(), &AgentModel::statusTextChanged, model.get(),
                         [this, texts] { texts->push_back(model->statusText()); });
        m_texts = texts;
        return {};
    }
    // Needs startAndRecord() first, since m_texts is null until then. Returns a copy, which later
    // signals do not alter.
    std::vector<std::string> texts() const { return *m_texts; }
    std::shared_ptr<std::vector<std::string>> m_texts;
};

} // namespace

TEST_F(ModelTest, TypingAPortSavesAndRestartsOnceAfterThePause) {
    startAndRecord();
    const uint16_t target = freePort();
    const std::string digits = std::to_string(target);
    // Types the port one digit at a time: 54321 would arrive as 5, 54, 543, 5432 and 54321, 300 ms
    // apart. The pause has to be counted from the latest digit, or a prefix could be saved as the
    // port.
    for (size_t n = 1; n <= digits.size(); ++n) {
        model->setPort(std::stoi(digits.substr(0, n)));
        shell.timers.advance(300ms);
    }
    EXPECT_NE(config.settings().port, target) << "applied before the pause ended";
    // The loop already moved the clock 300 ms past the last digit, so this step lands exactly on
    // the end of the pause.
    shell.timers.advance(AgentModel::portApplyDelay - 300ms);
    EXPECT_EQ(config.settings().port, target);
    const std::string listening = "Listening on port " + std::to_string(target);
    ASSERT_TRUE(waitFor([&] { return model->statusText() == listening; }));
    // One stop and one start in all. A restart for any prefix would have added more entries.
    EXPECT_EQ(texts(), (std::vector<std::string>{"Stopped", listening}));
    EXPECT_EQ(shell.components->service->serverPort(), target);
}

TEST_F(ModelTest, APollIntervalOrSnapshotChangeKeepsTheListenerRunning) {
    startAndRecord();
    const uint16_t port = shell.components->service->serverPort();
    model->setPollIntervalMs(250);
    model->setUseSnapshot(true);
    EXPECT_EQ(config.settings().pollIntervalMs, 250);
    EXPECT_TRUE(config.settings().useSnapshot);
    // Longer than a restart's pause, so that a stop and start would have shown.
    waitFor([] { return false; }, 2 * static_cast<int>(RelayService::restartDelay.count()));
    // Recording began once the service was running, so an empty list means that neither setting
    // caused a change of status.
    EXPECT_EQ(texts(), std::vector<std::string>{});
    EXPECT_TRUE(model->isRunning());
    EXPECT_EQ(shell.components->service->serverPort(), port);
}

TEST_F(ModelTest, PortsOutOfRangeOrBackToTheSavedOneChangeNothing) {
    const uint16_t saved = config.settings().port;
    // The last value is the saved port itself, typed again. 65536 and 70000 would wrap to 0 and
    // 4464 if cut to 16 bits, so the range has to be judged on the int.
    for (int port : {0, -1, 65536, 70000, int(saved)}) {
        // Leaves a valid change waiting in each round. The next call has to cancel it, or 12345
        // would be saved during the two seconds that follow.
        model->setPort(12345);
        model->setPort(port);
        shell.timers.advance(2s);
        EXPECT_EQ(config.settings().port, saved) << port;
        EXPECT_EQ(model->port(), port) << "the field keeps what was typed";
        EXPECT_EQ(shell.timers.pending(), 1u) << "only the client refresh is left";
    }
    // Return applies at once.
    model->setPort(65535);
    model->applyPort();
    EXPECT_EQ(config.settings().port, 65535);
}

TEST_F(ModelTest, SwitchesSaveTheirSettingAndPollIntervalsBelowTheFloorAreNotApplied) {
    // The model shows the rejected 200 while the settings keep their starting 1500. An interval of
    // 250 is accepted and saved at once, without the pause that the port has.
    model->setPollIntervalMs(200);
    EXPECT_EQ(model->pollIntervalMs(), 200);
    EXPECT_EQ(config.settings().pollIntervalMs, 1500);
    model->setPollIntervalMs(250);
    EXPECT_EQ(config.settings().pollIntervalMs, 250);

    model->setUseSnapshot(true);
    model->setAllowSending(false);
    EXPECT_TRUE(config.settings().useSnapshot);
    EXPECT_FALSE(config.settings().allowSending);

    // Loopback only sends the pairing address to 127.0.0.1 even when another was chosen.
    shell.interfaces = {{"en0", "192.168.1.20", true}};
    model->setBindAll(true);
    model->setAddressSelection("192.168.1.20");
    EXPECT_EQ(model->selectedAddress(), "192.168.1.20");
    EXPECT_TRUE(model->selectedIsLocalOnly());
    model->setBindAll(false);
    EXPECT_FALSE(config.settings().bindAllInterfaces);
    EXPECT_EQ(model->selectedAddress(), "127.0.0.1");
    model->setAddressSelection("");
    EXPECT_EQ(config.settings().pairingAddress, "192.168.1.20") << "an empty choice changes nothing";
}

TEST_F(ModelTest, BonjourOffMakesTheNetworkStateUnknownWithoutAProbe) {
    // Switched on first, so that switching it off is a real change whatever the default is.
    model->setAdvertiseBonjour(true);
    EXPECT_TRUE(config.settings().advertiseBonjour);
    model->setAdvertiseBonjour(false);
    EXPECT_FALSE(config.settings().advertiseBonjour);
    model->refreshPermissions();
    EXPECT_EQ(model->localNetwork(), Permissions::State::unknown);
}

TEST(AgentModelBudget, TheThresholdIsEightyPercentRoundedDown) {
    struct Case {
        int64_t used, limit;
        bool high;
    };
    // For a limit of 9, eighty percent is 7.2, rounded down to 7, so 7 is high and 6 is not. A
    // limit of 1 gives a threshold of 0, which makes even 0 used count as high. Limits of zero or
    // less have to be ruled out separately, or 0 of 0 would be high by the same sum.
    for (auto c : {Case{8, 10, true}, Case{7, 10, false}, Case{0, 0, false}, Case{5, -1, false},
                   Case{7, 9, true}, Case{6, 9, false}, Case{0, 1, true}})
        EXPECT_EQ(AgentModel::budgetIsHigh(c.used, c.limit), c.high) << c.used << " of " << c.limit;
}

TEST_F(ModelTest, BudgetSummaryAndLimitComeFromTheSettings) {
    // Unlike the port and the poll interval, which keep showing a rejected value, this one reads
    // back what was stored: 0 becomes 1.
    model->setSendLimitPerWindow(0);
    EXPECT_EQ(model->sendLimitPerWindow(), 1) << "the store keeps at least one";
    model->setSendLimitPerWindow(250);
    EXPECT_EQ(model->sendBudgetSummary(), "0 of 250 in the last 12 hours");
    EXPECT_FALSE(model->sendBudgetIsHigh());
}

TEST_F(ModelTest, TokenReplacementAsksFirstAndDoesNotRestart) {
    const std::string before = model->token();
    int replaced = 0;
    QObject::connect(model.get(), &AgentModel::credentialsChanged, [&] { ++replaced; });
    // One answer serves two calls. The first call takes it and cancels; the second finds the list
    // empty, which counts as the first button, and replaces the token.
    shell.prompter.answers = {1};
    model->regenerateToken();
    EXPECT_EQ(model->token(), before);
    model->regenerateToken();
    EXPECT_NE(model->token(), before);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(shell.prompter.messages(),
              (std::vector<std::string>{"Regenerate the access token?", "Regenerate the access token?"}));
    EXPECT_EQ(shell.prompter.shown[0].buttons, (std::vector<std::string>{"Regenerate", "Cancel"}));
    // The pairing string has to be made from the current token, or a client paired after the
    // replacement would be given the old one.
    auto payload = PairingPayload::parse(model->pairingString());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->token, model->token());
}

TEST_F(ModelTest, CertificateReplacementConfirmsRestartsAndRefreshesTheSummary) {
    TLSIdentity tls(config, config.supportDirectory() + "/tls");
    const std::string before = tls.fingerprint().value();
    model = std::make_unique<AgentModel>(shell.deps(&tls));
    // The summary reads "Checking…" until the certificate has been looked at, so it has to be
    // awaited here and again after the replacement.
    ASSERT_TRUE(waitFor([&] { return model->certificateSummary() != "Checking…"; }));
    shell.prompter.answers = {1};
    model->regenerateCertificate();
    EXPECT_EQ(tls.fingerprint(), before);
    model->regenerateCertificate();
    EXPECT_NE(tls.fingerprint(), before);
    EXPECT_EQ(shell.prompter.messages(),
              (std::vector<std::string>{"Replace the security certificate?",
                                        "Replace the security certificate?", "Certificate replaced"}));
    // The closing message is a plain notice: it offers no buttons of its own, unlike the two
    // questions before it.
    EXPECT_TRUE(shell.prompter.shown.back().buttons.empty());
    EXPECT_TRUE(waitFor([&] { return model->certificateSummary().rfind("Valid until ", 0) == 0; }))
        << model->certificateSummary();
    model.reset(); // before the identity it reads
}

TEST(AgentModelCertificate, SummaryUsesTheLocalesMediumDate) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(AgentModel::certificateSummaryFor(std::nullopt), "No certificate yet");
    // Noon UTC, the same calendar day in every time zone the tests run in.
    EXPECT_EQ(AgentModel::certificateSummaryFor(Date(std::chrono::seconds(1740830400))),
              "Valid until Mar 1, 2025");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(AgentModel::certificateSummaryFor(Date(std::chrono::seconds(1740830400))),
              "Valid until 1. März 2025");
    // The default locale belongs to the whole process, so leaving German in place would change the
    // dates that later tests see.
    QLocale::setDefault(QLocale::system());
}

TEST_F(ModelTest, LoginItemFailureIsExplainedAndTakenBack) {
    shell.desktop.loginItemError = "Operation not permitted.";
    model->setLaunchAtLogin(true);
    EXPECT_EQ(shell.desktop.loginItemCalls, std::vector<bool>{true});
    ASSERT_EQ(shell.prompter.shown.size(), 1u);
    EXPECT_EQ(shell.prompter.shown[0].message, "Could not change the login item");
    EXPECT_EQ(shell.prompter.shown[0].informative,
              "Operation not permitted.\n\nThis usually means the app needs to be in /Applications.");
    // A refused change has to be undone in both places, or the switch would claim a login item
    // that was never registered.
    EXPECT_FALSE(model->launchAtLogin());
    EXPECT_FALSE(config.settings().launchAtLogin);

    shell.desktop.loginItemError.reset();
    model->setLaunchAtLogin(true);
    EXPECT_TRUE(config.settings().launchAtLogin);
    // Still the one prompt from the failure: a change that succeeds says nothing.
    EXPECT_EQ(shell.prompter.shown.size(), 1u);
}

TEST_F(ModelTest, AutomationExplanations) {
    // The two refusals take these answers: 0 opens the settings link and 1 dismisses the prompt,
    // hence a single link at the end. The other three states add just one message between them.
    shell.prompter.answers = {0, 1};
    model->explainAutomation(Permissions::State::denied);
    model->explainAutomation(Permissions::State::denied);
    model->explainAutomation(Permissions::State::granted);
    model->explainAutomation(Permissions::State::notDetermined);
    model->explainAutomation(Permissions::State::unknown);
    EXPECT_EQ(shell.prompter.messages(),
              (std::vector<std::string>{"Automation access was refused", "Automation access was refused",
                                        "Could not ask for Automation access"}));
    EXPECT_EQ(shell.desktop.links, std::vector<std::string>{Permissions::automationLink});
}

TEST_F(ModelTest, CopiesCountAndReachTheClipboard) {
    model->copy("quorlink://abc");
    EXPECT_EQ(model->copyCount(), 1);
    // The clipboard belongs to QGuiApplication, so the test program needs an application object
    // before this runs.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "quorlink://abc");
    EXPECT_EQ(model->versionDetails(), "Quorvel agent 1.0.4 · Test OS 1.0 · x86-64");
}

TEST_F(ModelTest, ASettingThatCannotBeSavedIsSaidAndShownAsStored) {
    // A folder in the file's place: no write can put config.json there, whatever the user's rights.
    std::filesystem::remove(config.filePath());
    std::filesystem::create_directory(config.filePath());
    // A copy rather than a reference, so the comparisons below are made with the values from
    // before the attempts.
    const Config::Settings before = config.settings();
    // Both switches are flipped from their current value, so each has something to save and each
    // failure brings its own prompt.
    model->setAllowSending(!before.allowSending);
    model->setAdvertiseBonjour(!before.advertiseBonjour);

    ASSERT_EQ(shell.prompter.shown.size(), 2u);
    EXPECT_EQ(shell.prompter.shown[0].message, "Could not save the settings");
    EXPECT_NE(shell.prompter.shown[0].informative.find("Is a directory"), std::string::npos)
        << shell.prompter.shown[0].informative;
    EXPECT_EQ(model->allowSending(), before.allowSending);
    EXPECT_EQ(model->advertiseBonjour(), before.advertiseBonjour);
    EXPECT_EQ(config.settings().allowSending, before.allowSending);
    EXPECT_EQ(shell.components->service->status().kind, RelayService::Status::Kind::stopped)
        << "nothing to restart for";

    // A new token that cannot be written is not taken, and the person hears it.
    const std::string token = model->token();
    int replaced = 0;
    QObject::connect(model.get(), &AgentModel::credentialsChanged, [&] { ++replaced; });
    // Confirms the replacement, so that the failure comes from the write and not from a cancelled
    // question.
    shell.prompter.answers = {0};
    model->regenerateToken();
    EXPECT_EQ(shell.prompter.messages().back(), "Could not save the settings");
    EXPECT_NE(shell.prompter.shown.back().informative.find("The access token was not changed."),
              std::string::npos);
    EXPECT_EQ(model->token(), token);
    // The signal has to stay silent as well, since listeners would otherwise be told of a token
    // that was not taken.
    EXPECT_EQ(replaced, 0);
}
