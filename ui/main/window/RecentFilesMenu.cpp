#include "ui/main/window/RecentFilesMenu.h"

#include <QAction>
#include <QMenu>

namespace orvik {

TRecentFilesMenu::TRecentFilesMenu(QMenu& fileMenu, TOpen open)
    : FMenu(&fileMenu),
      FOpen(std::move(open)),
      FFiles([this](const std::vector<std::string>& files) { UpdateMenu(files); }) {}

TRecentFilesMenu::~TRecentFilesMenu() {
    for (const QPointer<QAction>& entry : FEntries) delete entry.data();
}

void TRecentFilesMenu::UpdateMenu(const std::vector<std::string>& files) {
    // The open of a clicked entry puts its file first, which lands here while that entry's signal
    // still runs: the old entries leave the menu now and are freed once the click is over.
    for (const QPointer<QAction>& entry : FEntries) {
        if (!entry) continue;
        if (FMenu) FMenu->removeAction(entry);
        entry->deleteLater();
    }
    FEntries.clear();
    if (!FMenu) return;
    for (std::size_t i = 0; i < files.size(); ++i) {
        QString caption = QString::fromStdString(files[i]);
        // A path is shown as it is: "&" would otherwise make an accelerator letter.
        caption.replace('&', "&&");
        auto* entry = new QAction(caption, FMenu);
        entry->setObjectName(QString("RecentFile%1").arg(i + 1));
        entry->setData(static_cast<int>(i));
        QObject::connect(entry, &QAction::triggered, entry, [this, i] {
            if (FOpen) FOpen(FFiles.GetFilePath(i));
        });
        FMenu->addAction(entry);
        FEntries.emplace_back(entry);
    }
}

}  // namespace orvik
