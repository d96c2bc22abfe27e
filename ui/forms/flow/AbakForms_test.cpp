// The Abak+ forms offscreen: the device form's numbers, the base controls that follow the main
// channel, the version the device takes, and the base download against pyftpdlib and a scripted
// Modbus TCP peer on 127.0.0.1; the tag form's entry checked against the base compiled in, and bound
// through the picker.
#include <gtest/gtest.h>

#include <signal.h>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "core/GroupUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "ui/base/DialogsControl.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/flow/AbakFormsPicker.h"
#include "ui/forms/flow/AbakFormsUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::ChooseItem;
using test::ClickButton;
using test::FindChild;
using test::IsMarked;
using test::IsUnmarked;
using test::TMessageKind;
using test::TypeInto;

// Written out here instead of taken from AbakFormTexts, so a changed wording in the forms shows up
// as a failed test.
constexpr const char* ReadBase = "Прочитать базу параметров";
constexpr const char* StopReading = "Остановить чтение базы параметров";
constexpr const char* NoParam = "Указанного параметра нет в базе!";

// A version-43 base in windows-1251, as the controller keeps it.
std::string Base43() {
    // The declaration is plain ASCII and reads the same in both encodings; only the body with
    // Russian text has to be converted. Version 43 is one above the 42 the tests start with, so it
    // must come first in the list.
    return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n" +
           Utf8ToAnsi(
               "<root version=\"43\"><device caption=\"ИВК АБАК+\">"
               "<mgroup caption=\"Новая группа\" regbase=\"1\">"
               "<msubgroup caption=\"Новые\" regsubbase=\"+0\">"
               "<param tag=\"P_NEW_ENTRY\"><pName>Новый параметр</pName>"
               "<address>5</address><type>float</type><point>3</point></param>"
               "</msubgroup></mgroup></device></root>\r\n");
}

// pyftpdlib on 127.0.0.1 serving the controller's base file with the controller's account.
class FtpServer {
public:
    // Lays out the served folder, starts the server as a child process and returns once it reports
    // that it is running, or after 20 seconds.
    FtpServer() : FPort(test::UnusedTcpPort()) {
        const std::string dir = test::MakeTempDir("abakftp");
        test::WriteFile(dir + "/" + XParamsLoaderTexts::FtpFileName, Base43());
        FOutput = dir + "/out.txt";
        // The file exists, empty, before the server starts, so the wait below has something to
        // read from the beginning.
        test::WriteFile(FOutput, "");
        // The account comes from the driver's own default constants, so the download logs in
        // without any setting on the device.
        FProcess.Start("/usr/bin/python3",
                       {"-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(FPort), "-d", dir, "-u",
                        AbakTexts::DefaultFtpUser, "-P", AbakTexts::DefaultFtpPassword},
                       {}, FOutput);
        // Only recorded here, because gtest's fatal assertions cannot be used in a constructor. A
        // test has to check Up() before it relies on the server.
        FUp = test::WaitForText(FOutput, "starting FTP server", 20s);
    }
    ~FtpServer() {
        // Asks the server to end and waits up to 10 seconds, so that it does not run on beside the
        // next test case.
        if (FProcess.Running()) {
            FProcess.Signal(SIGTERM);
            FProcess.Wait(10s);
        }
    }
    bool Up() const { return FUp; }
    std::uint16_t Port() const { return FPort; }

private:
    std::uint16_t FPort;
    std::string FOutput;
    bool FUp = false;
    test::TChildProcess FProcess;
};

// A Modbus TCP controller that announces five records of its base and then falls silent.
test::TScriptedTcpPeer::THandler AnnouncesThenStalls() {
    return [](const test::TBytes& r) {
        std::vector<test::TScriptedTcpPeer::TPart> parts;
        // The size is checked before bytes 10 and 11 are read. Only a request with both at zero is
        // answered; any other gets an empty list, which is silence. The reply repeats the first
        // two bytes, the Modbus TCP transaction number, so the caller can match it, and its final
        // 5 is the record count announced.
        if (r.size() >= 12 && r[10] == 0 && r[11] == 0)
            parts.push_back({0, {r[0], r[1], 0, 0, 0x00, 0x05, 0x01, 0x14, 0x02, 0x00, 0x05}});
        return parts;
    };
}

