// The Modbus tag form offscreen on a working tag of a Modbus device: a new tag, the data types with
// their byte orders and sizes, the stored types shown, significant bits, addresses in both bases with
// the lock, refused addresses, access and the MQTT page, the scale panel, read-only; and a float and a
// Bool added through the form and polled and written against a libmodbus slave.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/GroupUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "foundation/OPCQuality.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/modbus/ModbusTagFormUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseText;
using test::FindChild;
using test::ItemsOf;

// The tool tip text expected for an address that reads as a number but does not fit 16 bits,
// whichever base it was typed in.
constexpr const char* OutOfRange = "Значение должно быть в диапазоне от 0 до 65535";

std::string Saved(TTag& tag) {
    return test::SavedXml(tag, "tag");
}
// The saved tag holds key="value".
::testing::AssertionResult SavedWith(TTag& tag, const std::string& key, const std::string& value) {
    // The leading space and the closing quote make this match a whole attribute: "addr" is not
    // found inside "baddr" or "waddr", and a value of 1 does not match 10.
    const std::string text = Saved(tag);
    if (text.find(" " + key + "=\"" + value + "\"") != std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no " << key << "=\"" << value << "\" in " << text;
}

// Replaces the text key by key, so the form reacts to every intermediate text as well: "100"
// passes through "1" and "10", and each of these is stored on the way. Where the old value must
// survive, every prefix has to be refused too, as with "-1", or the text set in one go.
void Type(QLineEdit& edit, const char* text) {
    edit.selectAll();
    QTest::keyClicks(&edit, QString::fromUtf8(text));
}
// A refused edit is recognised by the red base colour of its palette.
bool Red(const QLineEdit& edit) {
    return edit.palette().color(QPalette::Base) == Qt::red;
}

// Device "Modbus1" with group "G" in the running configuration; the form on a new tag or on a copy.
class ModbusTagFormTest : public ::testing::Test {
protected:
    // Registration comes first because the form is looked up by device type. It runs again for
    // each test, which is harmless since repeated calls register once.
    void SetUp() override {
        RegisterModbusTagForm();
        auto [device, group] = Run.MakeModbusDevice(nullptr);
        // The raw pointer is taken before the move below; from then on the configuration owns the
        // device and the fixture only refers to it.
        Device = device.get();
        Group = group;
        Run.Config.GetDevices().Add(std::move(device));
    }
    // Opens a form in place of the previous one, which is destroyed on the assignment, so
    // references obtained from Get or Tag before a second Show are no longer valid. A form that
    // cannot be created throws, because a fatal gtest assertion needs a function returning void.
    QWidget& Show(const TModbusRegister* source = nullptr, bool readOnly = false) {
        std::string error;
        Form = TTagForm::CreateTagFormOn(nullptr, *Device, Group, source, readOnly, error);
        if (!Form) throw std::runtime_error(error);
        Form->show();
        return *Form;
    }
    // The cast is unchecked. It relies on the Modbus form working on a TModbusRegister, which
    // EveryModbusDeviceTypeGetsTheForm verifies with a dynamic_cast.
    TModbusRegister& Tag() const { return static_cast<TModbusRegister&>(Form->GetTag()); }
    template <class W>
    W& Get(const char* name) const {
        return FindChild<W>(*Form, name);
    }
    QComboBox& Box(const char* name) const { return Get<QComboBox>(name); }
    QLineEdit& Edit(const char* name) const { return Get<QLineEdit>(name); }
    std::string Current(const char* box) const { return Box(box).currentText().toStdString(); }

    test::TInProcessRun Run;
    TDevice* Device = nullptr;
    TGroup* Group = nullptr;
    // Declared last so that it is destroyed first, while the device and group it was opened on
    // still exist in Run.
    std::unique_ptr<TTagForm> Form;
};
}  // namespace

// Goes through the general factory rather than constructing the form directly, so it is the
// registration for each device type that is being tested.
TEST_F(ModbusTagFormTest, EveryModbusDeviceTypeGetsTheForm) {
    for (TDeviceType type : {dtModbus, dtSPT40Modbus}) {
        auto device = CreateDevice(type);
        std::string error;
        auto form = TTagForm::CreateTagForm(nullptr, *device, nullptr, false, error);
        EXPECT_NE(dynamic_cast<TModbusTagForm*>(form.get()), nullptr) << error;
        EXPECT_NE(dynamic_cast<TModbusRegister*>(&form->GetTag()), nullptr);
    }
}

