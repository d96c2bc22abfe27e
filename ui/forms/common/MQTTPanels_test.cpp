// The MQTT panels offscreen: the tag panel on a working tag of a Modbus device (defaults of a new tag,
// payload types, decimals, enabling rules, topics and the parts of them refused), the system tag dialog, and
// the device panel inside a device form (defaults, system tags, read-only, Cancel); every bound control of
// both panels reaching its setting by name.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/printf.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/GroupUnit.h"
#include "core/MQTTTopicCheck.h"
#include "foundation/OPCQuality.h"
#include "servers/MQTTDevice.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Mosquitto.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/DeviceFormUnit.h"
#include "ui/forms/common/DeviceMQTTBindFormUnit.h"
#include "ui/forms/common/MQTTTagSettingsUnit.h"
#include "ui/forms/sources/MQTTSystemTagFormUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::FindChild;
using test::ShownText;

// Broker "B1" and device "Устройство" (in no folder) with group "Группа" in the running
// configuration; a tag "Тег 1" of it on a page control's "MQTT" page, beside a first page.
class MQTTTagPanel : public ::testing::Test {
protected:
    // Device and Group keep raw pointers because the device itself is moved into the
    // configuration, which owns it from then on. The tag is not added to the device: it is only
    // told its owner and group, which is enough for the panel to build a path topic, and the
    // fixture stays its owner. A test that wants the device to hold the tag has to hand it over
    // itself.
    void SetUp() override {
        Broker = Run.AddBroker(1883);
        auto [device, group] = Run.MakeModbusDevice(nullptr);
        device->SetName("Устройство");
        group->SetName("Группа");
        Device = device.get();
        Group = group;
        Run.Config.GetDevices().Add(std::move(device));
        Tag = std::make_unique<TModbusRegister>();
        Tag->SetName("Тег 1");
        Tag->SetOwner(Device);
        Tag->SetGroup(Group);
    }
    // The panel on the tag, shown on its page.
    TMQTTTagSettingsForm& Show(bool newTag, bool readOnly = false) {
        // Assigning a new page control destroys the one before, with the page the former panel
        // stood on, so Show may be called several times in a test. References got through Get
        // before a second Show are dead after it, and Panel points to the latest panel.
        Pages = std::make_unique<QTabWidget>();
        Pages->addTab(new QWidget, "Тег");
        auto* page = new QWidget;
        Pages->addTab(page, "MQTT");
        Panel = new TMQTTTagSettingsForm(Pages.get(), *page, Device, *Tag, newTag, readOnly);
        // The MQTT page has to be the current one and the window shown: Qt's isVisible is false
        // for every widget on a hidden page, and the tests read it to see which controls are
        // offered.
        Pages->setCurrentIndex(1);
        Pages->show();
        return *Panel;
    }
    template <class W>
    W& Get(const char* name) {
        // The search starts at the current panel, so it needs a Show (or a Panel set by hand)
        // first.
        return FindChild<W>(*Panel, name);
    }
    // Items are chosen by position, so the tests depend on the order of the lists. In the broker
    // box 0 is "no broker" and 1 is B1, the single broker of the configuration.
    void Choose(const char* box, int item) { ChooseItem(Get<QComboBox>(box), item); }
    // Writes the defaults straight into the device, with no form between. It has to run before
    // Show, because the panel of a new tag takes them as its page is shown. The broker is kept
    // twice, by its unique number and by its name, and both are set here so that they agree.
    void DeviceDefaults(TMQTTNamingRule naming, bool autoConfig = false) {
        Device->FMQTTBrokerGuid = Broker->GetUniqueNumber();
        Device->FMQTTBroker = "B1";
        Device->FMQTTNaming = naming;
        Device->FMQTTAutoConfig = autoConfig;
    }

    // Members are destroyed from the last to the first: Pages with the panel's page, then the Tag
    // the panel edits, and Run, whose configuration holds the device, at the end. Moving Pages
    // above Tag, or Run below them, would leave something standing on an object already gone.
    test::TInProcessRun Run;
    TMQTTBroker* Broker = nullptr;
    TDevice* Device = nullptr;
    TGroup* Group = nullptr;
    std::unique_ptr<TModbusRegister> Tag;
    std::unique_ptr<QTabWidget> Pages;
    TMQTTTagSettingsForm* Panel = nullptr;
};
}  // namespace

// Under manual naming the proposed topic is the tag's name in Latin capitals with the blank as an
// underscore, "Тег 1" giving TEG_1. Under the hash rule eight hex digits follow it, giving
// TEG_1_CDC3C9A3.
TEST_F(MQTTTagPanel, ANewTagShowsTheDefaultPayloadAndTheDevicesDefaultBrokerAndNaming) {
    struct Case {
        bool deviceDefaults;
        const char *broker, *checked, *topic;
    };
    // The case without defaults has to come first: DeviceDefaults changes the device both cases
    // share, and nothing sets it back.
    for (const Case& c : {Case{false, MQTTTagSettingsTexts::NoBroker, "ManualButton", "TEG_1"},
                          Case{true, "B1", "HashSummButton", "TEG_1_CDC3C9A3"}}) {
        SCOPED_TRACE(c.checked);
        if (c.deviceDefaults) DeviceDefaults(TMQTTNamingRule::mqttNameHash);
        // Each case gets a tag of its own, since the first showing already writes a broker and a
        // naming rule into the tag and the second case must not start from them.
        Tag = std::make_unique<TModbusRegister>();
        Tag->SetName("Тег 1");
        Tag->SetOwner(Device);
        Tag->SetGroup(Group);
        Show(true);
        EXPECT_EQ(ShownText(Get<QComboBox>("MQTTDataTypeBox")), "String (UTF8)");
        EXPECT_FALSE(Get<QComboBox>("DataFormatBox").isVisible());
        EXPECT_FALSE(Get<QLineEdit>("PointsEdit").isVisible());
        EXPECT_FALSE(Get<QCheckBox>("MQTTPublishCheckBox").isChecked());
        EXPECT_FALSE(Get<QCheckBox>("MQTTSubscribeCheckBox").isChecked());
        EXPECT_FALSE(Get<QLineEdit>("PubTopicEdit").isVisible());
        EXPECT_EQ(ShownText(Get<QComboBox>("MQTTBrokersBox")), c.broker);
        EXPECT_TRUE(Get<QRadioButton>(c.checked).isChecked());
        EXPECT_EQ(ShownText(Get<QLineEdit>("MQTTTopicEdit")), c.topic);
        // The shown text alone would not prove that the tag is bound, so the stored number is
        // compared too; a default TGuid means no broker.
        EXPECT_EQ(Tag->MQTT().FMQTTBrokerGuid, c.deviceDefaults ? Broker->GetUniqueNumber() : TGuid{});
        // The broker list: "Не выбран", then the configuration's brokers.
        EXPECT_EQ(Get<QComboBox>("MQTTBrokersBox").count(), 2);
    }
}

