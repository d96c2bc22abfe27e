// The simulation, computer information and service control forms offscreen: the simulation tag's
// value types and the tag the device gets, a hand write to a simulation tag during a run, the
// computer information tag's parameter, drive, adapter and unit rows on this machine, and the service
// box filled from a systemd manager on a private bus.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeView>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AppStateUnit.h"
#include "core/Config.h"
#include "core/DeviceWithParams.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/NameRules.h"
#include "core/TagsUnit.h"
#include "sources/AppDevices.h"
#include "sources/SimulationUnit.h"
#include "sources/SysInfo.h"
#include "sources/SysInfoDeviceUnit.h"
#include "tests/support/DbusMock.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/SystemdMock.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/common/SelectDeviceUnit.h"
#include "ui/forms/sources/SystemFormsUnit.h"
#include "ui/forms/testing/BoundPanelDriver.h"
#include "ui/forms/testing/FormTesting.h"
#include "ui/main/testing/MainFormFakes.h"
#include "ui/main/window/HostWindows.h"
#include "ui/main/window/Main.h"
#include "ui/main/window/MainCommandsBinding.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::ChooseItem;
using test::ChooseText;
using test::ClickButton;
using test::ComboOf;
using test::FindChild;
using test::ItemsOf;
using test::TypeInto;

// Reads a label by its object name, which for table rows is the control's name followed by
// "Label".
std::string SystemFormsText(const QWidget& form, const char* label) {
    return FindChild<QLabel>(form, label).text().toStdString();
}

// A configuration with one device of the type, named "D", with the tag group "G".
class SystemFormsBase : public test::TFormFixture {
protected:
    // The creators have to know the device types before a test opens a form. Registering again for
    // the next test changes nothing.
    void SetUp() override { RegisterSystemForms(); }
    // The tag comes from the device, so it has the class that device type uses, and set fills it
    // in.
    TTag& AddTag(TDevice& device, const std::function<void(TTag&)>& set) {
        return AddTagInG(device, device.CreateTag(), set);
    }
};

using SimulationForms = SystemFormsBase;
using SysInfoForms = SystemFormsBase;

// The reference cast throws for a tag without a parameter, so a wrong tag class fails the test at
// once.
const std::string& IntName(const TTag& tag) {
    return dynamic_cast<const DeviceWithParams::TParamTag&>(tag).FIntName;
}
// This is the form's working tag, so what a test reads here has not been confirmed with OK yet.
TSysInfoTag& SysTag(const TTagForm& form) {
    return dynamic_cast<TSysInfoTag&>(form.GetTag());
}
}  // namespace

// ---- simulation ----

TEST_F(SimulationForms, TheDeviceFormsOfBothKindsEditNameAndDescriptionAndHaveTheMQTTPage) {
    struct Case {
        TDeviceType type;
        const char* caption;
    };
    // Both device kinds take their table from the same builder and differ in type and caption, so
    // one body checks both. The trace names the caption of the case that failed.
    for (const Case& c : {Case{dtSimulation, "Симуляция"}, Case{dtSysInfo, "Системная информация"}}) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, c.type, false);
        ASSERT_NE(form, nullptr);
        form->show();
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        auto& pages = FindChild<QTabWidget>(*form, "PageControl1");
        ASSERT_EQ(pages.count(), 2);
        EXPECT_EQ(pages.tabText(0).toStdString(), "Устройство");
        EXPECT_EQ(pages.tabText(1).toStdString(), "MQTT");
        EXPECT_EQ(SystemFormsText(*form, "DeviceNameEditLabel"), "Имя устройства");
        EXPECT_EQ(SystemFormsText(*form, "DescrEditLabel"), "Описание устройства");
        TypeInto(FindChild<QLineEdit>(*form, "DeviceNameEdit"), "Стенд");
        TypeInto(FindChild<QLineEdit>(*form, "DescrEdit"), "Для наладки");
        // Read back without pressing OK: the rows apply at once to the device the form holds.
        EXPECT_EQ(form->GetDevice()->GetName(), "Стенд");
        EXPECT_EQ(form->GetDevice()->GetDescription(), "Для наладки");
        // A name with a dot in it is not accepted, so OK has to refuse to close the form.
        TypeInto(FindChild<QLineEdit>(*form, "DeviceNameEdit"), "a.b");
        EXPECT_FALSE(form->ProcessOkButtonClick());
        form->SetReadOnly(true);
        EXPECT_FALSE(FindChild<QLineEdit>(*form, "DescrEdit").isEnabled());
    }
}

