/*
 * Helps tag forms mix their own controls with table rows, and ties period rows to the tag's
 * poll-once flag.
 */
#include "ui/forms/common/TagFormParts.h"

#include <QFormLayout>
#include <QLabel>

#include "core/TagsUnit.h"
#include "ui/base/FormWidgets.h"

namespace orvik::tagparts {

QLabel* InsertRow(QWidget& page, int row, const char* caption, QWidget* field) {
    // The label's name comes from the field's, so field needs its object name before this call.
    QLabel* label = forms::MakeLabel(field->objectName().toUtf8().constData(), caption, field);
    static_cast<QFormLayout*>(page.layout())->insertRow(row, label, field);
    return label;
}

TTagFieldRow PeriodRow(const char* page, const char* name, const char* caption, const char* key) {
    TTagFieldRow row = TagRows::Period(page, name, caption, key);
    row.Enabled = [](const TTag& tag) { return !tag.FPollOnce; };
    return row;
}

}  // namespace orvik::tagparts
