// The Omni forms offscreen: the tag form's address map (what a typed address sets, which addresses
// are refused and that a refusal changes nothing), the type and size controls it locks; the device
// form's ID written at once and checked again on OK, the fields written on OK, and the RTU switch
// that follows the channel panel.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/ConfigSpace.h"
#include "core/GroupUnit.h"
#include "drivers/enron/OmniDevice.h"
#include "tests/support/InProcessRun.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/flow/OmniFormsUnit.h"
#include "ui/forms/flow/OmniSpBusTables.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using test::ChooseItem;
using test::ClickButton;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::TypeInto;

// Compared as the whole message, so a refusal by the address map is told apart from one by the
// register's own parser.
constexpr const char* Unused = "Неиспользуемый адрес!";

// The saved XML is the snapshot for the refusal cases: comparing it covers the settings that are
// saved, not just those the test names.
std::string OmniFormsSaved(TTag& tag) {
    return test::SavedXml(tag, "tag");
}

// An Omni "Omni1" with group "G" in the running configuration.
class OmniForms : public test::TShownFormsFixture<TOmniDevice> {
protected:
    // The creators must be registered before a form for dtOmni is asked for; running this for each
    // test does no harm, since registration happens once.
    void SetUp() override {
        RegisterOmniForms();
        AddKindDevice(dtOmni, "Omni1");
    }
    TModbusRegister& Tag() const { return static_cast<TModbusRegister&>(TagForm->GetTag()); }
    QLineEdit& TagEdit(const char* name) const { return FindChild<QLineEdit>(*TagForm, name); }
    QComboBox& TypeBox() const { return FindChild<QComboBox>(*TagForm, "TagDataTypeBox"); }
    QLineEdit& DeviceEdit(const char* name) const { return FindChild<QLineEdit>(*DeviceForm, name); }
};
}  // namespace

// ---- tag ----

TEST_F(OmniForms, ANewTagIsAUInt16HoldingRegisterAtOnePolledEveryTenSeconds) {
    // Without an argument the form makes its own tag, so the values below are those of
    // PrimaryInit.
    ShowTag();
    EXPECT_EQ(TagEdit("TagAddressEdit").text(), "1");
    EXPECT_EQ(TypeBox().count(), 11);
    EXPECT_EQ(TypeBox().currentText(), "UInt16");
    EXPECT_TRUE(TypeBox().isEnabled());
    EXPECT_FALSE(TagEdit("TagDataSizeEdit").isEnabled());
    EXPECT_EQ(Tag().GetVarType(), varWord);
    EXPECT_EQ(Tag().FSpaceType, msRHR);
    EXPECT_EQ(Tag().FWriteAddr, 1);
    EXPECT_EQ(TagEdit("TagPeriodEdit").text(), "10000");
    EXPECT_EQ(TagEdit("ResTagPeriodEdit").text(), "10000");
}

