#include "ui/base/ModalForm.h"

#include <QCloseEvent>
#include <QLayout>
#include <QShowEvent>

#include "foundation/ScopeGuard.h"

namespace orvik {

TModalForm::TModalForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {}

void TModalForm::Cancel() {
    FEnableClose = true;
    reject();
}

void TModalForm::ForceClose() {
    FForcing = true;
    TScopeGuard reset([this] { FForcing = false; });
    done(Rejected);
}

void TModalForm::done(int result) {
    if (!FEnableClose && !FForcing) return;
    QDialog::done(result);
}

void TModalForm::closeEvent(QCloseEvent* event) {
    if (!FEnableClose) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TModalForm::showEvent(QShowEvent* event) {
    if (!FPlaced && !event->spontaneous()) {
        FPlaced = true;
        // The size its controls ask for, fixed: the form cannot be resized.
        if (QLayout* controls = layout()) {
            controls->setSizeConstraint(QLayout::SetFixedSize);
            controls->activate();
        } else {
            setFixedSize(size());
        }
        if (const QWidget* owner = parentWidget()) {
            QRect frame = frameGeometry();
            frame.moveCenter(owner->window()->frameGeometry().center());
            move(frame.topLeft());
        }
    }
    QDialog::showEvent(event);
}

}  // namespace orvik
