#pragma once
// The certificates dialog: the OPC UA server's trusted and untrusted certificate files, one list
// above the other, with their toolbars and context menus. It has no OK: every action takes effect on
// disk at once (TCertificateStore).
#include <QDialog>

#include <cstddef>
#include <vector>

#include "ui/main/dialogs/CertificateStore.h"

class QAction;
class QTreeWidget;

namespace orvik {

// A window of its own size (it can be resized), shown modally.
class TCeritificateForm : public QDialog {
public:
    explicit TCeritificateForm(QWidget* owner = nullptr, TCertificateStore store = TCertificateStore());

    void AddCertificate();
    void Move(TCertificateList from);
    void Delete(TCertificateList list);
    // Both lists from disk again.
    void Reload();

private:
    QTreeWidget* View(TCertificateList list) const;
    std::vector<std::size_t> SelectedRows(TCertificateList list) const;
    void Show(TCertificateList list);
    // The list's move and delete buttons and menu items act on its selected rows: enabled only then.
    void EnableCommands(TCertificateList list);

    TCertificateStore FStore;
    QTreeWidget* TrustedListView;
    QTreeWidget* UntrustedListView;
    std::vector<QAction*> FTrustedSelectionCommands, FUntrustedSelectionCommands;
};

// "Сертификаты OPCUA": the dialog, registered while it runs.
void ShowCertificatesWindow(QWidget* owner);

}  // namespace orvik
