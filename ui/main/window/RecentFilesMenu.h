#pragma once
// The recent files as entries at the end of the main window's "Файл" menu: each captioned with its
// path (no accelerator letter), carrying its position, opening its file when clicked.
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "ui/main/window/RecentFiles.h"

class QAction;
class QMenu;

namespace orvik {

class TRecentFilesMenu {
public:
    using TOpen = std::function<void(const std::string& path)>;
    // The menu must outlive this object or be freed with the window that owns both.
    TRecentFilesMenu(QMenu& fileMenu, TOpen open);
    ~TRecentFilesMenu();
    TRecentFilesMenu(const TRecentFilesMenu&) = delete;
    TRecentFilesMenu& operator=(const TRecentFilesMenu&) = delete;

    TRecentFiles& Files() { return FFiles; }
    const std::vector<QPointer<QAction>>& Entries() const { return FEntries; }

private:
    void UpdateMenu(const std::vector<std::string>& files);

    QPointer<QMenu> FMenu;
    TOpen FOpen;
    std::vector<QPointer<QAction>> FEntries;
    TRecentFiles FFiles;
};

}  // namespace orvik
