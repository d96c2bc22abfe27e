#pragma once
// The register of the modal dialogs open at this moment, so that a run start can close every one of
// them before it uses the objects they edit. Main thread only; it never creates, shows or frees a form.
#include <QPointer>
#include <QWidget>

#include <vector>

class QDialog;

namespace orvik {

class TDialogsControl {
public:
    // Right before the form runs modally.
    void AddForm(QWidget* form);
    // Right after its modal loop ended, on every way out: drops the form's first entry; a form that
    // is not registered is ignored.
    void RemoveForm(QWidget* form);
    // Closes every registered dialog from the last registered (the innermost) to the oldest, each as
    // Cancel and whatever its close permission says (one that held its close back after a refused OK
    // would stay open over the run, editing objects the run uses); an entry that fails is dropped
    // all the same and the next one still closed. Never raises.
    void CloseAllWindows();
    int GetCount() const { return static_cast<int>(FList.size()); }

private:
    std::vector<QPointer<QWidget>> FList;  // not owned
};

// The one register of the process.
TDialogsControl& DialogsControl();

// How every opener runs a dialog: registered while it runs modally, unregistered on every way out.
// The opener applies the dialog's work only when Exec gave Accepted (a run start ends it as Rejected).
class TRegisteredDialog {
public:
    explicit TRegisteredDialog(QDialog& dialog);
    ~TRegisteredDialog();
    TRegisteredDialog(const TRegisteredDialog&) = delete;
    TRegisteredDialog& operator=(const TRegisteredDialog&) = delete;
    int Exec();

private:
    QDialog& FDialog;
};

}  // namespace orvik
