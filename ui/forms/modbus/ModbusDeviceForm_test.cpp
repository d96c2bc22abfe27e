// The Modbus device form offscreen: captions per type, the refused numbers with their marks, the poll
// blocks (add, several selected, rebuild, addresses, delete), the RTU switches following the channels,
// read-only browsing, the saved keys, and a run of the blocks the form built against a libmodbus slave.
#include <gtest/gtest.h>

#include <QApplication>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channels/ComPort.h"
#include "core/Config.h"
#include "core/GroupUnit.h"
#include "drivers/enron/SPT940Modbus.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/modbus/ModbusFormUnit.h"

namespace orvik {

namespace {
using test::FindChild;

// Texts pinned here as the user reads them, not through the form's table.
constexpr const char* OutOf255 = "Значение должно быть в диапазоне от 0 до 255";
constexpr const char* OutOf65535 = "Значение должно быть в диапазоне от 0 до 65535";

// Run's configuration owns the source device, and the form works on a copy of it. A test therefore
// adds tags and blocks to Source first, then calls Open, and checks the results through Copy() or
// Block(). What is added to Source after Open does not reach the form.
class ModbusDeviceForm : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterModbusDeviceForm();
        auto [device, group] = Run.MakeModbusDevice(nullptr);
        Group = group;
        // The plain pointer is taken before the device is moved into the configuration, which owns
        // it from then on.
        Source = device.get();
        Run.Config.GetDevices().Add(std::move(device));
    }
    TModbusRegister* AddTag(const std::string& name, std::uint16_t address) {
        auto tag = std::make_unique<TModbusRegister>();
        tag->SetName(name);
        tag->SetVarType(varWord);
        tag->FSpaceType = msRHR;
        // Both addresses are set alike, so the tag reads and writes the same register.
        tag->FAddr = address;
        tag->FWriteAddr = address;
        tag->SetGroup(Group);
        TModbusRegister* raw = tag.get();
        // The device takes over the released tag. The pointer returned is for the test's use and
        // must not be deleted.
        Source->AddTag(tag.release());
        return raw;
    }
    // Adds a block straight to the source, past the form. A start of 0 and a count of 10 cover
    // registers 0 to 9. The default command 3 reads holding registers, and 4 reads input
    // registers.
    TModbusBlock* AddBlock(const char* name, int start, int count, bool fixed, std::uint8_t cmd = 3) {
        auto block = std::make_unique<TModbusBlock>();
        block->SetName(name);
        block->FCmd = cmd;
        block->SetStartReg(start);
        block->SetCount(count);
        block->FFixed = fixed;
        TModbusBlock* raw = block.get();
        Source->GetReadBlocks().Add(std::move(block));
        return raw;
    }
    // The form of the source's type with the source copied in, shown on the page given.
    void Open(bool readOnly = false, int page = 0) {
        Form = TDeviceForm::CreateDeviceForm(nullptr, dtModbus, readOnly);
        ASSERT_NE(Form, nullptr);
        // Copied in before show(), so that the form opens on the source's values.
        Form->GetDevice()->Assign(*Source);
        // The page is turned to first because controls on a hidden page are not visible, and mouse
        // clicks are meant for visible ones.
        Get<QTabWidget>("PageControl").setCurrentIndex(page);
        Form->show();
        // Clicks are aimed by item rectangles, which are dependable once the window is laid out
        // and exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }
    template <class W>
    W& Get(const char* name) const {
        return FindChild<W>(*Form, name);
    }
    // The cast to a reference throws if the form holds a device of another class, which ends the
    // test at once.
    TModbusDevice& Copy() const { return dynamic_cast<TModbusDevice&>(*Form->GetDevice()); }
    // The index is the block's place in the copy's list, which the tests take to be its row in the
    // list box too.
    TModbusBlock& Block(long index) const {
        return dynamic_cast<TModbusBlock&>(*Copy().GetReadBlocks().GetItem(index));
    }
    QListWidget& List() const { return Get<QListWidget>("BlockListBox"); }
    void ClickItem(int row, Qt::KeyboardModifiers keys = Qt::NoModifier) {
        QListWidget& list = List();
        // Item rectangles are in the viewport's coordinates, so the click goes to the viewport and
        // not to the list. The row has to be scrolled into view, or its centre lies outside.
        // ControlModifier adds the row to the selection.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, keys,
                          list.visualItemRect(list.item(row)).center());
    }
    void Click(const char* button) { QTest::mouseClick(&Get<QPushButton>(button), Qt::LeftButton); }
    void Choose(const char* box, const char* text) {
        auto& combo = Get<QComboBox>(box);
        // findText gives -1 for a text that is not there, so a renamed or missing item stops here
        // with the text named.
        const int item = combo.findText(QString::fromUtf8(text));
        ASSERT_GE(item, 0) << text;
        test::ChooseItem(combo, item);
    }
    // A whole value at once, as pasted.
    void Enter(const char* edit, const char* text) { Get<QLineEdit>(edit).setText(QString::fromUtf8(text)); }
    std::vector<std::string> ItemTexts() const {
        std::vector<std::string> texts;
        for (int i = 0; i < List().count(); ++i) texts.push_back(List().item(i)->text().toStdString());
        return texts;
    }
    // The red mark with that hint, or (empty hint) no mark at all.
    static bool MarkedWith(const QLineEdit& edit, const std::string& hint) {
        // For an empty hint the tooltip must be empty as well, so this does not suit an edit that
        // has a standing hint of its own.
        const bool red = edit.palette().color(QPalette::Base) == QColor(Qt::red);
        return hint.empty() ? !red && edit.toolTip().isEmpty() : red && edit.toolTip().toStdString() == hint;
    }

