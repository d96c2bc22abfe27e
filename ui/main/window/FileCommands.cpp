#include "ui/main/window/FileCommands.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/printf.h>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/ConfigFiles.h"
#include "core/ConfigSpace.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "core/SettingsUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/ScopeGuard.h"
#include "ui/base/Messages.h"
#include "ui/main/window/MainFormBase.h"
#include "ui/main/window/RecentFiles.h"

namespace orvik {

TFileChoice FileChoiceFor(TFileKind kind) {
    TFileChoice choice;
    switch (kind) {
        case TFileKind::OpenConfig:
            choice.Filter = FileCommandsTexts::OpenFilter;
            choice.DefaultExt = FileCommandsTexts::ConfigExt;
            break;
        case TFileKind::SaveConfig:
            choice.Filter = FileCommandsTexts::SaveFilter;
            choice.DefaultExt = FileCommandsTexts::ConfigExt;
            break;
        case TFileKind::Template:
            choice.Filter = FileCommandsTexts::TemplateFilter;
            choice.DefaultExt = FileCommandsTexts::TemplateExt;
            break;
        case TFileKind::CSV:
            choice.Filter = FileCommandsTexts::CSVFilter;
            choice.DefaultExt = FileCommandsTexts::CSVExt;
            break;
    }
    return choice;
}

void SaveDeviceTemplate(const TDevice& device, const std::string& fileName) {
    std::unique_ptr<TDevice> copy = device.CloneSelf();
    // A template belongs to no line and no folder: the form asks for them when it is used.
    copy->SetChannel(0, nullptr);
    copy->SetChannel(1, nullptr);
    copy->SetOwner(nullptr);
    IConfigPtr xml = CreateXmlConfig();
    INodePtr element = xml->GetRootNode()->AppendNode(FileCommandsTexts::Device);
    copy->SaveSettings(*element);
    xml->Save(fileName);
}

namespace {
TXmlNode TemplateDeviceElement(const TXmlDocument& document) {
    const TXmlNode device = document.child(FileCommandsTexts::Root).child(FileCommandsTexts::Device);
    if (!device) throw Exception(FileCommandsTexts::NoTemplateDevice);
    return device;
}

void ShowProgress(const std::string& text, std::int32_t maximum) {
    if (ProgressHooks().ShowStatusWindow) ProgressHooks().ShowStatusWindow(text, maximum);
}
void UpdateProgress(const std::string& text, std::int32_t maximum) {
    if (ProgressHooks().UpdateStatusWindow) ProgressHooks().UpdateStatusWindow(text, maximum);
}
void CloseProgress() {
    if (ProgressHooks().CloseStatusWindow) ProgressHooks().CloseStatusWindow();
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_regular_file(path, error);
}

bool FileCommandsRunOn() {
    return AppState().GetRunning();
}

// The selected device when it exchanges its settings as CSV.
TImportCSVDevice* CSVDevice(TDevice* device) {
    return device && device->GetEnableExport() ? dynamic_cast<TImportCSVDevice*>(device) : nullptr;
}
}  // namespace

std::string TemplateNotSavedText(const std::string& reason) {
    return std::string(FileCommandsTexts::TemplateNotSavedBox) + "\n" + reason;
}

std::string TemplateNotOpenedText(const std::string& reason) {
    return std::string(FileCommandsTexts::TemplateNotOpenedBox) + "\n" + reason;
}

std::string TemplateDeviceType(const TXmlDocument& document) {
    return GetAttributeValue(TemplateDeviceElement(document), FileCommandsTexts::Type, "");
}

std::unique_ptr<TDevice> DeviceFromTemplate(const TXmlDocument& document) {
    const TXmlNode element = TemplateDeviceElement(document);
    // The factory's own, not the configuration's: a template never reaches the hidden system device.
    std::unique_ptr<TDevice> device = CreateDevice(GetAttributeValue(element, FileCommandsTexts::Type, ""));
    if (!device) return device;
    device->LoadSettings(element);
    // The groups and tags a template brings are made here: they take the names the forms would.
    for (std::size_t i = 0; i < device->GetGroups().GetCount(); ++i)
        if (std::string refusal =
                NameRefusal(TNameKind::nkGroup, device->GetGroups().GetItem(static_cast<long>(i))->GetName());
            !refusal.empty())
            throw Exception(refusal);
    for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
        if (std::string refusal =
                NameRefusal(TNameKind::nkTag, device->GetTags().GetItem(static_cast<long>(i))->GetName());
            !refusal.empty())
            throw Exception(refusal);
    return device;
}

// ---- the commands ----

void TMainFormBase::NewConfigCommand() {
    if (CheckConfigChanges()) return;
    ClearConfig();
}

void TMainFormBase::ClearConfig() {
    TConfiguration* config = Configuration();
    if (!config) return;
    FTagsList.clear();
    FDevicesList.clear();
    FSelectedTag = nullptr;
    config->Clear();
    SetConfigChanged(false);
    FDeviceGroup = nullptr;
    FDevice = nullptr;
    FGroup = nullptr;
    FSelectedObjects.clear();
    FView.ShowConfigPath(config->GetConfigPath());
    FOpc.ClearSpace();
    // The tree down to its root, selected, and the list with it.
    ShowSettings();
    ChannelsUpdated();
}

void TMainFormBase::OpenConfigCommand() {
    if (CheckConfigChanges() || !FFileDialogs) return;
    const std::optional<std::string> file = FFileDialogs->OpenFile(FileChoiceFor(TFileKind::OpenConfig));
    if (!file || FileCommandsRunOn()) return;
    OpenConfig(*file, true);
}

void TMainFormBase::OpenRecentFile(const std::string& path) {
    // Its entries are no bound commands: the door is asked here.
    if (!AcceptsUserActions()) return;
    if (!FileExists(path)) {
        FMessages.Warning(FView.Caption(), fmt::sprintf(FileCommandsTexts::RecentMissing, path));
        return;
    }
    // Unsaved changes are asked about as "Открыть" asks, and a run may start while the box is open.
    if (CheckConfigChanges() || FileCommandsRunOn()) return;
    OpenConfig(path, true);
}

void TMainFormBase::BeginFileCommand() {
    BeginFileOperation();
    DisableEditControls(false);
}

void TMainFormBase::EndFileCommand() {
    EnableEditControls(false);
    try {
        EndFileOperation();
    } catch (const std::exception& e) {
        // A client's start that waited for the file: Start has logged it, and the command is over.
        SaveAppLog(e.what());
    }
}

void TMainFormBase::OpenConfig(const std::string& path, bool addToRecent) {
    TConfiguration* config = Configuration();
    if (!config) return;
    ClearConfig();
    bool loaded = false;
    {
        BeginFileCommand();
        TScopeGuard enable([this] { EndFileCommand(); });
        // A file that cannot be read is logged and shown by the loader, which leaves the
        // configuration empty: nothing of it is remembered.
        loaded = config->LoadConfig(path);
    }
    if (!loaded) return;
    ShowSettings();
    AppSettings().SetLastConfig(path);
    SetConfigChanged(false);
    FView.ShowConfigPath(path);
    SaveAppSettings();
    if (addToRecent && FRecentFiles) FRecentFiles->AddRecentFile(path);
    ChannelsUpdated();
}

bool TMainFormBase::SaveSettings(bool askName) {
    TConfiguration* config = Configuration();
    if (!config) return false;
    std::string path = config->GetConfigPath();
    if (path.empty()) askName = true;
    if (askName) {
        const std::optional<std::string> chosen = FView.AskSaveFileName();
        if (!chosen) return false;
        path = *chosen;
    }
    const bool json = GetSaveType(path) == cstJson;
    // The JSON export is plain text: a configuration whose settings are hidden from view stays so.
    if (json && config->GetLocked() && config->GetConfigProtected()) {
        FMessages.Error(FView.Caption(), FileCommandsTexts::JsonWhileLocked);
        return false;
    }
    bool saved = false;
    {
        BeginFileCommand();
        TScopeGuard enable([this] { EndFileCommand(); });
        saved = config->SaveConfig(path);
    }
    // An export leaves the configuration's own file, and whether it holds every change, as they were.
    if (!saved || json) return saved;
    const std::string file = config->GetConfigPath();
    FView.ShowConfigPath(file);
    SetConfigChanged(false);
    AppSettings().SetLastConfig(file);
    SaveAppSettings();
    if (askName && FRecentFiles) FRecentFiles->AddRecentFile(file);
    return true;
}

void TMainFormBase::SaveDeviceToTemplate() {
    TDevice* device = FDevice;
    if (!device || !FFileDialogs) return;
    const std::optional<std::string> file = FFileDialogs->SaveFile(FileChoiceFor(TFileKind::Template));
    if (!file) return;
    ShowProgress(FileCommandsTexts::SavingTemplate, static_cast<std::int32_t>(device->GetTags().GetCount()));
    TScopeGuard close([] { CloseProgress(); });
    try {
        SaveDeviceTemplate(*device, *file);
    } catch (const std::exception& e) {
        // Said, not swallowed: a silent failure would leave the user trusting a file that is
        // missing or cut short.
        SaveAppLog(fmt::sprintf(FileCommandsTexts::TemplateNotSaved, e.what()));
        FMessages.Error(FView.Caption(), TemplateNotSavedText(e.what()));
    }
}

void TMainFormBase::AddDeviceFromTemplate() {
    if (!FFileDialogs) return;
    const std::optional<std::string> file = FFileDialogs->OpenFile(FileChoiceFor(TFileKind::Template));
    if (!file || FileCommandsRunOn()) return;
    try {
        ShowProgress(FileCommandsTexts::ReadingTemplate, 0);
        TScopeGuard close([] { CloseProgress(); });
        TXmlDocument document;
        LoadXmlDocument(document, *file);
        UpdateProgress(FileCommandsTexts::ReadingTemplate,
                       static_cast<std::int32_t>(document.select_nodes(FileCommandsTexts::TagsPath).size()));
        const std::string type = TemplateDeviceType(document);
        std::unique_ptr<TDevice> device = DeviceFromTemplate(document);
        if (!device) {
            SaveAppLog(FileCommandsTexts::UnknownDeviceType + type);
            return;
        }
        // The device form is not to be covered.
        if (!AppSettings().StartedByCOM) CloseProgress();
        AddDevice(device->GetDeviceType(), device.get());
        DevicesUpdated();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(FileCommandsTexts::TemplateNotOpenedReason, e.what()));
        FMessages.Error(FView.Caption(), TemplateNotOpenedText(e.what()));
    }
}