// Opens the form on five stored types and then goes through the whole list. The codes 6 and 272
// are not in SimulationTypes, so the box stays on the item set at construction, UInt8, while the
// tag keeps its code.
TEST_F(SimulationForms, TheTypeListSetsTheCodesAndATypeItLacksKeepsTheShownItemAndTheType) {
    TDevice& device = AddDevice(dtSimulation);
    struct Case {
        TVarType stored;
        const char* shown;
    };
    for (const Case& c : {Case{6, "UInt8"}, Case{varSingle, "Float"}, Case{varOleStr, "String"},
                          Case{varBoolean, "Bool"}, Case{272, "UInt8"}}) {
        SCOPED_TRACE(c.stored);
        TTag& tag = AddTag(device, [&](TTag& t) {
            // The code is part of the name, which keeps the tags of the five passes apart on the
            // one device.
            t.SetName("T" + std::to_string(c.stored));
            t.SetVarType(c.stored);
        });
        std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
        QComboBox& types = ComboOf(*form, "TagDataTypeBox");
        EXPECT_EQ(SystemFormsText(*form, "Label1"), "Тип переменной");
        EXPECT_EQ(types.currentText().toStdString(), c.shown);
        // Opening the form must not write the item shown back to the tag: for 6 the box says
        // UInt8, whose code is 17, yet the type has to stay 6.
        EXPECT_EQ(form->GetTag().GetVarType(), c.stored);
    }
    TTag& tag = AddTag(device, [](TTag& t) { t.SetName("A"); });
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    QComboBox& types = ComboOf(*form, "TagDataTypeBox");
    EXPECT_EQ(ItemsOf(types),
              (std::vector<std::string>{"Bool", "UInt8", "Int8", "UInt16", "Int16", "UInt32", "Int32",
                                        "UInt64", "Int64", "Float", "Double", "DateTime", "String"}));
    // In the order of the items above, so choosing index 9, Float, has to give 4 and index 0,
    // Bool, has to give 11.
    const std::vector<TVarType> codes{11, 17, 16, 18, 2, 19, 3, 21, 20, 4, 5, 7, 8};
    for (int i = 0; i < types.count(); ++i) {
        ChooseItem(types, i);
        EXPECT_EQ(form->GetTag().GetVarType(), codes[static_cast<std::size_t>(i)]) << i;
    }
}

// Changes the type on one page and looks at another. FieldChanged refills the MQTT panel, so the
// decimals edit has to go as soon as Double becomes DateTime, without opening the form again.
TEST_F(SimulationForms, DateTimeSetsItsTypeAndTheMQTTPageFollowsIt) {
    TDevice& device = AddDevice(dtSimulation);
    // A text payload offers decimals for a real tag only.
    TTag& tag = AddTag(device, [](TTag& t) {
        t.SetName("T");
        t.SetVarType(varDouble);
        t.FMQTTDataType = varOleStr;
    });
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    // isVisible is true only while the parent widgets are shown too. With the MQTT page behind
    // another tab, both checks of the decimals edit would see false and prove nothing.
    FindChild<QTabWidget>(*form, "PageControl1").setCurrentIndex(1);
    QLineEdit& points = FindChild<QLineEdit>(*form, "PointsEdit");
    EXPECT_TRUE(points.isVisible());
    ChooseText(ComboOf(*form, "TagDataTypeBox"), "DateTime");
    EXPECT_EQ(form->GetTag().GetVarType(), varDate);
    EXPECT_FALSE(points.isVisible());
}

