#pragma once
// What the hand-built parts of the table tag forms share: a control of the form's own (an address,
// a catalogue choice) placed among the table's rows, and the poll period rows, which polling once
// leaves unused.
#include "ui/forms/common/FieldTable.h"

class QLabel;
class QWidget;

namespace orvik::tagparts {

// Puts field, captioned on its left by a label "<name>Label", as row `row` of the table page's
// form layout; the label.
QLabel* InsertRow(QWidget& page, int row, const char* caption, QWidget* field);

// The poll period row of that key ("period" or "rperiod"), zero or more; enabled while the tag is
// not polled once.
TTagFieldRow PeriodRow(const char* page, const char* name, const char* caption, const char* key);

}  // namespace orvik::tagparts
