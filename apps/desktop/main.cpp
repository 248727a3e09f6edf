// The desktop program: the same settings, identity and components as the headless agent, with the Qt
// event loop as the main thread, a tray item and the Settings and About windows.
#include "base/Log.h"
#include "base/MainThread.h"
#include "identity/NetworkInfo.h"
#include "identity/TLSIdentity.h"
#include "platform/SystemLog.h"
#include "service/AgentOptions.h"
#include "service/DemoHomeTool.h"
#include "service/ProcessStart.h"
#include "service/ServiceComponents.h"
#include "settings/Config.h"
#include "shell/AppDelegate.h"
#include "shell/QtSeams.h"
#include "shell/Resources.h"
#include "shell/Screenshots.h"
#include "shell/SettingsRefusalAlert.h"

#include <QApplication>
#include <iostream>

namespace {

using namespace quorvel;

// The program's own flags, and the agent's for the rest.
struct DesktopOptions {
    bool openSettings = false;
    bool openAbout = false;
    std::optional<std::string> screenshots;
    AgentOptions agent;
};

DesktopOptions parseArguments(int argc, char** argv) {
    DesktopOptions options;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::vector<std::string> agentArguments;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // What macOS adds to a launch from Finder is the system's, never a flag of ours.
        if (size_t skipped = AgentOptions::systemLaunchArguments(arguments, i))
            i += skipped - 1;
        else if (argument == "--settings")
            options.openSettings = true;
        else if (argument == "--about")
            options.openAbout = true;
        else if (argument == "--screenshots" && i + 1 < arguments.size())
            options.screenshots = arguments[++i];
        else
            agentArguments.push_back(argument);
    }
    options.agent = AgentOptions::parse(agentArguments);
    return options;
}

// The exit status of a run that only prints (usage, an argument error, the version); absent when the
// program is to serve.
std::optional<int> answerWithoutServing(const AgentOptions& options) {
    if (options.error || options.help || options.printPairing) {
        std::ostream& out = options.help ? std::cout : std::cerr;
        if (options.error)
            out << *options.error << "\n";
        else if (options.printPairing)
            out << "quorvel-agent --print-pairing prints the pairing string\n";
        out << AgentOptions::usage() << "  --settings  open the Settings window at start\n"
            << "  --about     open the About window at start\n"
            << "  --pair-browser  open the Pair a Browser window, with a fresh code, at start\n"
            << "  --screenshots DIR  write PNGs of the Settings and About windows and the tray menu into "
               "DIR, then quit\n";
        return options.help ? 0 : 64;
    }
    if (options.version) {
        std::cout << "quorvel " << QUORVEL_VERSION << "\n";
        return 0;
    }
    return std::nullopt;
}

void configureApplication(QApplication& app) {
    app.setApplicationName("Quorvel");
    app.setApplicationVersion(QUORVEL_VERSION);
    app.setQuitOnLastWindowClosed(false);
    shell::initialiseResources();
}

// Writes the pictures of the windows and the tray menu, prints their paths, and quits.
int takeScreenshots(shell::AppDelegate& delegate, RelayService& service, const std::string& directory) {
    // No start-up prompts: their alerts would stand in front of the windows.
    delegate.launch(false);
    auto written = shell::Screenshots::take(delegate, directory);
    service.stop();
    if (!written) {
        std::cerr << written.error().description() << "\n";
        return 1;
    }
    for (const auto& path : *written)
        std::cout << path << "\n";
    return 0;
}

// Runs the tray item and the windows until the user quits.
int runUntilQuit(QApplication& app, shell::AppDelegate& delegate, RelayService& service,
                 const DesktopOptions& options) {
    delegate.launch();
    if (options.openSettings)
        delegate.openSettings();
    if (options.openAbout)
        delegate.openAbout();
    if (options.agent.pairBrowser)
        delegate.openPairBrowser();
    const int status = app.exec();
    service.stop();
    return status;
}

// The settings, the identity, the served home and the components, and the shell over them.
int serve(QApplication& app, const DesktopOptions& options) {
    shell::QtDesktop desktop;
    shell::MessageBoxPrompter prompter;
    auto settings = startServingProcess(
        [&](const Config::LoadFailure& failure) { shell::showSettingsRefusal(failure, prompter, desktop); });
    if (!settings)
        return 1;
    Config& config = *settings;
    TLSIdentity tls(config, config.supportDirectory() + "/tls");

    auto home = DemoHomeTool::servedHome(options.agent.demo, config.supportDirectory());
    if (!home)
        return 1;

    shell::QtMainThread mainThread;
    ServiceComponents components(
        config, tls, *home, mainThread,
        DemoHomeTool::messagesSimulator(options.agent.demo, options.agent.messagesSimulator));
    shell::QtTimers timers;
    shell::AppDelegate delegate({config,
                                 tls,
                                 *components.service,
                                 components.events,
                                 components.sendLimiter,
                                 components.permissions,
                                 mainThread,
                                 desktop,
                                 prompter,
                                 timers,
                                 components.pairingCode,
                                 NetworkInfo::localAddresses,
                                 {}},
                                components.sponsor);
    QObject::connect(&delegate, &shell::AppDelegate::quitRequested, &app, &QApplication::quit);
    if (options.screenshots)
        return takeScreenshots(delegate, *components.service, *options.screenshots);
    return runUntilQuit(app, delegate, *components.service, options);
}

} // namespace

int main(int argc, char** argv) {
    Log::setSink(platform::systemLog);
    const DesktopOptions options = parseArguments(argc, argv);
    if (auto status = answerWithoutServing(options.agent))
        return *status;
    QApplication app(argc, argv);
    configureApplication(app);
    return serve(app, options);
}
