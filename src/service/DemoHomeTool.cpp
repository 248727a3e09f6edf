#include "service/DemoHomeTool.h"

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

} // namespace quorvel::DemoHomeTool
