#pragma once
// A captioned group of exclusive choices addressed by item index, where -1 means that no item
// is chosen, a state the program can set even though the user cannot reach it.

#include <QGroupBox>
#include <QStringList>

#include <vector>

class QButtonGroup;
class QRadioButton;

namespace app {

class TRadioGroup : public QGroupBox {
    Q_OBJECT

public:
    TRadioGroup(const QString& caption, const QStringList& items, QWidget* parent = nullptr);

    int ItemIndex() const;
    // Any index outside the items chooses none.
    void SetItemIndex(int index);
    int Count() const { return static_cast<int>(FButtons.size()); }
    QRadioButton* Button(int index) const { return FButtons.at(static_cast<std::size_t>(index)); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void ArrangeButtons();
    void UpdateTabStop();

    QButtonGroup* FGroup;
    std::vector<QRadioButton*> FButtons;
};

} // namespace app
