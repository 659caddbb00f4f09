/*
 * Reads the command line, checks that there is a display, then opens the viewer's window and runs
 * Qt's event loop. Usage errors and a missing display end the program with status 2 before
 * QApplication is constructed. A named file is opened directly; otherwise the window follows a
 * folder, taken from the saved settings or else the current directory. A log that can't be opened,
 * or a folder without one, is only reported on stderr, and the window stays open.
 */
#include "logging/log_folder_setting.h"
#include "platform/command_line.h"
#include "viewer/lanes_widget.h"
#include "viewer/view_window.h"

#include <QApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

const char Usage[] =
    "Usage: adlog-view [--seconds S] [FILE]\n"
    "Shows a log of adlog (raw, All-channels CSV or Single-sample CSV): one lane per channel in\n"
    "volts over time, while it is being written or afterwards. Without FILE, the newest log in\n"
    "the folder chosen in the logger's window, or else in the current directory. The file is\n"
    "only read.\n"
    "\n"
    "  --seconds S   seconds shown while following a growing log (default 10)\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "  -geometry WxH+X+Y, -platform NAME, -display X, -style NAME   passed on to Qt\n"
    "\n"
    "Keys: + and - zoom, arrows pan, Home whole file, F follow, A auto-scale, 0 full scale.\n"
    "Mouse: wheel zooms, drag pans, right-drag zooms to a range, Ctrl+wheel zooms a lane.\n";

// Asked before QApplication is constructed, because Qt aborts the process when it can't start a
// platform plugin. An empty DISPLAY or WAYLAND_DISPLAY counts as missing, while QT_QPA_PLATFORM
// only has to be set.
bool DisplayAvailable() {
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char* argv[]) {
    std::string file;
    double seconds = 10;
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next()) {
            if (line.HelpOrVersion("adlog-view", Usage))
                return 0;
            if (line.Is("--seconds")) {
                const std::string value(line.Value());
                char* end = nullptr;
                seconds = std::strtod(value.c_str(), &end);
                // The whole text must be a number, so "10s" fails at the s. Writing !(seconds > 0)
                // instead of seconds <= 0 also turns away NaN.
                if (value.empty() || *end != '\0' || !(seconds > 0)) {
                    std::fprintf(stderr,
                                 "adlog-view: --seconds wants a positive number, not \"%s\"\n",
                                 value.c_str());
                    return 2;
                }
                continue;
            }
            // Qt's own options, read by QApplication.
            if (line.Is("-geometry") || line.Is("-platform") || line.Is("-display") ||
                line.Is("-style")) {
                // Takes the option's value off the line, so that the next round does not read it
                // as the log file.
                line.Value();
                continue;
            }
            if (line.IsOption()) {
                std::fprintf(stderr, "adlog-view: unknown option %s (see --help)\n",
                             std::string(line.Argument()).c_str());
                return 2;
            }
            if (!file.empty()) {
                std::fprintf(stderr, "adlog-view: one file at a time (see --help)\n");
                return 2;
            }
            file = line.Argument();
        }
    } catch (const platform::EUsageError& problem) {
        std::fprintf(stderr, "adlog-view: %s (see --help)\n", problem.what());
        return 2;
    }
    // Comes after the options, so --help and --version work without a display.
    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "adlog-view: no display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "To run it without a screen, use a virtual X server:\n"
                     "    xvfb-run -a %s\n",
                     argv[0]);
        return 2;
    }
    // Must exist before the window, as Qt allows no widget without it.
    QApplication application(argc, argv);
    TViewWindow window;
    window.SetFollowSeconds(seconds);
    window.show();
    if (file.empty()) {
        // The folder the logger's window logs into, as the user chose it there.
        const QString chosen =
            QSettings(QString::fromLatin1(logging::LogFolderSettingsOrganization),
                      QString::fromLatin1(logging::LogFolderSettingsApplication))
                .value(QString::fromLatin1(logging::LogFolderSettingsKey))
                .toString();
        std::string directory = chosen.toStdString();
        char current[4096];
        // If getcwd fails too, the directory stays empty and the window opens without a folder to
        // follow.
        if (directory.empty() && ::getcwd(current, sizeof current))
            directory = current;
        // The newest log there, and the next run's when the logger starts one.
        if (!directory.empty() && !window.FollowFolder(QString::fromStdString(directory)))
            std::fprintf(stderr, "adlog-view: no log in %s yet\n", directory.c_str());
        return application.exec();
    }
    if (!window.OpenLog(QString::fromStdString(file)))
        std::fprintf(stderr, "adlog-view: %s\n", window.Message().toLocal8Bit().constData());
    return application.exec();
}