// Follows the settings from the plain working tag to the device's own tag class, first for a new
// tag and then for the same tag edited again. Both rounds go through the modal window and its OK
// button, as a user would.
TEST_F(SimulationForms, AddingATagGivesTheDeviceASimulationTagWithTheFormsSettings) {
    TDevice& device = AddDevice(dtSimulation);
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    // Set up before the form is opened, because ShowTagForm does not return until the window is
    // closed. The checks and the typing therefore run inside it.
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(modal.windowTitle().toStdString(), "Настройки тега");
        TypeInto(FindChild<QLineEdit>(modal, "TagNameEdit"), "Setpoint");
        TypeInto(FindChild<QLineEdit>(modal, "TagDescriptionEdit"), "Уставка");
        ChooseText(ComboOf(modal, "TagDataTypeBox"), "Float");
        // One toggle has to end in true below, which also shows that the box starts unchecked for
        // a new tag.
        test::Toggle(FindChild<QCheckBox>(modal, "OPCUpdateCheckBox"));
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, nullptr, false, &created));
    // The form worked on a TSimpleTag, but what it hands out has to be the device's class. The
    // later lines use the pointer, so a null ends the test here.
    ASSERT_NE(dynamic_cast<TSimulationTag*>(created.get()), nullptr);
    EXPECT_EQ(created->GetName(), "Setpoint");
    EXPECT_EQ(created->GetDescription(), "Уставка");
    EXPECT_EQ(created->GetVarType(), varSingle);
    EXPECT_TRUE(created->FUpdateWithoutChanges);

    // Edited again, the simulation tag takes the working simple tag's changes back.
    TTag& added = *created;
    added.SetGroup(G);
    // release leaves created empty and the device holds the tag from here on. The reference added
    // still names the same object, as only the pointer changed hands.
    device.AddTag(created.release());
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(ComboOf(modal, "TagDataTypeBox").currentText().toStdString(), "Float");
        // The description is checked but not changed in this round, so it also has to survive the
        // second OK.
        EXPECT_EQ(FindChild<QLineEdit>(modal, "TagDescriptionEdit").text().toStdString(), "Уставка");
        ChooseText(ComboOf(modal, "TagDataTypeBox"), "String");
        ClickButton(modal, "OkButton");
    });
    // Given an existing tag, the form changes that tag in place, so there is no created tag to
    // collect.
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, &added, false));
    EXPECT_NE(dynamic_cast<TSimulationTag*>(&added), nullptr);
    EXPECT_EQ(added.GetVarType(), varOleStr);
    EXPECT_EQ(added.GetDescription(), "Уставка");
}

namespace {}  // namespace

// The tag form reaches the tag's settings through the binder: every bound control set in one showing
// is read back by name after OK.
TEST_F(SimulationForms, EveryBoundControlOfTheTagFormIsKeptByName) {
    TDevice& device = AddDevice(dtSimulation);
    TTag& tag = AddTag(device, [](TTag& t) { t.SetName("T"); });
    // The number is checked as well as the values: if the helper found no bound control, it would
    // have nothing to compare and would pass.
    EXPECT_EQ(test::ExpectEveryBoundTagControlKept(*OpenTag(device, &tag)), 3u);
    // No row of it takes a number.
    EXPECT_EQ(test::ExpectRefusedTagNumbersKept([&] { return OpenTag(device, &tag); }), 0u);
}

// Takes a hand write the whole way: a configuration from a file, a run started from the main
// window, the tag selected in its list and the value typed into the write window. It does so once
// without an OPC client and once with one, since the client count must not keep the write from the
// tag.
TEST_F(SimulationForms, AHandWriteDuringARunReachesASimulationTagAlsoWithAClientConnected) {
    const std::string path = test::MakeTempDir("sim") + "/sim.cfx";
    // The tag's type 4 is the Float item of the simulation list, and it is the only tag, so row 0
    // of the view is certain to be it.
    test::WriteFile(path,
                    "<root><opcua idents=\"False\"><server port=\"0\"/></opcua><groups/><devices>"
                    "<device type=\"simulation\" name=\"Sim\"><groups><group name=\"G\"/></groups>"
                    "<tags><tag name=\"F\" type=\"4\" group=\"G\"/></tags></device></devices></root>");
    ASSERT_TRUE(Run.Config.LoadConfig(path));
    Run.Config.GetOPCUAServers().Clear();
    RegisterHostWindows();
    RegisterMainCommands();
    // Declared before the window that uses it, so it is destroyed after the window.
    test::TCountingOpc opc;
    TMainForm main(opc);
    TDevice* sim = nullptr;
    // Leaves the last device in sim, which is the right one because the file holds a single
    // device.
    for (TDevice* device : Run.Config.GetDevices()) sim = device;
    ASSERT_NE(sim, nullptr);
    main.StartCommand();
    ASSERT_TRUE(AppState().GetRunning());
    main.ShowDeviceSettings(sim);
    auto* rows = qobject_cast<QTreeView*>(main.EditRegsView());
    ASSERT_NE(rows, nullptr);
    // The selected tag is taken from the current row, and the write command acts on that tag.
    rows->setCurrentIndex(rows->model()->index(0, 0));
    TTag* tag = main.GetSelectedTag();
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(tag->GetName(), "F");
    QAction& write = FindChild<QAction>(main, "WriteTagPopupItem");
    for (int clients : {0, 1}) {
        SCOPED_TRACE(clients);
        opc.Count = clients;
        // 5 without a client and 6 with one. The values differ so that the second pass can't
        // succeed on what the first one wrote.
        const double value = 5 + clients;
        {
            // The driver has to be waiting before the command is triggered, since the command
            // opens a modal window. The block ends its life before the wait begins.
            test::TModalDriver driver;
            driver.Then([&](QWidget& form) {
                TypeInto(FindChild<QLineEdit>(form, "ValEdit"), clients ? "6" : "5");
                FindChild<QPushButton>(form, "BitBtn1").click();
            });
            write.trigger();
        }
        // The click only hands the value over and the run delivers it later, so value and quality
        // are awaited together for up to 60 seconds. Comparing exactly is fine: 5 and 6 have exact
        // floating point forms.
        EXPECT_TRUE(test::WaitUntil(
            [&] { return tag->GetQuality() == 192 && tag->GetValue().AsDouble() == value; }, 60s))
            << tag->GetValue().AsString() << " q" << tag->GetQuality();
    }
    opc.Count = 0;
    main.StopCommand();
}

