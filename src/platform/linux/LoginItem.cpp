/*
 * Turns start at login on or off by writing or removing an XDG autostart entry. The entry's path
 * is worked out afresh on each call from the environment, so enabling and disabling reach the same
 * file only while XDG_CONFIG_HOME and the home directory stay the same.
 */
#include "platform/LoginItem.h"

#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <cerrno>
#include <cstdlib>

namespace quorvel::platform::LoginItem {

namespace {

// Exec keys quote arguments in double quotes, with ", `, $ and \ escaped by a backslash.
std::string quotedExec(const std::string& path) {
    // For example, /opt/a$b becomes "/opt/a\$b", quotes included.
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

std::string directoryOf(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

} // namespace

std::string entryPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of .config in the home
    // directory.
    std::string base = configHome && *configHome == '/' ? configHome : homeDirectory() + "/.config";
    return base + "/autostart/quorvel.desktop";
}

Result<void> set(bool enabled, const std::string& executable) {
    const std::string path = entryPath();
    if (!enabled) {
        Result<void> removed = removeFile(path);
        // An entry that is already gone counts as success, so disabling twice is harmless.
        if (!removed && removed.error().code() != std::errc::no_such_file_or_directory)
            return removed;
        return {};
    }
    if (auto made = createDirectories(directoryOf(path), 0700); !made)
        return made;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Quorvel\n"
                              "Comment=Makes the Messages history reachable from your PCs\n"
                              "Exec=" +
                              quotedExec(executable) +
                              "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    return writeFileAtomically(path, entry, 0644);
}

} // namespace quorvel::platform::LoginItem
