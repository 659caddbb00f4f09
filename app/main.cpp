#include "app/MainUnit.h"

#include <QApplication>

#include <cstdio>

namespace {

// Without a display Qt would abort with a message about a platform plugin; say instead how to
// run the program on a machine without a screen.
bool DisplayAvailable() {
    return qEnvironmentVariableIsSet("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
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
    form.show();
    const int result = application.exec();
    MainForm = nullptr;
    return result;
}