// Pins the defaults of a new tag. The write address is disabled because the lock starts closed,
// the size because it follows from the type, and the bit boxes because their check box is off,
// although they already show the full range 0 to 15.
TEST_F(ModbusTagFormTest, ANewTagShowsAUInt16HoldingRegisterAtZeroInOrder10) {
    Show();
    EXPECT_EQ(Current("TagDataTypeBox"), "UInt16");
    EXPECT_EQ(ItemsOf(Box("TagSpaceBox")),
              (std::vector<std::string>{"HOLDING REGS (0x03)", "INPUT REGS (0x04)"}));
    EXPECT_EQ(Current("TagSpaceBox"), "HOLDING REGS (0x03)");
    EXPECT_EQ(Edit("TagAddressEdit").text(), "0");
    EXPECT_EQ(Edit("WriteAddrEdit").text(), "0");
    EXPECT_FALSE(Edit("WriteAddrEdit").isEnabled());
    EXPECT_EQ(ItemsOf(Box("TagDataFormatBox")), (std::vector<std::string>{"01", "10"}));
    // The second order offered is the default, not the first; the tag must hold it as well, so
    // that saving an untouched form writes what the list shows.
    EXPECT_EQ(Current("TagDataFormatBox"), "10");
    EXPECT_EQ(Tag().FDataFormat, mf_10);
    EXPECT_TRUE(SavedWith(Tag(), "format", "2"));
    EXPECT_EQ(Edit("TagDataSizeEdit").text(), "1");
    EXPECT_FALSE(Edit("TagDataSizeEdit").isEnabled());
    EXPECT_TRUE(Get<QCheckBox>("EnableBitsBox").isEnabled());
    EXPECT_FALSE(Box("BitsFromBox").isEnabled());
    EXPECT_FALSE(Box("BitsToBox").isEnabled());
    EXPECT_EQ(Current("BitsFromBox"), "0");
    EXPECT_EQ(Current("BitsToBox"), "15");
    EXPECT_EQ(Current("AccessComboBox"), "Чтение и запись");
    EXPECT_EQ(Get<QCheckBox>("PollOnceCheckBox").toolTip().toStdString(), "Параметр будет опрошен один раз");
}

