#pragma once

#include "base/Result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::shell {

// A modal alert: a message, an informative text and at most two buttons, the first being the affirmative
// one. No buttons means the platform's single acknowledgement button.
struct Alert {
    enum class Style { warning, informational, critical };
    Style style = Style::warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// Shows alerts and blocks until they are answered; the program's shows message boxes, the tests' answers
// from a script.
class Prompter {
public:
    virtual ~Prompter() = default;
    // The index of the chosen button (0 for the acknowledgement of a buttonless alert).
    virtual int show(const Alert& alert) = 0;
};

// One-shot and repeating timers on the main thread; the tests' version advances by hand.
class Timers {
public:
    using Id = uint64_t;
    virtual ~Timers() = default;
    virtual Id after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual Id every(std::chrono::milliseconds interval, std::function<void()> work) = 0;
    // Cancelling a timer that has fired or was cancelled does nothing.
    virtual void cancel(Id id) = 0;
};

// A copy of the application that is running now.
struct RunningCopy {
    std::string bundlePath;
    std::function<void()> requestQuit;
};

// What the shell asks of the desktop.
class Desktop {
public:
    virtual ~Desktop() = default;
    // Replaces the clipboard's contents with the text.
    virtual void copyText(const std::string& text) = 0;
    // Opens a link with whatever the system registered for it; a text that is no link does nothing.
    virtual void openLink(const std::string& link) = 0;
    // Registers or removes the agent as a login item.
    virtual Result<void> setLoginItem(bool enabled) = 0;
    // The running applications with the bundle identifier (none on systems without bundles).
    virtual std::vector<RunningCopy> runningCopies(const std::string& bundleIdentifier) = 0;
    // Shows the file in the file manager.
    virtual void revealFile(const std::string& path) = 0;
    // Makes the program a regular one with a Dock icon, in front of the others: for an alert shown before
    // the menu bar item exists.
    virtual void comeForward() = 0;
};

} // namespace quorvel::shell
