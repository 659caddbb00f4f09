/*
 * Lets the user edit a run description as text and hands it back only when it passes a preset's
 * checks. The constructor spreads the description over the table and the edits, leaving default
 * values blank. Description() goes the other way: it builds a JSON value from the widgets and lets
 * logging::RunDescriptionFromJson judge it. The widgets are the only state, so the description
 * passed in is not kept, and accept() runs the same conversion to decide whether the dialog may
 * close.
 */
#include "app/run_description_dialog.h"

#include <nlohmann/json.hpp>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <QVBoxLayout>

namespace app {

namespace {

// The row number is the channel number, so this also bounds the channel indexes the dialog can
// show.
constexpr int ChannelRows = 16;
// Columns stands last so that it equals the number of columns; a new column goes before it, and
// the header labels follow the same order.
enum TColumn { ColumnName, ColumnUnit, ColumnScale, ColumnOffset, Columns };

QString Text(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

TRunDescriptionDialog::TRunDescriptionDialog(const logging::TRunDescription& description,
                                             QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("What the runs record"));
    ChannelTable = new QTableWidget(ChannelRows, Columns, this);
    ChannelTable->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Unit"),
                                             QStringLiteral("Scale"), QStringLiteral("Offset")});
    // Rows are labelled with one hexadecimal digit: row 9 is Ch9, row 10 is ChA, row 15 is ChF.
    QStringList rows;
    for (int row = 0; row < ChannelRows; ++row) {
        rows << QStringLiteral("Ch") + QString::number(row, 16).toUpper();
        // QTableWidget::item() returns null for a cell that was never given an item; the code
        // below and Description() use the cells without a test, so each one gets an item here.
        for (int column = 0; column < Columns; ++column)
            ChannelTable->setItem(row, column, new QTableWidgetItem());
    }
    ChannelTable->setVerticalHeaderLabels(rows);
    ChannelTable->horizontalHeader()->setSectionResizeMode(ColumnName, QHeaderView::Stretch);
    ChannelTable->setToolTip(QStringLiteral(
        "A channel's value in its unit is volts x scale + offset (empty: V, 1 and 0). A run of "
        "n channels records 0 to n/2 - 1 and 8 to 8 + n/2 - 1."));
    for (const logging::TChannelInfo& channel : description.Channels) {
        // A channel numbered 16 or more has no row, so it is also absent from what Description()
        // returns.
        if (channel.Index >= ChannelRows)
            continue;
        const int row = static_cast<int>(channel.Index);
        ChannelTable->item(row, ColumnName)->setText(Text(channel.Name));
        if (channel.Unit != logging::DefaultChannelUnit)
            ChannelTable->item(row, ColumnUnit)->setText(Text(channel.Unit));
        // Scale and offset are shown as a pair: scale 2 with offset 0 fills in both cells.
        // Seventeen significant digits bring a double back unchanged from its text, so 0.1 appears
        // as 0.10000000000000001.
        if (channel.Scale != 1 || channel.Offset != 0) {
            ChannelTable->item(row, ColumnScale)->setText(QString::number(channel.Scale, 'g', 17));
            ChannelTable->item(row, ColumnOffset)
                ->setText(QString::number(channel.Offset, 'g', 17));
        }
    }
    SubjectEdit = new QLineEdit(Text(description.Session.Subject), this);
    ExperimenterEdit = new QLineEdit(Text(description.Session.Experimenter), this);
    NotesEdit = new QPlainTextEdit(Text(description.Session.Notes), this);
    QString fields;
    for (const auto& [key, value] : description.Session.Fields)
        fields += Text(key) + QLatin1Char('=') + Text(value) + QLatin1Char('\n');
    FieldsEdit = new QPlainTextEdit(fields, this);
    FieldsEdit->setPlaceholderText(QStringLiteral("KEY=VALUE, one a line"));
    ProblemLabel = new QLabel(this);
    // Messages quote what the user typed; as plain text, a typed <b> is shown and not taken for
    // markup.
    ProblemLabel->setTextFormat(Qt::PlainText);
    ProblemLabel->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &TRunDescriptionDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TRunDescriptionDialog::reject);

    auto* form = new QFormLayout();
    form->addRow(QStringLiteral("Subject"), SubjectEdit);
    form->addRow(QStringLiteral("Experimenter"), ExperimenterEdit);
    form->addRow(QStringLiteral("Notes"), NotesEdit);
    form->addRow(QStringLiteral("Fields"), FieldsEdit);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(ChannelTable, 1);
    layout->addLayout(form);
    layout->addWidget(ProblemLabel);
    layout->addWidget(buttons);
    resize(520, 640);
}

