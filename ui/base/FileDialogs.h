#pragma once
// File and folder choices go through one seam, so the windows' tests answer them from a script. The
// default is Qt's own (non-native) file dialog. Filters are written as the forms give them:
// "Файл конфигурации (*.cfx)|*.cfx", description and patterns in pairs.
#include <optional>
#include <string>

namespace orvik {

struct TFileChoice {
    std::string Caption;
    std::string Filter;      // "description|patterns|description|patterns…", patterns split by ';'
    std::string Folder;      // where the dialog opens; empty: the current folder
    std::string FileName;    // the name proposed
    std::string DefaultExt;  // added to a saved name typed without one ("cfx")
};

class IFileDialogs {
public:
    virtual ~IFileDialogs() = default;
    // The chosen file, or nothing when the user cancelled.
    virtual std::optional<std::string> OpenFile(const TFileChoice& choice) = 0;
    // Asks before an existing file is overwritten.
    virtual std::optional<std::string> SaveFile(const TFileChoice& choice) = 0;
    virtual std::optional<std::string> ChooseFolder(const std::string& caption,
                                                    const std::string& folder) = 0;
};

// The seam in use: the installed one, else the QFileDialog default.
IFileDialogs& FileDialogs();
// Installs dialogs (nullptr: the default again); returns the one it replaces. Main thread only.
IFileDialogs* SetFileDialogs(IFileDialogs* dialogs);

// A filter in Qt's form: "desc (*.a *.b);;desc2 (*.c)".
std::string ToQtFilter(const std::string& filter);

}  // namespace orvik