// While a tag is new, every return to its page applies the device's defaults again, even over a
// choice made by hand: "no broker" picked here becomes B1 once more. The topic is built again as
// well, so a rename on the other page turns the last part of the path from TEG_1 into TEG_2.
TEST_F(MQTTTagPanel, ANewTagRetakesTheDevicesDefaultsAndItsNameWhenItsPageIsShownAgain) {
    DeviceDefaults(TMQTTNamingRule::mqttNameFull);
    Show(true);
    Choose("MQTTBrokersBox", 0);
    EXPECT_TRUE(Tag->MQTT().FMQTTBrokerGuid.IsNull());
    EXPECT_EQ(Tag->MQTT().FMQTTBroker.str(), "");
    // Leaving the page and coming back is what makes the panel retake the defaults; renaming the
    // tag while the page stayed in view would not test that.
    Pages->setCurrentIndex(0);
    Tag->SetName("Тег 2");  // renamed on the other page
    Pages->setCurrentIndex(1);
    EXPECT_EQ(ShownText(Get<QComboBox>("MQTTBrokersBox")), "B1");
    EXPECT_EQ(Tag->MQTT().FMQTTBrokerGuid, Broker->GetUniqueNumber());
    EXPECT_EQ(Tag->MQTT().FMQTTBroker.str(), "B1");
    EXPECT_EQ(ShownText(Get<QLineEdit>("MQTTTopicEdit")), "USTROYISTVO/GRUPPA/TEG_2");
}

// The counterpart for newTag false: the device offers B1 and the full path rule, yet the tag shows
// neither. Broker 1 is picked and dropped again, so the tag ends unbound by choice, and a panel
// that applied the defaults on each showing would bring B1 back.
TEST_F(MQTTTagPanel, AnExistingTagKeepsItsOwnBrokerAtEveryShowing) {
    DeviceDefaults(TMQTTNamingRule::mqttNameFull);
    Show(false);
    EXPECT_EQ(ShownText(Get<QComboBox>("MQTTBrokersBox")), MQTTTagSettingsTexts::NoBroker);
    Choose("MQTTBrokersBox", 1);
    Choose("MQTTBrokersBox", 0);
    Pages->setCurrentIndex(0);
    Pages->setCurrentIndex(1);
    EXPECT_EQ(ShownText(Get<QComboBox>("MQTTBrokersBox")), MQTTTagSettingsTexts::NoBroker);
    EXPECT_TRUE(Get<QRadioButton>("ManualButton").isChecked());
}

