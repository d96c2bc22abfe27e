/*
 * Keeps the recent list in memory and mirrors it to the user's key store. A load replaces the list
 * with the stored values; an add reorders the list, then writes it out from the top. Both end by
 * handing the whole list to the menu hook. An add made before the load starts from an empty list
 * and writes over the stored file1.
 */
#include "ui/main/window/RecentFiles.h"

#include <algorithm>

#include "foundation/Logs.h"
#include "foundation/OSUnit.h"

namespace orvik {

TRecentFiles::TRecentFiles(TMenuUpdate updateMenu) : FUpdateMenu(std::move(updateMenu)) {}

void TRecentFiles::LoadRecentFile() {
    auto keys = UserKeys();
    std::string error;
    if (!keys.KeyExists(RecentFilesTexts::Key) && !keys.CreateKey(RecentFilesTexts::Key, &error))
        SaveAppLog(error);
    FFiles.clear();
    // Takes all readable values, even beyond MaxFiles; the next add trims the list.
    for (const std::string& name : keys.ValueNames(RecentFilesTexts::Key))
        if (auto value = keys.ReadString(RecentFilesTexts::Key, name)) FFiles.push_back(*value);
    UpdateMenu();
}

void TRecentFiles::AddRecentFile(const std::string& fileName) {
    // Erasing first keeps a path from appearing twice: adding B to C, B, A gives B, C, A.
    const auto found = std::find(FFiles.begin(), FFiles.end(), fileName);
    if (found != FFiles.end()) FFiles.erase(found);
    FFiles.insert(FFiles.begin(), fileName);
    if (FFiles.size() > MaxFiles) FFiles.resize(MaxFiles);
    auto keys = UserKeys();
    std::string error;
    for (std::size_t i = 0; i < FFiles.size(); ++i)
        if (!keys.WriteString(RecentFilesTexts::Key, RecentFilesTexts::ValuePrefix + std::to_string(i + 1),
                              FFiles[i], &error)) {
            // The list still holds the file for this session; the store's failure is only logged.
            SaveAppLog(error);
            break;
        }
    UpdateMenu();
}

std::string TRecentFiles::GetFilePath(std::size_t index) const {
    return index < FFiles.size() ? FFiles[index] : std::string();
}

void TRecentFiles::UpdateMenu() {
    if (FUpdateMenu) FUpdateMenu(FFiles);
}

}  // namespace orvik