    test::TInProcessRun Run;
    // Answers the form's message boxes from the Answers a test sets, and keeps in Shown what was
    // asked.
    test::TScriptedMessages Messages;
    // Owned by Run's configuration.
    TModbusDevice* Source = nullptr;
    TGroup* Group = nullptr;
    // Declared last and so destroyed first, while Run and the devices in it still exist.
    std::unique_ptr<TDeviceForm> Form;
};

// The length is compared first: the sizes are unsigned, and for a text shorter than the ending the
// subtraction would wrap round to a huge position.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

// ---- identity and limits ----

TEST_F(ModbusDeviceForm, EachServedTypeGetsItsClassAndCaption) {
    struct Case {
        TDeviceType type;
        const char* caption;
        bool spt940;
    };
    for (const Case& c : {Case{dtSPT40Modbus, "Настройка СПТ 940 (Modbus)", true},
                          Case{dtModbus, "Настройка Modbus устройства", false}}) {
        std::unique_ptr<TDeviceForm> form = TDeviceForm::CreateDeviceForm(nullptr, c.type, false);
        ASSERT_NE(form, nullptr) << c.caption;
        EXPECT_EQ(form->windowTitle().toStdString(), c.caption);
        // Checked both ways: the SPT 940 must get its own class, and the plain Modbus type must
        // not.
        EXPECT_EQ(dynamic_cast<TSPT940Modbus*>(form->GetDevice()) != nullptr, c.spt940) << c.caption;
        EXPECT_NE(dynamic_cast<TModbusDevice*>(form->GetDevice()), nullptr) << c.caption;
    }
}

