#include "service/DemoHomeTool.h"

#include "base/Log.h"
#include "platform/MessagesApp.h"
#include "platform/Process.h"
#include "platform/SystemInfo.h"

namespace quorvel::DemoHomeTool {

std::optional<std::string> locateOrBuild(const std::string& supportDirectory, std::string& error) {
    auto tool = platform::companionExecutable("demo-home");
    if (!tool) {
        error = "the demo-home tool is not installed beside the agent";
        return std::nullopt;
    }
    auto result = platform::runProcess(*tool, {supportDirectory});
    if (!result || !result->succeeded()) {
        error =
            !result || result->standardError.empty() ? "the demo-home tool failed" : result->standardError;
        while (!error.empty() && error.back() == '\n')
            error.pop_back();
        return std::nullopt;
    }
    std::string home = result->standardOutput;
    while (!home.empty() && (home.back() == '\n' || home.back() == '\r'))
        home.pop_back();
    if (home.empty()) {
        error = "the demo-home tool printed no path";
        return std::nullopt;
    }
    return home;
}

std::optional<std::string> messagesSimulator(bool demo, const std::optional<std::string>& named) {
    if (named && !named->empty())
        return named;
    if (auto fromEnvironment = platform::MessagesApp::environmentSimulatorPath())
        return fromEnvironment;
    if (demo)
        return platform::MessagesApp::bundledSimulatorPath();
    return std::nullopt;
}

std::optional<std::string> servedHome(bool demo, const std::string& supportDirectory) {
    if (!demo)
        return platform::homeDirectory();
    std::string error;
    auto home = locateOrBuild(supportDirectory, error);
    if (!home) {
        Log::write("could not build the demo home: %@", {error});
        return std::nullopt;
    }
    Log::write("serving the demo home %@", {*home});
    return home;
}

} // namespace quorvel::DemoHomeTool
