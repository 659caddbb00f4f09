#include "app/MainUnit.h"

#include "acquisition/board_lock.h"
#include "acquisition/run_check.h"
#include "acquisition/run_control.h"
#include "app/session_end.h"
#include "platform/command_line.h"

#include "latency_rate.h"
#include "wake_probe.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace {

// Without a display Qt would abort with a message about a platform plugin; say instead how to
// run the program on a machine without a screen.
bool DisplayAvailable() {
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

const char UsageText[] =
    "Usage: adlog [--help] [--version]\n"
    "\n"
    "Records analog-to-digital data from a data-acquisition board to a disk file. The window\n"
    "lists the boards the driver (libbremlo.so) reports; Go (Enter) starts a run, Stop (Esc)\n"
    "ends it. The log is written to the log folder the status bar shows (Ctrl+O chooses it;\n"
    "at first the current directory), named after the start time and the settings. During a\n"
    "run Ctrl+M marks the moment; F2 shows the run in adlog-view.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

// The toolkit ends the process with exit() when the display connection breaks, from inside the
// event loop; the run still ends as Stop would end it, so its log is complete.
void EndRunAtExit() {
    if (MainForm != nullptr)
        MainForm->EndRunWithoutWindow();
}

} // namespace

int main(int argc, char* argv[]) {
    // Answered before the toolkit starts, so they work where there is no display; every other
    // argument is the toolkit's.
    platform::TCommandLine line(argc, argv);
    try {
        while (line.Next())
            if (line.HelpOrVersion("adlog", UsageText))
                return 0;
    } catch (const platform::EUsageError& problem) {
        std::fprintf(stderr, "adlog: %s\n", problem.what());
        return 2;
    }
    if (!DisplayAvailable()) {
        std::fprintf(stderr,
                     "adlog: no display (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "To run it without a screen, use a virtual X server:\n"
                     "    xvfb-run -a %s\n",
                     argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    TMainForm form;
    form.RunControl().BoardLockFolder = acquisition::BoardLockFolder();
    form.CheckBeforeGo = [](const acquisition::TWindowSettings& settings) {
        // The simulated board's FIFO and the transfer size it answers Go's request with; the
        // window plans no length, so the space is said as the time it lasts.
        const auto request = acquisition::CheckRequestFor(
            settings, std::nullopt,
            latency::BufferWords(latency::DefaultFifoWords, latency::DefaultTransferBytes),
            latency::WorstWakeLateness);
        return request ? acquisition::RunCheckLine(acquisition::CheckRun(*request)) : std::string();
    };
    MainForm = &form;
    app::TSessionEnd sessionEnd(form);
    std::atexit(EndRunAtExit);
    form.show();
    const int result = application.exec();
    MainForm = nullptr;
    return result;
}
