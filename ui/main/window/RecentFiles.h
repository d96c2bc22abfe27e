#pragma once
// The recently used configuration files, most recent first, kept in the user's key store and shown
// as entries at the end of the main window's "Файл" menu. No Qt: the menu is reached through the
// hook the window sets. Main thread only.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace orvik {

namespace RecentFilesTexts {
inline constexpr const char* Key = "Software\\orvik\\LastFiles";
inline constexpr const char* ValuePrefix = "file";
}  // namespace RecentFilesTexts

class TRecentFiles {
public:
    static constexpr std::size_t MaxFiles = 5;

    // Shows the list (its entries replace the ones shown before); entries carry their position.
    using TMenuUpdate = std::function<void(const std::vector<std::string>& files)>;
    explicit TRecentFiles(TMenuUpdate updateMenu = {});

    // Reads every value of the key in stored order (the key is made when missing), then the menu.
    void LoadRecentFile();
    // Moves or puts the file first (exact comparison), keeps at most MaxFiles, writes file1...
    // in list order and updates the menu. Values past the list from earlier writes stay.
    void AddRecentFile(const std::string& fileName);
    // The path at that position; empty past the end.
    std::string GetFilePath(std::size_t index) const;
    const std::vector<std::string>& Files() const { return FFiles; }

private:
    void UpdateMenu();

    std::vector<std::string> FFiles;
    TMenuUpdate FUpdateMenu;
};

}  // namespace orvik
