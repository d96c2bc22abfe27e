#include "ui/base/EmbeddedForm.h"

#include <QLayout>
#include <QVBoxLayout>

namespace orvik {

TEmbeddedForm::TEmbeddedForm(QWidget* owner) : QWidget(owner, Qt::Window), FAsChild(false) {}

TEmbeddedForm::TEmbeddedForm(QWidget* /*owner: holds the panel, which frees the form*/, QWidget& panel)
    : QWidget(&panel), FAsChild(true) {
    setContentsMargins(0, 0, 0, 0);
    QLayout* fill = panel.layout();
    if (!fill) {
        fill = new QVBoxLayout(&panel);
        fill->setContentsMargins(0, 0, 0, 0);
    }
    fill->addWidget(this);
}

}  // namespace orvik
