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

#include <QApplication>
#include <iostream>

int main(int argc, char** argv) {
    using namespace quorvel;
    Log::setSink(platform::systemLog);

    // The program's own flags; the rest are the agent's.
    bool openSettings = false, openAbout = false;
    std::optional<std::string> screenshots;
    std::vector<std::string> agentArguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--settings")
            openSettings = true;
        else if (argument == "--about")
            openAbout = true;
        else if (argument == "--screenshots" && i + 1 < argc)
            screenshots = argv[++i];
        else
            agentArguments.push_back(argument);
    }
    AgentOptions options = AgentOptions::parse(agentArguments);
    if (options.error || options.help || options.printPairing) {
        std::ostream& out = options.help ? std::cout : std::cerr;
        if (options.error)
            out << *options.error << "\n";
        else if (options.printPairing)
            out << "quorvel-agent --print-pairing prints the pairing string\n";
        out << AgentOptions::usage() << "  --settings  open the Settings window at start\n"
            << "  --about     open the About window at start\n"
            << "  --screenshots DIR  write PNGs of the Settings and About windows and the tray menu into "
               "DIR, then quit\n";
        return options.help ? 0 : 64;
    }
    if (options.version) {
        std::cout << "quorvel " << QUORVEL_VERSION << "\n";
        return 0;
    }

    QApplication app(argc, argv);
    app.setApplicationName("Quorvel");
    app.setApplicationVersion(QUORVEL_VERSION);
    app.setQuitOnLastWindowClosed(false);
    shell::initialiseResources();

    auto settings = startServingProcess();
    if (!settings)
        return 1;
    Config& config = *settings;
    TLSIdentity tls(config, config.supportDirectory() + "/tls");

    auto served = DemoHomeTool::servedHome(options.demo, config.supportDirectory());
    if (!served)
        return 1;
    const std::string home = *served;

    shell::QtMainThread mainThread;
    int status = 0;
    {
        ServiceComponents components(
            config, tls, home, mainThread,
            DemoHomeTool::messagesSimulator(options.demo, options.messagesSimulator));
        shell::QtTimers timers;
        shell::QtDesktop desktop;
        shell::MessageBoxPrompter prompter;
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
                                     quorvel::NetworkInfo::localAddresses,
                                     {}},
                                    components.sponsor);
        QObject::connect(&delegate, &shell::AppDelegate::quitRequested, &app, &QApplication::quit);
        if (screenshots) {
            // No start-up prompts: their alerts would stand in front of the windows.
            delegate.launch(false);
            auto written = shell::Screenshots::take(delegate, *screenshots);
            components.service->stop();
            if (!written) {
                std::cerr << written.error().description() << "\n";
                status = 1;
            } else {
                for (const auto& path : *written)
                    std::cout << path << "\n";
            }
        } else {
            delegate.launch();
            if (openSettings)
                delegate.openSettings();
            if (openAbout)
                delegate.openAbout();
            status = app.exec();
            components.service->stop();
        }
    }
    return status;
}