TEST_F(OmniForms, ATypedAddressSetsWhatItsRangeSaysAndARefusedOneChangesNothing) {
    struct Case {
        const char* text;
        bool modicon;
        // none: refused with the hint, the tag as it was
        std::optional<TVarType> type;
        // Space, format and register count are compared for accepted addresses only; in the
        // refused rows they are fillers.
        TModbusSpaceType space;
        TModbusFormat format;
        int registers;
        bool typeBoxEnabled;
        const char* shown;  // the type box's item
        // Empty for accepted rows; null where a refusal is expected but its wording is not
        // checked.
        const char* hint;
    };
    const TModbusFormat none = TModbusFormat::mf_None;
    // Number 150 appears twice because the device's flag decides it: with Modicon it is a register
    // whose type the user may choose, without it the address is refused. The two strings differ in
    // size by range, 4 registers at 4500 and 8 at 14100.
    for (const Case& c : std::vector<Case>{
             {"7001", false, varSingle, msRHR, mf_1032, 2, false, "Float", ""},
             {"17500", false, varSingle, msRHR, mf_1032, 2, false, "Float", ""},
             {"4500", false, varOleStr, msRHR, mf_01, 4, false, "String", ""},
             {"14100", false, varOleStr, msRHR, mf_01, 8, false, "String", ""},
             {"2000", false, varBoolean, msRC, none, 1, false, "Bool", ""},
             {"3500", false, varWord, msRHR, mf_10, 1, false, "UInt16", ""},
             {"15001", false, varLongWord, msRHR, mf_3210, 2, false, "UInt32", ""},
             {"150", true, varWord, msRHR, none, 1, true, "UInt16", ""},
             {"526", false, varWord, msRHR, none, 1, true, "UInt16", ""},
             {"150", false, std::nullopt, msRHR, none, 0, true, "UInt16", Unused},
             {"9500", false, std::nullopt, msRHR, none, 0, true, "UInt16", Unused},
             {"4995", false, std::nullopt, msRHR, none, 0, true, "UInt16", Unused},
             {"0", true, std::nullopt, msRHR, none, 0, true, "UInt16", Unused},
             // Accepted by the map, refused by the register's own parser: a Float has no bit.
             {"7001.2", false, std::nullopt, msRHR, none, 0, true, "UInt16",
              "'7001.2' is not a valid integer value"},
             {"7001.x", false, std::nullopt, msRHR, none, 0, true, "UInt16", nullptr},
         }) {
        SCOPED_TRACE(c.text);
        // Device is shared by all the rows, so the flag is set anew each time, before the form
        // reads it through the tag's owner.
        Device->FModicon = c.modicon;
        ShowTag();
        const std::string before = OmniFormsSaved(Tag());
        QLineEdit& address = TagEdit("TagAddressEdit");
        // At once, as pasted: typed key by key the first digits would be addresses of their own.
        address.setText(QString::fromUtf8(c.text));
        if (!c.type) {
            if (c.hint)
                EXPECT_TRUE(IsMarked(address, c.hint)) << address.toolTip().toStdString();
            else
                EXPECT_FALSE(IsUnmarked(address));
            EXPECT_EQ(OmniFormsSaved(Tag()), before);
            // The handler returns before it touches the type box, which keeps the UInt16 of the
            // new tag.
            EXPECT_EQ(TypeBox().currentText(), c.shown);
            EXPECT_EQ(TypeBox().isEnabled(), c.typeBoxEnabled);
            continue;
        }
        EXPECT_TRUE(IsUnmarked(address));
        EXPECT_EQ(Tag().GetVarType(), *c.type);
        EXPECT_EQ(Tag().FSpaceType, c.space);
        EXPECT_EQ(Tag().FDataFormat, c.format);
        EXPECT_EQ(Tag().GetRegsCount(), c.registers);
        // The tag has to give back the text that was typed, which also shows that no bit number
        // was added, not even for the Bool at 2000.
        EXPECT_EQ(Tag().AddrToString(false, false), c.text);
        EXPECT_EQ(Tag().FWriteAddr, Tag().FAddr);
        EXPECT_EQ(TypeBox().isEnabled(), c.typeBoxEnabled);
        EXPECT_EQ(TypeBox().currentText(), c.shown);
        // The edit is read separately from the tag: it is right only if ShowSize ran after the
        // address was stored.
        EXPECT_EQ(TagEdit("TagDataSizeEdit").text().toInt(), c.registers);
        // Locked for the strings too, as neither 4500 nor 14100 lies in the first registers.
        EXPECT_FALSE(TagEdit("TagDataSizeEdit").isEnabled());
    }
}

