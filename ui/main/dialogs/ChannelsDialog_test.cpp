// The channels dialog on copies of the configuration's channels and the Channels command that puts
// them in place: the machine's port names, the rules of its fields, selections of one and several
// kinds, add, duplicate, delete and sort, what OK and Cancel leave in the saved file, and channels
// made here that a run then polls over TCP and over a pty.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/SNMPChannel.h"
#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/NameRules.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OPCQuality.h"
#include "foundation/Variants.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/main/dialogs/ChannelsFormUnit.h"
#include "ui/main/window/Main.h"

namespace orvik::test {

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

QLineEdit& Edit(const QWidget& form, const char* name) {
    return FindChild<QLineEdit>(form, name);
}
QCheckBox& Box(const QWidget& form, const char* name) {
    return FindChild<QCheckBox>(form, name);
}
QComboBox& Combo(const QWidget& form, const char* name) {
    return FindChild<QComboBox>(form, name);
}
QTableWidget& List(const QWidget& form) {
    return FindChild<QTableWidget>(form, "ChannelsView");
}
// isVisible is true only when every ancestor is shown as well, so a field counts as hidden when
// its panel is, and the form itself must be on screen before this is asked.
bool Shown(const QWidget& form, const char* name) {
    return FindChild<QWidget>(form, name).isVisible();
}
void Click(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}
// Replaces the edit's text in one change, as a paste would.
void ChannelsDialogType(QLineEdit& edit, const std::string& text) {
    // setText emits textChanged but not textEdited, so code that listened only to textEdited would
    // miss the changes made here. It also works on a field that has no focus.
    edit.setText(QString::fromStdString(text));
}
void Choose(QComboBox& box, int index) {
    ChooseItem(box, index);
}
// Both colours must match: a refused field is recognised by yellow text on a red base, and by
// nothing else.
bool Marked(const QWidget& widget) {
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) == QColor(Qt::yellow);
}
// Looks the name up in the order now on screen, with exact case, so the result goes stale as soon
// as the table is sorted or refilled.
int RowOf(const QTableWidget& list, const std::string& name) {
    for (int row = 0; row < list.rowCount(); ++row)
        if (list.item(row, 0)->text().toStdString() == name) return row;
    return -1;
}
// The rows of these names become the selection, as clicks with Ctrl would make it.
void SelectRows(QTableWidget& list, const std::vector<std::string>& names) {
    // The Select flag below only adds rows, so the old selection has to go first. A name that is
    // not listed gives row -1, hence an invalid index, and adds nothing.
    list.clearSelection();
    for (const std::string& name : names)
        list.selectionModel()->select(list.model()->index(RowOf(list, name), 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}
// Reads the cells from top to bottom as shown, so comparing the result checks the sort order too.
// Each cell must have an item, even a blank one, because item() is dereferenced.
std::vector<std::string> Column(const QTableWidget& list, int column) {
    std::vector<std::string> texts;
    for (int row = 0; row < list.rowCount(); ++row)
        texts.push_back(list.item(row, column)->text().toStdString());
    return texts;
}
// Finds the form's working copy of a channel, not the configuration's own object. The result is
// null when the channel is of another kind than C. Tests keep the pointer while they rename the
// channel, so the lookup by name is done once, before the edits.
template <class C>
C* Copy(TChannelsForm& form, const std::string& name) {
    return dynamic_cast<C*>(form.Channels().GetChannel(form.Channels().FindChannelByName(name)));
}

// A tty class entry of a fake sysfs: a "device" link (none for a virtual console), its driver, and the
// serial core's UART type.
void AddTty(const fs::path& root, const std::string& name, const std::string& driver = {},
            const std::string& type = {}) {
    // The links mirror sysfs: class/ttyUSB0/device leads to devices/ttyUSB0, whose driver link
    // leads to drivers/ftdi_sio. Without a driver the entry gets no device link at all.
    const fs::path entry = root / "class" / name;
    fs::create_directories(entry);
    if (!driver.empty()) {
        fs::create_directories(root / "devices" / name);
        // create_directories accepts a directory that already exists, so several ports can share
        // one driver, as ttyS0 and ttyS1 share serial8250. The links below would throw if they
        // existed, so a name can be added with a driver only once to the same tree.
        fs::create_directories(root / "drivers" / driver);
        fs::create_directory_symlink(root / "drivers" / driver, root / "devices" / name / "driver");
        fs::create_directory_symlink(root / "devices" / name, entry / "device");
    }
    // The newline is there because sysfs attributes end with one, so the reader of the type has to
    // cope with it.
    if (!type.empty()) WriteFile((entry / "type").string(), type + "\n");
}

// Holds a configuration without channels or OPC UA servers of its own, which each test fills
// before it opens the form directly or goes through RunCommand. The serial ports root and the
// running flag lie outside the fixture, so they are reset after each test.
class ChannelsDialog : public ::testing::Test {
protected:
    // The machine's own ports stay out of the tests: an empty tree unless a test makes one.
    void SetUp() override {
        TChannelsForm::SetSerialPortsRoot(MakeTempDir("sysfs"));
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
    }
    void TearDown() override {
        // The root is static and the running flag belongs to the application state, so both would
        // leak into the next test of the process. TearDown also runs when an assertion ended a
        // test while the flag was set.
        TChannelsForm::SetSerialPortsRoot({});
        AppState().SetRunning(false);
    }

    template <class C>
    C* Add(const std::string& name) {
        auto channel = std::make_unique<C>();
        channel->SetName(name);
        // Taken before the move, which leaves the unique_ptr empty. After an accepted dialog the
        // tests fetch channels from the configuration again instead of relying on this pointer.
        C* added = channel.get();
        Run.Config.GetChannels().Add(std::move(channel));
        return added;
    }
    // Device "Modbus1" on the channel (none yet: nullptr) polling holding register 0 as tag t0.
    std::pair<TDevice*, TTag*> AddModbusDevice(TChannel* channel) {
        auto [device, g] = Run.MakeModbusDevice(channel);
        device->FDefPeriod = {200, 200};
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName("t0");
        tag->SetVarType(varWord);
        tag->FSpaceType = TModbusSpaceType::msRHR;
        tag->SetGroup(g);
        // The raw pointers are read before release() and the move below, because both leave their
        // unique_ptr empty and get() would then return null.
        TTag* t0 = tag.get();
        device->AddTag(tag.release());
        TDevice* added = device.get();
        Run.Config.GetDevices().Add(std::move(device));
        Run.Config.GetDevices().UpdateTagsNames();
        return {added, t0};
    }
    // Runs the Channels command; the steps act on the dialogs, the last one ends the channels dialog.
    bool RunCommand(const std::vector<TModalDriver::TAction>& steps) {
        // The steps are queued first because EditChannels does not return until the dialog closes.
        // Steps may nest: when one clicks AddButton, the next runs in the kind dialog opened by
        // that click, and the one after it is back in the channels dialog.
        TModalDriver driver;
        for (const auto& step : steps) driver.Then(step);
        // The result tells whether the dialog was accepted. Changed goes up when the command
        // reports new channels, so a cancelled dialog must leave both at false and 0.
        return EditChannels(nullptr, [this] { ++Changed; });
    }
    // Writes the configuration to a file under the temporary root and returns its whole text. A
    // second call with the same name replaces the file. A failed save is recorded, but the test
    // goes on.
    std::string Saved(const std::string& name) {
        const std::string path = TempRoot() + "/" + name;
        EXPECT_TRUE(Run.Config.SaveConfig(path));
        return ReadFile(path);
    }

    TInProcessRun Run;
    // Replies to questions with Answers, in order, and records each question in Shown, so a test
    // can check both the wording and the number of questions.
    TScriptedMessages Messages;
    // How often the Channels command called back to say that the configuration changed.
    int Changed = 0;
};
}  // namespace

TEST_F(ChannelsDialog, OpeningListsTheMachinesPortsAndCopiesTheChannelsWithTheirIdentities) {
    const fs::path sysfs = MakeTempDir("sysfs");
    // Five entries, of which three are to be listed. ttyS1 drops out because the serial core
    // reports type 0 where it found no UART, and tty0 because it has no device link. The others
    // come back in name order, not in the order made here.
    AddTty(sysfs, "ttyUSB0", "ftdi_sio");
    AddTty(sysfs, "ttyS0", "serial8250", "4");
    AddTty(sysfs, "ttyS1", "serial8250", "0");
    AddTty(sysfs, "ttyACM0", "cdc_acm");
    AddTty(sysfs, "tty0");
    TChannelsForm::SetSerialPortsRoot((sysfs / "class").string());
    // Added out of name order, so that the rows can be told apart from the configuration's order.
    auto* serial = Add<TSerialChannel>("Б");
    serial->SetPortName("COM3");
    auto* client = Add<TEthernetChannel>("а");
    client->SetHost("10.0.0.2");
    client->SetPort(1502);
    Add<TEthernetServerChannel>("В")->SetPort(5020);
    Add<TSNMPChannel>("Г")->FHost = "10.0.0.3";

    TChannelsForm form;
    form.LoadChannels(Run.Config.GetChannels());
    form.show();
    EXPECT_EQ(form.windowTitle().toStdString(), "Каналы связи");
    QComboBox& ports = Combo(form, "ComPortBox");
    ASSERT_EQ(ports.count(), 3);
    EXPECT_EQ(ports.itemText(0).toStdString(), "/dev/ttyACM0");
    EXPECT_EQ(ports.itemText(1).toStdString(), "/dev/ttyS0");
    EXPECT_EQ(ports.itemText(2).toStdString(), "/dev/ttyUSB0");
    EXPECT_EQ(ports.currentIndex(), 0);

    // Rows in name order, case aside; the cells each kind fills.
    const QTableWidget& list = List(form);
    const char* headers[] = {"Название", "IP адрес (COM)", "Порт", "Тип"};
    for (int column = 0; column < 4; ++column)
        EXPECT_EQ(list.horizontalHeaderItem(column)->text().toStdString(), headers[column]);
    EXPECT_EQ(list.columnWidth(0), 120);
    EXPECT_EQ(list.columnWidth(1), 100);
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"а", "Б", "В", "Г"}));
    // A TCP server has no address to show and a serial channel puts its port name in this column,
    // which is why one cell is blank.
    EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"10.0.0.2", "COM3", "", "10.0.0.3"}));
    // 161 is what a new SNMP channel holds, as the test sets only its host. The serial channel has
    // no port number and leaves its cell blank.
    EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"1502", "", "5020", "161"}));
    EXPECT_EQ(Column(list, 3), (std::vector<std::string>{"TCP client", "SERIAL", "TCP server", "SNMP"}));

    // Copies, in the configuration's order, each with its channel's identity.
    ASSERT_EQ(form.Channels().GetCount(), 4u);
    // These indexes are the list's, not the table's rows: "Б" is index 0 although it stands in the
    // second row, and the first row shows index 1.
    for (long i = 0; i < 4; ++i) {
        const TChannel* original = Run.Config.GetChannels().GetChannel(i);
        const TChannel* copy = form.Channels().GetChannel(i);
        // Another object with the same unique number: edits stay on the copy, and the number still
        // says which channel it stands for.
        EXPECT_NE(copy, original);
        EXPECT_EQ(copy->GetName(), original->GetName());
        EXPECT_EQ(copy->GetUniqueNumber(), original->GetUniqueNumber());
    }
    // The first row shows, with its panel and the hints of its fields.
    EXPECT_EQ(form.SelectedChannel(), form.Channels().GetChannel(1));
    EXPECT_TRUE(Shown(form, "EthernetPanel"));
    EXPECT_FALSE(Shown(form, "SerialPanel"));
    EXPECT_EQ(Edit(form, "IPEdit").text().toStdString(), "10.0.0.2");
    const std::pair<const char*, const char*> hints[] = {
        {"NameEdit", "Уникальное название канала связи"},
        {"TimeoutEdit", "Время ожидания ответа"},
        {"DelayEdit", "Задержка перед отправкой следующего пакета"},
        {"IntervalEdit", "Максимально допустимое время тишины между байтами"},
        {"ComPortBox", "Выбирите COM порт или введите название порта вручную"},
        {"IPEdit", "IP адрес по которому устанавливается соединение"},
        {"PortEdit", "IP порт по которому устанавливается соединение"},
        {"ReconnectEdit", "Период с которым OPC сервер пытается переустановить соединение"},
        {"ClientInactiveTimeEdit", "Допустимое время неактивности канала связи"},
        {"InactivePeriodEdit", "Допустимое время неактивности канала связи"},
    };
    for (const auto& [name, hint] : hints)
        EXPECT_EQ(FindChild<QWidget>(form, name).toolTip().toStdString(), hint) << name;

    // No channels: an empty list and an empty settings area.
    Run.Config.GetChannels().Clear();
    // The first form works on copies, so the configuration can be emptied while that form is still
    // open.
    TChannelsForm empty;
    empty.LoadChannels(Run.Config.GetChannels());
    empty.show();
    EXPECT_EQ(List(empty).rowCount(), 0);
    for (const char* name : {"NameEdit", "TimingPanel", "EnableOPCBox", "DescriptionMemo"})
        EXPECT_FALSE(Shown(empty, name)) << name;
}