// ---- computer information ----

TEST_F(SysInfoForms, ANewTagOpensOnTheFirstParameterNamedAfterItAndOkKeepsTheBinding) {
    // A new tag starts without a parameter, and the form binds it to the first one of the first
    // group. The test checks what that choice fills in, which rows it leaves out, and that the
    // binding survives OK.
    TDevice& device = AddDevice(dtSysInfo);
    std::unique_ptr<TTag> created;
    test::TModalDriver driver;
    driver.Then([](QWidget& modal) {
        EXPECT_EQ(SystemFormsText(modal, "GroupNameLabel"), "Группа параметров");
        EXPECT_EQ(ItemsOf(ComboOf(modal, "GroupsComboBox")),
                  (std::vector<std::string>{"Процессор", "ОЗУ", "Материнская плата", "Windows",
                                            "Информация о диске", "Информация о сетевом интерфейсе"}));
        // Name and description are not typed here: both come from the parameter the form chose.
        EXPECT_EQ(ComboOf(modal, "ParamsBox").currentText().toStdString(), "CPUName");
        EXPECT_EQ(FindChild<QLineEdit>(modal, "TagNameEdit").text().toStdString(), "CPUName");
        EXPECT_EQ(FindChild<QPlainTextEdit>(modal, "DescrMemo").toPlainText().toStdString(),
                  "Название процессора");
        // isHidden asks about the widget itself and not about its parents. ShowParamControls hides
        // the drive and unit rows for CPUName, while the access box and the second period are
        // hidden once, in the constructor.
        EXPECT_TRUE(ComboOf(modal, "DiskBox").isHidden());
        EXPECT_TRUE(ComboOf(modal, "UnitTypeComboBox").isHidden());
        EXPECT_TRUE(ComboOf(modal, "AccessBox").isHidden());
        EXPECT_TRUE(FindChild<QLineEdit>(modal, "ResPeriodEdit").isHidden());
        EXPECT_EQ(FindChild<QLabel>(modal, "PeriodEditLabel").text().toStdString(), "Период опроса, мс");
        // Poll once is the parameter's; unchecking it gives the period back.
        auto& once = FindChild<QCheckBox>(modal, "PollOnceCheckBox");
        EXPECT_TRUE(once.isChecked());
        EXPECT_FALSE(FindChild<QLineEdit>(modal, "PeriodEdit").isEnabled());
        // Unchecking has two effects to check: the period edit is enabled at once, and the tag
        // created by OK has FPollOnce false.
        test::Toggle(once);
        EXPECT_TRUE(FindChild<QLineEdit>(modal, "PeriodEdit").isEnabled());
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, G, nullptr, false, &created));
    ASSERT_NE(created, nullptr);
    // The binding is stored as the group's and the parameter's names joined by a dot, the same
    // form FindParam takes.
    EXPECT_EQ(IntName(*created), "Процессор.CPUName");
    EXPECT_EQ(created->GetName(), "CPUName");
    EXPECT_FALSE(created->FPollOnce);
}

// The stored name leads to no parameter, and the policy's MissingBindsAsNew then has the tag
// treated like a new one. Its old name and description are replaced along with the binding,
// already when the form opens.
TEST_F(SysInfoForms, ATagWhoseParameterIsGoneTakesTheFirstParametersNameAndDescription) {
    TDevice& device = AddDevice(dtSysInfo);
    TTag& tag = AddTag(device, [](TTag& t) {
        t.SetName("Old");
        t.SetDescription("Старый");
        dynamic_cast<TSysInfoTag&>(t).FIntName = "Нет.Такого";
    });
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    // Read from the working tag; OK has not been pressed.
    EXPECT_EQ(IntName(form->GetTag()), "Процессор.CPUName");
    EXPECT_EQ(form->GetTag().GetName(), "CPUName");
    EXPECT_EQ(form->GetTag().GetDescription(), "Название процессора");
    EXPECT_EQ(FindChild<QLineEdit>(*form, "TagNameEdit").text().toStdString(), "CPUName");
}

