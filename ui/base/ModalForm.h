#pragma once
// The base of the program's modal dialogs: Esc ends one as Cancel, unless the form's work in progress
// holds its close (EnableClose); only the system menu, centred on its owner; opened at the size its
// content asks for, which is also its least size, and never narrower than its title. The user may make
// it larger unless its border is fixed. Tab follows the screen (OrderTabByPosition).
#include <QDialog>

class QRect;
class QTabWidget;

namespace orvik {

// A tab widget asks for the size of the page it shows, not of its tallest page: a form opens fitting
// its first page. Showing a larger page (or a page growing) enlarges the widget and its window at
// once; coming back to a smaller page keeps the size, so the window's buttons stay where they were.
// The modal forms do this for every tab widget they hold when first shown; a second call does
// nothing.
void FitTabsToCurrentPage(QTabWidget& tabs);

// Two parts of a window stand on one row when the middle of either lies within the other's height.
bool OnOneRow(const QRect& a, const QRect& b);

// Tab's order over the window as it reads: each widget's parts row by row from the top, a row from
// the left (parts on one row, by OnOneRow, taken together); a part (a page, a box, a panel) is gone
// through whole before the next. Hidden parts come last, to be placed when they show.
void OrderTabByPosition(QWidget& window);

// The width a window needs for its title bar to show its title whole: the title and the program's
// name after it in the title bar's font, the window's picture and the bar's buttons beside it.
int TitleBarWidth(const QWidget& window);
// Makes the window's layout (or, without one, the window) at least as wide as its title bar needs;
// the modal forms do it when first shown, a message box when made.
void WidenToTitle(QWidget& window);

class TModalForm : public QDialog {
public:
    explicit TModalForm(QWidget* owner = nullptr);

    // Whether the form may close now: a form clears it while a work of its own runs (a download, a
    // reading) and sets it back when the work ends. A refused OK never touches it: the form just does
    // not accept, so Esc and the close box still end it as Cancel.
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
    // Tab goes by the window as it is now: a control shown or moved since takes its place.
    bool focusNextPrevChild(bool next) override;

private:
    bool FEnableClose = true;
    bool FForcing = false;
    bool FPlaced = false;
    bool FFixedBorder = false;
};

}  // namespace orvik