// Decimals are offered when a text payload carries a floating point tag: item 13 shows them for
// varSingle but not for varWord. The byte order is offered for item 9 and not for item 1, a single
// byte, which has no order. Both share one label, so it is visible for either and its text tells
// which is meant.
TEST_F(MQTTTagPanel, TheDecimalsAndTheByteOrderFollowThePayloadAndTheTagsType) {
    struct Case {
        TVarType tagType;
        int item;
        bool points, byteOrder;
    };
    for (const Case& c :
         {Case{varSingle, 13, true, false}, Case{varDouble, 15, true, false}, Case{varWord, 13, false, false},
          Case{varSingle, 9, false, true}, Case{varWord, 1, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.tagType << " item " << c.item);
        Tag->SetVarType(c.tagType);
        Show(false);
        Choose("MQTTDataTypeBox", c.item);
        EXPECT_EQ(Get<QLineEdit>("PointsEdit").isVisible(), c.points);
        EXPECT_EQ(Get<QComboBox>("DataFormatBox").isVisible(), c.byteOrder);
        EXPECT_EQ(Get<QLabel>("DataFormatLabel").isVisible(), c.points || c.byteOrder);
        if (c.points) {
            EXPECT_EQ(Get<QLabel>("DataFormatLabel").text().toStdString(), MQTTTagSettingsTexts::Points);
        }
        // The byte order box is filled only while it is offered; otherwise it is empty and not
        // merely hidden.
        EXPECT_EQ(Get<QComboBox>("DataFormatBox").count(), c.byteOrder ? 2 : 0);
    }
    // The payload type goes into the tag, a string's coding with it.
    EXPECT_EQ(Tag->FMQTTDataType, varByte);
    // Several items of the list are strings that differ in their coding, so one choice has to set
    // two fields: the type varOleStr and, for item 14, the coding stUnicode.
    Choose("MQTTDataTypeBox", 14);
    EXPECT_EQ(Tag->FMQTTDataType, varOleStr);
    EXPECT_EQ(Tag->FMQTTStringType, TStringType::stUnicode);
    // Byte order "Старшим байтом вперёд".
    Choose("MQTTDataTypeBox", 6);
    Choose("DataFormatBox", 1);
    EXPECT_EQ(Tag->MQTT().FMQTTDataFormat, TMQTTDataFormat::mqttdfMSB);
    // A stored type the list has not shows no selection.
    Tag->FMQTTDataType = varCurrency;
    // The type is written behind the panel's back, so Fill has to load the controls again. Index
    // -1 is how a Qt combo box says that nothing is selected; falling back to some item would show
    // a type the tag does not have.
    Panel->Fill();
    EXPECT_EQ(Get<QComboBox>("MQTTDataTypeBox").currentIndex(), -1);
}

// Refused text stays in the edit for the user to correct, while the tag goes on holding its last
// good value. Here "-1" is marked and the count remains 6; "3" then clears both the colour and the
// hint and is stored at once.
TEST_F(MQTTTagPanel, ANegativeDecimalsCountIsMarkedAndTheOldValueKept) {
    Tag->SetVarType(varSingle);
    Show(false);
    Choose("MQTTDataTypeBox", 13);
    QLineEdit& points = Get<QLineEdit>("PointsEdit");
    points.setText("-1");
    EXPECT_EQ(points.palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_EQ(points.toolTip().toStdString(), MQTTTagSettingsTexts::NotPositive);
    EXPECT_EQ(Tag->MQTT().FMQTTPoints, 6);
    points.setText("3");
    EXPECT_NE(points.palette().color(QPalette::Base), QColor(Qt::red));
    EXPECT_TRUE(points.toolTip().isEmpty());
    EXPECT_EQ(Tag->MQTT().FMQTTPoints, 3);
}

// Seen from the broker, a tag that can be read has a value to publish, and one that can be written
// can take a value from a subscription. So atRead opens the publish controls, atWrite the
// subscribe ones and atFull both.
TEST_F(MQTTTagPanel, AccessDecidesWhetherTheTagMayBePublishedOrSubscribed) {
    struct Case {
        TTagAccessType access;
        bool publish, subscribe;
    };
    for (const Case& c :
         {Case{TTagAccessType::atRead, true, false}, Case{TTagAccessType::atWrite, false, true},
          Case{TTagAccessType::atFull, true, true}}) {
        SCOPED_TRACE(static_cast<int>(c.access));
        Tag->SetAccessType(c.access);
        Show(false);
        // The check is isEnabled and not isVisible because neither publishing nor subscribing is
        // switched on here, and details such as the topic edit are hidden until they are. A hidden
        // widget still reports whether it is enabled.
        for (const char* name :
             {"MQTTPublishCheckBox", "MQTTRetainCheckBox", "PublicComboBox", "PubSuffixEdit"})
            EXPECT_EQ(Get<QWidget>(name).isEnabled(), c.publish) << name;
        for (const char* name : {"MQTTSubscribeCheckBox", "SubscribeComboBox", "SubSuffixEdit"})
            EXPECT_EQ(Get<QWidget>(name).isEnabled(), c.subscribe) << name;
    }
}

TEST_F(MQTTTagPanel, ATagOfAnMQTTOnlyDeviceKeepsItsBrokerAndItsPublishAndSubscribeChoices) {
    TMQTTDeviceTag tag;
    tag.SetName("T");
    Pages = std::make_unique<QTabWidget>();
    auto* page = new QWidget;
    Pages->addTab(page, "MQTT");
    // Made by hand since Show passes the fixture's device and Modbus tag, while this case needs
    // another tag class and no device at all. The panel has to cope with the null device, and the
    // payload type must remain open to change.
    Panel = new TMQTTTagSettingsForm(Pages.get(), *page, nullptr, tag, false, false);
    Pages->show();
    for (const char* name : {"MQTTBrokersBox", "MQTTPublishCheckBox", "MQTTSubscribeCheckBox"})
        EXPECT_FALSE(Get<QWidget>(name).isEnabled()) << name;
    EXPECT_TRUE(Get<QWidget>("MQTTDataTypeBox").isEnabled());
}

// Without auto configuration the publish topic is the tag's topic and its own suffix:
// USTROYISTVO/GRUPPA/TEG_1 and "own". With it, the broker's parts go round the same topic:
// "plant", the path, "pub". The typed "own" then has no part in the result, which is why its edit
// is locked.
TEST_F(MQTTTagPanel, AutoConfigurationTakesTheBrokersPrefixAndSuffixAndLocksTheOwnSuffixes) {
    Broker->FTopicPrefix = "plant";
    Broker->FPublishSuffix = "pub";
    Show(false);
    // The broker is chosen first because the prefix and suffix expected below are that broker's.
    // Publishing is switched on before typing, since the suffix and topic edits belong to it.
    Choose("MQTTBrokersBox", 1);
    QTest::mouseClick(&Get<QRadioButton>("FullPathButton"), Qt::LeftButton);
    QTest::mouseClick(&Get<QCheckBox>("MQTTPublishCheckBox"), Qt::LeftButton);
    QTest::keyClicks(&Get<QLineEdit>("PubSuffixEdit"), "own");
    EXPECT_EQ(ShownText(Get<QLineEdit>("PubTopicEdit")), "USTROYISTVO/GRUPPA/TEG_1/own");
    QTest::mouseClick(&Get<QCheckBox>("AutoConfigCheckBox"), Qt::LeftButton);
    EXPECT_TRUE(Tag->MQTT().FMQTTAutoConfig);
    EXPECT_EQ(ShownText(Get<QLineEdit>("PubTopicEdit")), "plant/USTROYISTVO/GRUPPA/TEG_1/pub");
    EXPECT_EQ(Tag->MQTT().FMQTTPubTopic.str(), "plant/USTROYISTVO/GRUPPA/TEG_1/pub");
    EXPECT_FALSE(Get<QLineEdit>("PubSuffixEdit").isEnabled());
    EXPECT_FALSE(Get<QLineEdit>("SubSuffixEdit").isEnabled());
    // The topic edit is locked by the naming rule as well: under the full path rule the topic is
    // derived and not typed.
    EXPECT_FALSE(Get<QLineEdit>("MQTTTopicEdit").isEnabled());
}

TEST_F(MQTTTagPanel, UnderManualNamingTheTopicIsTypedAndAnEmptiedOneIsTheNameAgain) {
    Show(false);
    QLineEdit& topic = Get<QLineEdit>("MQTTTopicEdit");
    EXPECT_TRUE(topic.isEnabled());
    // The proposed TEG_1 is already in the edit; selecting it lets the first typed character
    // replace it instead of being added to it.
    topic.selectAll();
    QTest::keyClicks(&topic, "a/b");
    EXPECT_EQ(Tag->MQTT().FMQTTTopic.str(), "a/b");
    // An empty topic is not kept even for a moment: clearing the edit puts the name's topic back
    // into the edit and the tag alike.
    topic.clear();
    EXPECT_EQ(ShownText(topic), "TEG_1");
    EXPECT_EQ(Tag->MQTT().FMQTTTopic.str(), "TEG_1");
    QTest::mouseClick(&Get<QRadioButton>("HashSummButton"), Qt::LeftButton);
    EXPECT_EQ(ShownText(topic), "TEG_1_CDC3C9A3");
    EXPECT_FALSE(topic.isEnabled());
}

TEST_F(MQTTTagPanel, ATopicPartTheBrokerCannotTakeIsMarkedWithItsReasonAndNeverReachesTheTag) {
    namespace T = MQTTTopicTexts;
    // The bound is the longest string MQTT's two-byte length field can give. The long case passes
    // it by the joined topic: a prefix of 65000, a slash and 600 characters make 65601, though
    // neither part is too long alone.
    const std::string tooLong = fmt::sprintf(T::TooLong, 65535);
    struct Case {
        const char *name, *edit;
        std::string text, reason;
        bool broker = true;
        // The broker's, taken with auto configuration: an edit holds at most 32767 characters, so only
        // a prefix makes a topic too long.
        std::string prefix = {};
    };
    // The text with a NUL is built with its length, 3, because a plain C string would end after
    // "a" and the case would test a good topic. The reason names the character by its code, 0 for
    // NUL and 9 for tab.
    const Case cases[] = {
        {"plus", "MQTTTopicEdit", "orvik/bad/+", T::Wildcard},
        {"hash", "MQTTTopicEdit", "orvik/#", T::Wildcard},
        {"no broker chosen yet", "MQTTTopicEdit", "orvik/+/t", T::Wildcard, false},
        {"NUL", "MQTTTopicEdit", std::string("a\0b", 3), fmt::sprintf(T::BadCharacter, 0)},
        {"tab", "MQTTTopicEdit", "a\tb", fmt::sprintf(T::BadCharacter, 9)},
        {"too long after the prefix", "MQTTTopicEdit", std::string(600, 'x'), tooLong, true,
         std::string(65000, 'p')},
        {"publish suffix", "PubSuffixEdit", "state/#", T::Wildcard},
        {"subscribe suffix", "SubSuffixEdit", "set/+", T::Wildcard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The panel of the former case has to go before the tag it edits is replaced.
        Pages.reset();
        Tag = std::make_unique<TModbusRegister>();
        Tag->SetName("Тег 1");
        Tag->SetOwner(Device);
        Tag->SetGroup(Group);
        Broker->FTopicPrefix = c.prefix;
        // The topic "orvik/t" is good, so in the suffix cases the suffix alone is at fault.
        // Publishing and subscribing are both on to have both suffix edits open. Auto
        // configuration is used just for the prefix case, because it locks those edits and the
        // check for an enabled edit would fail.
        Tag->ChangeMQTT([&](TTagMQTT& m) {
            m.FMQTTPublish = true;
            m.FMQTTSubscribe = true;
            m.FMQTTTopic = "orvik/t";
            m.FMQTTAutoConfig = !c.prefix.empty();
            if (c.broker) {
                m.FMQTTBrokerGuid = Broker->GetUniqueNumber();
                m.FMQTTBroker = "B1";
            }
        });
        Show(false);
        // A copy, taken after Show, so that anything the panel writes into the tag while opening
        // is not mistaken for an effect of the refused text. The whole of the settings is
        // compared, which also catches a derived publish or subscribe topic that changed though
        // the topic itself did not.
        const TTagMQTT before = Tag->MQTT();
        QLineEdit& edit = Get<QLineEdit>(c.edit);
        ASSERT_TRUE(edit.isEnabled());
        edit.setText(forms::Q(c.text));
        EXPECT_TRUE(test::IsBoundMarked(edit, c.reason)) << edit.toolTip().toStdString();
        EXPECT_TRUE(Tag->MQTT() == before);
        // A good part is taken and clears the mark.
        edit.setText("ok");
        // In the prefix case the 65000 characters are still in force, and with a slash and "ok"
        // they make 65003, within 65535, so the same edit can recover without a change at the
        // broker.
        EXPECT_NE(edit.palette().color(QPalette::Base), QColor(Qt::red));
        EXPECT_TRUE(edit.toolTip().isEmpty());
        EXPECT_FALSE(Tag->MQTT() == before);
    }
}

TEST_F(MQTTTagPanel, ReadOnlyDisablesEveryControl) {
    Show(false, true);
    int controls = 0;
    // Labels and frames are passed over, as they take no input. Check boxes and radio buttons are
    // both QAbstractButton, so three casts cover the controls a user can change.
    for (QWidget* w : Panel->findChildren<QWidget*>()) {
        if (!qobject_cast<QComboBox*>(w) && !qobject_cast<QAbstractButton*>(w) &&
            !qobject_cast<QLineEdit*>(w))
            continue;
        ++controls;
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    }
    // Guards the loop itself: if the search found few controls or none, the checks above would
    // pass without proving anything.
    EXPECT_GE(controls, 18);
}

// The dialog works on its own copy of the tag. The copy needs the owner and group too, or the full
// path rule could not build USTROYISTVO/GRUPPA/TEG_1. OK leaves the tag it was made from
// unchanged, and taking the result over with Assign is the caller's part.
TEST_F(MQTTTagPanel, TheSystemTagDialogEditsACopyWithTheTagsOwnerAndGroup) {
    Tag->SetAccessType(TTagAccessType::atRead);
    TMQTTSystemTagForm form(nullptr, *Tag);
    EXPECT_EQ(form.windowTitle().toStdString(), MQTTSystemTagTexts::Caption);
    EXPECT_NE(&form.GetTag(), Tag.get());
    EXPECT_EQ(form.GetTag().GetOwner(), Device);
    EXPECT_EQ(form.GetTag().GetGroup(), Group);
    test::TModalDriver driver;
    // The step is handed over before exec, which does not return until the dialog has ended; the
    // click on OkButton in the step is what ends it.
    driver.Then([](QWidget& modal) {
        QTest::mouseClick(&FindChild<QRadioButton>(modal, "FullPathButton"), Qt::LeftButton);
        EXPECT_EQ(FindChild<QLineEdit>(modal, "MQTTTopicEdit").text().toStdString(),
                  "USTROYISTVO/GRUPPA/TEG_1");
        QTest::mouseClick(&FindChild<QPushButton>(modal, "OkButton"), Qt::LeftButton);
    });
    EXPECT_EQ(form.exec(), QDialog::Accepted);
    EXPECT_EQ(Tag->MQTT().FMQTTTopic.str(), "");
    Tag->Assign(form.GetTag());
    EXPECT_EQ(Tag->MQTT().FMQTTTopic.str(), "USTROYISTVO/GRUPPA/TEG_1");
}

// Every bound control, on a fresh tag each that publishes and subscribes, once with the decimals and once
// with the byte order offered: a new value is in the tag at once, read back by the setting's name; a
// refused number marks the control with its reason and leaves the setting as it was.
TEST_F(MQTTTagPanel, EveryBoundControlWritesTheTagsSettingByNameAndARefusedNumberKeepsIt) {
    // Reads through the settings table by key, and so checks the binding apart from the panel's
    // own idea of the value. Tag is captured by reference because showOpen replaces it; the lambda
    // must look at the present tag each time. A setting with no text reads as "?".
    auto held = [&](const std::string& key) {
        return Tag->GetSettingsTable().GetText(Tag.get(), key).value_or("?");
    };
    // Sets up a panel with every row open to change. The tag is varSingle, so the string payload
    // brings up the decimals and varInteger the byte order; the two are never offered together,
    // hence the two passes. The returned reference lasts until the next call, which destroys the
    // panel.
    auto showOpen = [&](bool points) -> TTablePanel& {
        Pages.reset();
        Tag = std::make_unique<TModbusRegister>();
        Tag->SetName("Тег 1");
        Tag->SetOwner(Device);
        Tag->SetGroup(Group);
        Tag->SetVarType(varSingle);
        Tag->FMQTTDataType = points ? varOleStr : varInteger;
        Tag->ChangeMQTT([](TTagMQTT& m) {
            m.FMQTTPublish = true;
            m.FMQTTSubscribe = true;
        });
        Show(false);
        return *test::FindTablePanel(*Panel);
    };
    int refused = 0;
    for (bool points : {true, false}) {
        SCOPED_TRACE(points ? "decimals" : "byte order");
        std::vector<std::string> changed;
        // Used just to list the rows. The first round of the loop already builds another panel, so
        // shown must not be touched inside it; the row numbers hold for the new panel because it
        // is built in the same way.
        TTablePanel& shown = showOpen(points);
        for (std::size_t i : test::BoundRows(shown, *Panel)) {
            if (test::ExpectRowRefusesThenTakes(showOpen(points), i, held, changed)) ++refused;
        }
        // The keys come in the order of the rows, and each pass has eleven. Comparing the whole
        // list shows that no bound control was skipped and that no other one was changed. The
        // broker and payload type boxes are not among these rows; other tests here cover them.
        EXPECT_EQ(changed,
                  (std::vector<std::string>{"mqttautoconf", points ? "mqtt_points" : "mqtt_format", "publish",
                                            "mqtt_retain", "mqtt_pubqos", "mqttpubsuf", "subscribe",
                                            "mqtt_subqos", "mqttsubsuf", "mqttnaming", "topic"}));
    }
    EXPECT_EQ(refused, 1);  // the decimals, the only number
}

// ---- the whole way: the panel's binding used by a run ----

namespace {
// A libmodbus slave holding 5 in register 0 and a mosquitto broker, both on 127.0.0.1.
class MQTTTagPanelRun : public MQTTTagPanel {
protected:
    // The order matters: the register is filled before the slave can be asked for it, mosquitto is
    // started before its port is read, and Broker exists only after the base SetUp, so its host
    // and port can be replaced no sooner.
    void SetUp() override {
        Slave.SetRegister(0, 5);
        Slave.Start();
        Mosq.Start();
        MQTTTagPanel::SetUp();
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        Broker->FPort = Mosq.GetPort();
        Broker->FHost = "127.0.0.1";
    }
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
    test::TMosquitto Mosq;
};
}  // namespace

// Follows one value all the way: the slave's register, the Modbus device, the binding made by
// clicks in the panel, the broker and a separate subscriber.
TEST_F(MQTTTagPanelRun, ATagBoundAndPublishedInThePanelReachesSubscribersUnderItsPathTopic) {
    using namespace std::chrono_literals;
    // The tag reads address 0 in the holding registers, where the slave keeps the 5 that the
    // subscriber must get at the end.
    Device->SetChannel(0, Run.AddSlaveChannel(Slave.GetPort(), 1000));
    auto& modbus = dynamic_cast<TModbusDevice&>(*Device);
    modbus.FDefPeriod = {200, 200};
    Tag->FSpaceType = TModbusSpaceType::msRHR;
    Tag->FAddr = 0;
    Show(false);
    Choose("MQTTBrokersBox", 1);
    QTest::mouseClick(&Get<QCheckBox>("MQTTPublishCheckBox"), Qt::LeftButton);
    // Kept by the broker, so a subscriber that comes after the first value still gets it.
    // (Shown by the click before, so clicked as a user's click would, once laid out.)
    Get<QCheckBox>("MQTTRetainCheckBox").click();
    QTest::mouseClick(&Get<QRadioButton>("FullPathButton"), Qt::LeftButton);
    ASSERT_TRUE(Tag->MQTT().FMQTTRetain);
    // The panel goes first, while the fixture still owns the tag it edits. The tag is then
    // released to the device, which leaves Tag empty, so a plain pointer is kept to watch its
    // quality during the run.
    Pages.reset();
    TTag* tag = Tag.get();
    Device->AddTag(Tag.release());
    // Both calls come after AddTag, so that the new tag is there for them, and before the start of
    // the run.
    Run.Config.AssignMQTT(true);
    Run.Config.GetDevices().UpdateTagsNames();

    AppState().StartSequence(false);
    // Either condition alone is too early: a connected broker may have no value yet, and a good
    // value may have nowhere to go. Being an ASSERT, it ends the test here instead of waiting for
    // a message that cannot come.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Broker->GetConnected() && tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s, 10ms));
    // The payload is the text "5" and not a binary number, because the payload type was left at
    // the new tag's default, a string.
    EXPECT_EQ(Mosq.SubscribeOne("USTROYISTVO/GRUPPA/TEG_1", "%p", 10), "5");
}

// ---- the device panel ----

namespace {
// Serves here as the key under which the test form is registered; the device the tests edit is a
// Modbus one all the same.
constexpr TDeviceType MQTTPanelsTestType = dtMilur107;

// A Modbus device form with the MQTT binding panel alone on its "MQTT" page.
class TMQTTPageDeviceForm : public TDeviceForm {
public:
    // The page is created here and handed to the tab widget, which owns it from addTab on.
    // MainPanel comes from the base form and must already have a layout.
    explicit TMQTTPageDeviceForm(QWidget* owner) : TDeviceForm(owner) {
        auto* pages = new QTabWidget(MainPanel);
        MQTTPage = new QWidget;
        MQTTPage->setObjectName("MQTTTabSheet");
        pages->addTab(MQTTPage, "MQTT");
        MainPanel->layout()->addWidget(pages);
    }
    void ShowSettings() override {}

protected:
    // Gives the base form the place for the MQTT panel. The base constructor cannot reach this
    // override, so MQTTPage is set by the time it is asked for.
    QWidget* GetMQTTFormParent() override { return MQTTPage; }
    // Ignores the type it is given and makes a Modbus device, which is why the form works under a
    // type that is not Modbus.
    void PrimaryInit(TDeviceType) override { SetDevice(CreateDevice(dtModbus)); }

private:
    QWidget* MQTTPage;
};

class DeviceMQTTPanel : public MQTTTagPanel {
protected:
    // The first system tag is bound directly in the source device, before any form is opened, so
    // the working copy starts with a row to show, to edit and to unbind.
    void SetUp() override {
        MQTTTagPanel::SetUp();
        System = Device->GetSystemTags().GetItem(0);
        System->SetDescription("Связь с устройством");
        System->ChangeMQTT([](TTagMQTT& m) {
            m.FMQTTBroker = "B1";
            m.FMQTTTopic = "sys/topic";
        });
    }
    TDeviceFormCall Call(bool readOnly = false) const {
        TDeviceFormCall call;
        call.Source = Device;
        call.ReadOnly = readOnly;
        return call;
    }
    static QTableWidget& List(const QWidget& form) { return FindChild<QTableWidget>(form, "TagsListView"); }
    // The row is selected first since the popup's commands act on the selected row and are
    // disabled without one.
    static void Trigger(const QWidget& form, const char* item) {
        List(form).selectRow(0);
        FindChild<QMenu>(form, "PopupMenu1").findChild<QAction*>(item)->trigger();
    }
    static std::string Cell(const QWidget& form, int column) {
        return List(form).item(0, column)->text().toStdString();
    }

    // Held as a member so that the test form stays registered for the whole of each test,
    // including every RunDeviceForm in it.
    const TScopedFormCreator<TDeviceForm::TCreateFormFunc> Scope{
        TDeviceForm::FormCreators(), MQTTPanelsTestType, TDeviceForm::FormCreator<TMQTTPageDeviceForm>()};
    // Points into the source device, not into the form's working copy; the tests use it to show
    // that an edit has not leaked out.
    TTag* System = nullptr;
};
}  // namespace

// Follows the defaults through their whole life: picked in the form they are in the working
// device, after OK and Assign in the device, then in the next new tag, and at last in the saved
// settings.
TEST_F(DeviceMQTTPanel, TheDefaultsGoIntoTheWorkingDeviceAndANewTagTakesThemAfterOk) {
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        const auto& form = dynamic_cast<TDeviceForm&>(modal);
        EXPECT_EQ(FindChild<QComboBox>(modal, "MQTTBrokersBox").currentText().toStdString(),
                  DeviceMQTTBindTexts::NoBroker);
        EXPECT_TRUE(FindChild<QRadioButton>(modal, "ManualButton").isChecked());
        ChooseItem(FindChild<QComboBox>(modal, "MQTTBrokersBox"), 1);
        QTest::mouseClick(&FindChild<QRadioButton>(modal, "HashSummButton"), Qt::LeftButton);
        EXPECT_EQ(form.GetDevice()->FMQTTBrokerGuid, Broker->GetUniqueNumber());
        EXPECT_EQ(form.GetDevice()->FMQTTNaming, TMQTTNamingRule::mqttNameHash);
        EXPECT_TRUE(Device->FMQTTBrokerGuid.IsNull());  // nothing reaches the device before OK
        QTest::mouseClick(&FindChild<QPushButton>(modal, "OkButton"), Qt::LeftButton);
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, MQTTPanelsTestType, Call());
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // The form hands back an edited copy and leaves its source alone, so without this line the tag
    // below would still find no broker.
    Device->Assign(*outcome.Device);

    // A tag added next, to the device's group as it is now.
    Tag = std::make_unique<TModbusRegister>();
    Tag->SetName("Тег 1");
    Tag->SetOwner(Device);
    Tag->SetGroup(Device->GetGroups().GetItem(0));
    Show(true);
    EXPECT_EQ(Tag->MQTT().FMQTTBrokerGuid, Broker->GetUniqueNumber());
    EXPECT_EQ(Tag->MQTT().FMQTTBroker.str(), "B1");
    // The tag keeps the naming rule as a plain byte while the device keeps the enumeration, hence
    // the cast.
    EXPECT_EQ(Tag->MQTT().FMQTTNaming, static_cast<std::uint8_t>(TMQTTNamingRule::mqttNameHash));
    EXPECT_EQ(Tag->MQTT().FMQTTTopic.str(), "TEG_1_CDC3C9A3");

    // In the saved form the rule is a number, 2 for mqttNameHash, and the broker stands there by
    // its name.
    IConfigPtr saved = CreateXmlConfig();
    Device->SaveSettings(*saved->GetRootNode()->AppendNode("device"));
    const TXmlNode node = XmlConfigDocument(*saved).child("root").child("device");
    EXPECT_STREQ(node.attribute("mqttnaming").value(), "2");
    EXPECT_STREQ(node.attribute("broker").value(), "B1");
}

// A stored 7 matches none of the three buttons, so the panel shows manual. Showing it must not
// write manual back: the working device still holds 7, and merely opening and accepting the form
// would not lose it. The known rule runs beside it as a control.
TEST_F(DeviceMQTTPanel, ANamingRuleTheListDoesNotKnowShowsManualAndStaysUntilPicked) {
    for (const TMQTTNamingRule stored : {TMQTTNamingRule::mqttNameFull, static_cast<TMQTTNamingRule>(7)}) {
        Device->FMQTTNaming = stored;
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            const bool known = stored == TMQTTNamingRule::mqttNameFull;
            EXPECT_EQ(FindChild<QRadioButton>(modal, "FullPathButton").isChecked(), known);
            EXPECT_EQ(FindChild<QRadioButton>(modal, "ManualButton").isChecked(), !known);
            EXPECT_EQ(dynamic_cast<TDeviceForm&>(modal).GetDevice()->FMQTTNaming, stored);
            QTest::mouseClick(&FindChild<QPushButton>(modal, "CancelButton"), Qt::LeftButton);
        });
        EXPECT_EQ(RunDeviceForm(nullptr, MQTTPanelsTestType, Call()).End, TDeviceFormEnd::Cancelled);
    }
}

