/*
 * Settles on one program path, then launches it detached; if either step fails the caller gets a
 * sentence ready to show.
 */
#include "app/viewer_launch.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace app {

QString StartViewer(const QString& programFolder, const QString& searchPath,
                    const QStringList& arguments, const QString& folder) {
    const QString name = QStringLiteral("adlog-view");
    QString program = QDir(programFolder).filePath(name);
    if (!QFileInfo(program).isExecutable()) {
        const QStringList folders = searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // Given an empty list, findExecutable would search the process's own PATH, so an empty
        // searchPath has to end as no program here.
        program = folders.isEmpty() ? QString() : QStandardPaths::findExecutable(name, folders);
    }
    if (program.isEmpty())
        return QStringLiteral("There is no %1 in %2 (the logger's folder) nor on PATH (%3).")
            .arg(name, QDir::toNativeSeparators(programFolder), searchPath);
    // A detached child is not tied to this object, which may go out of scope while the viewer runs
    // on.
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    if (!process.startDetached())
        return QStringLiteral("%1: %2.").arg(QDir::toNativeSeparators(program),
                                             process.errorString());
    return QString();
}

} // namespace app
