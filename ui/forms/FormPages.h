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

// A control with no label of its own (a check box, a group box) across the row.
template <class W>
W* AddRow(QFormLayout& rows, const char* name, W* control) {
    control->setObjectName(name);
    rows.addRow(control);
    return control;
}

}  // namespace orvik::forms
