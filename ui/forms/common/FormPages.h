#pragma once
// The pages of a hand-built form: a named page of the page control whose fields stand in a form
// layout, each with its named label to the left.
#include <QFormLayout>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/base/FormWidgets.h"

namespace orvik::forms {

inline QWidget* AddPage(QTabWidget& pages, const char* name, const char* caption) {
    auto* page = new QWidget(&pages);
    page->setObjectName(name);
    pages.addTab(page, Q(caption));
    return page;
}

// The page's fields as rows of a form layout, kept at the top of a taller page.
inline QFormLayout* AddFormRows(QWidget& page) {
    auto* column = new QVBoxLayout(&page);
    auto* rows = new QFormLayout;
    rows->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    column->addLayout(rows);
    column->addStretch();
    return rows;
}

// A field named name with the label "<name>Label" to its left.
template <class W>
W* AddField(QFormLayout& rows, const char* name, const char* caption, W* field) {
    field->setObjectName(name);
    rows.addRow(MakeLabel(name, caption, field), field);
    return field;
}

// The rows of a page laid out in a form layout stay at its top: the page's spare height goes below
// them, not between them (a taller page of the same form would spread them).
inline void KeepRowsAtTop(QWidget* page) {
    if (auto* rows = page ? qobject_cast<QFormLayout*>(page->layout()) : nullptr)
        rows->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// A control with no label of its own (a check box, a group box) across the row.
template <class W>
W* AddRow(QFormLayout& rows, const char* name, W* control) {
    control->setObjectName(name);
    rows.addRow(control);
    return control;
}

}  // namespace orvik::forms
