#pragma once
// The base of the program's modal dialogs: Esc ends one as Cancel, unless the form holds its close
// back (EnableClose); only the system menu, centred on its owner; opened at the size its content
// asks for, which is also its least size. The user may make it larger unless its border is fixed.
#include <QDialog>

class QTabWidget;

namespace orvik {

// A tab widget asks for the size of the page it shows, not of its tallest page: a form opens fitting
// its first page. Showing a larger page (or a page growing) enlarges the widget and its window at
// once; coming back to a smaller page keeps the size, so the window's buttons stay where they were.
// The modal forms do this for every tab widget they hold when first shown; a second call does
// nothing.
void FitTabsToCurrentPage(QTabWidget& tabs);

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

    // A form whose design gives a fixed border keeps the size its content asks for: the user cannot
    // resize it (it still grows when a tab widget shows a larger page). Set before it is shown.
    bool GetFixedBorder() const { return FFixedBorder; }
    void SetFixedBorder(bool fixed);

    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool FEnableClose = true;
    bool FForcing = false;
    bool FPlaced = false;
    bool FFixedBorder = false;
};

}  // namespace orvik