// FreeSpace needs a drive, so the shared box is editable and filled with mount points. The drive
// is stored as text, which is why a value outside the list can be shown, typed and kept.
TEST_F(SysInfoForms, ADriveParameterOffersThisMachinesMountPointsAndKeepsATypedDriveAsTyped) {
    TDevice& device = AddDevice(dtSysInfo);
    TTag& tag = AddTag(device, [&](TTag& t) { t.SetName("Free"); });
    // Bound before the form opens, so the form meets a tag that already has its parameter and
    // keeps the name given above.
    dynamic_cast<TSysInfoTag&>(tag).BindParam(
        dynamic_cast<TParamsDevice&>(device).FindParam("Информация о диске.FreeSpace"), false);
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    QComboBox& disk = ComboOf(*form, "DiskBox");
    ASSERT_FALSE(disk.isHidden());
    EXPECT_EQ(SystemFormsText(*form, "DiskNameLabel"), "Диск");
    EXPECT_TRUE(disk.isEditable());
    // Stored elsewhere as "C", shown as stored (the device reads the root file system for it).
    EXPECT_EQ(disk.currentText().toStdString(), "C");
    std::vector<std::string> mounts;
    // A second reading of the same machine, compared item by item with the form's own. The two
    // agree as long as nothing is mounted or unmounted in between.
    const TDiskList drives;
    for (int i = 0; i < drives.Count(); ++i) mounts.push_back(drives.Items(i).GetDriveLetter());
    EXPECT_EQ(ItemsOf(disk), mounts);
    EXPECT_NE(std::find(mounts.begin(), mounts.end(), "/"), mounts.end());

    // Stored by the text change alone, without a pick from the list and whether or not /data is
    // mounted.
    disk.setEditText("/data");
    EXPECT_EQ(SysTag(*form).FDiskChar, "/data");
    ChooseText(disk, "/");
    EXPECT_EQ(SysTag(*form).FDiskChar, "/");
    // The other tag settings stay as they were.
    EXPECT_EQ(form->GetTag().GetName(), "Free");
}

// Uses the drive box in its other role. The stored adapter gone0 is not on the machine, so nothing
// is selected, and the tag must still keep that name because the box is filled with its signals
// blocked.
TEST_F(SysInfoForms, ANetworkParameterOffersTheAdaptersAndAGoneAdapterShowsNone) {
    TDevice& device = AddDevice(dtSysInfo);
    TTag& tag = AddTag(device, [&](TTag& t) { t.SetName("Mac"); });
    auto& sys = dynamic_cast<TSysInfoTag&>(tag);
    sys.BindParam(
        dynamic_cast<TParamsDevice&>(device).FindParam("Информация о сетевом интерфейсе.MacAddress"), false);
    // Set after binding and before opening, so this is the name the form finds in the tag.
    sys.FDiskChar = "gone0";
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    QComboBox& adapters = ComboOf(*form, "DiskBox");
    ASSERT_FALSE(adapters.isHidden());
    EXPECT_EQ(SystemFormsText(*form, "DiskNameLabel"), "Сетевой интерфейс");
    EXPECT_FALSE(adapters.isEditable());
    // The interfaces the device reads: those backed by a device, by name.
    std::vector<std::string> expected;
    // Interfaces without a device entry, such as the loopback lo, are left out. On a machine with
    // no such adapter the expected list is empty, and so is the box.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net"))
        if (std::filesystem::exists(entry.path() / "device")) expected.push_back(entry.path().filename());
    // The directory is listed in no particular order, while the box is expected to be sorted by
    // name.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ItemsOf(adapters), expected);
    EXPECT_EQ(adapters.currentIndex(), -1);
    EXPECT_EQ(SysTag(*form).FDiskChar, "gone0");
    // Without an adapter there is nothing to choose, so this part is skipped there while the
    // checks around it still run.
    if (!expected.empty()) {
        ChooseItem(adapters, 0);
        EXPECT_EQ(SysTag(*form).FDiskChar, expected.front());
        // Showing the form again reads the adapters anew and refills the box, so the chosen name
        // has to be found in the new list.
        form->hide();
        form->show();
        EXPECT_EQ(adapters.currentText().toStdString(), expected.front());
    }
    // A drive parameter chosen after it makes the box editable again.
    ChooseText(ComboOf(*form, "GroupsComboBox"), "Информация о диске");
    EXPECT_TRUE(adapters.isEditable());
    EXPECT_EQ(SystemFormsText(*form, "DiskNameLabel"), "Диск");
}