// An Abak+ "A1" with group "G" on the base compiled in, in the running configuration.
class AbakForms : public ::testing::Test {
protected:
    // Registration comes first, since the forms are created by device type. The device ends up
    // owned by the configuration and the group by the device; the fixture keeps plain pointers to
    // both.
    void SetUp() override {
        RegisterAbakForms();
        CheckXParams();
        auto device = CreateDevice(dtAbak);
        device->SetName("A1");
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        Group = group.get();
        device->GetGroups().Add(std::move(group));
        // Taken before the device is moved into the configuration. The move passes on ownership
        // only and the object stays where it is, so the pointer remains good.
        Device = dynamic_cast<TAbakDevice*>(device.get());
        Device->FTryCount = 1;
        Run.Config.GetDevices().Add(std::move(device));
    }
    // The main channel: a TCP line to port on 127.0.0.1.
    void UseTcp(std::uint16_t port, std::uint32_t timeout = 30000) {
        Device->SetChannel(0, Run.AddSlaveChannel(port, timeout));
    }
    void ShowDevice(int page = 0) {
        DeviceForm = TDeviceForm::CreateDeviceForm(nullptr, dtAbak, false);
        ASSERT_NE(DeviceForm, nullptr);
        // The form edits its own copy, filled before the showing that reads it. Device itself
        // changes only when a test assigns the copy back.
        DeviceForm->GetDevice()->Assign(*Device);
        FindChild<QTabWidget>(*DeviceForm, "PageControl1").setCurrentIndex(page);
        DeviceForm->show();
    }
    void ShowTag(TAbakTag* source = nullptr, bool readOnly = false) {
        std::string error;
        // A null source asks for a new tag. The form from an earlier call is destroyed when the
        // new one is assigned.
        TagForm = TTagForm::CreateTagFormOn(nullptr, *Device, Group, source, readOnly, error);
        ASSERT_NE(TagForm, nullptr) << error;
        TagForm->show();
    }
    TAbakDeviceForm& Form() const { return static_cast<TAbakDeviceForm&>(*DeviceForm); }
    // The form's working copy, where immediate edits land; Device still holds the old values.
    TAbakDevice& Copy() const { return dynamic_cast<TAbakDevice&>(*DeviceForm->GetDevice()); }
    TAbakTag& Tag() const { return static_cast<TAbakTag&>(TagForm->GetTag()); }
    QWidget& Control(const char* name) const { return FindChild<QWidget>(*DeviceForm, name); }
    QPushButton& Button(const char* name) const { return FindChild<QPushButton>(*DeviceForm, name); }
    QComboBox& Versions() const { return FindChild<QComboBox>(*DeviceForm, "BaseComboBox"); }

    // Members are destroyed in reverse order, so the forms go before Run, whose configuration owns
    // the device they refer to, and Scope outlasts them all.
    test::TXParamsScope Scope;
    test::TInProcessRun Run;
    test::TScriptedMessages Messages;
    TAbakDevice* Device = nullptr;
    TGroup* Group = nullptr;
    std::unique_ptr<TDeviceForm> DeviceForm;
    std::unique_ptr<TTagForm> TagForm;
};
}  // namespace

// ---- device form ----