// Delete clears the binding and not the tag: the row remains with its broker and topic cells
// empty. It happens in the working copy, so the source tag still has "sys/topic" after OK.
TEST_F(DeviceMQTTPanel, TheListShowsTheSystemTagsAndDeleteUnbindsOne) {
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        QTableWidget& list = List(modal);
        ASSERT_EQ(list.rowCount(), static_cast<int>(Device->GetSystemTags().GetCount()));
        EXPECT_EQ(Cell(modal, 0), System->GetName());
        EXPECT_EQ(Cell(modal, 1), "B1");
        EXPECT_EQ(Cell(modal, 2), "sys/topic");
        EXPECT_EQ(list.item(0, 2)->toolTip().toStdString(), "Связь с устройством");
        Trigger(modal, "DeletePopupMenuItem");
        EXPECT_EQ(Cell(modal, 1), "");
        EXPECT_EQ(Cell(modal, 2), "");
        QTest::mouseClick(&FindChild<QPushButton>(modal, "OkButton"), Qt::LeftButton);
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, MQTTPanelsTestType, Call());
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    const TTag* edited = outcome.Device->GetSystemTags().GetItem(0);
    EXPECT_EQ(edited->MQTT().FMQTTTopic.str(), "");
    // The publish topic is derived from the topic, so it has to be emptied along with it.
    EXPECT_EQ(edited->MQTT().FMQTTPubTopic.str(), "");
    EXPECT_EQ(System->MQTT().FMQTTTopic.str(), "sys/topic");
}