TEST_F(OmniForms, ABoolInAFirstRegisterTakesABitForReadingAndWriting) {
    TOmniTag tag;
    tag.SetVarType(varBoolean);
    tag.FAddr = tag.FWriteAddr = 100;
    ShowTag(&tag);
    // A Bool in the first registers is shown with its bit, even bit 0; the Bool at 2000 in the
    // case table has none.
    EXPECT_EQ(TagEdit("TagAddressEdit").text(), "100.0");
    // The part after the dot is the bit: 120.3 gives register 120 and bit 3, for the read and the
    // write address alike.
    TagEdit("TagAddressEdit").setText("120.3");
    EXPECT_TRUE(IsUnmarked(TagEdit("TagAddressEdit")));
    EXPECT_EQ(Tag().FAddr, 120);
    EXPECT_EQ(Tag().FBitAddr, 3);
    EXPECT_EQ(Tag().FWriteAddr, 120);
    EXPECT_EQ(Tag().FWriteBitAddr, 3);
    // This range leaves the type to the user, so a new address must not reset the Bool.
    EXPECT_EQ(Tag().GetVarType(), varBoolean);
}

TEST_F(OmniForms, AStringTakesItsSizeOnlyInTheFirstRegisters) {
    struct Case {
        int address;
        bool sizeEnabled;
    };
    // String can be chosen at both addresses, but the rule for string sizes accepts 100 and not
    // 500.
    for (const Case& c : std::vector<Case>{{100, true}, {500, false}}) {
        SCOPED_TRACE(c.address);
        TOmniTag tag;
        tag.SetVarType(varWord);
        tag.FAddr = tag.FWriteAddr = static_cast<std::uint16_t>(c.address);
        ShowTag(&tag);
        QLineEdit& size = TagEdit("TagDataSizeEdit");
        EXPECT_FALSE(size.isEnabled());
        ChooseItem(TypeBox(), TypeBox().findText("String"));
        EXPECT_EQ(Tag().GetVarType(), varOleStr);
        EXPECT_EQ(size.isEnabled(), c.sizeEnabled);
        if (!c.sizeEnabled) continue;
        TypeInto(size, "6");
        EXPECT_EQ(Tag().GetRegsCount(), 6);
        TypeInto(size, "-2");
        EXPECT_TRUE(IsMarked(size, "Допустимо только положительное число"));
        EXPECT_EQ(Tag().GetRegsCount(), 6);
    }
}

TEST_F(OmniForms, PollingOnceLocksThePeriodsAndARefusedPeriodKeepsItsValue) {
    ShowTag();
    QLineEdit& period = TagEdit("TagPeriodEdit");
    TypeInto(period, "2500");
    EXPECT_EQ(Tag().GetPeriod(0), 2500u);
    TypeInto(period, "-5");
    EXPECT_TRUE(IsMarked(period, "Допустимо только положительное число"));
    EXPECT_EQ(Tag().GetPeriod(0), 2500u);
    test::Toggle(FindChild<QCheckBox>(*TagForm, "PollOnceCheckBox"));
    EXPECT_TRUE(Tag().FPollOnce);
    EXPECT_FALSE(period.isEnabled());
    EXPECT_FALSE(TagEdit("ResTagPeriodEdit").isEnabled());
}

TEST_F(OmniForms, EveryBoundControlIsStoredByItsKeyAndARefusedNumberKeepsItsSetting) {
    // A string in the first registers: its size is the user's too.
    auto owned = std::make_unique<TOmniTag>();
    owned->SetName("T");
    owned->SetVarType(varOleStr);
    owned->FAddr = owned->FWriteAddr = 100;
    owned->SetGroup(Group);
    owned->SetOwner(Device);
    TTag& tag = *owned;
    // The device takes ownership here. The reference was taken before release() and stays good,
    // since the object itself does not move.
    Device->AddTag(owned.release());
    ShowTag(&dynamic_cast<TModbusRegister&>(tag));
    // Three number rows: the size and the two periods. The address is not among them, being
    // outside the table.
    test::ExpectRefusedNumbersMarkAndKeep(dynamic_cast<TTableTagForm&>(*TagForm), 3);
    TagForm.reset();
    // Name, size, access, description, both periods and both flags.
    test::ExpectEveryBoundControlStored(*Device, Group, tag, 8);
}

// ---- device ----

