#include "app/radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>

namespace app {

namespace {

// The items stand clear of the group's frame.
constexpr int ItemIndent = 5;

} // namespace

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent)
    : QGroupBox(caption, parent), FGroup(new QButtonGroup(this)) {
    FGroup->setExclusive(true);
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        FGroup->addButton(button, i);
        FButtons.push_back(button);
    }
    connect(FGroup, &QButtonGroup::idToggled, this, [this] { UpdateTabStop(); });
    UpdateTabStop();
    ArrangeButtons();
}

int TRadioGroup::ItemIndex() const {
    return FGroup->checkedId();
}

void TRadioGroup::SetItemIndex(int index) {
    if (index >= 0 && index < Count()) {
        Button(index)->setChecked(true);
        return;
    }
    // An exclusive group refuses to uncheck its last checked button.
    FGroup->setExclusive(false);
    for (QRadioButton* button : FButtons)
        button->setChecked(false);
    FGroup->setExclusive(true);
}

void TRadioGroup::resizeEvent(QResizeEvent* event) {
    QGroupBox::resizeEvent(event);
    ArrangeButtons();
}

// One column, the rows shared out evenly below the caption, as the fixed heights of the window
// expect; a row narrower than a button's natural height clips it rather than overflowing.
void TRadioGroup::ArrangeButtons() {
    if (FButtons.empty())
        return;
    const QRect area = contentsRect();
    const int rows = Count();
    for (int i = 0; i < rows; ++i) {
        const int top = area.top() + area.height() * i / rows;
        const int bottom = area.top() + area.height() * (i + 1) / rows;
        Button(i)->setGeometry(area.left() + ItemIndent, top, area.width() - ItemIndent,
                               bottom - top);
    }
}

// The group is one stop in the focus order: its chosen item, or its first when none is chosen;
// the arrow keys move between the items.
void TRadioGroup::UpdateTabStop() {
    const int chosen = ItemIndex();
    for (int i = 0; i < Count(); ++i)
        Button(i)->setFocusPolicy(i == (chosen < 0 ? 0 : chosen) ? Qt::StrongFocus
                                                                 : Qt::ClickFocus);
}

} // namespace app