// The popup's commands act on the selected row: without one they are offered disabled, however the
// selection went.
TEST_F(DeviceMQTTPanel, ThePopupsCommandsAreEnabledOnlyWhileARowIsSelected) {
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        QTableWidget& list = List(modal);
        const auto& menu = FindChild<QMenu>(modal, "PopupMenu1");
        const auto offered = [&](bool expected, const char* step) {
            for (const char* item : {"EditPopupMenuItem", "DeletePopupMenuItem"})
                EXPECT_EQ(menu.findChild<QAction*>(item)->isEnabled(), expected) << step << ": " << item;
        };
        offered(false, "shown");
        list.selectRow(0);
        offered(true, "a row selected");
        // Qt keeps the current cell apart from the selection, and clearSelection leaves the
        // current cell in place. The commands must therefore follow the selection; going by the
        // current row would keep them enabled here.
        list.clearSelection();
        offered(false, "selection cleared");
        list.setCurrentCell(0, 1);
        offered(true, "a cell made current");
        QTest::mouseClick(&FindChild<QPushButton>(modal, "CancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(RunDeviceForm(nullptr, MQTTPanelsTestType, Call()).End, TDeviceFormEnd::Cancelled);
}

// Two dialogs are nested, and the three steps follow them: the first opens the tag dialog over the
// device form, the second works in that dialog, the third is back in the device form. OK in the
// inner dialog reaches just the working copy; the outer button decides whether that copy is handed
// back.
TEST_F(DeviceMQTTPanel, EditsThroughTheDialogReachTheRowAndOnlyTheDeviceFormsOkKeepsThem) {
    for (bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        test::TModalDriver driver;
        // Opened from the popup, or by a double click on the row.
        driver.Then([&](QWidget& modal) {
            if (!ok) return Trigger(modal, "EditPopupMenuItem");
            List(modal).selectRow(0);
            // The view's own signal of a double click on a cell.
            emit List(modal).cellDoubleClicked(0, 0);
        });
        driver.Then([&](QWidget& dialog) {
            EXPECT_EQ(dialog.windowTitle().toStdString(), MQTTSystemTagTexts::Caption);
            // Both open dialogs are counted, the device form and the one above it; the count must
            // fall back to 1 once the inner one has closed.
            EXPECT_EQ(DialogsControl().GetCount(), 2);
            QLineEdit& topic = FindChild<QLineEdit>(dialog, "MQTTTopicEdit");
            topic.setText("new/topic");
            QTest::mouseClick(&FindChild<QPushButton>(dialog, "OkButton"), Qt::LeftButton);
        });
        driver.Then([&](QWidget& modal) {
            EXPECT_EQ(Cell(modal, 2), "new/topic");
            EXPECT_EQ(DialogsControl().GetCount(), 1);
            QTest::mouseClick(&FindChild<QPushButton>(modal, ok ? "OkButton" : "CancelButton"),
                              Qt::LeftButton);
        });
        TDeviceFormOutcome outcome = RunDeviceForm(nullptr, MQTTPanelsTestType, Call());
        // Holds after OK as well, because nothing here assigns the outcome to the device. After
        // Cancel there is no outcome device at all.
        EXPECT_EQ(System->MQTT().FMQTTTopic.str(), "sys/topic");
        if (ok)
            EXPECT_EQ(outcome.Device->GetSystemTags().GetItem(0)->MQTT().FMQTTTopic.str(), "new/topic");
        else
            EXPECT_EQ(outcome.Device, nullptr);
    }
}

TEST_F(DeviceMQTTPanel, ReadOnlyOpensNoPopupNorDialogAndLocksTheDefaults) {
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        QTableWidget& list = List(modal);
        EXPECT_EQ(list.contextMenuPolicy(), Qt::NoContextMenu);
        bool opened = false;
        // Queued before the double click on purpose. Should a dialog open, its own event loop
        // would run this timer, which notes the dialog and closes it, so the test fails instead of
        // hanging. If none opens, the qWait below gives the timer its turn while opened and modal
        // still exist.
        QTimer::singleShot(0, [&] {
            if (QWidget* top = QApplication::activeModalWidget(); top && top != &modal) {
                opened = true;
                top->close();
            }
        });
        // With a row selected, being read-only is the one thing left that can keep the dialog
        // shut.
        list.selectRow(0);
        emit list.cellDoubleClicked(0, 0);
        QTest::qWait(0);
        EXPECT_FALSE(opened);
        for (const char* name :
             {"MQTTBrokersBox", "AutoConfigCheckBox", "FullPathButton", "HashSummButton", "ManualButton"})
            EXPECT_FALSE(FindChild<QWidget>(modal, name).isEnabled()) << name;
        QTest::mouseClick(&FindChild<QPushButton>(modal, "CancelButton"), Qt::LeftButton);
    });
    EXPECT_EQ(RunDeviceForm(nullptr, MQTTPanelsTestType, Call(true)).End, TDeviceFormEnd::Cancelled);
}

