/*
 * Turns the command line into an AgentOptions in one left-to-right pass, where each argument is
 * first tested as one the system added and only then matched against the agent's own options.
 * Parsing reports a problem through the `error` field rather than throwing, so a caller has to
 * look there first.
 */
#include "service/AgentOptions.h"

#include <string_view>

namespace quorvel {

// `index` must be within `arguments`; it is not checked.
size_t AgentOptions::systemLaunchArguments(const std::vector<std::string>& arguments, size_t index) {
    const std::string& a = arguments[index];
    if (a.rfind("-psn_", 0) == 0)
        return 1;
    // The size test keeps a bare "-NS" from matching. The value is skipped unread, and a name that
    // comes last counts as 1, so the caller never steps past the end.
    for (std::string_view domain : {"-NS", "-Apple"})
        if (a.size() > domain.size() && a.rfind(domain, 0) == 0)
            return index + 1 < arguments.size() ? 2 : 1;
    return 0;
}

AgentOptions AgentOptions::parse(const std::vector<std::string>& arguments) {
    AgentOptions options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // The loop's own increment covers the last skipped argument: a pair at 3 moves `i` to 4,
        // then 5.
        if (size_t skipped = systemLaunchArguments(arguments, i))
            i += skipped - 1;
        else if (a == "--print-pairing")
            options.printPairing = true;
        else if (a == "--pair-browser")
            options.pairBrowser = true;
        else if (a == "--demo")
            options.demo = true;
        else if (a == "--help" || a == "-h")
            options.help = true;
        else if (a == "--version")
            options.version = true;
        else if (a == "--messages-sim" && i + 1 < arguments.size())
            options.messagesSimulator = arguments[++i];
        else if (a.rfind("--messages-sim=", 0) == 0)
            options.messagesSimulator = a.substr(15);
        else {
            // A final "--messages-sim" with no path also ends here; options parsed earlier stay
            // set.
            options.error = "unknown argument: " + a;
            break;
        }
    }
    return options;
}

std::string AgentOptions::usage() {
    return "usage: quorvel-agent [--demo] [--print-pairing] [--pair-browser] [--messages-sim PATH] "
           "[--version]\n"
           "  --demo              serve a generated sample home from the support directory\n"
           "  --print-pairing     print the pairing string and exit\n"
           "  --pair-browser      serve, and print a code that pairs a browser within two minutes\n"
           "  --messages-sim PATH drive this Messages simulator instead of Messages\n"
           "                      (or set QUORVEL_MESSAGES_SIM)\n"
           "  --version           print the version and exit\n";
}

} // namespace quorvel
