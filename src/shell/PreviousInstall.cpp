/*
 * Looks for an earlier installed copy of the application and moves it to the Trash. Candidate
 * paths come from joining root folders with known bundle names, and a candidate counts only when
 * the identifier in its property list is a known one. Paths are compared in resolved form, both to
 * skip the running bundle and to pick which running copies to ask to quit. The removal takes the
 * path that the search returned, as listed.
 */
#include "shell/PreviousInstall.h"

#include "archive/PropertyList.h"
#include "platform/Files.h"
#include "platform/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace quorvel::shell::PreviousInstall {

std::vector<std::string> applicationRoots() {
    std::vector<std::string> roots = {"/Applications"};
    const QStringList user = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    if (!user.isEmpty())
        roots.push_back(user.front().toStdString());
    return roots;
}

// The order is the order of preference, since locate() stops at its first match. Two roots and two
// names give four paths, with both names under the first root ahead of the second.
std::vector<std::string> searchPaths(const std::vector<std::string>& roots) {
    std::vector<std::string> paths;
    for (const auto& root : roots)
        for (const auto& name : previousBundleNames)
            paths.push_back(
                QDir(QString::fromStdString(root)).filePath(QString::fromStdString(name)).toStdString());
    return paths;
}

std::string resolved(const std::string& path) {
    const QString clean = QDir::cleanPath(QFileInfo(QString::fromStdString(path)).absoluteFilePath());
    // canonicalFilePath() is empty for a path that does not exist, so the cleaned path stands in
    // and comparisons still have something to work on.
    const QString target = QFileInfo(clean).canonicalFilePath();
    return (target.isEmpty() ? clean : target).toStdString();
}

std::string runningBundlePath() {
    const std::string executable = platform::executablePath().value_or("");
    // The last match picks the innermost bundle. For "/Applications/A.app/Contents/MacOS/a" it is
    // at 15, and 15 + 4 keeps 19 characters, "/Applications/A.app", without the slash.
    const size_t bundle = executable.rfind(".app/");
    if (bundle != std::string::npos)
        return executable.substr(0, bundle + 4);
    return QFileInfo(QString::fromStdString(executable)).absolutePath().toStdString();
}

std::optional<std::string> bundleIdentifier(const std::string& bundlePath) {
    Result<std::string> bytes = platform::readFile(bundlePath + "/Contents/Info.plist");
    if (!bytes)
        return std::nullopt;
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    return PropertyList::topLevelString({data, bytes->size()}, "CFBundleIdentifier");
}

std::optional<std::string> locate(const std::vector<std::string>& candidates,
                                  const std::string& runningBundle) {
    const std::string running = resolved(runningBundle);
    for (const auto& candidate : candidates) {
        // A dangling link exists as a link only; QFileInfo::exists follows it.
        if (!QFileInfo::exists(QString::fromStdString(candidate)))
            continue;
        // The bundle names may include that of the running program, so without this test it could
        // be reported as its own older copy.
        if (resolved(candidate) == running)
            continue;
        const auto identifier = bundleIdentifier(candidate);
        if (!identifier)
            continue;
        for (const auto& known : previousBundleIdentifiers)
            if (*identifier == known)
                return candidate;
    }
    return std::nullopt;
}

Result<void> moveToTrash(const std::string& location, Desktop& desktop) {
    // Resolved before the move, while the links on the path can still be followed. Copies running
    // from elsewhere, or with no known path, are not asked to quit. Nothing waits for them to
    // exit.
    const std::string target = resolved(location);
    for (const auto& identifier : previousBundleIdentifiers)
        for (auto& copy : desktop.runningCopies(identifier))
            if (!copy.bundlePath.empty() && resolved(copy.bundlePath) == target && copy.requestQuit)
                copy.requestQuit();
#ifndef __APPLE__
    // Without the folder that holds the user's Trash, Qt files the item under "files" in the working
    // directory instead.
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir().mkpath(data + "/Trash/files") || !QDir().mkpath(data + "/Trash/info"))
        return Error("Could not move " + location + " to the Trash: there is no folder for the Trash.");
#endif
    QString placed;
    if (!QFile::moveToTrash(QString::fromStdString(location), &placed))
        return Error("Could not move " + location +
                     " to the Trash: it is not there, or it cannot be moved from where it is.");
    // A relative result means the item landed under the working directory, so it is moved back and
    // the call reports failure.
    if (QDir::isRelativePath(placed)) {
        QDir().rename(placed, QString::fromStdString(location));
        return Error("Could not move " + location + " to the Trash: the Trash could not be found.");
    }
    return {};
}

} // namespace quorvel::shell::PreviousInstall