TEST_F(ChannelsDialog, ANewSerialChannelTakesTheMachinesFirstPortAndAStoredComNameLoadsAsItWas) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> Ttys;  // name and driver
        const char* Port;
    };
    // In the first case ttyUSB0 is made first but ttyACM0 is expected, because the choice follows
    // the sorted port list and not the order of creation.
    const std::vector<Case> cases{
        {{{"ttyUSB0", "ftdi_sio"}, {"ttyACM0", "cdc_acm"}}, "/dev/ttyACM0"},
        {{{"ttyUSB0", "ftdi_sio"}}, "/dev/ttyUSB0"},
        {{}, "/dev/ttyS0"},  // no port listed: the first legacy one
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.Port);
        // Each case gets a tree of its own, otherwise the ports of earlier cases would still be
        // listed in the later ones.
        const fs::path sysfs = MakeTempDir("sysfs-new-" + std::to_string(i));
        // With no ttys in the case AddTty is not called, so the class directory has to be made
        // here for the root to exist.
        fs::create_directories(sysfs / "class");
        for (const auto& [name, driver] : c.Ttys) AddTty(sysfs, name, driver);
        TChannelsForm::SetSerialPortsRoot((sysfs / "class").string());
        // Leaves the channel added below as the only one, so that it can be read back at index 0.
        Run.Config.GetChannels().Clear();
        ASSERT_TRUE(RunCommand({
            [](QWidget& form) { Click(form, "AddButton"); },
            [](QWidget& kind) { Click(kind, "OkButton"); },  // "COM порт", the kind preselected
            [&](QWidget& form) {
                EXPECT_EQ(Combo(form, "ComPortBox").currentText().toStdString(), c.Port);
                Click(form, "OkButton");
            },
        }));
        ASSERT_EQ(Run.Config.GetChannels().GetCount(), 1u);
        auto* serial = dynamic_cast<TSerialChannel*>(Run.Config.GetChannels().GetChannel(0));
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->GetPortName(), c.Port);
    }

    // Files name their ports as they were made: "COM1" loads, shows and is saved again as it was, on
    // a machine that lists other ports; a channel stored without a port still loads as "COM1".
    const fs::path sysfs = MakeTempDir("sysfs-stored");
    AddTty(sysfs, "ttyUSB0", "ftdi_sio");
    TChannelsForm::SetSerialPortsRoot((sysfs / "class").string());
    Run.Config.GetChannels().Clear();
    Add<TSerialChannel>("S")->SetPortName("COM1");
    const std::string stored = Saved("com1.cfx");
    const std::string portAttribute = " port=\"COM1\"";
    // The searched text starts with a space, so cutting it out removes the whole attribute with
    // its separator and leaves a well-formed element.
    const std::size_t at = stored.find(portAttribute);
    ASSERT_NE(at, std::string::npos);
    const std::string noPort = TempRoot() + "/noport.cfx";
    WriteFile(noPort, std::string(stored).erase(at, portAttribute.size()));
    // The first file names the port and the second does not, so the second pass gets "COM1" from
    // the loader alone. After OK both are saved with the attribute written out.
    for (const std::string& path : {TempRoot() + "/com1.cfx", noPort}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(Run.Config.LoadConfig(path));
        // Nothing is edited before OK: merely showing the channel must not replace "COM1" with the
        // /dev/ttyUSB0 that this machine lists.
        ASSERT_TRUE(RunCommand({[](QWidget& form) {
            EXPECT_EQ(Combo(form, "ComPortBox").currentText().toStdString(), "COM1");
            Click(form, "OkButton");
        }}));
        auto* serial = dynamic_cast<TSerialChannel*>(Run.Config.GetChannels().GetChannel(0));
        ASSERT_NE(serial, nullptr);
        EXPECT_EQ(serial->GetPortName(), "COM1");
        EXPECT_NE(Saved("again.cfx").find(portAttribute), std::string::npos);
    }
}