TEST_F(AbakForms, NumbersAreRefusedOutsideWhatTheyHoldAndKeepTheirSetting) {
    ShowDevice();
    struct Case {
        const char* edit;
        const char* text;
        std::optional<std::int64_t> stored;  // none: refused
        const char* hint;
        bool keepsTextColour;
    };
    const char* breakRange = "Разрыв в регистрах должен быть от 1 до 125 включительно";
    const char* countRange = "Регистров должно быть от 1 до 125 включительно";
    // Reads the working copy, since an accepted number is stored at once without OK. Any name not
    // listed falls through to the contract hour.
    auto read = [&](const char* edit) -> std::int64_t {
        const std::string e = edit;
        if (e == "RegsBreakEdit") return Copy().FRegsBreak;
        if (e == "RegsCountEdit") return Copy().FMaxRegsCount;
        if (e == "IDEdit") return Copy().FID;
        return Copy().FContractHour;
    };
    // Both register fields are tried just outside and on or inside 1 to 125. The rows for the ID
    // and the contract hour ask only for a non-negative number, so their upper limits, 255 and
    // 65535, do not come from the form's table. The cases share one form, and each starts from
    // what the last one stored.
    for (const Case& c : std::vector<Case>{
             {"RegsBreakEdit", "0", std::nullopt, breakRange, true},
             {"RegsBreakEdit", "126", std::nullopt, breakRange, true},
             {"RegsBreakEdit", "1", 1, nullptr, false},
             {"RegsBreakEdit", "125", 125, nullptr, false},
             {"RegsCountEdit", "0", std::nullopt, countRange, false},
             {"RegsCountEdit", "126", std::nullopt, countRange, false},
             {"RegsCountEdit", "60", 60, nullptr, false},
             {"IDEdit", "256", std::nullopt, "Значение должно быть в диапазоне от 0 до 255", false},
             {"IDEdit", "255", 255, nullptr, false},
             {"ContractHourEdit", "65536", std::nullopt, "Значение должно быть в диапазоне от 0 до 65535",
              false},
             {"ContractHourEdit", "10", 10, nullptr, false},
         }) {
        SCOPED_TRACE(std::string(c.edit) + " " + c.text);
        auto& edit = FindChild<QLineEdit>(*DeviceForm, c.edit);
        // A refused text must leave this value standing.
        const std::int64_t before = read(c.edit);
        // At once, as a paste: typed key by key, its first digits would be taken on the way.
        edit.setText(QString::fromUtf8(c.text));
        if (c.stored) {
            EXPECT_EQ(read(c.edit), *c.stored);
            EXPECT_TRUE(IsUnmarked(edit));
            // An accepted number has no hint or colour left to check.
            continue;
        }
        EXPECT_EQ(read(c.edit), before);
        EXPECT_EQ(edit.palette().color(QPalette::Base), QColor(Qt::red));
        EXPECT_EQ(edit.toolTip().toStdString(), c.hint);
        // The break's row sets KeepTextColour, so it gets the red ground and the hint without the
        // yellow text; the other numbers get the full mark.
        if (c.keepsTextColour) {
            EXPECT_NE(edit.palette().color(QPalette::Text), QColor(Qt::yellow));
        } else {
            EXPECT_TRUE(IsMarked(edit, c.hint));
        }
    }
}

