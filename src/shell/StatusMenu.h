#pragma once

#include "sponsor/SponsorStatus.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::shell {

// The tray menu as data: what the delegate builds each time the menu opens, and what tests read.
struct MenuRow {
    enum class Action {
        none,
        copyAddress,
        copyPairing,
        openSettings,
        openAbout,
        openSponsor,
        openSponsorInfo,
        openWindowsClient,
        openWebClient,
        pairBrowser,
        toggleAgent,
        quit
    };
    // The coloured dot in front of the status row.
    enum class Indicator { none, running, stopped, failed };
    bool separator = false;
    std::string title;
    Action action = Action::none;
    char key = 0; // with Ctrl (Command on macOS)
    Indicator indicator = Indicator::none;
    bool enabled() const { return action != Action::none; }
    bool operator==(const MenuRow&) const = default;
};

struct MenuState {
    std::string statusText;
    bool isRunning = false;
    std::string selectedAddress;
    uint16_t configuredPort = 0;
    size_t connectedClients = 0;
    SponsorStatus sponsor;
    // The service stopped on a failure (its status text says which).
    bool failed = false;
};

std::vector<MenuRow> menuRows(const MenuState& state);

} // namespace quorvel::shell
