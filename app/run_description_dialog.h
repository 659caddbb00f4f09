#pragma once
// The dialog that says what the next runs record: each channel's name, unit, scale and offset,
// and the session's subject, experimenter, notes and free fields. Main thread.

#include "logging/run_description.h"

#include <QDialog>

#include <optional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableWidget;

namespace app {

class TRunDescriptionDialog : public QDialog {
    Q_OBJECT

public:
    explicit TRunDescriptionDialog(const logging::TRunDescription& description,
                                   QWidget* parent = nullptr);

    // What the fields say, checked as a preset is (logging::RunDescriptionFromJson, strict):
    // none when one cannot be taken, ProblemLabel then saying why. A channel left at its
    // defaults is left out.
    std::optional<logging::TRunDescription> Description();
    // OK closes the dialog only with a description that can be taken.
    void accept() override;

    // One row per channel number 0 to 15: name, unit, scale, offset (empty: the default).
    QTableWidget* ChannelTable;
    QLineEdit* SubjectEdit;
    QLineEdit* ExperimenterEdit;
    QPlainTextEdit* NotesEdit;
    QPlainTextEdit* FieldsEdit; // KEY=VALUE, one a line
    QLabel* ProblemLabel;
};

} // namespace app