TEST_F(AbakForms, TheBaseControlsFollowTheMainChannel) {
    // Adds the network channel that the cases below choose as K1.
    Run.AddSlaveChannel(1502, 1000);
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("S1");
    // The device keeps a plain pointer, which stays good after the configuration takes ownership
    // on the next line.
    Device->SetChannel(0, serial.get());
    Run.Config.GetChannels().Add(std::move(serial));
    // The channel list and the RTU switch are on the second page, index 1.
    ShowDevice(1);
    auto& channels = FindChild<QComboBox>(*DeviceForm, "ChannelsBox");
    auto& rtu = FindChild<QCheckBox>(*DeviceForm, "RTUOverIPCheckBox");
    struct Case {
        const char* channel;  // the item chosen; none: the RTU switch is clicked
        bool readBase, notUseFtp;
    };
    // The steps build on each other. K1 is a network line, so the no-FTP box opens; checking RTU
    // shuts it while K1 stays chosen, and unchecking opens it again. With no channel both controls
    // are off.
    for (const Case& c : std::vector<Case>{
             {"S1", true, false},
             {"K1", true, true},
             {nullptr, true, false},  // "RTU через TCP" checked
             {nullptr, true, true},   // and unchecked again
             {"Не используется", false, false},
         }) {
        SCOPED_TRACE(c.channel ? c.channel : "RTU через TCP");
        if (c.channel)
            ChooseItem(channels, channels.findText(c.channel));
        else
            test::Toggle(rtu);
        EXPECT_EQ(Button("ReadBaseButton").isEnabled(), c.readBase);
        EXPECT_EQ(Control("NotUseFTPBox").isEnabled(), c.notUseFtp);
    }
    // Two clicks bring the switch back, and the working copy's main slot must agree.
    EXPECT_FALSE(Copy().GetRTUOverIP(0));
}

TEST_F(AbakForms, TheChosenVersionIsTheBaseTheDeviceTakesAfterOk) {
    // Puts version 43 on disk beside 42; the list has to be loaded again before the forms can
    // offer it.
    test::WriteFile(XParamsFileName(Scope.Folder(), 43), Base43());
    LoadBasesList(true);
    // Set through the settings table, the same way the form does it, so the device takes the base
    // as well as the number. The next line checks that it did.
    Device->GetSettingsTable().SetText(Device, "basenum", "43");
    ASSERT_EQ(Device->GetXParams()->GetVersion(), 43);
    ShowDevice();
    ASSERT_EQ(Versions().count(), 2);
    EXPECT_EQ(Versions().itemText(0), "43");
    EXPECT_EQ(Versions().currentText(), "43");

    // Reaches the working copy only. The assignment after OK stands in for what the form's caller
    // does with an accepted copy.
    ChooseItem(Versions(), Versions().findText("42"));
    ClickButton(*DeviceForm, "OkButton");
    Device->Assign(Copy());
    EXPECT_EQ(Device->GetBaseNum(), 42);
    EXPECT_EQ(Device->GetXParams()->GetVersion(), 42);

    // No version chosen: the form says so, and Esc still ends it as Cancel.
    ShowDevice();
    // Setting the index from code emits no activated signal, so the handler is called by hand on
    // the next line.
    Versions().setCurrentIndex(-1);
    Form().BaseComboBoxChange();
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Text, "Не выбрана база параметров ИВК Абак!");
    EXPECT_EQ(Messages.Shown[0].Caption, "Настройка ИВК АБАК+");
    // The message does not close the form or trap the user in it: Esc still works and ends it as a
    // rejection.
    ASSERT_TRUE(DeviceForm->isVisible());
    QTest::keyClick(DeviceForm.get(), Qt::Key_Escape);
    EXPECT_FALSE(DeviceForm->isVisible());
    EXPECT_EQ(DeviceForm->result(), QDialog::Rejected);
}

