#include "shell/StatusMenu.h"

namespace quorvel::shell {

std::vector<MenuRow> menuRows(const MenuState& state) {
    using A = MenuRow::Action;
    const MenuRow separator{true, {}, A::none, 0};
    std::vector<MenuRow> rows;
    using I = MenuRow::Indicator;
    rows.push_back({false, state.statusText, A::none, 0,
                    state.isRunning ? I::running
                    : state.failed  ? I::failed
                                    : I::stopped});
    if (state.isRunning) {
        // The server speaks only TLS; choosing the address copies it without a scheme.
        rows.push_back({false,
                        "https://" + state.selectedAddress + ":" + std::to_string(state.configuredPort),
                        A::copyAddress, 0});
        rows.push_back({false, std::to_string(state.connectedClients) + " client(s) connected", A::none, 0});
    }
    rows.push_back(separator);
    if (state.isRunning) {
        rows.push_back({false, "Open Web Client", A::openWebClient, 0});
        rows.push_back({false, "Pair a Browser…", A::pairBrowser, 0});
    }
    // No shortcut: Ctrl+C is the copy of whatever has the focus, and a menu must not take it over.
    rows.push_back({false, "Copy Pairing String", A::copyPairing, 0});
    rows.push_back({false, "Settings…", A::openSettings, ','});
    rows.push_back({false, "About Quorvel…", A::openAbout, 0});
    rows.push_back(separator);
    if (state.sponsor.isSponsor) {
        rows.push_back({false, "Thanks for sponsoring Quorvel", A::none, 0});
    } else {
        rows.push_back({false,
                        "Sponsor Quorvel — $" + std::to_string(state.sponsor.suggestedMonthly) + " a month…",
                        A::openSponsor, 0});
        rows.push_back({false, "About Sponsoring…", A::openSponsorInfo, 0});
    }
    rows.push_back({false, "Get the Windows Client…", A::openWindowsClient, 0});
    rows.push_back(separator);
    rows.push_back({false, state.isRunning ? "Stop Agent" : "Start Agent", A::toggleAgent, 0});
    rows.push_back({false, "Quit Quorvel", A::quit, 'q'});
    return rows;
}

} // namespace quorvel::shell
