#pragma once
// What the form tests do to a form's controls: type into an edit as a user does, click a named
// button, read what a control shows, and tell a marked edit; what an edited object saves; and the
// fixture most form tests stand on: a configuration with a device and its tag group.
#include <gtest/gtest.h>

#include <QColor>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/ConfigSpace.h"
#include "core/DeviceTypes.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"

namespace orvik::test {

// Shows the tag form of a new tag in group g (driven by the caller's modal driver) and, on OK, adds
// the tag to the device in that group; the tag, or nullptr when the form was cancelled.
inline TTag* AddTagThroughForm(TDevice& device, TGroup* g) {
    std::unique_ptr<TTag> created;
    if (!TTagForm::ShowTagForm(nullptr, device, g, nullptr, false, &created)) return nullptr;
    TTag* tag = created.get();
    tag->SetOwner(&device);
    tag->SetGroup(g);
    device.AddTag(created.release());
    return tag;
}

// The XML text an object (a tag, a device) saves into an element named node.
template <class Object>
std::string SavedXml(Object& object, const char* node) {
    auto config = CreateXmlConfig();
    object.SaveSettings(*config->GetRootNode()->AppendNode(node));
    return config->GetAsText();
}

// Clears the edit, then types the text key by key. QTest types Latin keys only: a text with other
// letters is set at once, one change as a paste makes it.
inline void TypeInto(QLineEdit& edit, const char* text) {
    const QString typed = QString::fromUtf8(text);
    edit.clear();
    for (QChar c : typed)
        if (c.unicode() > 0x7F) return edit.setText(typed);
    QTest::keyClicks(&edit, typed);
}

// A click on a check box or radio button where its indicator is: the middle of a button stretched
// along its row may lie beyond its text, where a click does nothing.
inline void Toggle(QAbstractButton& button) {
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(6, button.height() / 2));
}

inline void ClickButton(const QWidget& form, const char* name) {
    QTest::mouseClick(&FindChild<QAbstractButton>(form, name), Qt::LeftButton);
}

// Red with yellow text and the hint as its tool tip.
inline bool IsMarked(const QWidget& widget, const std::string& hint) {
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) == QColor(Qt::yellow) &&
           widget.toolTip().toStdString() == hint;
}

inline bool IsUnmarked(const QWidget& widget) {
    return widget.palette().color(QPalette::Base) != QColor(Qt::red) && widget.toolTip().isEmpty();
}

inline QLineEdit& EditOf(const QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}

inline QComboBox& ComboOf(const QWidget& form, const char* name) {
    return FindChild<QComboBox>(form, name);
}

// The caption of the control: its label is named after it with "Label" added.
inline std::string LabelOf(const QWidget& form, const char* name) {
    return FindChild<QLabel>(form, QString::fromUtf8(name) + "Label").text().toStdString();
}

inline std::string ShownText(const QComboBox& box) {
    return box.currentText().toStdString();
}

inline std::string ShownText(const QLineEdit& edit) {
    return edit.text().toStdString();
}

// Picks the item of that text as a user does; fails the test when the box has none.
inline void ChooseText(QComboBox& box, const char* text) {
    const int index = box.findText(QString::fromUtf8(text));
    ASSERT_GE(index, 0) << text << " not in " << box.objectName().toStdString();
    ChooseItem(box, index);
}

// The name and the description a tag form shows.
inline std::string TagNameOf(const QWidget& form) {
    return FindChild<QLineEdit>(form, "TagNameEdit").text().toStdString();
}

inline std::string TagDescriptionOf(const QWidget& form) {
    return FindChild<QPlainTextEdit>(form, "DescrMemo").toPlainText().toStdString();
}

inline std::vector<std::string> ItemsOf(const QComboBox& box) {
    std::vector<std::string> items;
    for (int i = 0; i < box.count(); ++i) items.push_back(box.itemText(i).toStdString());
    return items;
}

// The device's setting read back by name, never through a form; "?" when it has none.
inline std::string DeviceSetting(const TDevice& device, const char* key) {
    return device.GetSettingsTable().GetText(&device, key).value_or("?");
}

// Shows the device form's channel page and picks the channel of that name there, as a user does.
inline void ChooseChannel(const QWidget& form, const char* channel) {
    // The channel panel fills itself when its page is shown.
    FindChild<QTabWidget>(form, "PageControl1").setCurrentIndex(1);
    ChooseText(FindChild<QComboBox>(form, "ChannelsBox"), channel);
}

// The line of that name to a simulator's port in the run's configuration, which then serves no OPC UA
// server: tests run side by side.
inline TSerialChannel* AddSimLine(TInProcessRun& run, const char* name, const std::string& port) {
    run.Config.GetOPCUAServers().Clear();
    return run.AddSerialLine(name, port);
}