TEST_F(OmniForms, TheIDIsWrittenAtOnceUpTo254AndARefusedOneHoldsOk) {
    ShowDevice();
    EXPECT_EQ(DeviceForm->windowTitle(), "Настройка вычислителя OmniCom");
    QLineEdit& id = DeviceEdit("IDEdit");
    TypeInto(id, "254");
    EXPECT_EQ(Copy().FID, 254);
    // Set in one go: typed key by key, 2 and 25 would be accepted first and replace the 254.
    id.setText("255");
    EXPECT_TRUE(IsMarked(id, "Значение должно быть в диапазоне от 0 до 254"));
    EXPECT_EQ(Copy().FID, 254);
    TypeInto(DeviceEdit("DescrEdit"), "Узел");
    ClickButton(*DeviceForm, "OkButton");
    EXPECT_TRUE(DeviceForm->isVisible());
    EXPECT_EQ(Copy().FID, 254);
    // The description is still empty because the ID check returns before the base class writes the
    // fields.
    EXPECT_EQ(Copy().GetDescription(), "");
    // A text that is no number is let be on OK.
    TypeInto(id, "x");
    ClickButton(*DeviceForm, "OkButton");
    EXPECT_FALSE(DeviceForm->isVisible());
    // The earlier valid ID survives, as the final write is skipped when the text gives no value.
    EXPECT_EQ(Copy().FID, 254);
    EXPECT_EQ(Copy().GetDescription(), "Узел");
}

TEST_F(OmniForms, OkWritesTheDeviceFieldsAndTheTriesAreWrittenAtOnce) {
    Device->FPollAfterWrite = true;
    ShowDevice(1);
    TypeInto(DeviceEdit("TryCountEdit"), "7");
    // Read before OK on purpose: the tries are written on typing, the other fields below only by
    // the OK button.
    EXPECT_EQ(Copy().FTryCount, 7u);
    TypeInto(DeviceEdit("TryDelayEdit"), "-1");
    EXPECT_TRUE(IsMarked(DeviceEdit("TryDelayEdit"), "Допустимо только положительное число"));
    EXPECT_EQ(Copy().FTryDelay, 1000u);
    ChooseItem(FindChild<QComboBox>(*DeviceForm, "AllTagsComboBox"), 1);
    FindChild<QCheckBox>(*DeviceForm, "ModiconCheckBox").setChecked(true);
    FindChild<QCheckBox>(*DeviceForm, "WritePollBox").setChecked(false);
    // Nothing on OK is written before OK.
    EXPECT_TRUE(Copy().FAllTagsBad);
    EXPECT_FALSE(Copy().FModicon);
    ClickButton(*DeviceForm, "OkButton");
    EXPECT_FALSE(DeviceForm->isVisible());
    EXPECT_FALSE(Copy().FAllTagsBad);
    EXPECT_TRUE(Copy().FModicon);
    EXPECT_FALSE(Copy().FPollAfterWrite);
}

TEST_F(OmniForms, TheRTUSwitchShowsBesideANetworkChannelOnly) {
    Run.AddSlaveChannel(1502, 1000);
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("S1");
    // Taken before the move, which leaves serial null; the configuration owns the channel from
    // then on.
    TChannel* line = serial.get();
    Run.Config.GetChannels().Add(std::move(serial));
    // Starting on the serial channel gives the hidden state, so the later choice of K1 has
    // something to change.
    Device->SetChannel(0, line);
    ShowDevice(1);
    auto& main = FindChild<QCheckBox>(*DeviceForm, "RTUOverIPCheckBox");
    EXPECT_FALSE(main.isVisible());
    auto& channels = FindChild<QComboBox>(*DeviceForm, "ChannelsBox");
    ChooseItem(channels, channels.findText("K1"));
    EXPECT_TRUE(main.isVisible());
    main.setChecked(true);
    ClickButton(*DeviceForm, "OkButton");
    EXPECT_TRUE(Copy().GetRTUOverIP(0));
    EXPECT_FALSE(Copy().GetRTUOverIP(1));
}

}  // namespace orvik
