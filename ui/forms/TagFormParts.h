#pragma once
// The pieces the hand-built tag forms of the Omni and SPbus kinds share: their pages, fields with a
// caption above them, the OPC check boxes, the poll period edits with their check, and a flag that
// keeps the handlers quiet while a form fills its own controls.
#include <QCheckBox>
#include <QGridLayout>
#include <QLineEdit>
#include <QTabWidget>

namespace orvik {

class TTag;

namespace tagparts {

QWidget* AddPage(QTabWidget& pages, const char* name, const char* caption);

template <class W>
W* Named(QWidget* parent, const char* name) {
    auto* widget = new W(parent);
    widget->setObjectName(name);
    return widget;
}

// A field with its caption ("<name>Label") above it, in the grid's cell (row, column) spanning span
// columns; the label.
QWidget* AddField(QGridLayout& grid, int row, int column, const char* caption, QWidget* field, int span = 1);

// "Обновлять в OPC при отсутствии изменений" and "Однократный опрос", with their hints.
QCheckBox* MakeOPCUpdateBox(QWidget* parent);
QCheckBox* MakePollOnceBox(QWidget* parent);

// Stores the period the edit holds into the tag's period of that index; a refused text marks the
// edit and leaves the period as it was.
void StorePeriod(QLineEdit& edit, TTag& tag, int index);
// Both period edits are enabled exactly when enabled is true (the caller folds in read-only).
void EnablePeriods(QLineEdit& main, QLineEdit& reserve, bool enabled);

// Sets a flag for its scope and puts it back after, also when filling fails.
class TQuiet {
public:
    explicit TQuiet(bool& flag) : FFlag(flag), FWas(flag) { flag = true; }
    ~TQuiet() { FFlag = FWas; }
    TQuiet(const TQuiet&) = delete;
    TQuiet& operator=(const TQuiet&) = delete;

private:
    bool& FFlag;
    bool FWas;
};

}  // namespace tagparts
}  // namespace orvik