TEST_F(ModbusDeviceForm, ARefusedNumberIsMarkedWithItsReasonAndKeepsTheLastGoodValue) {
    // The starting values differ from every text typed below, so a refused entry that was stored
    // after all cannot pass by chance.
    Source->FMaxRegsCount = 50;
    Source->FID = 7;
    TModbusBlock* block = AddBlock("Б", 0, 10, true);
    block->SetPeriod(0, 300);
    block->FTryDelay = 50;
    Open();
    TModbusDevice& d = Copy();
    struct Case {
        const char* edit;
        const char* text;
        std::string hint;  // empty: taken
        // A function and not a value, because the setting has to be read after the entry has been
        // made.
        std::function<std::int64_t()> value;
        std::int64_t expected;
    };
    // The rows run in order on one form: "126" leaves the 50 set above, "125" is stored, and "12a"
    // then leaves 125. The limits of 125 registers and 2000 bits are Modbus's own for one read
    // request. The expected reserve period of 1000 and try count of 3 are a new block's defaults,
    // as the test does not set them. The rows for the block need no click first, since the form
    // opens with its only block shown.
    const std::vector<Case> cases{
        {"RegsCountEdit", "126", "Регистров должно быть от 1 до 125 включительно",
         [&] { return d.FMaxRegsCount; }, 50},
        {"RegsCountEdit", "125", "", [&] { return d.FMaxRegsCount; }, 125},
        {"RegsCountEdit", "12a", "'12a' is not a valid integer value", [&] { return d.FMaxRegsCount; }, 125},
        {"BitsCountEdit", "2000", "", [&] { return d.FMaxCoilsCount; }, 2000},
        {"BitsCountEdit", "2001", "Битов должно быть от 1 до 2000 включительно",
         [&] { return d.FMaxCoilsCount; }, 2000},
        {"RegsBreakEdit", "0", "Разрыв в регистрах должен быть от 1 до 125 включительно",
         [&] { return d.FRegsBreak; }, 1},
        {"BitsBreakEdit", "2001", "Разрыв в битах должен быть от 1 до 2000 включительно",
         [&] { return d.FBitsBreak; }, 1},
        {"IDEdit", "256", OutOf255, [&] { return d.FID; }, 7},
        {"IDEdit", "-1", "Допустимо только положительное число", [&] { return d.FID; }, 7},
        {"IDEdit", "255", "", [&] { return d.FID; }, 255},
        {"PeriodEdit", "0", "Период опроса не может быть менее 1 мс", [&] { return Block(0).GetPeriod(0); },
         300},
        {"ResPeriodEdit", "-5", "Период опроса не может быть менее 1 мс",
         [&] { return Block(0).GetPeriod(1); }, 1000},
        {"TryCountEdit", "0", "Количество отказов не может быть менее 1", [&] { return Block(0).FTryCount; },
         3},
        {"TryDelayEdit", "-1", "Ожидание после отказа не может быть менее 0 мс",
         [&] { return Block(0).FTryDelay; }, 50},
        {"TryDelayEdit", "0", "", [&] { return Block(0).FTryDelay; }, 0},
        {"StartRegEdit", "70000", OutOf65535, [&] { return Block(0).GetStartReg(); }, 0},
        {"CountEdit", "65536", OutOf65535, [&] { return Block(0).GetCount(); }, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.edit) + " " + c.text);
        Enter(c.edit, c.text);
        EXPECT_TRUE(MarkedWith(Get<QLineEdit>(c.edit), c.hint))
            << Get<QLineEdit>(c.edit).toolTip().toStdString();
        EXPECT_EQ(c.value(), c.expected);
    }
}

// ---- the poll blocks ----

TEST_F(ModbusDeviceForm, AddMakesTheOnlySelectedFixedBlockFromTheDeviceDefaults) {
    // The tag alone brings one block into the list, though AddBlock is not called. The block added
    // by the button is therefore row 1.
    AddTag("R0", 0);
    // The first period is for the main channel and the second for the reserve. Two different
    // values show that the new block does not mix them up.
    Source->FDefPeriod = {700, 900};
    Source->FDefTryCount = 4;
    Open(false, 1);
    ASSERT_EQ(List().count(), 1);
    Click("AddBlockButton");
    ASSERT_EQ(List().count(), 2);
    // A new block begins at register 0 with a count of 1, so its first and last register are the
    // same.
    EXPECT_TRUE(EndsWith(List().item(1)->text().toStdString(), "(0 - 0)"))
        << List().item(1)->text().toStdString();
    EXPECT_EQ(List().selectedItems(), QList<QListWidgetItem*>{List().item(1)});
    // These values can only have come from the device defaults set above, as nothing has been
    // typed into the block's edits.
    TModbusBlock& added = Block(1);
    EXPECT_TRUE(added.FFixed);
    EXPECT_EQ(added.FCmd, 3);
    EXPECT_EQ(added.GetPeriod(0), 700u);
    EXPECT_EQ(added.GetPeriod(1), 900u);
    EXPECT_EQ(added.FTryCount, 4u);
    EXPECT_TRUE(Get<QWidget>("BlockPanel").isVisible());
    EXPECT_EQ(Get<QComboBox>("CmdBox").currentText().toStdString(), "READ HOLDING REGS (0x03)");
    EXPECT_EQ(Get<QLineEdit>("CountEdit").text().toStdString(), "1");
    EXPECT_EQ(Get<QLineEdit>("PeriodEdit").text().toStdString(), "700");
    // All five are open because the block is fixed and is the only one selected. Either condition
    // failing would lock address fields, as the next tests show.
    for (const char* field : {"BlockNameEdit", "CmdBox", "StartRegEdit", "EndRegEdit", "CountEdit"})
        EXPECT_TRUE(Get<QWidget>(field).isEnabled()) << field;
}