TEST_F(ChannelsDialog, NameNumberAndInactivityRulesMarkWhatTheyRefuseAndKeepTheOldValue) {
    auto* original = Add<TEthernetChannel>("K");
    original->SetTimeout(1000);
    // Present for the duplicate test below: "t1" has to be refused because of "T1", so names are
    // compared without regard to case.
    Add<TSerialChannel>("T1");
    TChannelsForm form;
    form.LoadChannels(Run.Config.GetChannels());
    form.show();
    // A reference is kept because the steps rename the channel, after which a lookup of "K" would
    // no longer find it.
    auto& channel = *Copy<TEthernetChannel>(form, "K");
    ASSERT_EQ(form.SelectedChannel(), &channel);

    struct TStep {
        const char* Edit;
        const char* Text;
        bool Marked;
        const char* Hint;  // nullptr: the field's own hint
        std::function<bool()> Kept;
    };
    // One byte over the bound the loader keeps for every name; at the bound it is taken.
    const std::string over(MaxNameBytes + 1, 'k'), atBound(MaxNameBytes, 'k');
    // The steps run in order and build on one another. With a time-out of 1000 ms an inactivity
    // time of 1 s is refused, since it must be greater and not equal, while 2 s is taken. 0 is
    // taken as well, although it is below the time-out. A refused text leaves the value of the
    // step before, so Kept checks the old value there and the new one elsewhere.
    const TStep steps[] = {
        {"NameEdit", "НЕ ИСПОЛЬЗУЕТСЯ", true, "Недопустимое имя канала связи",
         [&] { return channel.GetName() == "K"; }},
        {"NameEdit", "t1", true, "Канал с таким именем уже существует",
         [&] { return channel.GetName() == "K"; }},
        {"NameEdit", over.c_str(), true, "имя канала связи длиннее 4096 байт (4097 байт)",
         [&] { return channel.GetName() == "K"; }},
        {"NameEdit", atBound.c_str(), false, nullptr, [&] { return channel.GetName() == atBound; }},
        {"NameEdit", "k", false, nullptr, [&] { return channel.GetName() == "k"; }},
        {"ClientInactiveTimeEdit", "1", true, "Время неактивности должно быть больше таймаута",
         [&] { return channel.GetInactiveTime() == 0; }},
        {"ClientInactiveTimeEdit", "2", false, nullptr, [&] { return channel.GetInactiveTime() == 2; }},
        {"ClientInactiveTimeEdit", "0", false, nullptr, [&] { return channel.GetInactiveTime() == 0; }},
        {"ClientInactiveTimeEdit", "2", false, nullptr, [&] { return channel.GetInactiveTime() == 2; }},
        // A longer time-out marks the inactivity time it now outlasts; both stay stored.
        {"TimeoutEdit", "3000", false, nullptr,
         [&] {
             // 2 s are 2000 ms, less than the new 3000. The edited field is fine, so the mark has
             // to appear on the other one, which means that changing the time-out checks the
             // inactivity field again.
             return channel.GetTimeout() == 3000 && channel.GetInactiveTime() == 2 &&
                    Marked(Edit(form, "ClientInactiveTimeEdit")) &&
                    Edit(form, "ClientInactiveTimeEdit").toolTip().toStdString() ==
                        "Время неактивности должно быть больше таймаута";
         }},
        {"TimeoutEdit", "1000", false, nullptr, [&] { return channel.GetTimeout() == 1000; }},
        // 536870912 s times 1000 is 125 times 2^32: no longer taken for "no limit".
        {"ClientInactiveTimeEdit", "536870912", false, nullptr,
         [&] { return channel.GetInactiveTime() == 536870912u; }},
        // 4294968 s would be 704 ms in 32 bits, shorter than the time-out.
        {"ClientInactiveTimeEdit", "4294968", false, nullptr,
         [&] { return channel.GetInactiveTime() == 4294968u; }},
        {"PortEdit", "70000", true, "Значение должно быть в диапазоне от 0 до 65535",
         [&] { return channel.GetPort() == 502; }},
        {"PortEdit", "65535", false, nullptr, [&] { return channel.GetPort() == 65535; }},
        {"DelayEdit", "-1", true, nullptr, [&] { return channel.GetDelay() == 0; }},
        {"IntervalEdit", "1e3", true, nullptr, [&] { return channel.GetInterval() == 0; }},
        {"DelayEdit", "25", false, nullptr, [&] { return channel.GetDelay() == 25; }},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(std::string(step.Edit) + " \"" + step.Text + "\"");
        QLineEdit& edit = Edit(form, step.Edit);
        ChannelsDialogType(edit, step.Text);
        EXPECT_EQ(Marked(edit), step.Marked);
        // The property keeps the field's normal hint while the tool tip may hold a reason for
        // refusal. A marked field can still show its own hint: "-1" in DelayEdit is refused
        // without a separate message.
        const std::string own = edit.property("orvikOwnHint").toString().toStdString();
        EXPECT_EQ(edit.toolTip().toStdString(), step.Hint ? step.Hint : own);
        EXPECT_TRUE(step.Kept());
    }
    // An accepted name is the row's caption.
    EXPECT_EQ(Column(List(form), 0), (std::vector<std::string>{"k", "T1"}));
    // The port cell follows accepted values as well: it holds 65535 and not the refused 70000. The
    // serial channel's cell stays blank.
    EXPECT_EQ(Column(List(form), 2), (std::vector<std::string>{"65535", ""}));
    // The configuration's channel is not the one edited.
    EXPECT_EQ(original->GetName(), "K");
    EXPECT_EQ(original->GetTimeout(), 1000u);
}