// TotalMemory has a unit choice, so the unit row is shown. The first loop checks the way from
// stored unit to item, where vuNone and vuByte share the bytes item, and the second checks the way
// back.
TEST_F(SysInfoForms, TheUnitRowShowsForParametersWithAUnitChoiceAndStoresTheChosenUnit) {
    TDevice& device = AddDevice(dtSysInfo);
    TTag& tag = AddTag(device, [&](TTag& t) { t.SetName("Mem"); });
    auto& sys = dynamic_cast<TSysInfoTag&>(tag);
    sys.BindParam(dynamic_cast<TParamsDevice&>(device).FindParam("ОЗУ.TotalMemory"), false);
    struct Case {
        TSysInfoValueUnit stored;
        const char* shown;
    };
    for (const Case& c : {Case{vuNone, "Байт"}, Case{vuByte, "Байт"}, Case{vuKByte, "КБ"},
                          Case{vuMByte, "МБ"}, Case{vuGByte, "ГБ"}}) {
        SCOPED_TRACE(c.shown);
        // Written to the device's own tag, so each pass opens a new form on another stored unit.
        sys.FValueUnit = c.stored;
        std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
        QComboBox& unit = ComboOf(*form, "UnitTypeComboBox");
        ASSERT_FALSE(unit.isHidden());
        EXPECT_EQ(SystemFormsText(*form, "UnitTypeLabel"), "Ед. изм.");
        EXPECT_EQ(unit.currentText().toStdString(), c.shown);
    }
    // The loop above left vuGByte in the tag. Choosing item 0 first is therefore a real change to
    // vuByte.
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    QComboBox& unit = ComboOf(*form, "UnitTypeComboBox");
    const std::vector<TSysInfoValueUnit> units{vuByte, vuKByte, vuMByte, vuGByte};
    EXPECT_EQ(ItemsOf(unit), (std::vector<std::string>{"Байт", "КБ", "МБ", "ГБ"}));
    for (int i = 0; i < unit.count(); ++i) {
        ChooseItem(unit, i);
        // Items and units share one order, so index 2 has to store vuMByte.
        EXPECT_EQ(SysTag(*form).FValueUnit, units[static_cast<std::size_t>(i)]);
    }
}

// Takes one open form through four parameters: CPUName hides the unit row, TotalMemory shows it,
// MemoryLoad hides it and PageFileFree shows it again. The row must follow each choice and not
// just the state at opening.
TEST_F(SysInfoForms, ChoosingAParameterWithAUnitChoiceAfterOneWithoutShowsTheUnitRow) {
    TDevice& device = AddDevice(dtSysInfo);
    TTag& tag = AddTag(device, [&](TTag& t) { t.SetName("Cpu"); });
    dynamic_cast<TSysInfoTag&>(tag).BindParam(
        dynamic_cast<TParamsDevice&>(device).FindParam("Процессор.CPUName"), false);
    std::unique_ptr<TTagForm> form = OpenTag(device, &tag);
    QComboBox& unit = ComboOf(*form, "UnitTypeComboBox");
    EXPECT_TRUE(unit.isHidden());
    // The group's first parameter, TotalMemory, has a unit choice.
    ChooseText(ComboOf(*form, "GroupsComboBox"), "ОЗУ");
    // Choosing the group has already bound its first parameter, although the parameter box was not
    // touched. The form's own handler runs after that binding, so it shows the row for the new
    // parameter.
    EXPECT_EQ(IntName(form->GetTag()), "ОЗУ.TotalMemory");
    EXPECT_FALSE(unit.isHidden());
    EXPECT_FALSE(FindChild<QLabel>(*form, "UnitTypeLabel").isHidden());
    // An existing tag keeps its name across parameters.
    EXPECT_EQ(form->GetTag().GetName(), "Cpu");
    ChooseText(ComboOf(*form, "ParamsBox"), "MemoryLoad");
    EXPECT_TRUE(unit.isHidden());
    ChooseText(ComboOf(*form, "ParamsBox"), "PageFileFree");
    EXPECT_FALSE(unit.isHidden());
    // Index 3 is the last unit, gigabytes; it is stored for the parameter chosen just before.
    ChooseItem(unit, 3);
    EXPECT_EQ(SysTag(*form).FValueUnit, vuGByte);
}

// ---- service control ----