TEST_F(ModbusDeviceForm, WithTwoBlocksSelectedPeriodsAndFlagsGoToBothAndNameAndAddressesAreOff) {
    // The two periods differ at the start, so finding 2000 in both proves that both were written.
    AddBlock("A", 0, 10, true)->SetPeriod(0, 100);
    AddBlock("B", 20, 10, true)->SetPeriod(0, 200);
    Open(false, 1);
    ClickItem(0);
    // The second click has to hold Control, or it would replace the first selection.
    ClickItem(1, Qt::ControlModifier);
    ASSERT_EQ(List().selectedItems().size(), 2);
    Enter("PeriodEdit", "2000");
    Get<QCheckBox>("EnableOPCCheckBox").click();
    for (long i : {0, 1}) {
        EXPECT_EQ(Block(i).GetPeriod(0), 2000u) << i;
        EXPECT_TRUE(Block(i).FEnableOPC) << i;
    }
    // The last edit sets the defaults of the next new block.
    EXPECT_EQ(Copy().FDefPeriod[0], 2000u);
    EXPECT_TRUE(Copy().FDefEnableOPC);
    // A name and an address range belong to one block, and writing them to two would give both the
    // same registers. The period can be shared and stays open.
    for (const char* field : {"BlockNameEdit", "CmdBox", "StartRegEdit", "EndRegEdit", "CountEdit"})
        EXPECT_FALSE(Get<QWidget>(field).isEnabled()) << field;
    EXPECT_TRUE(Get<QWidget>("PeriodEdit").isEnabled());
}

TEST_F(ModbusDeviceForm, RecalcKeepsEveryFixedBlockAndItsOwnBlocksWaitForFixedBeforeTheirAddresses) {
    // Four registers in a row, 0 to 3, which a rebuild can join into one block.
    for (int i = 0; i < 4; ++i) AddTag("R" + std::to_string(i), static_cast<std::uint16_t>(i));
    AddBlock("Ручной 1", 100, 2, true);
    AddBlock("Старый", 50, 3, false);
    AddBlock("Ручной 2", 10, 5, true, 4);
    Open(false, 1);
    // The tags' own block is at index 0, "Ручной 1" at 1, "Старый" at 2 and "Ручной 2" at 3. The
    // pointers are kept to show later that the fixed blocks are the same objects and not equal new
    // ones.
    TBlock* fixed1 = Copy().GetReadBlocks().GetItem(1);
    TBlock* fixed2 = Copy().GetReadBlocks().GetItem(3);
    Click("RecalcBlocksButton");

    const std::vector<std::string> texts = ItemTexts();
    ASSERT_EQ(texts.size(), 3u);
    // The fixed blocks move to the front in their old order, and the block made from the tags
    // follows them. "Старый" is gone because it was not fixed, though no tag lies in its range of
    // 50 to 52.
    EXPECT_EQ(texts[0], "Ручной 1 (100 - 101)");
    EXPECT_EQ(texts[1], "Ручной 2 (10 - 14)");
    EXPECT_TRUE(EndsWith(texts[2], "(0 - 3)")) << texts[2];
    EXPECT_EQ(Copy().GetReadBlocks().GetItem(0), fixed1);
    EXPECT_EQ(Copy().GetReadBlocks().GetItem(1), fixed2);

    ClickItem(2);
    EXPECT_FALSE(Block(2).FFixed);
    // A block made by the rebuild gets its range from the tags, and the next rebuild would replace
    // it, so its addresses cannot be edited while it is not fixed.
    for (const char* field : {"CmdBox", "StartRegEdit", "EndRegEdit", "CountEdit"})
        EXPECT_FALSE(Get<QWidget>(field).isEnabled()) << field;
    // Fixing the block opens its addresses, and from then on a rebuild keeps it like the other
    // two.
    Get<QCheckBox>("FixedBlockCheckBox").click();
    EXPECT_TRUE(Block(2).FFixed);
    for (const char* field : {"CmdBox", "StartRegEdit", "EndRegEdit", "CountEdit"})
        EXPECT_TRUE(Get<QWidget>(field).isEnabled()) << field;
}