TEST_F(ChannelsDialog, SeveralKindsShareOnlyTheTimingAndChannelsOfOneKindTakeOnlyWhatChanged) {
    // S1 and S2 differ in each setting checked at the end, so any value copied over from the first
    // to the second would show.
    auto* s1 = Add<TSerialChannel>("S1");
    s1->SetPortName("/dev/ttyS5");
    s1->SetBaudRate(19200);
    s1->SetByteSize(7);
    auto* s2 = Add<TSerialChannel>("S2");
    s2->SetPortName("/dev/ttyS6");
    s2->SetBaudRate(4800);
    s2->SetParity(1);
    s2->SetRTSMode(2);
    s2->SetTimeout(700);
    Add<TEthernetChannel>("C");
    TChannelsForm form;
    form.LoadChannels(Run.Config.GetChannels());
    form.show();
    QTableWidget& list = List(form);

    // A serial channel and a TCP client have only the timing fields and the two enable boxes in
    // common. The name, the description and the panels of single kinds must be hidden.
    SelectRows(list, {"S1", "C"});
    ASSERT_EQ(form.SelectedChannels().size(), 2u);
    for (const char* name : {"TimingPanel", "EnableDevicesBox", "EnableOPCBox"})
        EXPECT_TRUE(Shown(form, name)) << name;
    for (const char* name : {"NameEdit", "DescriptionMemo", "SerialPanel", "EthernetPanel"})
        EXPECT_FALSE(Shown(form, name)) << name;
    // One change reaches both selected channels, whatever their kind, while S2 is outside the
    // selection and keeps its 700.
    ChannelsDialogType(Edit(form, "TimeoutEdit"), "2500");
    EXPECT_EQ(Copy<TSerialChannel>(form, "S1")->GetTimeout(), 2500u);
    EXPECT_EQ(Copy<TEthernetChannel>(form, "C")->GetTimeout(), 2500u);
    EXPECT_EQ(Copy<TSerialChannel>(form, "S2")->GetTimeout(), 700u);

    // Two serial channels show the first one's settings; a change goes to both, alone.
    SelectRows(list, {"S1", "S2"});
    EXPECT_TRUE(Shown(form, "SerialPanel"));
    // Names are unique, so one name cannot be typed for two channels. The field stays in view but
    // cannot be edited.
    EXPECT_FALSE(Edit(form, "NameEdit").isEnabled());
    EXPECT_EQ(Combo(form, "SpeedBox").currentText().toStdString(), "19200");
    EXPECT_EQ(Combo(form, "ComPortBox").currentText().toStdString(), "/dev/ttyS5");
    // The panel now shows S1's values, 19200 baud and 7 bits. Only the stop bits may be written,
    // so S2 has to keep its 4800 baud, 8 bits and the rest.
    Choose(Combo(form, "StopBitsBox"), 2);
    auto* second = Copy<TSerialChannel>(form, "S2");
    EXPECT_EQ(Copy<TSerialChannel>(form, "S1")->GetStopBits(), 2);
    EXPECT_EQ(second->GetStopBits(), 2);
    EXPECT_EQ(second->GetPortName(), "/dev/ttyS6");
    EXPECT_EQ(second->GetBaudRate(), 4800u);
    EXPECT_EQ(second->GetParity(), 1);
    EXPECT_EQ(second->GetByteSize(), 8);
    EXPECT_EQ(second->GetRTSMode(), 2);
    EXPECT_EQ(second->GetTimeout(), 700u);
    EXPECT_EQ(second->GetName(), "S2");
}

TEST_F(ChannelsDialog, PanelsShowStoredValuesTheirWayAndWriteOnlyTheUsersChanges) {
    auto* serial = Add<TSerialChannel>("S");
    // A rate the speed box does not list, used to tell the value shown from the value stored.
    serial->SetBaudRate(31250);
    serial->SetEnableDevices(false);
    auto* snmp = Add<TSNMPChannel>("V");
    snmp->FVersion = 1;
    snmp->FPassword = "secret";
    TChannelsForm form;
    form.LoadChannels(Run.Config.GetChannels());
    form.show();
    auto& copy = *Copy<TSerialChannel>(form, "S");

    // An unlisted rate shows "9600" and stays until a speed is chosen.
    EXPECT_EQ(Combo(form, "SpeedBox").currentText().toStdString(), "9600");
    EXPECT_EQ(copy.GetBaudRate(), 31250u);
    // Changes another field of the panel: if that wrote the whole panel back, the 9600 on display
    // would overwrite the stored 31250.
    Choose(Combo(form, "ParityBox"), 2);
    EXPECT_EQ(copy.GetBaudRate(), 31250u);
    EXPECT_EQ(copy.GetParity(), 2);
    // Item 6 is the 9600 that the box already shows. Choosing it still has to count as a change
    // and replace the stored 31250.
    Choose(Combo(form, "SpeedBox"), 6);
    EXPECT_EQ(copy.GetBaudRate(), 9600u);

    // Without OPC access the channel's devices are polled, and that box is locked on.
    QCheckBox& devices = Box(form, "EnableDevicesBox");
    QCheckBox& opc = Box(form, "EnableOPCBox");
    EXPECT_FALSE(devices.isChecked());
    EXPECT_TRUE(devices.isEnabled());
    // Polling was stored as off, so switching OPC access off has to do three things: check the
    // devices box, lock it, and write the new value to the channel, not just to the box.
    opc.click();
    EXPECT_FALSE(copy.GetEnableOPC());
    EXPECT_TRUE(devices.isChecked());
    EXPECT_FALSE(devices.isEnabled());
    EXPECT_TRUE(copy.GetEnableDevices());
    opc.click();
    EXPECT_TRUE(copy.GetEnableOPC());
    EXPECT_TRUE(devices.isEnabled());

    // SNMP: the version 3 fields follow the protocol; a version the box does not list leaves it;
    // passwords are drawn as stars.
    auto& agent = *Copy<TSNMPChannel>(form, "V");
    SelectRows(List(form), {"V"});
    // The stored number is neither the caption nor the item's index: 1 shows as version 2c, and
    // item 2, chosen below, stores 3. These are the numbers SNMP messages carry.
    EXPECT_EQ(Combo(form, "SNMPProtocolBox").currentText().toStdString(), "Версия 2c");
    EXPECT_FALSE(Shown(form, "SNMPUserEdit"));
    EXPECT_TRUE(Edit(form, "CommunityReadEdit").isEnabled());
    Choose(Combo(form, "SNMPProtocolBox"), 2);
    EXPECT_EQ(agent.FVersion, 3);
    // Version 3 sends no community.
    EXPECT_FALSE(Edit(form, "CommunityReadEdit").isEnabled());
    EXPECT_FALSE(Edit(form, "CommunityWriteEdit").isEnabled());
    for (const char* name : {"SNMPCryptTypeBox", "SNMPUserEdit", "SNMPPasswordEdit", "SNMPAutorizationBox",
                             "SNMPCryptBox", "SNMPCryptPasswordEdit", "SNMPUserEditLabel"})
        EXPECT_TRUE(Shown(form, name)) << name;
    // displayText is what is drawn, while text() would return the password itself. "secret" has
    // six letters, hence six stars.
    EXPECT_EQ(Edit(form, "SNMPPasswordEdit").displayText().toStdString(), "******");
    ChannelsDialogType(Edit(form, "SNMPUserEdit"), "monitor");
    EXPECT_EQ(agent.FUser, "monitor");
    // Set behind the form's back, so another channel has to be selected and then this one again
    // before the panel reads it. The box keeps the item it showed last, and showing it must not
    // overwrite the stored 7.
    agent.FVersion = 7;
    SelectRows(List(form), {"S"});
    SelectRows(List(form), {"V"});
    EXPECT_EQ(Combo(form, "SNMPProtocolBox").currentText().toStdString(), "Версия 3");
    EXPECT_EQ(agent.FVersion, 7);
}

