#pragma once
// What the window's memo shows, line by line, and the automatic halt's two lines, for the tests
// of the window.

#include "app/MainUnit.h"

#include <QPlainTextEdit>
#include <QString>
#include <QStringList>

namespace apptest {

inline const QString HaltLine1 =
    QStringLiteral("Logging too backed up, risk of memory overflow. Halting.");
inline const QString HaltLine2 = QStringLiteral(
    "May need to use a smaller log format(raw is smallest), or log to a faster drive.");

inline QStringList MemoLines(const TMainForm& form) {
    const QString text = form.LogMemo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

} // namespace apptest