TEST_F(ModbusDeviceForm, AddressEditsMoveTheOthersAndARangeTheBlockRefusesLeavesItAsItWas) {
    AddBlock("Б", 0, 10, true);
    Open(false, 1);
    struct Case {
        const char* edit;
        const char* text;
        std::string hint;  // empty: taken
        // The block's whole range after the entry, whether it was taken or refused.
        int start, end, count;
    };
    for (const Case& c : {
             // From 0 to 9, a count of 126 is over the limit, and a start of 65530 with ten
             // registers would end at 65539, past 65535. A taken start keeps the count: 20 + 10 -
             // 1 = 29. A taken end keeps the start: 24 - 20 + 1 = 5. A taken count moves the end:
             // 20 + 7 - 1 = 26.
             Case{"CountEdit", "126", SQuantityAbove125, 0, 9, 10},
             Case{"StartRegEdit", "65530", SInvalidStartAddress, 0, 9, 10},
             Case{"EndRegEdit", "-1", OutOf65535, 0, 9, 10},
             Case{"StartRegEdit", "20", "", 20, 29, 10},
             Case{"EndRegEdit", "24", "", 20, 24, 5},
             Case{"CountEdit", "7", "", 20, 26, 7},
         }) {
        SCOPED_TRACE(std::string(c.edit) + " " + c.text);
        Enter(c.edit, c.text);
        EXPECT_TRUE(MarkedWith(Get<QLineEdit>(c.edit), c.hint))
            << Get<QLineEdit>(c.edit).toolTip().toStdString();
        // All three are compared on refusals too, so a range changed halfway and then refused
        // would be caught.
        EXPECT_EQ(Block(0).GetStartReg(), c.start);
        EXPECT_EQ(Block(0).GetEndReg(), c.end);
        EXPECT_EQ(Block(0).GetCount(), c.count);
        if (!c.hint.empty()) continue;
        // A taken value moves the edit that depends on it: the end after a start or a count, else the count.
        const bool endMoves = std::string(c.edit) != "EndRegEdit";
        EXPECT_EQ(Get<QLineEdit>(endMoves ? "EndRegEdit" : "CountEdit").text().toInt(),
                  endMoves ? c.end : c.count);
    }
    // The row's text has followed the edits without the list being reopened.
    EXPECT_EQ(ItemTexts(), std::vector<std::string>{"Б (20 - 26)"});
}

TEST_F(ModbusDeviceForm, DeleteAsksAndOnlyYesRemovesTheSelectedBlocks) {
    // The blocks share one address range, so the name alone tells which one is left.
    for (const char* name : {"A", "B", "C"}) AddBlock(name, 0, 1, true);
    Open(false, 1);
    // The first and the last are selected with one between them. A removal that went by index
    // without allowing for the shift after the first one would take the wrong block.
    ClickItem(0);
    ClickItem(2, Qt::ControlModifier);

    // The answer is set before the click, because the question is asked and answered within it.
    Messages.Answers = {TAnswer::No};
    Click("RemoveBlockButton");
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, test::TMessageKind::Question);
    EXPECT_EQ(Messages.Shown[0].Caption, "Настройка Modbus устройства");
    EXPECT_EQ(Messages.Shown[0].Text, "Вы действительно хотите удалить выбранные блоки?");
    // After "no" the copy and the list are both unchanged, and so is the selection: the Delete key
    // below acts on it without new clicks.
    EXPECT_EQ(Copy().GetReadBlocks().GetCount(), 3u);
    EXPECT_EQ(List().count(), 3);

    // The Delete key in the list asks the same.
    Messages.Answers = {TAnswer::Yes};
    QTest::keyClick(&List(), Qt::Key_Delete);
    EXPECT_EQ(Messages.Shown.size(), 2u);
    ASSERT_EQ(Copy().GetReadBlocks().GetCount(), 1u);
    EXPECT_EQ(Block(0).GetName(), "B");
    EXPECT_EQ(ItemTexts(), std::vector<std::string>{"B (0 - 0)"});
    // The panel holds no block that is gone.
    auto& form = dynamic_cast<TModbusDeviceForm&>(*Form);
    // Either nothing is shown or the one block left. A pointer to a removed block would be left
    // dangling, and the next edit would write through it.
    EXPECT_TRUE(form.GetShownBlock() == nullptr || form.GetShownBlock() == &Block(0));
}

// ---- channels ----

