/*
 * Builds the shared pieces of hand-built tag forms: tab pages, captioned grid fields, two check
 * boxes and the handling of the period edits. Text from a control reaches a tag only through
 * StorePeriod, which checks it first; the other functions just create, place or enable widgets.
 */
#include "ui/forms/TagFormParts.h"

#include "core/TagsUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/OmniSpBusTables.h"

namespace orvik::tagparts {

using forms::Q;

QWidget* AddPage(QTabWidget& pages, const char* name, const char* caption) {
    auto* page = new QWidget(&pages);
    page->setObjectName(name);
    pages.addTab(page, Q(caption));
    return page;
}

// The field must have its object name before this call, since the label's name is derived from it.
// A captioned field takes two grid rows: with row 2 the caption sits in row 2 and the field in row
// 3, so the next one below starts at row 4.
QWidget* AddField(QGridLayout& grid, int row, int column, const char* caption, QWidget* field, int span) {
    QLabel* label = forms::MakeLabel(field->objectName().toUtf8().constData(), caption, field);
    grid.addWidget(label, row, column, 1, span);
    grid.addWidget(field, row + 1, column, 1, span);
    return label;
}

namespace {
QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption, const char* hint) {
    QCheckBox* box = Named<QCheckBox>(parent, name);
    box->setText(Q(caption));
    box->setToolTip(Q(hint));
    return box;
}
}  // namespace

QCheckBox* MakeOPCUpdateBox(QWidget* parent) {
    return CheckBox(parent, "OPCUpdateCheckBox", TagFormPartsTexts::OPCUpdate,
                    TagFormPartsTexts::OPCUpdateHint);
}

QCheckBox* MakePollOnceBox(QWidget* parent) {
    return CheckBox(parent, "PollOnceCheckBox", TagFormPartsTexts::PollOnce, TagFormPartsTexts::PollOnceHint);
}

void StorePeriod(QLineEdit& edit, TTag& tag, int index) {
    const TRuleResult result = CheckTagPeriod(edit.text().toStdString());
    // Returning here keeps the tag's old period. The cast below narrows to 32 bits with no range
    // check of its own, so the bounds are those CheckTagPeriod applies.
    if (!result.Ok()) return MarkInvalid(edit, result.Message);
    MarkValid(edit);
    tag.SetPeriod(index, static_cast<std::uint32_t>(std::get<std::int64_t>(*result.Value)));
}

void EnablePeriods(QLineEdit& main, QLineEdit& reserve, bool enabled) {
    main.setEnabled(enabled);
    reserve.setEnabled(enabled);
}

}  // namespace orvik::tagparts