TEST_F(ModbusTagFormTest, AChosenTypeSetsItsCodeSizeAndByteOrders) {
    // The orders offered depend on the size in registers: two for one register, four for two
    // registers and eight for four. In each list the second entry is the one selected by default.
    const std::vector<std::string> two{"0123", "1032", "2301", "3210"};
    const std::vector<std::string> four{"01234567", "10325476", "23016745", "32107654",
                                        "45670123", "54761032", "67452301", "76543210"};
    const std::vector<std::string> one{"01", "10"};
    struct Case {
        const char* type;
        TVarType code;
        bool unixTime;
        TModbusStringType stringType;
        const std::vector<std::string>& formats;
        const char* selected;
        const char* size;
        bool sizeEnabled;
    };
    // DateTime and UnixTime share varDate and differ by the flag, which also halves the size from
    // four registers to two. Both strings share varOleStr and differ by the string type; they get
    // the one-register orders and are the only types whose size can be edited.
    for (const Case& c : {
             Case{"Bool", varBoolean, false, mstASCII, one, "10", "1", false},
             Case{"UInt16", varWord, false, mstASCII, one, "10", "1", false},
             Case{"Int16", varSmallint, false, mstASCII, one, "10", "1", false},
             Case{"UInt32", varLongWord, false, mstASCII, two, "1032", "2", false},
             Case{"Int32", varInteger, false, mstASCII, two, "1032", "2", false},
             Case{"UInt64", varUInt64, false, mstASCII, four, "10325476", "4", false},
             Case{"Int64", varInt64, false, mstASCII, four, "10325476", "4", false},
             Case{"Float", varSingle, false, mstASCII, two, "1032", "2", false},
             Case{"Double", varDouble, false, mstASCII, four, "10325476", "4", false},
             Case{"DateTime", varDate, false, mstASCII, four, "10325476", "4", false},
             Case{"UnixTime", varDate, true, mstASCII, two, "1032", "2", false},
             Case{"String (ASCII)", varOleStr, false, mstASCII, one, "10", "1", true},
             Case{"String (Unicode)", varOleStr, false, mstUnicode, one, "10", "1", true},
         }) {
        SCOPED_TRACE(c.type);
        // A fresh form for each case, because an order that the next type also offers is kept.
        // Starting from UInt16 with order 10, a change to UInt32 finds no such order in its list
        // and must land on 1032.
        Show();
        ChooseText(Box("TagDataTypeBox"), c.type);
        EXPECT_EQ(Tag().GetVarType(), c.code);
        EXPECT_EQ(Tag().FUnixTime, c.unixTime);
        EXPECT_EQ(Tag().FStringType, c.stringType);
        EXPECT_EQ(ItemsOf(Box("TagDataFormatBox")), c.formats);
        EXPECT_EQ(Current("TagDataFormatBox"), c.selected);
        // The order is compared in the tag as well as in the list, since a refilled list could
        // show a default that never reached the tag.
        EXPECT_EQ(ModbusFormatDigits(Tag().FDataFormat), c.selected);
        EXPECT_EQ(Edit("TagDataSizeEdit").text().toStdString(), c.size);
        EXPECT_EQ(Edit("TagDataSizeEdit").isEnabled(), c.sizeEnabled);
        // Only a Bool can live in the coils and discrete inputs, so it has all four spaces; every
        // other type has the two register spaces.
        EXPECT_EQ(Box("TagSpaceBox").count(), c.code == varBoolean ? 4 : 2);
    }

    // A string's size is typed; a UnixTime is saved as such.
    Show();
    ChooseText(Box("TagDataTypeBox"), "String (ASCII)");
    Type(Edit("TagDataSizeEdit"), "10");
    EXPECT_EQ(Tag().GetRegsCount(), 10);
    EXPECT_TRUE(SavedWith(Tag(), "size", "10"));
    // Both "-" and "-1" are refused, so no intermediate text replaces the stored 10.
    Type(Edit("TagDataSizeEdit"), "-1");
    EXPECT_TRUE(Red(Edit("TagDataSizeEdit")));
    EXPECT_EQ(Tag().GetRegsCount(), 10);
    // Leaving the string type drops the typed size: the 10 registers become the 2 that a UnixTime
    // takes.
    ChooseText(Box("TagDataTypeBox"), "UnixTime");
    EXPECT_EQ(Tag().GetRegsCount(), 2);
    EXPECT_TRUE(SavedWith(Tag(), "unixtime", "True"));

    // An order of the same size survives the change of type; the list's choice is stored.
    Show();
    ChooseText(Box("TagDataTypeBox"), "UInt32");
    // The last order is chosen rather than the default 1032, otherwise a reset to the default on
    // the change to Float would go unnoticed.
    ChooseText(Box("TagDataFormatBox"), "3210");
    EXPECT_EQ(Tag().FDataFormat, mf_3210);
    ChooseText(Box("TagDataTypeBox"), "Float");
    EXPECT_EQ(Current("TagDataFormatBox"), "3210");
    EXPECT_EQ(Tag().FDataFormat, mf_3210);
}

// The reverse of choosing a type: the item is found from the type code together with the UnixTime
// flag or string type where two items share a code. The last case has a code that the list does
// not hold and falls back to the UInt16 item.
TEST_F(ModbusTagFormTest, AStoredTypeShowsItsItemAndAnyOtherShowsUInt16) {
    struct Case {
        TVarType type;
        bool unixTime;
        TModbusStringType stringType;
        const char* shown;
    };
    for (const Case& c : {
             Case{varBoolean, false, mstASCII, "Bool"},
             Case{varWord, false, mstASCII, "UInt16"},
             Case{varSmallint, false, mstASCII, "Int16"},
             Case{varLongWord, false, mstASCII, "UInt32"},
             Case{varInteger, false, mstASCII, "Int32"},
             Case{varUInt64, false, mstASCII, "UInt64"},
             Case{varInt64, false, mstASCII, "Int64"},
             Case{varSingle, false, mstASCII, "Float"},
             Case{varDouble, false, mstASCII, "Double"},
             Case{varDate, false, mstASCII, "DateTime"},
             Case{varDate, true, mstASCII, "UnixTime"},
             Case{varOleStr, false, mstASCII, "String (ASCII)"},
             Case{varOleStr, false, mstUnicode, "String (Unicode)"},
             Case{6, false, mstASCII, "UInt16"},
         }) {
        SCOPED_TRACE(c.shown);
        TModbusRegister stored;
        stored.SetVarType(c.type);
        stored.FUnixTime = c.unixTime;
        stored.FStringType = c.stringType;
        Show(&stored);
        EXPECT_EQ(Current("TagDataTypeBox"), c.shown);
    }
}