TEST_F(ModbusDeviceForm, TheRTUBoxesShowOnlyForAChannelThatIsNotSerial) {
    // This channel appears in the boxes as "K1" and is not serial; "S1" below is.
    Run.AddSlaveChannel(1502, 1000);
    auto serial = std::make_unique<TSerialChannel>();
    serial->SetName("S1");
    Run.Config.GetChannels().Add(std::move(serial));
    Open();
    auto& main = Get<QCheckBox>("RTUOverIPCheckBox");
    auto& reserve = Get<QCheckBox>("ResRTUOverIPCheckBox");
    // With no channel chosen there is nothing to carry RTU frames over, so neither box shows.
    EXPECT_FALSE(main.isVisible());
    EXPECT_FALSE(reserve.isVisible());
    Choose("ChannelsBox", "K1");
    EXPECT_TRUE(main.isVisible());
    EXPECT_FALSE(reserve.isVisible());
    main.click();
    // Index 0 is the main channel, the one whose box was clicked.
    EXPECT_TRUE(Copy().GetRTUOverIP(0));
    Choose("ResChannelsBox", "K1");
    EXPECT_TRUE(reserve.isVisible());
    // Each box follows its own channel: the main one turning serial hides its box and leaves the
    // reserve's.
    Choose("ChannelsBox", "S1");
    EXPECT_FALSE(main.isVisible());
    EXPECT_TRUE(reserve.isVisible());
    Choose("ResChannelsBox", "Не используется");
    EXPECT_FALSE(reserve.isVisible());
}

