#pragma once
// Starting the viewer (adlog-view) from the logger's window: the one installed or built beside
// the logger first, else whichever the search path finds.

#include <QString>
#include <QStringList>

namespace app {

// Starts the viewer detached, with `arguments`, in `folder`: `programFolder`/adlog-view when it
// is an executable file there, else the first adlog-view in the folders of `searchPath` (a
// PATH: folders separated by ':'). Returns why it could not be started, naming where it looked
// or what the system said; empty when it started. Main thread; blocks until the program has
// been started (a fork and an exec), allocates.
QString StartViewer(const QString& programFolder, const QString& searchPath,
                    const QStringList& arguments, const QString& folder);

} // namespace app