// Stops at the first problem found, so ProblemLabel holds one message at a time; clearing it first
// keeps an earlier message from outliving its cause.
std::optional<logging::TRunDescription> TRunDescriptionDialog::Description() {
    using nlohmann::json;
    ProblemLabel->clear();
    const auto fail = [&](const QString& problem) -> std::optional<logging::TRunDescription> {
        ProblemLabel->setText(problem);
        return std::nullopt;
    };
    // The fields as a preset holds them, checked by the preset's own rules.
    json channels = json::array();
    for (int row = 0; row < ChannelRows; ++row) {
        const auto cell = [&](int column) {
            return ChannelTable->item(row, column)->text().trimmed();
        };
        // The name is taken untrimmed, unlike the other cells, so a name made of spaces still
        // counts as filled in and keeps its row.
        const QString name = ChannelTable->item(row, ColumnName)->text();
        const QString unit = cell(ColumnUnit);
        const QString scale = cell(ColumnScale);
        const QString offset = cell(ColumnOffset);
        if (name.isEmpty() && unit.isEmpty() && scale.isEmpty() && offset.isEmpty())
            continue;
        // A row with only the unit mV in row 3 becomes index 3, an empty name and that unit; blank
        // cells get no key, which leaves the default to the reader of the JSON.
        json entry = {{"index", static_cast<unsigned>(row)}, {"name", name.toStdString()}};
        if (!unit.isEmpty())
            entry["unit"] = unit.toStdString();
        bool number = true;
        if (!scale.isEmpty())
            entry["scale"] = scale.toDouble(&number);
        if (number && !offset.isEmpty())
            entry["offset"] = offset.toDouble(&number);
        if (!number)
            return fail(QStringLiteral("Ch%1: the scale and the offset must be numbers.")
                            .arg(QString::number(row, 16).toUpper()));
        channels.push_back(std::move(entry));
    }
    json fields = json::object();
    for (const QString& line : FieldsEdit->toPlainText().split(QLatin1Char('\n'))) {
        if (line.trimmed().isEmpty())
            continue;
        // Only the first equals sign separates, so rig=a=b gives the key rig and the value a=b.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            return fail(QStringLiteral("A field is KEY=VALUE, not \"%1\".").arg(line));
        // The key loses its surrounding spaces and the value keeps them. When a key is repeated,
        // the last line wins.
        fields[line.left(equals).trimmed().toStdString()] = line.mid(equals + 1).toStdString();
    }
    const json value = {{"channels_info", channels},
                        {"session",
                         {{"subject", SubjectEdit->text().toStdString()},
                          {"experimenter", ExperimenterEdit->text().toStdString()},
                          {"notes", NotesEdit->toPlainText().toStdString()},
                          {"fields", fields}}}};
    std::string problem;
    std::optional<logging::TRunDescription> description =
        logging::RunDescriptionFromJson(value, /*strict=*/true, &problem);
    if (!description)
        return fail(QString::fromStdString(problem) + QLatin1Char('.'));
    return description;
}

// The description built here is dropped; the call serves as the check and, on failure, leaves the
// reason in ProblemLabel while the dialog stays open.
void TRunDescriptionDialog::accept() {
    if (Description())
        QDialog::accept();
}

} // namespace app