void TMainFormBase::ExportDeviceSettingsIntoCSV() {
    TConfiguration* config = Configuration();
    TImportCSVDevice* device = CSVDevice(FDevice);
    if (!config || !device || !FFileDialogs) return;
    const std::optional<std::string> file = FFileDialogs->SaveFile(FileChoiceFor(TFileKind::CSV));
    if (!file) return;
    BeginFileCommand();
    TScopeGuard enable([this] { EndFileCommand(); });
    config->ExportToCSV(device, *file);
}

void TMainFormBase::ImportDeviceSettingsFromCSV() {
    TConfiguration* config = Configuration();
    TImportCSVDevice* device = CSVDevice(FDevice);
    if (!config || !device || !FFileDialogs) return;
    const std::optional<std::string> file = FFileDialogs->OpenFile(FileChoiceFor(TFileKind::CSV));
    if (!file || !FileExists(*file) || FileCommandsRunOn()) return;
    // The list and the clipboard hold none of the tags the import replaces.
    FTagsList.clear();
    FSelectedTag = nullptr;
    FSelectedObjects.clear();
    {
        BeginFileCommand();
        TScopeGuard enable([this] { EndFileCommand(); });
        config->ImportFromCSV(device, *file);
    }
    RedrawDeviceNode(device);
    SetConfigChanged(true);
    DevicesUpdated();
    FGroup = nullptr;
    SetViewRegsView();
}

}  // namespace orvik