TEST_F(ModbusTagFormTest, SignificantBitsAreOfferedOnlyForUInt16) {
    Show();
    // Walks the list itself, so an item added later is checked too. It ends on the last item,
    // which is why UInt16 is chosen again below before the bits are switched on.
    for (int item = 0; item < Box("TagDataTypeBox").count(); ++item) {
        Box("TagDataTypeBox").setCurrentIndex(item);
        EXPECT_EQ(Get<QCheckBox>("EnableBitsBox").isEnabled(), Current("TagDataTypeBox") == "UInt16")
            << Current("TagDataTypeBox");
    }
    ChooseText(Box("TagDataTypeBox"), "UInt16");
    Get<QCheckBox>("EnableBitsBox").setChecked(true);
    EXPECT_TRUE(Tag().FEnableBits);
    EXPECT_TRUE(Box("BitsFromBox").isEnabled());
    EXPECT_TRUE(Box("BitsToBox").isEnabled());
    // The last bit is set before the first so that raising the first bit to 5 has something to
    // preserve: the list shrinks to 5 to 15 and 9 is still in it.
    ChooseText(Box("BitsToBox"), "9");
    EXPECT_EQ(Tag().FLastBit, 9);
    ChooseText(Box("BitsFromBox"), "5");
    EXPECT_EQ(Tag().FFirstBit, 5);
    EXPECT_EQ(ItemsOf(Box("BitsToBox")),
              (std::vector<std::string>{"5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}));
    EXPECT_EQ(Current("BitsToBox"), "9");
    // A last bit below the new first one becomes the first item.
    ChooseText(Box("BitsFromBox"), "12");
    // With the first bit at 12 the list runs from 12 to 15; 9 is gone from it, so the last bit
    // moves to 12 and the range covers a single bit.
    EXPECT_EQ(Current("BitsToBox"), "12");
    EXPECT_EQ(Tag().FLastBit, 12);
    EXPECT_TRUE(SavedWith(Tag(), "firstbit", "12"));
    Get<QCheckBox>("EnableBitsBox").setChecked(false);
    EXPECT_FALSE(Tag().FEnableBits);
    EXPECT_FALSE(Box("BitsFromBox").isEnabled());
}

TEST_F(ModbusTagFormTest, ABoolInARegisterIsAddressedByRegisterAndBitInEitherBase) {
    Show();
    ChooseText(Box("TagDataTypeBox"), "Bool");
    EXPECT_EQ(ItemsOf(Box("TagSpaceBox")),
              (std::vector<std::string>{"COILS (0x01)", "DISCRETE INPUTS (0x02)", "HOLDING REGS (0x03)",
                                        "INPUT REGS (0x04)"}));
    ChooseText(Box("TagSpaceBox"), "HOLDING REGS (0x03)");
    EXPECT_EQ(Edit("TagAddressEdit").text(), "0.0");
    // The text is split at the dot into register 100 and bit 3, which are saved under separate
    // keys. The write address takes both parts because the lock is closed.
    Type(Edit("TagAddressEdit"), "100.3");
    EXPECT_TRUE(SavedWith(Tag(), "addr", "100"));
    EXPECT_TRUE(SavedWith(Tag(), "baddr", "3"));
    EXPECT_TRUE(SavedWith(Tag(), "space", "2"));
    EXPECT_TRUE(SavedWith(Tag(), "type", "11"));
    EXPECT_EQ(Edit("WriteAddrEdit").text(), "100.3");

    // Changing the base rewrites the shown text but not the address: 100 is 0x64, padded to four
    // digits, and the bit stays behind the dot.
    Get<QCheckBox>("HexAddCheckBox").setChecked(true);
    EXPECT_EQ(Edit("TagAddressEdit").text(), "0064.3");
    EXPECT_EQ(Edit("WriteAddrEdit").text(), "0064.3");
    // Now read as hexadecimal: 0x00C8 is 12 * 16 + 8 = 200, and the write address follows.
    Type(Edit("TagAddressEdit"), "00C8.1");
    EXPECT_EQ(Tag().FAddr, 200);
    EXPECT_EQ(Tag().FBitAddr, 1);
    EXPECT_EQ(Tag().FWriteAddr, 200);

    Get<QCheckBox>("HexAddCheckBox").setChecked(false);
    EXPECT_EQ(Edit("TagAddressEdit").text(), "200.1");
    // A bit beyond the register is limited to 15 instead of refused, so 100.20 is stored as
    // register 100, bit 15. A register number out of range, by contrast, is refused.
    Type(Edit("TagAddressEdit"), "100.20");
    EXPECT_EQ(Tag().FAddr, 100);
    EXPECT_EQ(Tag().FBitAddr, 15);

    // In the coils there is no bit: the register alone.
    ChooseText(Box("TagSpaceBox"), "COILS (0x01)");
    EXPECT_EQ(Tag().FSpaceType, msRC);
    EXPECT_EQ(Edit("TagAddressEdit").text(), "100");
    // A type of registers leaves the bit spaces for the holding registers.
    ChooseText(Box("TagDataTypeBox"), "Int16");
    EXPECT_EQ(Tag().FSpaceType, msRHR);
    EXPECT_EQ(Current("TagSpaceBox"), "HOLDING REGS (0x03)");
    ChooseText(Box("TagSpaceBox"), "INPUT REGS (0x04)");
    EXPECT_EQ(Tag().FSpaceType, msRIR);
}

// Covers both positions of the lock and the way back, where a write address of its own is given
// up.
TEST_F(ModbusTagFormTest, TheLockDecidesWhetherTheWriteAddressFollowsTheReadAddress) {
    Show();
    auto& lock = Get<QToolButton>("SplitAddresButton");
    Type(Edit("TagAddressEdit"), "7");
    EXPECT_EQ(Edit("WriteAddrEdit").text(), "7");
    EXPECT_EQ(Tag().FWriteAddr, 7);
    EXPECT_FALSE(Edit("WriteAddrEdit").isEnabled());

    QTest::mouseClick(&lock, Qt::LeftButton);
    EXPECT_TRUE(Tag().FSplitAddres);
    EXPECT_TRUE(Edit("WriteAddrEdit").isEnabled());
    // The write address is changed first and the read address second, to show that the later
    // change of the read address no longer carries over.
    Type(Edit("WriteAddrEdit"), "9");
    Type(Edit("TagAddressEdit"), "8");
    EXPECT_EQ(Edit("WriteAddrEdit").text(), "9");
    EXPECT_EQ(Tag().FAddr, 8);
    EXPECT_EQ(Tag().FWriteAddr, 9);
    EXPECT_TRUE(SavedWith(Tag(), "splitaddr", "True"));
    EXPECT_TRUE(SavedWith(Tag(), "waddr", "9"));

    // Closing the lock discards the separate 9 at once and takes the current read address 8,
    // without waiting for the next edit.
    QTest::mouseClick(&lock, Qt::LeftButton);
    EXPECT_FALSE(Tag().FSplitAddres);
    EXPECT_FALSE(Edit("WriteAddrEdit").isEnabled());
    EXPECT_EQ(Edit("WriteAddrEdit").text(), "8");
    EXPECT_EQ(Tag().FWriteAddr, 8);
}

// 65536 is the first value refused, and its hexadecimal form 10000 is refused likewise. Leading
// zeros do not matter, as 0010000 is judged by its value and not its length. For malformed texts
// only the presence of a reason is checked, not its wording.
TEST_F(ModbusTagFormTest, ARefusedAddressMarksItsEditAndTheTagKeepsItsAddress) {
    struct Case {
        const char* type;
        bool hex;
        const char* text;
        const char* hint;  // none: the reading's own reason
    };
    for (const Case& c : {
             Case{"UInt16", false, "70000", OutOfRange},
             Case{"UInt16", false, "65536", OutOfRange},
             Case{"UInt16", true, "10000", OutOfRange},
             Case{"UInt16", true, "0010000", OutOfRange},
             Case{"Bool", false, "70000.1", OutOfRange},
             Case{"UInt16", false, "1x", nullptr},
             Case{"UInt16", false, "-1", nullptr},
             Case{"UInt16", true, "12G", nullptr},
             Case{"Bool", false, "3.-1", nullptr},
         }) {
        SCOPED_TRACE(std::string(c.text) + (c.hex ? " hex" : ""));
        TModbusRegister stored;
        stored.SetVarType(c.type == std::string("Bool") ? varBoolean : varWord);
        stored.FAddr = stored.FWriteAddr = 100;
        // With the lock open, each edit has an address of its own to keep; with it closed, the
        // write address would merely mirror the read address.
        stored.FSplitAddres = true;
        Show(&stored);
        // The base is set before the text, because the same digits are judged differently: 10000
        // is a good decimal address but too large in hexadecimal.
        Get<QCheckBox>("HexAddCheckBox").setChecked(c.hex);
        for (const char* edit : {"TagAddressEdit", "WriteAddrEdit"}) {
            // Set in one step and not typed: keying in 70000 would store 7, 70, 700 and 7000
            // before the refusal, and the tag would no longer hold 100.
            Edit(edit).setText(QString::fromUtf8(c.text));
            EXPECT_TRUE(Red(Edit(edit))) << edit;
            const std::string hint = Edit(edit).toolTip().toStdString();
            if (c.hint)
                EXPECT_EQ(hint, c.hint) << edit;
            else
                EXPECT_FALSE(hint.empty()) << edit;
        }
        EXPECT_EQ(Tag().FAddr, 100);
        EXPECT_EQ(Tag().FWriteAddr, 100);
        // A good text takes the mark away.
        Edit("TagAddressEdit").setText("12");
        EXPECT_FALSE(Red(Edit("TagAddressEdit")));
        // The same text gives 18 in hexadecimal and 12 in decimal.
        EXPECT_EQ(Tag().FAddr, c.hex ? 0x12 : 12);
    }
}

// Changes on the settings page must reach the other pages while the form is open. Subscribing
// needs a tag that can be written and publishing one that can be read, so each one-way access
// disables one of the two.
TEST_F(ModbusTagFormTest, AccessAndTypeReachTheMQTTAndScalePages) {
    Show();
    auto& subscribe = Get<QCheckBox>("MQTTSubscribeCheckBox");
    EXPECT_TRUE(subscribe.isEnabled());
    ChooseText(Box("AccessComboBox"), "Только чтение");
    EXPECT_EQ(Tag().GetAccessType(), TTagAccessType::atRead);
    EXPECT_FALSE(subscribe.isEnabled());
    EXPECT_FALSE(Box("SubscribeComboBox").isEnabled());
    EXPECT_TRUE(Get<QCheckBox>("MQTTPublishCheckBox").isEnabled());
    ChooseText(Box("AccessComboBox"), "Только запись");
    EXPECT_EQ(Tag().GetAccessType(), TTagAccessType::atWrite);
    EXPECT_TRUE(subscribe.isEnabled());
    EXPECT_FALSE(Get<QCheckBox>("MQTTPublishCheckBox").isEnabled());

    auto& scale = Get<QCheckBox>("EnableScaleBox");
    auto& bounds = Get<QCheckBox>("BoundsCheckBox");
    scale.setChecked(true);
    bounds.setChecked(true);
    // Scaling has to be on before the type changes, otherwise the checks below that a string
    // switches it off would pass without proving anything.
    ASSERT_TRUE(Tag().FEnableScale);
    ChooseText(Box("TagDataTypeBox"), "String (ASCII)");
    EXPECT_FALSE(scale.isEnabled());
    EXPECT_FALSE(scale.isChecked());
    EXPECT_FALSE(bounds.isEnabled());
    EXPECT_FALSE(bounds.isChecked());
    EXPECT_FALSE(Tag().FEnableScale);
}

// Uses the two tags that would normally enable an extra control: a split tag its write address, a
// string its size. Read-only has to win over both.
TEST_F(ModbusTagFormTest, ReadOnlyKeepsEverySettingDisabled) {
    TModbusRegister split;
    split.FSplitAddres = true;
    TModbusRegister text;
    text.SetVarType(varOleStr);
    for (const TModbusRegister* stored : {&split, &text}) {
        Show(stored, true);
        EXPECT_FALSE(Get<QWidget>("OkButton").isEnabled());
        for (QWidget* control : Get<QWidget>("SettingsSheet").findChildren<QWidget*>())
            EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
}

TEST_F(ModbusTagFormTest, EveryBoundControlIsStoredByItsKeyAndARefusedSizeKeepsItsSetting) {
    // A string: its size is the user's too.
    auto owned = std::make_unique<TModbusRegister>();
    owned->SetName("T");
    owned->SetVarType(varOleStr);
    owned->SetGroup(Group);
    owned->SetOwner(Device);
    // The reference is taken before ownership passes to the device, and stays valid because the
    // device keeps the tag.
    TTag& tag = *owned;
    Device->AddTag(owned.release());
    Show(&dynamic_cast<TModbusRegister&>(tag));
    test::ExpectRefusedNumbersMarkAndKeep(dynamic_cast<TTableTagForm&>(*Form), 1);
    // The open form is closed first; the next check works from the device and the stored tag, not
    // from this form.
    Form.reset();
    // Name, description, space, size, byte order, access and both flags.
    test::ExpectEveryBoundControlStored(*Device, Group, tag, 8);
}

// ---- through the form against a slave ----

namespace {
// Runs the form's result against a live slave. SetUp replaces that of the base class without
// calling it, so it registers the form and creates the device itself.
class ModbusTagFormRun : public ModbusTagFormTest {
protected:
    void SetUp() override {
        // The slave starts first because the channel created below needs its port.
        Slave.Start();
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        auto [device, group] = Run.MakeModbusDevice(Run.AddSlaveChannel(Slave.GetPort(), 1000));
        auto& modbus = dynamic_cast<TModbusDevice&>(*device);
        modbus.FDefPeriod = {200, 200};
        Device = device.get();
        Group = group;
        Run.Config.GetDevices().Add(std::move(device));
        RegisterModbusTagForm();
    }
    // Adds the tag the steps make in the form, as the main window does after OK.
    TTag* Add(const std::function<void(QWidget&)>& steps) {
        test::TModalDriver driver;
        driver.Then([&](QWidget& modal) {
            steps(modal);
            QTest::mouseClick(&FindChild<QWidget>(modal, "OkButton"), Qt::LeftButton);
        });
        std::unique_ptr<TTag> created;
        if (!TTagForm::ShowTagForm(nullptr, *Device, Group, nullptr, false, &created)) return nullptr;
        // Group, owner and full name are set while the tag is still held here, so the device
        // receives it complete. A tag F gets the device's full name followed by ".G.F".
        created->SetGroup(Group);
        created->SetOwner(Device);
        created->SetFullName(Device->GetFullName() + ".G." + created->GetName());
        TTag* tag = created.get();
        Device->AddTag(created.release());
        return tag;
    }

    // 110 holding registers are enough for the addresses 100 to 102 used below.
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp,
                              test::TModbusServerMap{.HoldingRegisters = 110}};
};
}  // namespace

TEST_F(ModbusTagFormRun, AFloatAndABoolAddedInTheFormArePolledAndTheFloatIsWritten) {
    using namespace std::chrono_literals;
    // 12.5 as a 32-bit float is 0x41480000. In order 1032 the low word comes first, so register
    // 100 holds 0x0000 and register 101 holds 0x4148. Register 102 holds 0x0008, which is bit 3
    // alone.
    Slave.SetRegister(100, 0x0000);
    Slave.SetRegister(101, 0x4148);
    Slave.SetRegister(102, 0x0008);
    TTag* f = Add([](QWidget& form) {
        Type(FindChild<QLineEdit>(form, "TagNameEdit"), "F");
        // The type is chosen before the order, because 1032 is not in the list while the new tag
        // is still a UInt16.
        ChooseText(FindChild<QComboBox>(form, "TagDataTypeBox"), "Float");
        Type(FindChild<QLineEdit>(form, "TagAddressEdit"), "100");
        ChooseText(FindChild<QComboBox>(form, "TagDataFormatBox"), "1032");
        ChooseText(FindChild<QComboBox>(form, "AccessComboBox"), "Чтение и запись");
    });
    TTag* b = Add([](QWidget& form) {
        Type(FindChild<QLineEdit>(form, "TagNameEdit"), "B");
        // Bool comes before the address, since the part after the dot is a bit only for a Bool in
        // a register. The space stays on the holding registers, which a Bool offers as well.
        ChooseText(FindChild<QComboBox>(form, "TagDataTypeBox"), "Bool");
        Type(FindChild<QLineEdit>(form, "TagAddressEdit"), "102.3");
    });
    ASSERT_NE(f, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(f->GetVarType(), varSingle);
    EXPECT_EQ(dynamic_cast<TModbusRegister&>(*b).FBitAddr, 3);

    AppState().StartSequence(false);
    // Good quality on both tags is awaited before the values are compared, as polling runs on its
    // own and the first reply takes time.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return f->GetQuality() == OPC_QUALITY_GOOD && b->GetQuality() == OPC_QUALITY_GOOD; }, 60s,
        10ms));
    // Exact comparison works here because 12.5, like the 2.5 written below, has an exact binary
    // representation.
    EXPECT_EQ(f->GetValue().AsDouble(), 12.5);
    EXPECT_TRUE(b->GetValue().AsBool());

    // The value is set before the tag is queued, so that it is in place when the write is carried
    // out.
    f->SetWriteValue(TVariant(2.5));
    Device->AddWriteTag(f);
    // 2.5 is 0x40200000, so only register 101 changes. Register 100 was already zero and could not
    // show that the write had arrived.
    ASSERT_TRUE(test::WaitUntil([&] { return Slave.GetRegister(101) == 0x4020; }, 60s, 10ms));
    EXPECT_EQ(Slave.GetRegister(100), 0x0000);
    // Function 0x10 (write multiple registers), start 0x0064 = 100, two registers, four data
    // bytes, then the low and the high word. One request for both registers means that the slave
    // is not left with half of the new float.
    const test::TBytes pdu{0x10, 0x00, 0x64, 0x00, 0x02, 0x04, 0x00, 0x00, 0x40, 0x20};
    bool sent = false;
    // Over TCP a 7-byte header precedes these bytes, so a matching request is exactly 17 bytes
    // long. The length is tested first, which keeps the comparison from reading past a shorter
    // request.
    for (const test::TBytes& request : Slave.GetRequests())
        sent = sent ||
               (request.size() == 7 + pdu.size() && std::equal(pdu.begin(), pdu.end(), request.begin() + 7));
    EXPECT_TRUE(sent);
}

// Tab goes down the page as it reads: the type and both addresses between the description and the
// format, never after the boxes at the bottom; then OK, Cancel and round to the pages' bar.
TEST_F(ModbusTagFormTest, TabGoesDownThePageAsItReads) {
    QWidget& form = Show();
    // Keyboard focus exists only in an active window, so without this there would be no focus
    // widget to send Tab to.
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    std::vector<std::string> visited{QApplication::focusWidget()->objectName().toStdString()};
    // Fifteen steps make one full round: the sixteenth name recorded is the first one again.
    for (int i = 0; i < 15; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    // The write address, the size and the two bit boxes are absent because they are disabled on a
    // new tag, and Tab skips disabled controls.
    EXPECT_EQ(visited, (std::vector<std::string>{
                           "TagNameEdit", "TagDescriptionEdit", "TagDataTypeBox", "TagSpaceBox",
                           "TagAddressEdit", "SplitAddresButton", "HexAddCheckBox", "TagDataFormatBox",
                           "EnableBitsBox", "AccessComboBox", "OPCUpdateCheckBox", "PollOnceCheckBox",
                           "OkButton", "CancelButton", "qt_tabwidget_tabbar", "TagNameEdit"}));
}

}  // namespace orvik