TEST_F(AbakForms, DownloadByFtpTellsItsEndOnceAndListsTheNewVersionFirst) {
    struct Case {
        bool serverUp;
        TMessageKind kind;
        const char* text;
        const char* first;  // the version list's first item afterwards
    };
    // The success case runs first and leaves a version 43 file behind, which is why each pass
    // begins by removing it and loading the list again.
    for (const Case& c : std::vector<Case>{
             {true, TMessageKind::Information, "База параметров успешно прочитана!", "43"},
             {false, TMessageKind::Error, "Ошибка чтения базы параметров!", "42"},
         }) {
        SCOPED_TRACE(c.text);
        std::filesystem::remove(XParamsFileName(Scope.Folder(), 43));
        LoadBasesList(true);
        Messages.Shown.clear();
        // Lives for one pass, so a running server is stopped before the next case starts.
        std::optional<FtpServer> server;
        if (c.serverUp) {
            server.emplace();
            ASSERT_TRUE(server->Up());
        }
        // Reading needs a main channel, but nothing listens on this port, so a success can only
        // have come over FTP. The second pass keeps the channel of the first.
        if (!Device->GetChannel(0)) UseTcp(test::UnusedTcpPort());
        ShowDevice();
        // With no server the port is one nobody listens on, and the download has to fail.
        Form().FFtpPort = server ? server->Port() : test::UnusedTcpPort();
        ASSERT_TRUE(Control("NotUseFTPBox").isEnabled());
        ClickButton(*DeviceForm, "ReadBaseButton");
        // Only the start is compared, since the progress may already be appended to it.
        EXPECT_TRUE(Button("ReadBaseButton").text().startsWith(StopReading));
        EXPECT_FALSE(Button("OkButton").isEnabled());
        EXPECT_FALSE(Button("CancelButton").isEnabled());
        EXPECT_FALSE(DeviceForm->GetEnableClose());

        // The macro runs the event loop while it waits, which lets the form's timer tick, notice
        // the end and drop the loader.
        QTRY_VERIFY_WITH_TIMEOUT(!Form().Downloading(), 60000);
        // Exactly one message: the timer is stopped with the download, so its end cannot be told
        // twice.
        ASSERT_EQ(Messages.Shown.size(), 1u);
        EXPECT_EQ(Messages.Shown[0].Kind, c.kind);
        EXPECT_EQ(Messages.Shown[0].Text, c.text);
        EXPECT_EQ(Messages.Shown[0].Caption, "База параметров");
        // The list is refilled when the download ends, without the form being shown again.
        EXPECT_EQ(Versions().itemText(0), c.first);
        EXPECT_EQ(Button("ReadBaseButton").text(), ReadBase);
        EXPECT_TRUE(Button("OkButton").isEnabled());
        EXPECT_TRUE(Button("CancelButton").isEnabled());
        EXPECT_TRUE(DeviceForm->GetEnableClose());
    }
}

TEST_F(AbakForms, DownloadShowsItsPagesOnTheButtonAndAStopByTheUserTellsNothing) {
    test::TScriptedTcpPeer peer(AnnouncesThenStalls());
    UseTcp(peer.GetPort());
    ShowDevice();
    Form().FFtpPort = test::UnusedTcpPort();
    // Turns FTP off, so the loader has to take the base from the Modbus peer.
    test::Toggle(FindChild<QCheckBox>(*DeviceForm, "NotUseFTPBox"));
    ClickButton(*DeviceForm, "ReadBaseButton");
    // The text changes on a timer tick, hence the wait. The peer announces five records and sends
    // none, so the count stays at page 1 of 5.
    QTRY_COMPARE_WITH_TIMEOUT(Button("ReadBaseButton").text().toStdString(),
                              std::string("Остановить чтение базы параметров (стр. 1 из 5)"), 20000);
    // The second click stops the worker and waits for it within the call, so the next line can
    // check at once.
    ClickButton(*DeviceForm, "ReadBaseButton");
    EXPECT_FALSE(Form().Downloading());
    // Only a download that ends by itself is told; this one was stopped by hand.
    EXPECT_TRUE(Messages.Shown.empty());
    EXPECT_EQ(Button("ReadBaseButton").text(), ReadBase);
    EXPECT_TRUE(Button("OkButton").isEnabled());
    EXPECT_TRUE(DeviceForm->GetEnableClose());
}

