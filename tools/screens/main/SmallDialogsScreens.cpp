/*
 * Registers six pictures of small dialogs, most of them fed from one sample configuration. The XML
 * text goes through a temporary file into a static TConfiguration, which is also installed as the
 * current one; tags are then looked up in it by name and handed to the forms. Builders whose forms
 * take no data call the configuration function first for that side effect.
 */
#include "tools/screens/main/SmallDialogsScreens.h"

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
#include "tools/screens/Screens.h"
#include "ui/main/dialogs/DevicesToChannelsFormUnit.h"
#include "ui/main/views/StatisticFormUnit.h"
#include "ui/main/views/TagsListFormUnit.h"
#include "ui/main/views/ValueFormUnit.h"

namespace orvik {

namespace {
// Three channels of three kinds; two devices on the TCP client "B" with a tag group each.
constexpr const char* SmallDialogsScreensConfig =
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

TConfiguration& SmallDialogsScreensConfiguration() {
    static TConfiguration config;
    static bool loaded = false;
    // Outside the loaded check on purpose of order: each call installs this configuration again,
    // even if another one was set since the last call.
    SetConfiguration(&config);
    if (!loaded) {
        // Set before the work, so loading is tried once; if it throws, later calls return the
        // configuration as it was left.
        loaded = true;
        RegisterAll();
        const std::filesystem::path path = std::filesystem::temp_directory_path() / "orvik-small-dialogs.cfx";
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // LoadConfig reads a complete file. A named stream could still hold the text in its
        // buffer.
        std::ofstream(path, std::ios::binary) << SmallDialogsScreensConfig;
        config.LoadConfig(path.string());
    }
    return config;
}

// Goes through the devices in order and returns the first tag whose name matches exactly, case
// included, or null. The tag belongs to the static configuration, so callers must not delete it.
TTag* SmallDialogsScreensTag(const std::string& name) {
    for (TDevice* device : SmallDialogsScreensConfiguration().GetDevices())
        for (std::size_t i = 0; i < device->GetTags().GetCount(); ++i)
            if (TTag* tag = device->GetTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
    return nullptr;
}

std::unique_ptr<QWidget> SmallDialogsScreensValueLook(const char* tagName) {
    auto form = std::make_unique<TValueForm>();
    // For an unknown name the form stays as constructed.
    if (TTag* tag = SmallDialogsScreensTag(tagName)) form->SetTag(*tag);
    return form;
}
}  // namespace

void RegisterSmallDialogsScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("statistics", [] {
            SmallDialogsScreensConfiguration();
            return std::make_unique<TStatisticForm>();
        });
        RegisterScreen("find-tag", [] { return std::make_unique<TFindTegForm>(); });
        RegisterScreen("tags-list",
                       [] {
                           auto form = std::make_unique<TTagsListForm>();
                           // One tag from each device. Both names must match the sample text,
                           // since a failed lookup would put a null pointer in the list.
                           form->SetTags({SmallDialogsScreensTag("Temp1"), SmallDialogsScreensTag("temp2")});
                           return form;
                       },
                       {{"", TScreenCheck::HalfEmpty, ScreenAllowanceTexts::SizeGiven}});
        // The two value pictures differ just in the tag: Авария has type 11 in the sample,
        // Pressure type 4.
        RegisterScreen("value-form-bool", [] { return SmallDialogsScreensValueLook("Авария"); });
        RegisterScreen("value-form-float", [] { return SmallDialogsScreensValueLook("Pressure"); });
        RegisterScreen("devices-by-channel",
                       [] {
                           // Called before the form is constructed, with the result dropped. Both
                           // sample devices sit on channel B, so "a" and "C" have none.
                           SmallDialogsScreensConfiguration();
                           return std::make_unique<TDevicesToChannelsBindsForm>();
                       },
                       {{"", TScreenCheck::HalfEmpty, ScreenAllowanceTexts::SizeGiven},
                        {"QHeaderView in ChannelsView", TScreenCheck::CutText,
                         ScreenAllowanceTexts::ColumnWidthsGiven}});
    });
}

}  // namespace orvik