// Every bound control of the defaults: the working device holds the new value at once, the device itself
// only after OK, both read back by the setting's name. (The defaults hold no text a user types, so
// nothing here can be refused.)
TEST_F(DeviceMQTTPanel, EveryBoundControlWritesTheWorkingDevicesSettingByNameAndOkKeepsIt) {
    // Takes the device as a parameter because three are compared: the source, the form's working
    // copy and the one handed back after OK.
    auto held = [](const TDevice& device, const std::string& key) {
        return device.GetSettingsTable().GetText(&device, key).value_or("?");
    };
    std::vector<std::pair<std::string, std::string>> expected;
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        const TDevice& working = *dynamic_cast<TDeviceForm&>(modal).GetDevice();
        TTablePanel& panel = *test::FindTablePanel(modal);
        for (std::size_t i : test::BoundRows(panel, modal)) {
            const std::string key = panel.GetSource().Setting(i)->Key;
            SCOPED_TRACE(key);
            const std::optional<std::string> value = test::ChangeBoundControl(panel, i);
            ASSERT_TRUE(value);
            // The source must differ from the new value, which shows both that the control really
            // changed something and that the change stayed in the working copy.
            EXPECT_NE(*value, held(*Device, key));
            EXPECT_EQ(held(working, key), *value);
            expected.emplace_back(key, *value);
        }
        QTest::mouseClick(&FindChild<QPushButton>(modal, "OkButton"), Qt::LeftButton);
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, MQTTPanelsTestType, Call());
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // Pins the rows down to the two expected; with no rows found, the loops would check nothing
    // and still pass. The broker box is not one of them and is covered by the defaults test.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(expected[0].first, "mqttautoconf");
    EXPECT_EQ(expected[1].first, "mqttnaming");
    // Checked once more at the end for all keys together, so a later change that undid an earlier
    // one would show.
    for (const auto& [key, value] : expected) EXPECT_EQ(held(*outcome.Device, key), value) << key;
}

}  // namespace orvik