TEST_F(AbakForms, DownloadEndsWhenARunStartClosesTheForm) {
    test::TScriptedTcpPeer peer(AnnouncesThenStalls());
    UseTcp(peer.GetPort());
    // ShowDevice is not used, because Exec below shows the form itself, as a modal dialog.
    DeviceForm = TDeviceForm::CreateDeviceForm(nullptr, dtAbak, false);
    DeviceForm->GetDevice()->Assign(*Device);
    test::TModalDriver driver;
    // Queued before Exec, which blocks; the steps run inside its event loop once the dialog is up.
    driver.Then([&](QWidget& modal) {
        test::Toggle(FindChild<QCheckBox>(modal, "NotUseFTPBox"));
        ClickButton(modal, "ReadBaseButton");
        ASSERT_TRUE(Form().Downloading());
        // What a run start does to every open dialog.
        DialogsControl().CloseAllWindows();
    });
    // The forced close ends the modal loop as a rejection. Had the download still held the form
    // open, Exec would not return.
    EXPECT_EQ(TRegisteredDialog(*DeviceForm).Exec(), QDialog::Rejected);
    EXPECT_FALSE(Form().Downloading());
    // A message box here would stand in the way of the run that is starting.
    EXPECT_TRUE(Messages.Shown.empty());
}

// ---- tag form ----

TEST_F(AbakForms, TheTypedEntryIsLookedUpCaseSensitivelyInTheBase) {
    ShowTag();
    auto& edit = FindChild<QLineEdit>(*TagForm, "AbakTagTagEdit");
    auto& access = FindChild<QComboBox>(*TagForm, "AccessBox");
    // A new tag has no name yet, and an empty edit is not marked as an error.
    EXPECT_TRUE(IsUnmarked(edit));
    const TXParam* line1 = Device->GetXParams()->GetParam("P_VAL_LINE_1");
    ASSERT_NE(line1, nullptr);
    struct Case {
        const char* text;
        bool found;
    };
    // The second name differs from the first in case alone and must not be found. Going from a
    // found name to a missing one also checks that the earlier entry is let go.
    for (const Case& c :
         std::vector<Case>{{"P_VAL_LINE_1", true}, {"p_val_line_1", false}, {"NOPE", false}}) {
        SCOPED_TRACE(c.text);
        TypeInto(edit, c.text);
        // The tag keeps the text as typed, found or not.
        EXPECT_EQ(Tag().GetAbakTagName(), c.text);
        if (c.found) {
            EXPECT_NE(edit.palette().color(QPalette::Base), QColor(Qt::red));
            EXPECT_EQ(edit.toolTip().toStdString(), line1->GetName());
            EXPECT_EQ(Tag().GetParam(), line1);
            // This entry is writable, so binding it opens the access list; losing the entry shuts
            // it again.
            EXPECT_TRUE(access.isEnabled());
        } else {
            EXPECT_TRUE(IsMarked(edit, NoParam));
            EXPECT_EQ(Tag().GetParam(), nullptr);
            EXPECT_FALSE(access.isEnabled());
        }
    }

    // A stored name is checked again at the showing; a read-only entry keeps the access list shut.
    TAbakTag stored;
    // The owner is set before the name, because the name is looked up in the owner's base.
    stored.SetOwner(Device);
    stored.SetAbakTagName("Q_VAL_LINE_1");
    ASSERT_NE(stored.GetParam(), nullptr);
    ShowTag(&stored);
    EXPECT_EQ(FindChild<QLineEdit>(*TagForm, "AbakTagTagEdit").toolTip().toStdString(),
              stored.GetParam()->GetName());
    // The entry is found, yet it is read-only, so access cannot be changed.
    EXPECT_FALSE(FindChild<QComboBox>(*TagForm, "AccessBox").isEnabled());
    // A name that is no longer in the base has to be marked on opening, before the user types
    // anything.
    stored.SetAbakTagName("GONE");
    ShowTag(&stored);
    EXPECT_TRUE(IsMarked(FindChild<QLineEdit>(*TagForm, "AbakTagTagEdit"), NoParam));
}

