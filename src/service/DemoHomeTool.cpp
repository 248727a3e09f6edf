/*
 * Chooses the home folder to serve and the Messages simulator to drive, if any. For the demo,
 * servedHome runs the companion tool through locateOrBuild and takes the path it prints.
 */
#include "service/DemoHomeTool.h"

#include "base/Log.h"
#include "base/Text.h"
#include "platform/MessagesApp.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"

namespace quorvel::DemoHomeTool {

Result<std::string> locateOrBuild(const std::string& supportDirectory) {
    auto tool = platform::companionExecutable("demo-home");
    if (!tool)
        return Error::unavailable("The demo-home tool is not installed beside the agent.");
    auto result = platform::runProcess(*tool, {supportDirectory});
    if (!result)
        return Error("The demo-home tool could not be run: " + result.error().description(),
                     result.error().code());
    // The tool ran but reported failure, unlike the case above where it could not be run; its own
    // error output, when there is some, becomes the reason.
    if (!result->succeeded()) {
        std::string_view said = Text::trimmed(result->standardError);
        return Error::unavailable(said.empty() ? "The demo-home tool failed."
                                               : "The demo-home tool failed: " + std::string(said));
    }
    // Only line ends are stripped, so spaces that belong to the path survive.
    std::string home(Text::trimmed(result->standardOutput, "\r\n"));
    if (home.empty())
        return Error::unavailable("The demo-home tool printed no path.");
    return home;
}

std::optional<std::string> messagesSimulator(bool demo, const std::optional<std::string>& named) {
    // An explicit name wins, then the environment, then the bundled simulator, which only the demo
    // uses. An empty name counts as none.
    if (named && !named->empty())
        return named;
    if (auto fromEnvironment = platform::MessagesApp::environmentSimulatorPath())
        return fromEnvironment;
    if (demo)
        return platform::MessagesApp::bundledSimulatorPath();
    return std::nullopt;
}

Result<std::string> servedHome(bool demo, const std::string& supportDirectory) {
    if (!demo)
        return platform::homeDirectory();
    auto home = locateOrBuild(supportDirectory);
    // A failed demo build is returned, never replaced by the user's real home.
    if (!home) {
        Log::write("could not build the demo home: %@", {home.error().description()});
        return home;
    }
    Log::write("serving the demo home %@", {*home});
    return home;
}

} // namespace quorvel::DemoHomeTool
