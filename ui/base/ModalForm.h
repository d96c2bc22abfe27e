#pragma once
// The base of the program's modal dialogs: Esc ends one as Cancel, unless the form holds its close
// back (EnableClose); a single fixed border with only the system menu, centred on its owner.
#include <QDialog>

namespace orvik {

class TModalForm : public QDialog {
public:
    explicit TModalForm(QWidget* owner = nullptr);

    // Whether the form may close now. A form whose OK refused its input clears it, so that Esc and
    // the close box keep the form open too, until Cancel.
    bool GetEnableClose() const { return FEnableClose; }
    void SetEnableClose(bool enable) { FEnableClose = enable; }
    // The Cancel button's step: lets the form close and ends it as Cancel.
    void Cancel();
    // Ends the dialog as Cancel whatever EnableClose says (a run start closing every open dialog). A
    // form with work in progress stops that work first, then calls this.
    virtual void ForceClose();

    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool FEnableClose = true;
    bool FForcing = false;
    bool FPlaced = false;
};

}  // namespace orvik