TEST_F(ChannelsDialog, AddDuplicateDeleteAndSortTheRows) {
    // The ports 502, 10000 and 9 sort differently as numbers and as text, which the click on the
    // port header below relies on.
    Add<TEthernetChannel>("B")->SetPort(502);
    Add<TEthernetChannel>("a")->SetPort(10000);
    Add<TEthernetServerChannel>("C")->SetPort(9);
    TChannelsForm form;
    form.LoadChannels(Run.Config.GetChannels());
    form.show();
    QTableWidget& list = List(form);
    // In plain byte order "a" would come after "C", so this order shows that case is ignored.
    EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"a", "B", "C"}));

    // The first click on a header sorts descending; the next one, on "Порт", ascending by number.
    QHeaderView& header = *list.horizontalHeader();
    // The viewport receives the clicks on header sections. The position aims five pixels into the
    // first section, at half height.
    QTest::mouseClick(header.viewport(), Qt::LeftButton, {},
                      QPoint(header.sectionViewportPosition(0) + 5, header.height() / 2));
    EXPECT_EQ(Column(list, 0), (std::vector<std::string>{"C", "B", "a"}));
    QTest::mouseClick(header.viewport(), Qt::LeftButton, {},
                      QPoint(header.sectionViewportPosition(2) + 5, header.height() / 2));
    // Sorted as text this would read 10000, 502, 9.
    EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"9", "502", "10000"}));

    // Add asks for the kind; Cancel adds nothing, OK a channel of that kind, shown.
    {
        // Two steps for the two clicks on AddButton below. Each click returns only when its kind
        // dialog has closed, so the count between them shows the effect of Cancel alone.
        TModalDriver driver;
        driver.Then([](QWidget& kind) {
            EXPECT_EQ(kind.windowTitle().toStdString(), "Создание канала связи");
            QComboBox& kinds = Combo(kind, "ChannelTypeBox");
            EXPECT_EQ(kinds.count(), 4);
            EXPECT_EQ(kinds.currentText().toStdString(), "COM порт");
            Click(kind, "CancelButton");
        });
        driver.Then([](QWidget& kind) {
            Choose(Combo(kind, "ChannelTypeBox"), 3);
            Click(kind, "OkButton");
        });
        Click(form, "AddButton");
        EXPECT_EQ(form.Channels().GetCount(), 3u);
        Click(form, "AddButton");
    }
    ASSERT_EQ(form.Channels().GetCount(), 4u);
    // A new channel goes to the end of the list, at index 3 after the three loaded ones, wherever
    // its row is sorted in.
    auto* added = dynamic_cast<TSNMPChannel*>(form.Channels().GetChannel(3));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetName(), "Канал №1");
    EXPECT_EQ(form.SelectedChannel(), added);
    EXPECT_TRUE(Shown(form, "SNMPPanel"));
    // A channel added in the dialog starts with a time-out of 5000, while B, made in code, has
    // 100, as its duplicate shows further down.
    EXPECT_EQ(Edit(form, "TimeoutEdit").text().toStdString(), "5000");

    // A duplicate: a new identity, the next free name, the same settings; the settings area still
    // edits the channel it showed.
    SelectRows(list, {"B"});
    auto* b = Copy<TEthernetChannel>(form, "B");
    Click(form, "DublicateButton");
    ASSERT_EQ(form.Channels().GetCount(), 5u);
    auto* twin = dynamic_cast<TEthernetChannel*>(form.Channels().GetChannel(4));
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->GetName(), "Канал №2");
    EXPECT_EQ(twin->GetPort(), 502);
    EXPECT_NE(twin->GetUniqueNumber(), b->GetUniqueNumber());
    EXPECT_TRUE(list.selectedItems().isEmpty());
    // No row is selected now, yet the area is still bound to B. The text must reach B and not the
    // duplicate, which keeps the 100 it was copied with.
    ChannelsDialogType(Edit(form, "TimeoutEdit"), "777");
    EXPECT_EQ(b->GetTimeout(), 777u);
    EXPECT_EQ(twin->GetTimeout(), 100u);
    EXPECT_EQ(FindChild<QAction>(form, "DublicateMenuItem").shortcut(), QKeySequence("Ctrl+D"));

    // With nothing selected there is nothing to delete: the button is off and the key asks nothing.
    EXPECT_FALSE(FindChild<QPushButton>(form, "DeleteButton").isEnabled());
    // The list acts when the key is released, so the release alone is sent. With no row selected
    // even the question must not appear.
    QTest::keyRelease(&list, Qt::Key_Delete);
    EXPECT_TRUE(Messages.Shown.empty());
    // Delete asks first; No keeps, Yes removes the selected rows.
    Messages.Answers = {TAnswer::No, TAnswer::Yes, TAnswer::Yes};
    SelectRows(list, {"a", "C"});
    Click(form, "DeleteButton");
    // The first answer is No: the question was asked once and the five channels are still there.
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Caption, "Каналы связи");
    EXPECT_EQ(Messages.Shown[0].Text, "Вы действительно хотите удалить выбранные каналы?");
    EXPECT_EQ(form.Channels().GetCount(), 5u);
    // No left the rows selected, so the button can be clicked again at once. Yes then takes two of
    // the five channels away.
    Click(form, "DeleteButton");
    EXPECT_EQ(form.Channels().GetCount(), 3u);
    EXPECT_EQ(list.rowCount(), 3);
    EXPECT_EQ(form.Channels().FindChannelByName("a"), -1);
    // After a deletion no other row is selected in place of the deleted ones, so the settings area
    // has nothing to show and hides its panels.
    EXPECT_EQ(form.SelectedChannel(), nullptr);
    EXPECT_FALSE(Shown(form, "TimingPanel"));
    // The Delete key released in the list does the same.
    SelectRows(list, {"B"});
    QTest::keyRelease(&list, Qt::Key_Delete);
    // Three questions in all, one for each answer given above. The two rows left are the channels
    // the dialog named itself.
    EXPECT_EQ(Messages.Shown.size(), 3u);
    EXPECT_EQ(form.Channels().FindChannelByName("B"), -1);
    EXPECT_EQ(list.rowCount(), 2);
}

TEST_F(ChannelsDialog, OkAppliesTheCopiesNamesEmptiedNamesAndKeepsBindingsAndServerLimits) {
    auto* client = Add<TEthernetChannel>("K1");
    auto* server = Add<TEthernetServerChannel>("S");
    server->SetAllowList("127.0.0.1");
    server->SetMaxClients(2);
    // Copied by value, because the channel is looked up afresh after OK and must carry the same
    // number.
    const TGuid clientId = client->GetUniqueNumber();
    TDevice* device = AddModbusDevice(client).first;

    ASSERT_TRUE(RunCommand({[](QWidget& form) {
        SelectRows(List(form), {"K1"});
        // An empty name is accepted while editing and is filled in on OK: the channel becomes
        // "Канал №1", the first free generated name.
        ChannelsDialogType(Edit(form, "NameEdit"), "");
        SelectRows(List(form), {"S"});
        ChannelsDialogType(Edit(form, "NameEdit"), "S2");
        Click(form, "OkButton");
    }}));
    // The report comes once for the whole dialog, although two channels were edited.
    EXPECT_EQ(Changed, 1);
    const TChannelsList& channels = Run.Config.GetChannels();
    ASSERT_EQ(channels.GetCount(), 2u);
    TChannel* renamed = channels.GetChannel(0);
    EXPECT_EQ(renamed->GetName(), "Канал №1");
    EXPECT_EQ(renamed->GetUniqueNumber(), clientId);
    // The device must be bound to the object now in the configuration, not left pointing at one
    // that OK replaced.
    EXPECT_EQ(device->GetChannel(0), renamed);
    auto* applied = dynamic_cast<TEthernetServerChannel*>(channels.GetChannel(1));
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->GetName(), "S2");
    // The user did not touch this value or the client limit. They are checked because they pass
    // through the dialog's copy and would be lost if copying missed them.
    EXPECT_EQ(applied->GetAllowList(), "127.0.0.1");
    EXPECT_EQ(applied->GetMaxClients(), 2u);
    const std::string saved = Saved("applied.cfx");
    EXPECT_NE(saved.find("name=\"S2\""), std::string::npos);
    EXPECT_NE(saved.find("allowlist=\"127.0.0.1\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("maxclients=\"2\""), std::string::npos) << saved;
}