namespace {
// Puts a private bus with a mock systemd in place of the system bus, so the services are the ones
// a test sets. Members are destroyed in reverse order: the changed bus address goes first, then
// the mock behind it, and the run last.
class ServiceDeviceForm : public ::testing::Test {
protected:
    void SetUp() override {
        // Where the bus mock can't run, the test is skipped. GTEST_SKIP leaves SetUp at once, so
        // the lines below don't run without a bus.
        if (!test::TDbusMock::Unavailable().empty()) GTEST_SKIP() << test::TDbusMock::Unavailable();
        RegisterSystemForms();
        Mock = std::make_unique<test::TSystemdMock>();
        // The reading looks for the system bus at the address in this variable, so it has to be
        // set before a form is shown.
        Bus = std::make_unique<test::TSavedEnv>("DBUS_SYSTEM_BUS_ADDRESS", Mock->GetAddress());
        Mock->SetUnit("ssh.service", "active");
        Mock->SetUnit("cron.service", "inactive");
        // A unit that is not a service, there to show that the box leaves it out.
        Mock->SetUnit("dbus.socket", "active");
    }
    // Waits until the list was read count times.
    bool Readings(std::size_t count) const {
        // WaitFor alone would accept more lines than asked for. The exact count after it catches a
        // showing that reads the list twice.
        return Run.Capture->WaitFor("Получение списка системных служб", count) &&
               Run.Capture->CountLine("Получение списка системных служб") == count;
    }

    test::TInProcessRun Run;
    std::unique_ptr<test::TSystemdMock> Mock;
    std::unique_ptr<test::TSavedEnv> Bus;
};
}  // namespace

// Goes through the life of one form: the list offered, a service chosen and then typed, a refused
// and an accepted period, and a second showing. Values are read from the form's device each time,
// because the rows apply while they are edited.
TEST_F(ServiceDeviceForm, ANewDeviceOffersTheServicesAndStoresWhatIsTypedOrChosen) {
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtService, false);
    ASSERT_NE(form, nullptr);
    form->show();
    // The services are systemd's: the form and the device catalogue's row say so.
    EXPECT_EQ(form->windowTitle().toStdString(), "Управление системной службой");
    EXPECT_EQ(SystemFormsText(*form, "ServiceEditLabel"), "Системная служба");
    {
        TSelectDeviceForm catalogue(nullptr);
        const QList<QListWidgetItem*> rows = FindChild<QListWidget>(catalogue, "DevicesListBox")
                                                 .findItems(QString::fromUtf8("службами"), Qt::MatchContains);
        // Has to hold before front is used, and it also shows that a single catalogue row matches.
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows.front()->text().toStdString(), "Управление системными службами");
        EXPECT_EQ(rows.front()->data(Qt::UserRole).toInt(), dtService);
    }
    EXPECT_EQ(SystemFormsText(*form, "PeriodEditLabel"), "Период, мс");
    QComboBox& services = ComboOf(*form, "ServiceEdit");
    EXPECT_TRUE(services.isEditable());
    // The units were set as ssh, cron and a socket; the box has them sorted and without the
    // socket.
    EXPECT_EQ(ItemsOf(services), (std::vector<std::string>{"cron.service", "ssh.service"}));
    // Filling the box selects its first service, but the base then shows the new device's own
    // name, which is empty. If the order in ShowSettings were turned round, cron.service would
    // appear here.
    EXPECT_EQ(services.currentText().toStdString(), "");
    auto& device = dynamic_cast<TServiceDevice&>(*form->GetDevice());
    QLineEdit& period = FindChild<QLineEdit>(*form, "PeriodEdit");
    EXPECT_EQ(period.text().toStdString(), "60000");
    // Creating the form and showing it costs one reading together.
    EXPECT_TRUE(Readings(1));

    ChooseText(services, "ssh.service");
    EXPECT_EQ(device.GetServiceName(), "ssh.service");
    // A name that is not offered is accepted and stored, and the list keeps its two items because
    // typed text is not added.
    TypeInto(*services.lineEdit(), "nosuch");
    EXPECT_EQ(device.GetServiceName(), "nosuch");
    EXPECT_EQ(ItemsOf(services).size(), 2u);

    TypeInto(period, "-1");
    // A refused number marks the edit and is not stored, so the device still has 60000. The valid
    // 1500 then clears the mark and is stored.
    EXPECT_TRUE(test::IsMarked(period, "Допустимо только положительное число"));
    EXPECT_EQ(device.GetPeriod(), 60000u);
    TypeInto(period, "1500");
    EXPECT_TRUE(test::IsUnmarked(period));
    EXPECT_EQ(device.GetPeriod(), 1500u);

    // Every showing reads the list again and shows what the working copy holds.
    form->hide();
    // Added while the form is hidden, so it can appear below only through a new reading.
    Mock->SetUnit("atd.service", "active");
    form->show();
    EXPECT_TRUE(Readings(2));
    EXPECT_EQ(ItemsOf(services), (std::vector<std::string>{"atd.service", "cron.service", "ssh.service"}));
    // The refill does not lose the typed name: it comes back from the device although the new list
    // doesn't contain it.
    EXPECT_EQ(services.currentText().toStdString(), "nosuch");
    EXPECT_EQ(period.text().toStdString(), "1500");
    EXPECT_TRUE(form->ProcessOkButtonClick());
}