TEST_F(AbakForms, TheSelectButtonBindsTheEntryChosenInTheSingleEntryPicker) {
    ShowTag();
    test::TModalDriver driver;
    int width = 0;
    // Runs inside the picker's modal loop, which the click on the select button further down
    // starts.
    driver.Then([&](QWidget& modal) {
        // Kept for a check after the dialog is gone.
        width = modal.width();
        auto& tree = FindChild<QTreeWidget>(modal, "TreeView");
        auto& rows = FindChild<QTreeWidget>(modal, "TagsListView");
        // The subgroup that lists the entry.
        for (int g = 0; g < tree.topLevelItemCount(); ++g)
            for (int s = 0; s < tree.topLevelItem(g)->childCount(); ++s) {
                // Selecting a subgroup makes the picker list its entries, so each one is selected
                // alone and then searched.
                tree.clearSelection();
                tree.topLevelItem(g)->child(s)->setSelected(true);
                // Exact match on the first column, which shows the entry's tag.
                const auto found = rows.findItems("P_VAL_LINE_2", Qt::MatchExactly, 0);
                if (found.isEmpty()) continue;
                found.front()->setSelected(true);
                ClickButton(modal, "OkButton");
                // Leaves both loops, since OK has ended the dialog the tree belongs to.
                return;
            }
        ADD_FAILURE() << "P_VAL_LINE_2 is listed nowhere";
    });
    ClickButton(*TagForm, "SelectTagButton");
    // The picker's width for choosing a single entry, which shows that multiple selection was
    // turned off.
    EXPECT_EQ(width, 630);
    EXPECT_EQ(FindChild<QLineEdit>(*TagForm, "AbakTagTagEdit").text(), "P_VAL_LINE_2");
    // The edit and the tag must agree: the text alone would not prove that the entry is bound.
    ASSERT_NE(Tag().GetParam(), nullptr);
    EXPECT_EQ(Tag().GetParam()->GetTag(), "P_VAL_LINE_2");
    EXPECT_NE(FindChild<QLineEdit>(*TagForm, "AbakTagTagEdit").palette().color(QPalette::Base),
              QColor(Qt::red));
}

TEST_F(AbakForms, AReadOnlyTagFormLocksEverySetting) {
    TAbakTag stored;
    stored.SetOwner(Device);
    // A writable entry, so the access list can be shut here only because the form is read-only.
    stored.SetAbakTagName("P_VAL_LINE_1");
    ShowTag(&stored, true);
    // Covers the rows of the table and the two controls the form adds itself, which are locked
    // separately.
    for (const char* name : {"TagNameEdit", "AbakTagTagEdit", "SelectTagButton", "TagDescriptionEdit",
                             "AccessBox", "OPCUpdateCheckBox", "PollOnceCheckBox"})
        EXPECT_FALSE(FindChild<QWidget>(*TagForm, name).isEnabled()) << name;
}

// The block's periods are the device's, so the tag form has no period of its own.
TEST_F(AbakForms, EveryBoundControlIsStoredByItsKeyAndTheFormOffersNoPeriodOfItsOwn) {
    // A writable entry: the access list is the user's too.
    auto owned = std::make_unique<TAbakTag>();
    owned->SetName("T");
    owned->SetGroup(Group);
    owned->SetOwner(Device);
    owned->SetAbakTagName("P_VAL_LINE_1");
    // The reference is taken before release hands the tag to the device, and it stays good because
    // the object does not move.
    TTag& tag = *owned;
    Device->AddTag(owned.release());
    ShowTag(&dynamic_cast<TAbakTag&>(tag));
    // Qt's own findChild gives null for a control that does not exist, which is the answer wanted
    // here.
    EXPECT_EQ(TagForm->findChild<QLineEdit*>("TagPeriodEdit"), nullptr);
    EXPECT_EQ(TagForm->findChild<QLineEdit*>("ResTagPeriodEdit"), nullptr);
    // Closes this form before the helper below works on the same tag.
    TagForm.reset();
    // Name, description, access and both flags.
    test::ExpectEveryBoundControlStored(*Device, Group, tag, 5);
}

}  // namespace orvik
