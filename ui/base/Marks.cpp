/*
 * Shows a refused input by changing the widget's palette and tool tip, and undoes both once the
 * input is accepted. TEditNumber offers the same marks to number parsers through INumberEdit,
 * working on a line edit it only refers to, which must outlive it.
 */
#include "ui/base/Marks.h"

#include <QLineEdit>
#include <QPalette>

namespace orvik {

void MarkInvalid(QWidget& widget, const std::string& hint, bool keepTextColour) {
    QPalette marked = widget.palette();
    marked.setColor(QPalette::Base, Qt::red);
    if (!keepTextColour) marked.setColor(QPalette::Text, Qt::yellow);
    widget.setPalette(marked);
    widget.setToolTip(QString::fromStdString(hint));
}

void MarkValid(QWidget& widget) {
    // A palette that sets nothing: the widget takes its colours from its parent and style again.
    widget.setPalette(QPalette());
    widget.setToolTip(QString());
}

TEditNumber::TEditNumber(QLineEdit& edit, bool keepTextColour)
    : FEdit(edit), FKeepTextColour(keepTextColour) {}

std::string TEditNumber::GetText() const {
    return FEdit.text().toStdString();
}

void TEditNumber::SetHint(const std::string& hint) {
    FEdit.setToolTip(QString::fromStdString(hint));
}

// The hint is taken from the current tool tip, so SetHint has to come before SetErrorLook(true);
// SetErrorLook(false) clears it.
void TEditNumber::SetErrorLook(bool error) {
    if (error)
        MarkInvalid(FEdit, FEdit.toolTip().toStdString(), FKeepTextColour);
    else
        MarkValid(FEdit);
}

}  // namespace orvik