// A device made in its form (the caller's modal driver fills it and clicks OK), given the tag group "G"
// and added to the run's configuration; none when the form was not accepted.
struct TMadeDevice {
    TDevice* Device = nullptr;
    TGroup* Group = nullptr;
};
inline TMadeDevice AddDeviceThroughForm(TInProcessRun& run, TDeviceType type) {
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, type, TDeviceFormCall{});
    EXPECT_EQ(outcome.End, TDeviceFormEnd::Accepted) << GetDeviceTypeString(type);
    if (outcome.End != TDeviceFormEnd::Accepted || !outcome.Device) return {};
    TMadeDevice made{outcome.Device.get(), nullptr};
    auto group = std::make_unique<TGroup>(true);
    group->SetName("G");
    made.Group = group.get();
    made.Device->GetGroups().Add(std::move(group));
    run.Config.GetDevices().Add(std::move(outcome.Device));
    return made;
}

// Names the tags, starts the run and waits (60 s at most) until the tag reads good; whether it did.
inline bool StartsAndReadsGood(TInProcessRun& run, const TTag& tag) {
    run.Config.GetDevices().UpdateTagsNames();
    AppState().StartSequence(false);
    return WaitUntil([&] { return tag.GetQuality() == OPC_QUALITY_GOOD; }, std::chrono::seconds(60),
                     std::chrono::milliseconds(10));
}

// A device of the type named name, with the tag group "G" (group), added to the run's configuration.
inline TDevice& AddDeviceWithGroupG(TInProcessRun& run, TDeviceType type, const char* name, TGroup*& group) {
    std::unique_ptr<TDevice> device = CreateDevice(type);
    device->SetName(name);
    auto made = std::make_unique<TGroup>(true);
    made->SetName("G");
    group = made.get();
    device->GetGroups().Add(std::move(made));
    TDevice& added = *device;
    run.Config.GetDevices().Add(std::move(device));
    return added;
}

// The program's run in the test process with its messages scripted, and the device and tag form steps
// the form tests share. A fixture registers its forms in SetUp.
class TFormFixture : public ::testing::Test {
protected:
    // A device of the type named name in the configuration, with the tag group "G" (G).
    TDevice& AddDevice(TDeviceType type, const char* name = "D") {
        return AddDeviceWithGroupG(Run, type, name, G);
    }

    // The tag, changed by set, added to the device in group G.
    TTag& AddTagInG(TDevice& device, std::unique_ptr<TTag> tag, const std::function<void(TTag&)>& set = {}) {
        tag->SetGroup(G);
        tag->SetOwner(&device);
        if (set) set(*tag);
        TTag& added = *tag;
        device.AddTag(tag.release());
        return added;
    }

    // The device form of a new device of the type, not shown.
    static std::unique_ptr<TDeviceForm> Form(TDeviceType type, bool readOnly = false) {
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, type, readOnly);
        EXPECT_NE(form, nullptr) << GetDeviceTypeString(type);
        return form;
    }

    // The form of the tag in group G (none: a new tag), filled and shown as ShowTagForm shows it.
    std::unique_ptr<TTagForm> OpenTag(TDevice& device, const TTag* tag = nullptr, bool readOnly = false) {
        std::string error;
        std::unique_ptr<TTagForm> form = TTagForm::CreateTagFormOn(nullptr, device, G, tag, readOnly, error);
        EXPECT_TRUE(error.empty()) << error;
        if (form) form->show();
        return form;
    }

    TInProcessRun Run;
    TScriptedMessages Messages;
    TGroup* G = nullptr;
};

// One device of the kind with the tag group "G" (Group) in the running configuration, and its device
// and tag forms shown on copies, as the edit commands show them.
template <class TKind>
class TShownFormsFixture : public ::testing::Test {
protected:
    TKind& AddKindDevice(TDeviceType type, const char* name) {
        Device = &dynamic_cast<TKind&>(AddDeviceWithGroupG(Run, type, name, Group));
        return *Device;
    }
    // The device form on a copy of the device, on that page.
    void ShowDevice(int page = 0) {
        DeviceForm = TDeviceForm::CreateDeviceForm(nullptr, Device->GetDeviceType(), false);
        ASSERT_NE(DeviceForm, nullptr);
        DeviceForm->GetDevice()->Assign(*Device);
        FindChild<QTabWidget>(*DeviceForm, "PageControl1").setCurrentIndex(page);
        DeviceForm->show();
    }
    // The tag form on a new tag, or on a copy of source.
    void ShowTag(const TTag* source = nullptr, bool readOnly = false) {
        std::string error;
        TagForm = TTagForm::CreateTagFormOn(nullptr, *Device, Group, source, readOnly, error);
        ASSERT_NE(TagForm, nullptr) << error;
        TagForm->show();
    }
    // The device form's working copy.
    TKind& Copy() const { return dynamic_cast<TKind&>(*DeviceForm->GetDevice()); }

    TInProcessRun Run;
    TKind* Device = nullptr;
    TGroup* Group = nullptr;
    std::unique_ptr<TDeviceForm> DeviceForm;
    std::unique_ptr<TTagForm> TagForm;
};

}  // namespace orvik::test