// The list joins two sources, the units systemd has loaded and the unit files installed.
// ssh.service is in both and must appear once, backup.service exists only as a file, and
// getty@.service is a template, which needs an instance name to run and is left out.
TEST_F(ServiceDeviceForm, AnInstalledServiceSystemdHasNotLoadedIsOfferedBesideTheLoadedOnes) {
    Mock->SetUnitFile("backup.service", "disabled");
    Mock->SetUnitFile("ssh.service", "enabled");
    Mock->SetUnitFile("getty@.service", "enabled");
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtService, false);
    form->show();
    QComboBox& services = ComboOf(*form, "ServiceEdit");
    EXPECT_EQ(ItemsOf(services), (std::vector<std::string>{"backup.service", "cron.service", "ssh.service"}));
    ChooseText(services, "backup.service");
    EXPECT_EQ(dynamic_cast<TServiceDevice&>(*form->GetDevice()).GetServiceName(), "backup.service");
    form->hide();

    // Either reading refused: the box keeps what it had.
    Mock->SetUnitFile("mail.service", "disabled");
    // Only the unit files are refused here while the loaded units can still be read. Half a result
    // must not be used, so mail.service stays out and the earlier list remains.
    Mock->SetRefusal("ListUnitFiles", "Access denied");
    form->show();
    EXPECT_TRUE(Readings(2));
    EXPECT_TRUE(Run.Capture->WaitFor("org.freedesktop.DBus.Error.AccessDenied: Access denied"));
    EXPECT_EQ(ItemsOf(services), (std::vector<std::string>{"backup.service", "cron.service", "ssh.service"}));
}

// Lets the reading fail in two ways, first with a manager that answers with an error and then with
// no bus to reach. Each has its own text, which must be in the log and under the box, while the
// services from the first showing stay.
TEST_F(ServiceDeviceForm, AFailedReadingIsLoggedAndTheBoxKeepsItsServices) {
    std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, dtService, false);
    form->show();
    QComboBox& services = ComboOf(*form, "ServiceEdit");
    ASSERT_EQ(ItemsOf(services).size(), 2u);
    QLabel& why = FindChild<QLabel>(*form, "ServicesUnreadLabel");
    // The form is shown at this point, so a false here means that the label's own row is hidden
    // after a successful reading.
    EXPECT_FALSE(why.isVisible());
    form->hide();

    // The manager refuses: its error is logged and shown under the box.
    Mock->SetRefusal("ListUnits", "Access denied");
    form->show();
    // Failed readings count as well, since the line is logged before the attempt.
    EXPECT_TRUE(Readings(2));
    const std::string refused =
        "Список служб не получен: org.freedesktop.DBus.Error.AccessDenied: Access denied";
    EXPECT_TRUE(Run.Capture->WaitFor(refused));
    EXPECT_EQ(ItemsOf(services), (std::vector<std::string>{"cron.service", "ssh.service"}));
    EXPECT_TRUE(why.isVisible());
    EXPECT_EQ(why.text().toStdString(), refused);
    form->hide();

    // No bus at all: the form says the bus is missing, with the system's text.
    const test::TSavedEnv gone("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + test::TempRoot() + "/no-bus");
    form->show();
    EXPECT_TRUE(Readings(3));
    // The path names no socket, so connecting fails with ENOENT. The expected text takes the
    // system's wording from strerror, which keeps the check independent of the locale.
    const std::string noBus = std::string("Список служб не получен: нет связи с системной шиной D-Bus (") +
                              std::strerror(ENOENT) + ")";
    EXPECT_TRUE(Run.Capture->WaitFor(noBus));
    // The list has now survived two failures in a row, because names go into the box only after a
    // successful reading.
    EXPECT_EQ(ItemsOf(services), (std::vector<std::string>{"cron.service", "ssh.service"}));
    EXPECT_TRUE(why.isVisible());
    EXPECT_EQ(why.text().toStdString(), noBus);
}

}  // namespace orvik