TEST_F(ChannelsDialog, AServersListeningAddressAllowedAddressesAndClientCapAreCheckedAndApplied) {
    Add<TEthernetServerChannel>("S")->SetPort(5020);
    // A file may hold an address the edits refuse: it shows marked and stays until changed.
    Add<TEthernetServerChannel>("T")->SetBindAddress("10.0.0");

    ASSERT_TRUE(RunCommand({[](QWidget& form) {
        SelectRows(List(form), {"T"});
        // The mark appears on display, before anything is typed, and the text is the stored one
        // and not a corrected value.
        EXPECT_TRUE(Marked(Edit(form, "BindAddressEdit")));
        EXPECT_EQ(Edit(form, "BindAddressEdit").text().toStdString(), "10.0.0");
        SelectRows(List(form), {"S"});
        // The cast to a reference throws if the step runs in some other dialog, instead of going
        // on with a null pointer.
        auto& channels = dynamic_cast<TChannelsForm&>(form);
        auto& server = *Copy<TEthernetServerChannel>(channels, "S");
        // T's address was marked a moment ago in the same fields, so this also checks that the
        // mark is cleared when another channel is shown.
        for (const char* name : {"BindAddressEdit", "AllowListEdit", "MaxClientsEdit"}) {
            EXPECT_TRUE(Shown(form, name)) << name;
            EXPECT_FALSE(Marked(Edit(form, name))) << name;
        }
        EXPECT_EQ(Edit(form, "MaxClientsEdit").text().toStdString(), "0");
        struct TStep {
            const char* Edit;
            const char* Text;
            const char* Refusal;  // nullptr: taken
            std::function<bool()> Holds;
        };
        const TStep steps[] = {
            {"BindAddressEdit", "127.0.0", "\"bindaddr\": \"127.0.0\" не IPv4 адрес",
             [&] { return server.GetBindAddress().empty(); }},
            {"BindAddressEdit", "127.0.0.1", nullptr, [&] { return server.GetBindAddress() == "127.0.0.1"; }},
            {"AllowListEdit", "127.0.0.1;10.0.0.0/33",
             "\"allowlist\": \"10.0.0.0/33\" не IPv4 адрес или подсеть (адрес/длина префикса)",
             [&] { return server.GetAllowList().empty(); }},
            {"AllowListEdit", "127.0.0.1;10.0.0.0/8", nullptr,
             [&] { return server.GetAllowList() == "127.0.0.1;10.0.0.0/8"; }},
            {"MaxClientsEdit", "-2", "\"maxclients\": -2 вне диапазона от 0 до 4294967295",
             [&] { return server.GetMaxClients() == 0; }},
            {"MaxClientsEdit", "3", nullptr, [&] { return server.GetMaxClients() == 3; }},
        };
        for (const TStep& step : steps) {
            SCOPED_TRACE(std::string(step.Edit) + " \"" + step.Text + "\"");
            QLineEdit& edit = Edit(form, step.Edit);
            ChannelsDialogType(edit, step.Text);
            EXPECT_EQ(Marked(edit), step.Refusal != nullptr);
            const std::string own = edit.property("orvikOwnHint").toString().toStdString();
            EXPECT_EQ(edit.toolTip().toStdString(), step.Refusal ? step.Refusal : own);
            EXPECT_TRUE(step.Holds());
        }
        Click(form, "OkButton");
    }}));
    auto* applied = dynamic_cast<TEthernetServerChannel*>(
        Run.Config.GetChannels().GetChannel(Run.Config.GetChannels().FindChannelByName("S")));
    ASSERT_NE(applied, nullptr);
    EXPECT_EQ(applied->GetBindAddress(), "127.0.0.1");
    EXPECT_EQ(applied->GetAllowList(), "127.0.0.1;10.0.0.0/8");
    EXPECT_EQ(applied->GetMaxClients(), 3u);
    auto* kept = dynamic_cast<TEthernetServerChannel*>(
        Run.Config.GetChannels().GetChannel(Run.Config.GetChannels().FindChannelByName("T")));
    ASSERT_NE(kept, nullptr);
    // The address that was marked but not edited did not stop OK, and it was neither corrected nor
    // cleared.
    EXPECT_EQ(kept->GetBindAddress(), "10.0.0");
    const std::string saved = Saved("server.cfx");
    EXPECT_NE(saved.find("bindaddr=\"127.0.0.1\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("maxclients=\"3\""), std::string::npos) << saved;
}

TEST_F(ChannelsDialog, CancelEscTheCloseBoxAndOkDuringARunLeaveTheSavedFileAsItWas) {
    Add<TEthernetChannel>("K")->SetHost("10.0.0.9");
    Add<TSerialChannel>("S")->SetPortName("/dev/ttyUSB1");
    const std::string before = Saved("before.cfx");
    // Kept to compare pointers at the end: equal file text alone would not tell whether the
    // channel objects were replaced by equal ones.
    const TChannel* first = Run.Config.GetChannels().GetChannel(0);

    // A single answer, for the one deletion in the first round.
    Messages.Answers = {TAnswer::Yes};
    EXPECT_FALSE(RunCommand({
        [](QWidget& form) {
            ChannelsDialogType(Edit(form, "NameEdit"), "Z");
            ChannelsDialogType(Edit(form, "TimeoutEdit"), "4321");
            SelectRows(List(form), {"S"});
            Click(form, "DeleteButton");
            Click(form, "AddButton");
        },
        [](QWidget& kind) { Click(kind, "OkButton"); },
        [](QWidget& form) {
            // Two channels less the deleted one plus the added one make two rows, so both edits
            // really happened in the dialog before it is cancelled.
            EXPECT_EQ(List(form).rowCount(), 2);
            Click(form, "CancelButton");
        },
    }));
    // Makes a step that first renames the channel and then closes the dialog in the given way. The
    // closing action is captured by value because the step runs after this call has returned.
    auto edit = [](std::function<void(QWidget&)> end) {
        return [end](QWidget& form) {
            ChannelsDialogType(Edit(form, "NameEdit"), "Z");
            end(form);
        };
    };
    EXPECT_FALSE(RunCommand({edit([](QWidget& form) { QTest::keyClick(&form, Qt::Key_Escape); })}));
    EXPECT_FALSE(RunCommand({edit([](QWidget& form) { form.close(); })}));
    // Set before the dialog opens. With a run in progress even OK must not apply the edit, and the
    // command returns false as it does for a cancelled dialog.
    AppState().SetRunning(true);
    EXPECT_FALSE(RunCommand({edit([](QWidget& form) { Click(form, "OkButton"); })}));
    AppState().SetRunning(false);
    EXPECT_EQ(Changed, 0);
    EXPECT_EQ(Run.Config.GetChannels().GetChannel(0), first);
    // The whole text is compared, so a change in any saved setting or in the order of the channels
    // would fail here.
    EXPECT_EQ(Saved("after.cfx"), before);
}

