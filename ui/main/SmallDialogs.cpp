/*
 * Connects the small companion windows to the main form and registers sample screens of them. For
 * the main form, the windows are created once as its children, hooked to its tag and device
 * actions and to its update calls, and then shown by commands. The screens are built without a
 * main form; those that show tags, devices or statistics first make a built-in sample
 * configuration the current one. That configuration is static and shared by all of these screens.
 */
#include "ui/main/SmallDialogs.h"

#include <QPointer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "app/RegisterAll.h"
#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/Screens.h"
#include "ui/main/DevicesToChannelsFormUnit.h"
#include "ui/main/Main.h"
#include "ui/main/StatisticFormUnit.h"
#include "ui/main/TagsListFormUnit.h"
#include "ui/main/ValueFormUnit.h"

namespace orvik {

namespace {
// Showing a window that is already visible does not bring it forward, so it is also raised and
// activated.
template <class TForm>
void ShowCompanion(TForm* form) {
    form->show();
    form->raise();
    form->activateWindow();
}

// Three channels of three kinds; two devices on the TCP client "B" with a tag group each.
constexpr const char* SampleConfig =
    "<root><channels>"
    "<channel name=\"B\" type=\"ethernet\" host=\"127.0.0.1\" port=\"502\"/>"
    "<channel name=\"a\" type=\"serial\" port=\"/dev/ttyS0\"/>"
    "<channel name=\"C\" type=\"tcpserver\" port=\"1502\"/>"
    "</channels><groups/><devices>"
    "<device type=\"modbus\" name=\"Котёл1\" description=\"Котельная\" channel=\"B\"><groups><group "
    "name=\"Температуры\"/>"
    "</groups><tags><tag name=\"Temp1\" type=\"18\" group=\"Температуры\" addr=\"1\" space=\"2\"/>"
    "<tag name=\"Pressure\" type=\"4\" group=\"Температуры\" addr=\"2\" space=\"2\"/>"
    "<tag name=\"Авария\" type=\"11\" group=\"Температуры\" addr=\"3\" space=\"2\"/></tags></device>"
    "<device type=\"modbus\" name=\"Котёл2\" channel=\"B\"><groups><group name=\"Температуры\"/></groups>"
    "<tags><tag name=\"temp2\" type=\"18\" group=\"Температуры\" addr=\"1\" space=\"2\"/></tags></device>"
    "</devices></root>";

// Makes the sample current on every call, in case another configuration was set in between, but
// loads it only once. The flag is set before loading, so a load that throws is not tried again.
TConfiguration& SampleConfiguration() {
    static TConfiguration config;
    static bool loaded = false;
    SetConfiguration(&config);
    if (!loaded) {
        loaded = true;
        RegisterAll();
        const std::filesystem::path path = std::filesystem::temp_directory_path() / "orvik-small-dialogs.cfx";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // LoadConfig opens it.
        std::ofstream(path, std::ios::binary) << SampleConfig;
        config.LoadConfig(path.string());
    }
    return config;
}

// Returns the first tag with exactly this name, searching device by device, or null if there is
// none. Case counts: the sample has "Temp1" but "temp2".
TTag* SampleTag(const std::string& name) {
    for (TDevice* device : SampleConfiguration().GetDevices())
        for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
            if (TTag* tag = device->GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
    return nullptr;
}

// If the name is not found, the form is still returned, with no tag set.
std::unique_ptr<QWidget> ValueFormLook(const char* tagName) {
    auto form = std::make_unique<TValueForm>();
    if (TTag* tag = SampleTag(tagName)) form->SetTag(*tag);
    return form;
}
}  // namespace

void RegisterSmallDialogs() {
    AddMainFormBinder("SmallDialogs", [](TMainForm& form) {
        // In the order the program has always made them.
        auto* tags = new TTagsListForm(&form);
        auto* find = new TFindTegForm(&form);
        auto* statistics = new TStatisticForm(&form);
        auto* channels = new TDevicesToChannelsBindsForm(&form);
        tags->OnShowTag = [&form](TTag* tag) { form.ShowTag(tag); };
        channels->OnShowDevice = [&form](TDevice* device) { form.ShowDeviceSettings(device); };
        // If the window is deleted before an update call arrives, this pointer becomes null and
        // the call does nothing.
        const QPointer<TDevicesToChannelsBindsForm> held(channels);
        form.SetCompanionUpdates({[held] {
                                      if (held) held->ChannelsUpdated();
                                  },
                                  [held] {
                                      if (held) held->DevicesUpdated();
                                  }});
        form.BindCommand(TMainCommand::Statistics, [statistics] { ShowCompanion(statistics); });
        form.BindCommand(TMainCommand::DevicesByChannels, [channels] { ShowCompanion(channels); });
        // The window title is read each time the command runs, so a title changed since start-up
        // is used.
        form.BindCommand(TMainCommand::FindTag,
                         [&form, find, tags] { FindTag(*find, *tags, form.windowTitle().toStdString()); });
    });
}

void RegisterSmallDialogsScreens() {
    // Repeated calls register the screens only once.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("statistics", [] {
            SampleConfiguration();
            return std::make_unique<TStatisticForm>();
        });
        RegisterScreen("find-tag", [] { return std::make_unique<TFindTegForm>(); });
        RegisterScreen("tags-list", [] {
            auto form = std::make_unique<TTagsListForm>();
            // The two tags come from different devices of the sample, so the list covers more than
            // one device.
            form->SetTags({SampleTag("Temp1"), SampleTag("temp2")});
            return form;
        });
        // The tag names here must match the sample configuration letter for letter.
        RegisterScreen("value-form-bool", [] { return ValueFormLook("Авария"); });
        RegisterScreen("value-form-float", [] { return ValueFormLook("Pressure"); });
        RegisterScreen("devices-by-channel", [] {
            SampleConfiguration();
            return std::make_unique<TDevicesToChannelsBindsForm>();
        });
    });
}

}  // namespace orvik
