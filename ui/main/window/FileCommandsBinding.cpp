/*
 * Connects each new main window to its file commands. Registration stores a binder that runs per
 * window: it creates one parts object owned by the form, lends the form pointers to the dialogs
 * and recent list inside it, then ties menu actions to the form's own methods. The commands reach
 * the dialogs through those pointers.
 */
#include "ui/main/window/FileCommandsBinding.h"

#include <QMenu>
#include <QMenuBar>
#include <QObject>

#include <string>

#include "ui/base/FileDialogs.h"
#include "ui/main/window/FileCommands.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/RecentFilesMenu.h"

namespace orvik {

namespace {
// The file dialog seam as installed at each choice, not at the window's creation.
class TSeamFileDialogs : public IFileDialogs {
public:
    std::optional<std::string> OpenFile(const TFileChoice& choice) override {
        return FileDialogs().OpenFile(choice);
    }
    std::optional<std::string> SaveFile(const TFileChoice& choice) override {
        return FileDialogs().SaveFile(choice);
    }
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& folder) override {
        return FileDialogs().ChooseFolder(caption, folder);
    }
};

// A child of the window: the recent files' entries live exactly as long as the window's menu.
class TFileCommandsParts : public QObject {
public:
    // The callback keeps a reference to the form, which holds because the form is this object's
    // parent and deletes it.
    TFileCommandsParts(TMainForm& form, QMenu& fileMenu)
        : QObject(&form), Recent(fileMenu, [&form](const std::string& path) { form.OpenRecentFile(path); }) {}
    TSeamFileDialogs Dialogs;
    TRecentFilesMenu Recent;
};
}  // namespace

void RegisterFileCommands() {
    AddMainFormBinder("FileCommands", [](TMainForm& form) {
        auto* fileMenu = form.menuBar()->findChild<QMenu*>("FileMenuItem");
        // Without the file menu the binder stops here, so the form gets no dialogs, no recent list
        // and none of the commands below.
        if (!fileMenu) return;
        auto* parts = new TFileCommandsParts(form, *fileMenu);
        form.SetFileDialogs(&parts->Dialogs);
        form.SetRecentFiles(&parts->Recent.Files());
        parts->Recent.Files().LoadRecentFile();
        form.BindCommand(TMainCommand::New, [&form] { form.NewConfigCommand(); });
        form.BindCommand(TMainCommand::Open, [&form] { form.OpenConfigCommand(); });
        // False means the name is asked only when the configuration has no path yet; true below
        // asks even when it has one.
        form.BindCommand(TMainCommand::Save, [&form] { form.SaveSettings(false); });
        form.BindCommand(TMainCommand::SaveAs, [&form] { form.SaveSettings(true); });
        form.BindCommand(TMainCommand::ExportCSV, [&form] { form.ExportDeviceSettingsIntoCSV(); });
        form.BindCommand(TMainCommand::ImportCSV, [&form] { form.ImportDeviceSettingsFromCSV(); });
        form.BindCommand(TMainCommand::AddDeviceFromTemplate, [&form] { form.AddDeviceFromTemplate(); });
        form.BindCommand(TMainCommand::SaveDeviceToTemplate, [&form] { form.SaveDeviceToTemplate(); });
    });
}

}  // namespace orvik
