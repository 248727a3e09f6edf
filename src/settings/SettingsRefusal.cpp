/*
 * Tells the user why the settings file could not be used, in the log and on standard error, and
 * what to do about it. The text relies on `Config` refusing to write after a load failure: that is
 * what makes its promise of an unchanged file true.
 */
#include "settings/SettingsRefusal.h"

#include "base/Log.h"

#include <cstdio>

namespace quorvel::SettingsRefusal {

std::string informativeText(const Config::LoadFailure& failure) {
    return failure.path + "\n\n" + failure.reason +
           "\n\nThe file has been left exactly as it is. It holds the access token your PCs are paired with, "
           "so it "
           "is worth opening before anything else: the agent will start again as soon as the file is valid "
           "JSON, "
           "or once it is moved aside \u2014 though moving it aside means pairing every PC again.";
}

void report(const Config::LoadFailure& failure) {
    Log::write("cannot read %@: %@", {failure.path, failure.reason});
    std::string text = std::string(message) + "\n\n" + informativeText(failure) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    // Flushed at once, so that the text is out before the program ends, however it ends.
    std::fflush(stderr);
}

} // namespace quorvel::SettingsRefusal
