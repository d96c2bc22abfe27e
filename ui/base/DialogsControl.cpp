#include "ui/base/DialogsControl.h"

#include <QDialog>

#include <algorithm>

#include "ui/base/ModalForm.h"

namespace orvik {

namespace {

void CloseAsCancel(QWidget& form) {
    if (auto* modal = dynamic_cast<TModalForm*>(&form)) {
        modal->ForceClose();
    } else if (auto* dialog = dynamic_cast<QDialog*>(&form)) {
        dialog->setResult(QDialog::Rejected);
        dialog->reject();
    } else {
        form.close();
    }
}

}  // namespace

void TDialogsControl::AddForm(QWidget* form) {
    FList.emplace_back(form);
}

void TDialogsControl::RemoveForm(QWidget* form) {
    const auto it = std::find(FList.begin(), FList.end(), form);
    if (it != FList.end()) FList.erase(it);
}

void TDialogsControl::CloseAllWindows() {
    while (!FList.empty()) {
        // The entry goes before its form is closed, so it is dropped even when closing fails.
        const QPointer<QWidget> form = FList.back();
        FList.pop_back();
        try {
            if (form) CloseAsCancel(*form);  // a form freed while registered is only dropped
        } catch (...) {
            // A form that fails to close must not keep the run from starting.
        }
    }
}

TDialogsControl& DialogsControl() {
    static TDialogsControl control;
    return control;
}

TRegisteredDialog::TRegisteredDialog(QDialog& dialog) : FDialog(dialog) {
    DialogsControl().AddForm(&FDialog);
}

TRegisteredDialog::~TRegisteredDialog() {
    DialogsControl().RemoveForm(&FDialog);
}

int TRegisteredDialog::Exec() {
    return FDialog.exec();
}

}  // namespace orvik