// The dialog is finished from the keyboard: Tab leaves the description (typing no tab) and goes on
// to OK; Enter in a field accepts, and the typed edits are applied.
TEST_F(ChannelsDialog, TabLeavesTheDescriptionAndReachesOkAndEnterInAFieldAccepts) {
    Add<TEthernetChannel>("K");
    EXPECT_TRUE(RunCommand({[](QWidget& form) {
        // Keyboard focus needs an active window, so the test waits for it before it checks where
        // Tab leads.
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        auto& memo = FindChild<QPlainTextEdit>(form, "DescriptionMemo");
        memo.setFocus();
        QTest::keyClicks(&memo, "abc");
        QTest::keyClick(&memo, Qt::Key_Tab);
        EXPECT_EQ(memo.toPlainText().toStdString(), "abc");
        EXPECT_FALSE(memo.hasFocus());
        auto& ok = FindChild<QPushButton>(form, "OkButton");
        // Bounded to 100 presses and ended when nothing has the focus, so a broken tab order fails
        // the check below instead of looping for ever.
        for (int i = 0; i < 100 && !ok.hasFocus() && QApplication::focusWidget(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_TRUE(ok.hasFocus());

        QLineEdit& name = Edit(form, "NameEdit");
        name.setFocus();
        // Puts the cursor behind the "K" without selecting it, so that the typed "Z" makes "KZ"
        // and does not replace the name.
        name.end(false);
        QTest::keyClicks(&name, "Z");
        QTest::keyClick(&name, Qt::Key_Return);
    }}));
    EXPECT_EQ(Changed, 1);
    ASSERT_EQ(Run.Config.GetChannels().GetCount(), 1u);
    EXPECT_EQ(Run.Config.GetChannels().GetChannel(0)->GetName(), "KZ");
    // The description typed earlier was applied by the same Enter, although another field had the
    // focus.
    EXPECT_EQ(Run.Config.GetChannels().GetChannel(0)->GetDescription(), "abc");
}

TEST_F(ChannelsDialog, ATcpClientMadeFromTheMainWindowFeedsAModbusDevice) {
    TModbusServer slave{TModbusServer::TMode::mTcp};
    // The device's tag t0 reads holding register 0, so this value is expected back at the end.
    slave.SetRegister(0, 1234);
    slave.Start();
    // The device starts without a channel, because the one it will use is only made in the dialog
    // below.
    auto [device, tag] = AddModbusDevice(nullptr);
    RegisterChannelsForm();
    TMainForm window;

    TModalDriver driver;
    driver.Then([](QWidget& form) { Click(form, "AddButton"); });
    driver.Then([](QWidget& kind) {
        Choose(Combo(kind, "ChannelTypeBox"), 1);
        Click(kind, "OkButton");
    });
    driver.Then([&](QWidget& form) {
        ChannelsDialogType(Edit(form, "NameEdit"), "T1");
        ChannelsDialogType(Edit(form, "IPEdit"), "127.0.0.1");
        ChannelsDialogType(Edit(form, "PortEdit"), std::to_string(slave.GetPort()));
        Click(form, "OkButton");
    });
    const std::vector<QAction*> actions = window.ActionsOf(TMainCommand::Channels);
    ASSERT_FALSE(actions.empty());
    // trigger() does nothing on a disabled action, so the dialog would not open and the steps
    // would not run.
    ASSERT_TRUE(actions.front()->isEnabled());
    actions.front()->trigger();
    // trigger() returned only after the dialog had closed, so the accepted channel is already in
    // the configuration.
    const long index = Run.Config.GetChannels().FindChannelByName("T1");
    ASSERT_GE(index, 0);
    EXPECT_TRUE(window.GetConfigChanged());

    // The device is bound to the channel in the configuration after OK and before the start, since
    // the dialog's copy is not the one that runs.
    device->SetChannel(0, Run.Config.GetChannels().GetChannel(index));
    window.StartCommand();
    // 60 s is an upper limit for slow machines. The value is read only once the quality is good,
    // because before the first answer it would say nothing.
    EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_EQ(VarToStr(tag->GetValue()), "1234");
}

TEST_F(ChannelsDialog, ASerialChannelOnATypedPtyLinkReadsAnRtuServer) {
    const std::string dir = MakeTempDir("pty");
    // The two ends of one virtual serial cable: socat joins two ptys, so what is written to one
    // link can be read from the other. The channel opens line and the Modbus server serves
    // slaveEnd.
    const std::string line = dir + "/line", slaveEnd = dir + "/device";
    TChildProcess socat;
    socat.Start("/usr/bin/socat",
                {"-d", "-d", "pty,rawer,echo=0,link=" + slaveEnd, "pty,rawer,echo=0,link=" + line}, {},
                dir + "/socat.log");
    // socat logs this text once both ptys are open, so the links exist from here on. It is a
    // notice, which socat prints only with -d given twice.
    ASSERT_TRUE(WaitForText(dir + "/socat.log", "starting data transfer loop", 10s));
    TModbusServer slave{TModbusServer::TMode::mRtuPty};
    slave.SetRegister(0, 4321);
    ASSERT_TRUE(slave.ServeDevice(slaveEnd));
    slave.Start();
    auto [device, tag] = AddModbusDevice(nullptr);

    ASSERT_TRUE(RunCommand({
        [](QWidget& form) { Click(form, "AddButton"); },
        [](QWidget& kind) { Click(kind, "OkButton"); },
        [&](QWidget& form) {
            ChannelsDialogType(Edit(form, "NameEdit"), "P1");
            // The fixture's port tree is empty, so this path is not in the list and has to be
            // typed into the box. It must be stored exactly as typed.
            Combo(form, "ComPortBox").setEditText(QString::fromStdString(line));
            EXPECT_EQ(Combo(form, "SpeedBox").currentText().toStdString(), "9600");
            EXPECT_EQ(Combo(form, "ByteSizeBox").currentText().toStdString(), "8");
            EXPECT_EQ(Combo(form, "ParityBox").currentText().toStdString(), "нет");
            EXPECT_EQ(Combo(form, "StopBitsBox").currentText().toStdString(), "1");
            Click(form, "OkButton");
        },
    }));
    auto* channel = dynamic_cast<TSerialChannel*>(
        Run.Config.GetChannels().GetChannel(Run.Config.GetChannels().FindChannelByName("P1")));
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetPortName(), line);

    device->SetChannel(0, channel);
    AppState().StartSequence(false);
    EXPECT_TRUE(WaitUntil([&] { return tag->GetQuality() == OPC_QUALITY_GOOD; }, 60s));
    EXPECT_EQ(VarToStr(tag->GetValue()), "4321");
}

namespace {
// Throws when the widget of that name is not a table panel, so a wrong name stops the test with a
// message rather than with a null reference.
TTablePanel& ChannelsPanel(const QWidget& form, const char* name) {
    auto* panel = dynamic_cast<TTablePanel*>(&FindChild<QWidget>(form, name));
    if (!panel) throw std::runtime_error(std::string("no table panel ") + name);
    return *panel;
}

// A channel's stored setting read by its name: its line settings' first, then its own. A secret,
// which reads back masked by name, through its row.
std::string ChannelsStoredText(TChannel& channel, const std::string& key) {
    TChannelSettings& line = channel.GetEditedSettings();
    if (const auto text = line.GetSettingsTable().GetText(&line, key)) return *text;
    const TSettingRow* row = channel.GetSettingsTable().Find(key);
    // This text cannot match a real value, so a wrong key fails the comparison and shows its name
    // in the output.
    if (!row) return "<no setting " + key + ">";
    if (row->Type == TSettingType::stSecret) return FieldValueText(row->Access.Get(&channel));
    return *channel.GetSettingsTable().GetText(&channel, key);
}

// The value a bound control shows, as its setting's text.
std::string ChannelsShownText(TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    QWidget* control = panel.GetControl(i);
    if (auto* check = qobject_cast<QCheckBox*>(control)) return FieldValueText(check->isChecked());
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) return memo->toPlainText().toStdString();
    // An editable box gives its text. A fixed list gives the value behind the chosen item, which
    // may differ from its caption. With no item chosen the index is -1, the cast makes it huge,
    // and at() throws.
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        if (combo->isEditable()) return combo->currentText().toStdString();
        return FieldValueText(
            source.Look(i).Choices.at(static_cast<std::size_t>(combo->currentIndex())).Value);
    }
    const std::string text = qobject_cast<QLineEdit*>(control)->text().toStdString();
    // The text goes through the rule that the panel itself applies, so the result has the form in
    // which the setting is read back. A refused text comes back marked and matches no stored
    // value.
    const TRuleResult taken = CheckFieldText(source.Look(i), text, source.Setting(i), source.Width(i));
    return taken.Ok() ? FieldValueText(*taken.Value) : "<refused " + text + ">";
}

// The panel's own verdict on a text: its rule, the setting's check and the row's test against the
// selected channels; empty when taken.
std::optional<std::string> ChannelsRefusal(TTablePanel& panel, std::size_t i, const std::string& text) {
    // Works in two stages, because the row's own test needs a parsed value: the text is checked
    // first, and Accepts is asked only when that gave one.
    TFieldSource& source = panel.GetSource();
    const TRuleResult result = CheckFieldText(source.Look(i), text, source.Setting(i), source.Width(i));
    if (!result.Ok()) return result.Message;
    if (std::string refusal = source.Accepts(i, *result.Value); !refusal.empty()) return refusal;
    return std::nullopt;
}

