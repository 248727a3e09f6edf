#include "shell/Screenshots.h"

#include "shell/AppDelegate.h"
#include "shell/Views.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPixmap>
#include <QWidget>

namespace quorvel::shell {

namespace {

// Runs the event loop until the condition holds or the time is up; true when it held.
template <class Condition> bool settle(Condition condition, int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets a widget that was just shown be laid out and mapped before it is drawn.
void letDraw() {
    settle([] { return false; }, 250);
}

// "Sending limit" as "sending-limit".
std::string fileNameOf(const QString& pane) {
    std::string name;
    for (QChar c : pane.toLower())
        if (c.isLetterOrNumber())
            name.push_back(c.toLatin1());
        else if (!name.empty() && name.back() != '-')
            name.push_back('-');
    return name;
}

} // namespace

Result<std::vector<std::string>> Screenshots::take(AppDelegate& delegate, const std::string& directory) {
    const QString folder = QString::fromStdString(directory);
    if (!QDir().mkpath(folder))
        return Error("Could not make the folder " + directory + " for the screenshots.");
    AgentModel& model = delegate.model();
    (void)settle([&] { return model.isRunning() && model.certificateSummary() != "Checking…"; }, 10000);

    std::vector<std::string> written;
    auto save = [&](QWidget& widget, const char* name) -> Result<void> {
        const QString path = QDir(folder).filePath(name);
        if (!widget.grab().save(path, "PNG"))
            return Error("Could not write the screenshot " + path.toStdString() + ".");
        written.push_back(path.toStdString());
        return {};
    };

    delegate.openSettings();
    letDraw();
    auto* settings = delegate.settingsWindow()->findChild<SettingsView*>();
    if (!settings)
        return Error("The Settings window has no content to draw.");
    for (const QString& pane : settings->paneTitles()) {
        settings->showPane(pane);
        letDraw();
        const std::string name = "settings-" + fileNameOf(pane) + ".png";
        if (auto saved = save(*delegate.settingsWindow(), name.c_str()); !saved)
            return saved.error();
    }
    settings->showPane(settings->paneTitles().front());
    delegate.settingsWindow()->hide();

    delegate.openPairBrowser();
    letDraw();
    if (auto saved = save(*delegate.pairBrowserWindow(), "pair-browser.png"); !saved)
        return saved.error();
    delegate.pairBrowserWindow()->hide();

    delegate.openAbout();
    letDraw();
    if (auto saved = save(*delegate.aboutWindow(), "about.png"); !saved)
        return saved.error();
    delegate.aboutWindow()->hide();

    // The tray's own menu needs a tray host to open; the same menu, opened on its own, looks the same.
    QMenu menu;
    delegate.menuWillOpen();
    delegate.fillMenu(menu);
    menu.popup(QPoint(40, 40));
    (void)settle([&] { return menu.isVisible(); }, 2000);
    letDraw();
    if (auto saved = save(menu, "menu.png"); !saved)
        return saved.error();
    menu.hide();
    return written;
}

} // namespace quorvel::shell
