#include "app/MainUnit.h"

#include "acquisition/run_control.h"
#include "app/session_end.h"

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

// The toolkit ends the process with exit() when the display connection breaks, from inside the
// event loop; the run still ends as Stop would end it, so its log is complete.
void EndRunAtExit() {
    if (MainForm != nullptr)
        MainForm->EndRunWithoutWindow();
}

} // namespace

int main(int argc, char* argv[]) {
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
    MainForm = &form;
    app::TSessionEnd sessionEnd(form);
    std::atexit(EndRunAtExit);
    form.show();
    const int result = application.exec();
    MainForm = nullptr;
    return result;
}