// Gives the row's control another value the row takes, as the user would; false when it has none.
bool ChannelsChange(TTablePanel& panel, std::size_t i) {
    QWidget* control = panel.GetControl(i);
    // click() acts as the user would and emits clicked, which setChecked does not.
    if (auto* check = qobject_cast<QCheckBox*>(control)) {
        check->click();
        return true;
    }
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        memo->setPlainText(memo->toPlainText() + "X");
        return true;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control); combo && combo->isEditable()) {
        combo->setEditText(combo->currentText() + "X");
        return true;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // The last other item: the SNMP protocol list then shows the version 3 fields that follow it.
        for (int k = combo->count() - 1; k >= 0; --k) {
            // The item on show is passed over, since choosing it again would not give the setting
            // another value.
            if (k == combo->currentIndex()) continue;
            ChooseItem(*combo, k);
            return true;
        }
        return false;
    }
    auto* edit = qobject_cast<QLineEdit*>(control);
    const std::string now = edit->text().toStdString();
    std::vector<std::string> texts = {now + "X", "10.0.0.7", "7"};
    if (panel.GetSource().Look(i).Kind == TFieldKind::fkInteger) {
        // From the stored number: the edit may hold a refused text.
        const std::int64_t shown = std::get<std::int64_t>(*panel.GetSource().Read(i));
        // The second candidate serves a field that refuses the next number, as an inactivity time
        // of 1 s is refused against a time-out of 1000 ms. The third serves a field at the top of
        // its range, such as port 65535.
        texts = {std::to_string(shown + 1), std::to_string(shown + 2), std::to_string(shown - 1)};
    }
    for (const std::string& text : texts)
        if (!ChannelsRefusal(panel, i, text)) {
            ChannelsDialogType(*edit, text);
            return true;
        }
    return false;
}
}  // namespace

// Every bound control of each kind's panel, the timing and the common boxes, on a channel of each
// kind: a new value goes to the channel and, on OK, to the configuration, read back by the setting's
// name; a refused text marks the control with its reason and leaves the setting as it was.
TEST_F(ChannelsDialog, EveryBoundControlWritesItsSettingByNameAndARefusedTextKeepsIt) {
    Add<TSerialChannel>("S");
    Add<TEthernetChannel>("K");
    Add<TEthernetServerChannel>("T");
    // Starting below version 3 keeps the community fields enabled and the version 3 fields hidden
    // until the walk itself changes the protocol.
    Add<TSNMPChannel>("V")->FVersion = 1;
    struct TKind {
        const char* Channel;
        const char* Panel;
        std::size_t Bound;  // the panel's controls a user can change here
    };
    const TKind kinds[] = {{"S", "SerialPanel", 10},
                           {"K", "EthernetPanel", 6},
                           {"T", "EthernetServerPanel", 5},
                           {"V", "SNMPPanel", 11}};
    // Controls bound through a getter pair: the stored setting each stands for, and whether a check
    // means the setting's opposite.
    struct TUnkeyed {
        const char* Control;
        const char* Key;
        bool Inverted;
    };
    // A checked IPv6 box means that "ipv4" must be stored as False, so its expected value is
    // turned round further down.
    const TUnkeyed unkeyed[] = {{"IPv6CheckBox", "ipv4", true},
                                {"ClientInactiveTimeEdit", "inactivetime", false}};
    // Channel, key, the text it must hold after OK.
    std::vector<std::tuple<std::string, std::string, std::string>> expected;
    std::size_t refused = 0;
    ASSERT_TRUE(RunCommand({[&](QWidget& form) {
        auto& dialog = dynamic_cast<TChannelsForm&>(form);
        for (const TKind& kind : kinds) {
            SCOPED_TRACE(kind.Channel);
            SelectRows(List(form), {kind.Channel});
            TChannel& channel = *dialog.SelectedChannel();
            for (const char* panelName : {kind.Panel, "TimingPanel", "CommonPanel"}) {
                TTablePanel& panel = ChannelsPanel(form, panelName);
                TFieldSource& source = panel.GetSource();
                std::vector<std::pair<std::size_t, std::string>> changed;
                // Visibility is tested as each row's turn comes, not beforehand, so fields that an
                // earlier change in the panel revealed are still visited, such as the version 3
                // fields after the protocol box.
                for (std::size_t i = 0; i < source.Size(); ++i) {
                    const TFieldLook& look = source.Look(i);
                    QWidget* control = panel.GetControl(i);
                    if (look.Kind == TFieldKind::fkGroupBox || !control->isVisibleTo(&form) ||
                        !control->isEnabled())
                        continue;
                    SCOPED_TRACE(look.Name);
                    std::string key;
                    bool inverted = false;
                    if (const TSettingRow* setting = source.Setting(i)) key = setting->Key;
                    for (const TUnkeyed& u : unkeyed)
                        if (std::string_view(u.Control) == look.Name) key = u.Key, inverted = u.Inverted;
                    // A control with neither a setting row nor an entry in the table above stops
                    // the test, so a newly added control cannot go unchecked.
                    ASSERT_FALSE(key.empty()) << "bound to no setting";
                    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                        // Tries the first of these texts that the field refuses and then stops. A
                        // field that takes all four, such as one for free text, gets no refusal
                        // test.
                        for (const char* text : {"-1", "99999999999", "1.2.3", "10.0.0.0/99"}) {
                            const std::optional<std::string> reason = ChannelsRefusal(panel, i, text);
                            if (!reason) continue;
                            // Read just before the refused text is typed, so the comparison below
                            // shows that typing it stored nothing.
                            const std::string before = ChannelsStoredText(channel, key);
                            ChannelsDialogType(*edit, text);
                            EXPECT_TRUE(Marked(*edit)) << text;
                            EXPECT_EQ(edit->toolTip().toStdString(), *reason) << text;
                            EXPECT_EQ(ChannelsStoredText(channel, key), before) << text;
                            ++refused;
                            break;
                        }
                    }
                    // Starts from the refused text still in the field, if there was one, so the
                    // check after it also shows that an accepted value removes the mark.
                    ASSERT_TRUE(ChannelsChange(panel, i));
                    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                        EXPECT_FALSE(Marked(*edit));
                    }
                    changed.emplace_back(i, key);
                    // The leading "!" records that the check box means the opposite of the
                    // setting. It is taken off again when the expected value is built.
                    if (inverted) changed.back().second = "!" + key;
                }
                // This compares pointers, which is enough: the loop takes kind.Panel itself on its
                // first pass, and the two shared panels have no count to meet. The count catches a
                // control that was skipped because it was hidden or disabled.
                if (panelName == kind.Panel) {
                    EXPECT_EQ(changed.size(), kind.Bound);
                }
                // What the controls show once every change is made (unchecking OPC access turns polling on).
                for (const auto& [i, key] : changed) {
                    std::string shown = ChannelsShownText(panel, i);
                    // For "!ipv4" a box showing "True" gives the key "ipv4" with the expected text
                    // "False".
                    if (key.front() == '!')
                        expected.emplace_back(kind.Channel, key.substr(1),
                                              shown == "True" ? "False" : "True");
                    else
                        expected.emplace_back(kind.Channel, key, shown);
                }
            }
        }
        // One OK for the changes to all four channels, so the values expected below have to
        // survive together.
        Click(form, "OkButton");
    }}));
    // The refusal test passes over fields that accept every text, so without a minimum it could
    // pass after trying nothing at all.
    EXPECT_GE(refused, 16u);
    // The channels are found by the names they started with, so the walk over the panels must not
    // rename them. The values are read from the configuration and not from the dialog's copies,
    // which are gone by now.
    for (const auto& [name, key, text] : expected) {
        SCOPED_TRACE(name + " " + key);
        TChannelsList& channels = Run.Config.GetChannels();
        TChannel* channel = channels.GetChannel(channels.FindChannelByName(name));
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(ChannelsStoredText(*channel, key), text);
    }
}

}  // namespace orvik::test