// The RTU boxes, shown once a channel is chosen, stand in a column beside the channels' panel: Tab goes
// through the panel (lists, then the switch mode the reserve shows), then the boxes, and only then to
// "Разрешить опрос".
TEST_F(ModbusDeviceForm, TabGoesThroughTheChannelListsThenTheRTUBoxesBeforeThePollBox) {
    Run.AddSlaveChannel(1502, 1000);
    Open();
    // Keyboard focus needs an active window, and without it focusWidget() could be null in the
    // loop below.
    QApplication::setActiveWindow(Form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
    // Both channels are chosen so that everything on the way is visible: the switch mode needs a
    // reserve, and each RTU box needs a channel that is not serial. Tab skips hidden controls.
    Choose("ChannelsBox", "K1");
    Choose("ResChannelsBox", "K1");
    // Focus starts here, so this box is not among those visited.
    Get<QComboBox>("ChannelsBox").setFocus();
    std::vector<std::string> visited;
    for (int i = 0; i < 5; ++i) {
        // The key goes to whichever widget has the focus now, so each round moves on by one.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(QApplication::focusWidget()->objectName().toStdString());
    }
    EXPECT_EQ(visited, (std::vector<std::string>{"ResChannelsBox", "SwitchModeBox", "RTUOverIPCheckBox",
                                                 "ResRTUOverIPCheckBox", "EnablePollBox"}));
}

// ---- read-only ----

TEST_F(ModbusDeviceForm, ReadOnlyTheBlocksCanBeBrowsedButNothingChanges) {
    // Forty rows are enough to make the list scroll. The period 100 + i and the start i * 10 tell
    // which row the panel shows, and every second block is fixed so that both kinds are covered.
    for (int i = 0; i < 40; ++i)
        AddBlock(("Б" + std::to_string(i)).c_str(), i * 10, 2, i % 2 == 0)->SetPeriod(0, 100 + i);
    Open(true, 1);
    EXPECT_FALSE(Get<QPushButton>("OkButton").isEnabled());
    EXPECT_TRUE(List().isEnabled());
    EXPECT_TRUE(List().verticalScrollBar()->isEnabled());
    EXPECT_GT(List().verticalScrollBar()->maximum(), 0);

    ClickItem(1);
    // Row 1 has the period 100 + 1. Its appearance shows that the panel follows a click in a form
    // that cannot write.
    EXPECT_EQ(Get<QLineEdit>("PeriodEdit").text().toStdString(), "101");
    QTest::keyClick(&List(), Qt::Key_End);
    EXPECT_EQ(List().selectedItems(), QList<QListWidgetItem*>{List().item(39)});
    EXPECT_EQ(Get<QLineEdit>("PeriodEdit").text().toStdString(), "139");
    EXPECT_GT(List().verticalScrollBar()->value(), 0);
    // Row 38, still in view after the End key, starts at register 380.
    ClickItem(List().count() - 2);
    EXPECT_TRUE(Get<QWidget>("BlockPanel").isVisible());
    EXPECT_EQ(Get<QLineEdit>("StartRegEdit").text().toStdString(), "380");

    for (QWidget* page : {&Get<QWidget>("TabSheet1"), &Get<QWidget>("TabSheet2"), &Get<QWidget>("TabSheet3")})
        for (QWidget* control : page->findChildren<QWidget*>()) {
            // Three kinds of widget stay enabled: the list, the parts inside it such as its
            // viewport and scroll bars, and the containers around it. Qt disables the children of
            // a disabled widget, so a disabled container would stop the browsing.
            const bool browse =
                control == &List() || List().isAncestorOf(control) || control->isAncestorOf(&List());
            if (!browse) {
                EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
            }
        }
    // The key still reaches the enabled list, so the form has to ignore it there: no question
    // comes up and no block goes.
    QTest::keyClick(&List(), Qt::Key_Delete);
    EXPECT_TRUE(Messages.Shown.empty());
    EXPECT_EQ(Copy().GetReadBlocks().GetCount(), 40u);
}

// ---- saving ----

TEST_F(ModbusDeviceForm, OkAndSaveWriteEveryKeyTheFormSet) {
    // A channel that is not serial is chosen beforehand, so that the form shows the RTU box
    // clicked below.
    Source->SetChannel(0, Run.AddSlaveChannel(1502, 1000));
    Source->FMaxRegsCount = 50;
    // Set off so that the click on WritePollBox turns it on. The clicks below toggle, so each
    // expected key is the opposite of the value the form opened with.
    Source->FPollAfterWrite = false;
    TDeviceFormCall call;
    call.Source = Source;
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        auto get = [&](const char* name) -> QWidget& { return FindChild<QWidget>(modal, name); };
        auto enter = [&](const char* name, const char* text) {
            FindChild<QLineEdit>(modal, name).setText(QString::fromUtf8(text));
        };
        enter("IDEdit", "255");
        static_cast<QCheckBox&>(get("RTUOverIPCheckBox")).click();
        static_cast<QCheckBox&>(get("Use05CmdBox")).click();
        static_cast<QCheckBox&>(get("Use06CmdBox")).click();
        static_cast<QCheckBox&>(get("WritePollBox")).click();
        static_cast<QCheckBox&>(get("IgnoreModbusTCPLengthBox")).click();
        test::ChooseItem(FindChild<QComboBox>(modal, "AllTagsComboBox"), 1);
        enter("RegsCountEdit", "125");
        enter("BitsCountEdit", "1500");
        enter("RegsBreakEdit", "7");
        enter("BitsBreakEdit", "9");
        // The new block becomes the selected one, so the entries after this go to it and not to
        // the device.
        QTest::mouseClick(&FindChild<QPushButton>(modal, "AddBlockButton"), Qt::LeftButton);
        // Item 3, the fourth in the box, is saved as command 4.
        test::ChooseItem(FindChild<QComboBox>(modal, "CmdBox"), 3);
        // The start goes in before the count. The end is not typed but follows from both, 10 + 4 -
        // 1 = 13, and is saved as such.
        enter("StartRegEdit", "10");
        enter("CountEdit", "4");
        enter("PeriodEdit", "2500");
        enter("TryCountEdit", "5");
        QTest::mouseClick(&FindChild<QPushButton>(modal, "OkButton"), Qt::LeftButton);
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtModbus, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    // The accepted device is a separate copy. The configuration owns Source, so the values have to
    // be copied into it before SaveConfig can write them.
    Source->Assign(*outcome.Device);
    const std::string path = test::TempRoot() + "/modbus.cfx";
    ASSERT_TRUE(Run.Config.SaveConfig(path));

    TXmlDocument doc;
    LoadXmlDocument(doc, path);
    const TXmlNode device = doc.child("root").child("devices").find_child_by_attribute("name", "Modbus1");
    ASSERT_TRUE(device);
    for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
             {"id", "255"},
             {"rtuoverip", "True"},
             {"use05cmd", "False"},
             {"use06cmd", "False"},
             {"maxregs", "125"},
             {"maxbits", "1500"},
             {"regsbreak", "7"},
             {"bitsbreak", "9"},
             {"ignmodlen", "True"},
             {"alltagsbad", "False"},
             {"writepoll", "True"},
         })
        EXPECT_STREQ(device.attribute(key).value(), value) << key;
    // No tags or blocks were added to the source, so the first block in the file is the one made
    // in the form.
    const TXmlNode block = device.child("blocks").child("block");
    ASSERT_TRUE(block);
    for (const auto& [key, value] : std::vector<std::pair<const char*, const char*>>{
             {"startreg", "10"},
             {"endreg", "13"},
             {"count", "4"},
             {"cmd", "4"},
             {"fixed", "True"},
             {"period", "2500"},
             {"trycount", "5"},
         })
        EXPECT_STREQ(block.attribute(key).value(), value) << key;
}

// ---- end to end ----

namespace {
// A libmodbus slave holding 1..10 in registers 0..9, and "Dev1" with a UInt16 tag on each of them.
class ModbusDeviceFormRun : public ModbusDeviceForm {
protected:
    void SetUp() override {
        // Comes first because it creates the Source and the Group used below.
        ModbusDeviceForm::SetUp();
        // Register i holds i + 1, so no register holds 0 and a tag that was never filled cannot
        // pass for a read one.
        for (int i = 0; i < 10; ++i) Slave.SetRegister(i, static_cast<std::uint16_t>(i + 1));
        Slave.Start();
        Run.Config.GetOPCUAServers().Clear();  // no OPC UA server here: tests run side by side
        Source->SetName("Dev1");
        Source->SetChannel(0, Run.AddSlaveChannel(Slave.GetPort(), 1000));
        Source->FDefPeriod = {200, 200};
        for (int i = 0; i < 10; ++i) AddTag("R" + std::to_string(i), static_cast<std::uint16_t>(i));
    }
    test::TModbusServer Slave{test::TModbusServer::TMode::mTcp};
};
}  // namespace

TEST_F(ModbusDeviceFormRun, BlocksOfFiveFromTheFormArePolledAsTwoRequestsThatFillEveryTag) {
    using namespace std::chrono_literals;
    TDeviceFormCall call;
    call.Source = Source;
    // Filled while the form is open, since the list is gone once it closes.
    std::vector<std::string> texts;
    test::TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        // With at most 5 registers a request, the ten tags at 0 to 9 cannot fit in one block, and
        // the rebuild splits them into 0 to 4 and 5 to 9.
        FindChild<QLineEdit>(modal, "RegsCountEdit").setText("5");
        QTest::mouseClick(&FindChild<QPushButton>(modal, "RecalcBlocksButton"), Qt::LeftButton);
        auto& list = FindChild<QListWidget>(modal, "BlockListBox");
        for (int i = 0; i < list.count(); ++i) texts.push_back(list.item(i)->text().toStdString());
        QTest::mouseClick(&FindChild<QPushButton>(modal, "OkButton"), Qt::LeftButton);
    });
    TDeviceFormOutcome outcome = RunDeviceForm(nullptr, dtModbus, call);
    ASSERT_EQ(outcome.End, TDeviceFormEnd::Accepted);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(EndsWith(texts[0], "(0 - 4)")) << texts[0];
    EXPECT_TRUE(EndsWith(texts[1], "(5 - 9)")) << texts[1];
    // From here on the configuration's own device has the blocks the form made, and this is the
    // device the run polls.
    Source->Assign(*outcome.Device);
    Run.Config.GetDevices().UpdateTagsNames();
    ASSERT_TRUE(Run.Config.SaveConfig(test::TempRoot() + "/run.cfx"));

    // In Modbus terms: unit 1, function 3, a start register of 0 or 5, and a quantity of 5, both
    // as two bytes with the high one first.
    const std::string first = "01 03 00 00 00 05", second = "01 03 00 05 00 05";
    auto sends = [&] { return Run.Capture->Find(";SEND;", "K1"); };
    auto count = [&](const std::string& pdu) {
        std::size_t n = 0;
        // The ending alone is compared, so whatever the log line has before the request does not
        // matter. Each match adds one.
        for (const auto& line : sends()) n += EndsWith(line.Text, pdu);
        return n;
    };
    auto allGood = [&] {
        for (int i = 0; i < 10; ++i) {
            TTag* tag = Source->GetTags().GetItem(i);
            // Tags are fetched by position, so the name is checked as well: it ties the expected
            // value i + 1 to the right register.
            if (tag->GetName() != "R" + std::to_string(i) || tag->GetQuality() != OPC_QUALITY_GOOD ||
                tag->GetValue().AsInt64() != i + 1)
                return false;
        }
        return true;
    };
    AppState().StartSequence(false);
    // Two sends of each request show that the blocks are polled again and again, not just once at
    // the start. The 60 seconds are an upper limit and not a delay: the condition is tried every
    // 10 ms and ends the wait as soon as it holds.
    ASSERT_TRUE(
        test::WaitUntil([&] { return allGood() && count(first) >= 2 && count(second) >= 2; }, 60s, 10ms));
    // Stopped before the log is gone through, so that the check covers the whole run.
    AppState().StopSequence();

    // Every request of the run is one of the two blocks: no other range is read.
    for (const auto& line : sends())
        EXPECT_TRUE(EndsWith(line.Text, first) || EndsWith(line.Text, second)) << line.Text;
}

}  // namespace orvik
