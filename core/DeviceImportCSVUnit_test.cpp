/*
 * Exercises a device's CSV export and import, and the XML loaders that share its naming of tags,
 * by running them and checking what they leave behind. A test fills or loads a device, then
 * compares three outputs: the flat list from Names(), the captured log, and the message boxes
 * recorded by the fixture's hook. Files are written as raw bytes into a temporary folder, so row
 * numbers and line ends in the expectations come straight from the literals. The fixture must have
 * logs, dispatcher and box hook in place before the device works, and takes them down again
 * afterwards. Capture and Boxes accumulate over a test, so multi-phase tests empty them or count
 * on from the earlier total.
 */
#include "core/DeviceImportCSVUnit.h"

#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/DeviceTagsCommon.h"
#include "core/NameRules.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
// A device with the channel stages stubbed out: the import and export run without a line, and
// ProcessBlocksInfo becomes the one place where a test can make an import fail.
class TCSVTestDevice : public TImportCSVDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override {
        // Init comes before Assign, so the copy is set up before it takes over the source's
        // contents. The failure switch is copied by hand, so a clone throws from ProcessBlocksInfo
        // just as its source would.
        auto copy = std::make_unique<TCSVTestDevice>();
        copy->Init();
        copy->Assign(*this);
        copy->FailBlocksInfo = FailBlocksInfo;
        return copy;
    }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSimpleTag>(); }
    std::unique_ptr<TBlock> CreateBlock() override { return std::make_unique<TBlock>(); }
    using TImportCSVDevice::LoadUserTags;

    // The group is named and given its parent before it joins the list, so whatever the list does
    // on Add sees the finished path. With visible false it makes the kind of group FillDevice uses
    // for history.
    TGroup* MakeGroup(const std::string& name, TGroup* parent, bool visible = true) {
        auto* group = new TGroup(visible);
        group->SetName(name);
        group->SetParent(parent);
        FGroups->Add(group);
        return group;
    }
    TTag* MakeTag(const std::string& name, TGroup* group, TVarType type,
                  const std::string& description = {}) {
        auto* tag = new TSimpleTag();
        tag->SetName(name);
        tag->SetGroup(group);
        tag->SetVarType(type);
        tag->SetDescription(description);
        // The full name is composed here from device, group path and name, such as
        // "Устройство.Котлы.Насосы.T2", and set before AddTag. A tag added without a group keeps
        // an empty full name until UpdateTagsNames runs, as the t6 case shows.
        tag->SetFullName(GetFullName() + "." + group->GetFullName() + "." + name);
        AddTag(tag);
        return tag;
    }
    // Flattens the device into one list: groups, then blocks, then tags, each kind in its list
    // order. The prefix keeps kinds apart, so a single comparison catches a missing item, an extra
    // one, a wrong parent and a changed order.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < FGroups->GetCount(); ++i)
            names.push_back("g:" + FGroups->GetItem(long(i))->GetFullName());
        for (TBlock* block : FReadBlocks) names.push_back("b:" + block->GetName());
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            names.push_back("t:" + FTags.GetItem(long(i))->GetFullName());
        return names;
    }
    bool FailBlocksInfo = false;

protected:
    void SpecificInit() override { FDeviceType = dtModbus; }
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return true; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}
    void ProcessBlocksInfo() override {
        // The text matters: the half-way test expects it word for word in the log and in the box,
        // after "Ошибка импорта: ".
        if (FailBlocksInfo) throw Exception("диск недоступен");
    }
};

class DeviceCSVTest : public ::testing::Test {
protected:
    // The thread is noted at the moment the box is raised, because it can't be told later when the
    // test reads the record.
    struct TBox {
        std::string Text, Caption;
        bool OnMainThread;
    };
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        AddLogsConsumer(Capture);
        SetMainDispatcher(&Dispatcher);
        SetMessageBoxHook([this](const std::string& text, const std::string& caption, TMessageBoxIcon) {
            // An import may run on a worker while the test thread owns the fixture, so the list is
            // reached under the lock here and in TakeBoxes.
            std::lock_guard g(BoxLock);
            Boxes.push_back({text, caption, Dispatcher.IsMainThread()});
        });
        Device.Init();
        Dir = test::MakeTempDir("csv");
    }
    void TearDown() override {
        // The hook holds this fixture and the dispatcher is one of its members, so both are unset
        // before the fixture is destroyed. The consumer is removed while the logs still run.
        SetMessageBoxHook(nullptr);
        SetMainDispatcher(nullptr);
        RemoveLogsConsumer(Capture);
        StopLogs();
    }
    // Two visible groups, one block, three tags, and a history group whose tag is not exported.
    void FillDevice(TCSVTestDevice& device) {
        TGroup* boilers = device.MakeGroup("Котлы", nullptr);
        TGroup* pumps = device.MakeGroup("Насосы", boilers);
        // Invisible, so neither this group nor its tag H appears in the exported file, though
        // Names() on the source device still lists both.
        TGroup* history = device.MakeGroup("Архив", nullptr, false);
        auto* block = new TBlock();
        block->SetName("Опрос");
        block->SetPeriod(0, 1000);
        block->SetPeriod(1, 2000);
        block->FTryDelay = 500;
        device.GetReadBlocks().Add(block);
        // The description carries both a quote and the field separator, so the row is readable
        // only if the field is quoted and its inner quotes are doubled.
        device.MakeTag("T1", boilers, varWord, "Насос \"Н1\"; резерв");
        // A line break inside a field would split the row; the two characters CR and LF are
        // expected back as two blanks.
        device.MakeTag("T2", pumps, varSmallint, "первая\r\nвторая");
        TTag* t3 = device.MakeTag("T3", pumps, varDouble);
        // T3 carries non-default scale and MQTT settings, so the round trip also covers those
        // optional column groups.
        t3->FEnableScale = true;
        t3->EditScale().FMaxRaw = TVariant(4000);
        t3->EditMQTT().FMQTTTopic = "boiler/t3";
        device.MakeTag("H", history, varWord);
    }
    // Returns the boxes and empties the list in one step under the lock, so the next phase of a
    // test counts just its own.
    std::vector<TBox> TakeBoxes() {
        std::lock_guard g(BoxLock);
        return std::exchange(Boxes, {});
    }

    std::shared_ptr<test::TLogCapture> Capture = std::make_shared<test::TLogCapture>();
    TPlainDispatcher Dispatcher;
    std::mutex BoxLock;
    std::vector<TBox> Boxes;
    TCSVTestDevice Device;
    std::string Dir;
};
}  // namespace

// The round trip is export, import into a fresh device, export again. Equal bytes show that what
// the writer puts out, the reader takes back.
TEST_F(DeviceCSVTest, ExportImportExportGivesTheSameBytesInTheCodePageWithCRLF) {
    FillDevice(Device);
    const std::string first = Dir + "/first.csv", second = Dir + "/second.csv";
    Device.ExportTo(first);
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Экспорт настроек в " + first + "."));

    const std::string bytes = test::ReadFile(first);
    // Stops the test on a tiny file, where size() - 2 would wrap around and substr would throw.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
    // Looks for a bare CR or a bare LF. The checked at() also covers the edges: a CR as the last
    // byte or an LF as the first gives an index out of range and throws, which fails the test.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            EXPECT_EQ(bytes.at(i + 1), '\n') << "at " << i;
        }
        if (bytes[i] == '\n') {
            EXPECT_EQ(bytes.at(i - 1), '\r') << "at " << i;
        }
    }

    // Decoded by the external iconv, so a mistake in the program's own conversion can't cancel
    // itself out here.
    const std::string text = test::RunCommand("iconv -f CP1251 -t UTF-8 '" + first + "'");
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find("\r\n", pos);
        // Reaching the end of the text without a CRLF means an unfinished last line, and would
        // make pos meaningless for the next turn.
        ASSERT_NE(end, std::string::npos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    const std::vector<std::string> head{"groups",
                                        "name;parent",
                                        "Котлы;",
                                        "Насосы;Котлы",
                                        "",
                                        "blocks",
                                        SBlockCSVHeader,
                                        "Опрос;1000;2000;True;3;500;False",
                                        "",
                                        "tags",
                                        Device.MakeTagHeader()};
    // The head has 11 lines; T1, T2 and T3 take indexes 11 to 13 and a closing blank line index
    // 14, which makes 15. A row for H would make it 16.
    ASSERT_EQ(lines.size(), head.size() + 4);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(head.size())), head);
    EXPECT_EQ(Device.MakeTagHeader(), std::string(ImportCSVTexts::TagMainHeader) + ";" +
                                          ImportCSVTexts::TagScaleHeader + ";" +
                                          ImportCSVTexts::TagMQTTHeader);
    // Quoted with the quote doubled; a line break inside a text became blanks.
    EXPECT_EQ(lines[11].rfind("T1;18;Котлы;\"Насос \"\"Н1\"\"; резерв\";FULL;False;False;0;0;", 0), 0u)
        << lines[11];
    // The match is on the start of the row. The nested group is written with its whole path,
    // "Котлы.Насосы", since the group's own name would not say which parent it has.
    EXPECT_EQ(lines[12].rfind("T2;2;Котлы.Насосы;первая  вторая;FULL;", 0), 0u) << lines[12];
    EXPECT_NE(lines[13].find(";4000;"), std::string::npos) << lines[13];
    EXPECT_EQ(lines.back(), "");

    // The new device keeps its default name, the same as the source's, so the full names and the
    // second file can match.
    TCSVTestDevice empty;
    empty.Init();
    empty.ImportFrom(first);
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Импорт настроек из CSV файла."));
    EXPECT_EQ(empty.Names(),
              (std::vector<std::string>{"g:Котлы", "g:Котлы.Насосы", "b:Опрос", "t:Устройство.Котлы.T1",
                                        "t:Устройство.Котлы.Насосы.T2", "t:Устройство.Котлы.Насосы.T3"}));
    TTag* t1 = empty.GetTags().FindTagByFullName("Устройство.Котлы.T1");
    // The lookups below dereference t1, so a missing tag has to end the test here.
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(t1->GetDescription(), "Насос \"Н1\"; резерв");
    // Ownership must end up with the device that was imported into, not with a helper object that
    // lived during the import.
    EXPECT_EQ(t1->GetOwner(), &empty);
    empty.ExportTo(second);
    // T2's line break was already turned into blanks by the first export, so the loss doesn't
    // repeat and the second file is identical.
    EXPECT_EQ(test::ReadFile(second), bytes);
    EXPECT_TRUE(TakeBoxes().empty());
}

// Tags read from a file are named after their device and group as they come (groups interleaved, one
// unknown, whose tag goes into the default group), and a rename of the device or a parent group
// reaches every tag, one without a group too, and the look-ups by name.
TEST_F(DeviceCSVTest, LoadedTagsAreNamedAfterTheirGroupsAndRenamesReachEveryTag) {
    Device.SetName("Dev");
    TGroup* a = Device.MakeGroup("A", nullptr);
    Device.MakeGroup("B", a);
    Device.MakeGroup("C", nullptr);
    TXmlDocument document;
    LoadXmlText(document, R"(<device><tags><tag name="t1" group="A"/><tag name="t2" group="A.B"/>)"
                          R"(<tag name="t3" group="A"/><tag name="x" group="Z"/><tag name="t4" group="C"/>)"
                          R"(<tag name="t5" group="C"/></tags></device>)");
    Device.LoadUserTags(document.child("device"));
    // Added without a group and without a full name, which is why the first list below ends in an
    // empty string and the second in "Dev2.t6".
    auto* loose = new TSimpleTag();
    loose->SetName("t6");
    Device.AddTag(loose);
    const auto expectNames = [&](const std::vector<std::string>& names) {
        TTagsList& tags = Device.GetTags();
        // An assertion inside a lambda leaves just the lambda. It keeps the loop from indexing
        // past a shorter list, while the test itself goes on.
        ASSERT_EQ(tags.GetCount(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(tags.GetItem(long(i))->GetFullName(), names[i]);
            // A tag without a full name has nothing to be looked up by, so its position alone is
            // checked.
            if (!names[i].empty()) {
                EXPECT_EQ(tags.FindTagByFullName(names[i]), tags.GetItem(long(i))) << names[i];
            }
        }
    };
    // The order is that of the file, not grouped: t2 of A.B stays between t1 and t3 of A. Tag x
    // asked for Z, which the device lacks, and lands in "Группа".
    expectNames({"Dev.A.t1", "Dev.A.B.t2", "Dev.A.t3", "Dev.Группа.x", "Dev.C.t4", "Dev.C.t5", ""});

    Device.SetName("Dev2");
    a->SetName("A2");
    // Both renames are made first and one call carries them through. B was not renamed itself, yet
    // t2 goes from "Dev.A.B.t2" to "Dev2.A2.B.t2" because its path runs through A.
    Device.UpdateTagsNames();
    expectNames(
        {"Dev2.A2.t1", "Dev2.A2.B.t2", "Dev2.A2.t3", "Dev2.Группа.x", "Dev2.C.t4", "Dev2.C.t5", "Dev2.t6"});
    // The old name must be gone from the lookup as well; a stale entry would still find t1.
    EXPECT_EQ(Device.GetTags().FindTagByFullName("Dev.A.t1"), nullptr);
}

// A file saved with a nameless group holds "<group/>" and tags without a group (or with an empty step
// in it); neither loader drops such a tag or one whose group is gone: each goes into the group of the
// default name (the one a nameless group loads under, made if the file has none), with a line naming it.
TEST_F(DeviceCSVTest, ATagWithoutItsGroupIsLoadedIntoTheDefaultGroupWithALogLine) {
    struct Case {
        const char* file;
        std::vector<std::string> names;
        std::vector<std::string> lines;
    };
    // In the first file the nameless groups load as "Группа" and "A.Группа". Tag t3 asks for "A.",
    // whose last step is empty, and so goes to "A.Группа", while t2 and t4 go to the top one. The
    // second file has no such group, so it is added after A.
    const std::vector<Case> cases{
        {R"(<device><groups><group name="A"/><group/><group parent="A"/></groups><tags>)"
         R"(<tag name="t1" group="A"/><tag name="t2"/><tag name="t3" group="A."/><tag name="t4" group="Z"/>)"
         R"(<tag name="t5" group="A"/></tags></device>)",
         {"g:A", "g:Группа", "g:A.Группа", "t:Dev.A.t1", "t:Dev.Группа.t2", "t:Dev.A.Группа.t3",
          "t:Dev.Группа.t4", "t:Dev.A.t5"},
         {"Устройство \"Dev\": тег \"t2\" без группы загружен в группу \"Группа\".",
          "Устройство \"Dev\": группа \"A.\" тега \"t3\" не найдена, тег загружен в группу \"A.Группа\".",
          "Устройство \"Dev\": группа \"Z\" тега \"t4\" не найдена, тег загружен в группу \"Группа\"."}},
        {R"(<device><groups><group name="A"/></groups><tags><tag name="t1" group=""/>)"
         R"(<tag name="t2" group="A"/></tags></device>)",
         {"g:A", "g:Группа", "t:Dev.Группа.t1", "t:Dev.A.t2"},
         {"Устройство \"Dev\": тег \"t1\" без группы загружен в группу \"Группа\"."}},
    };
    // Both loaders run over the same cases with the same expectations, so a difference between
    // them shows up here.
    for (bool grouped : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(grouped ? "LoadGroupedTags " : "LoadUserTags ") + c.file);
            // Drops the lines of the previous round, which would otherwise be counted against this
            // case.
            Capture->Take();
            TCSVTestDevice device;
            device.Init();
            device.SetName("Dev");
            TXmlDocument document;
            LoadXmlText(document, c.file);
            const TXmlNode node = document.child("device");
            // The groups go in before the tags, because the tags refer to them by path.
            device.GetGroups().LoadSettings(node.child("groups"), false);
            if (grouped)
                LoadGroupedTags(device, node.child("tags"));
            else
                device.LoadUserTags(node);
            EXPECT_EQ(device.Names(), c.names);
            std::vector<std::string> lines;
            // Other records may be logged while loading, so just the lines about a tag's
            // replacement group are compared, in order.
            for (const std::string& line : Capture->Take())
                if (line.find("загружен в группу") != std::string::npos) lines.push_back(line);
            EXPECT_EQ(lines, c.lines);
        }
    }
}

TEST_F(DeviceCSVTest, FailingRowsAreLeftOutAndReported) {
    const std::string file = Dir + "/rows.csv";
    test::WriteFile(file,
                    Utf8ToAnsi("groups\r\nname;parent\r\nG;\r\n\r\n"
                               "blocks\r\nname;period;enableopc\r\nB;1000;true\r\nB2;x;true\r\n\"\"\r\n\r\n"
                               "tags\r\nname;type;group\r\nT;2;Нет\r\nA;2;G\r\nA;5;G\r\n;2;G\r\n"));
    Device.ImportFrom(file);

    // One good row survives in each section, so a failing row costs itself and not its section or
    // the whole import.
    EXPECT_EQ(Device.Names(), (std::vector<std::string>{"g:G", "b:B", "t:Устройство.G.A"}));
    EXPECT_TRUE(Device.GetReadBlocks().GetItem(0)->FEnableOPC);         // "true" in lower case
    EXPECT_EQ(Device.GetTags().GetItem(0)->GetVarType(), varSmallint);  // the first of the two
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Отсутствует группа к которой привязан тег \"T\"."));
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Тег с именем \"Устройство.G.A\" уже существует."));
    EXPECT_TRUE(
        Capture->Has("Устройство \"Устройство\": Поле \"period\": значение \"x\" — не число \"B2\"."));
    EXPECT_TRUE(Capture->Has(
        "Устройство \"Устройство\": Ошибка импорта из csv файла, не удалось разобрать строку #9: \"\"."));
    const auto boxes = TakeBoxes();
    // Several rows failed, yet the user gets one summary box; the details are in the log.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text,
              "При импорте настроек возникли ошибки.\n\rПодробности можно посмотреть в логах приложения.");
    EXPECT_EQ(boxes[0].Caption, "Импорт настроек из CSV файла");

    // A duplicate alone is no failed row: no box.
    test::WriteFile(file, "groups\r\nname;parent\r\nG;\r\ntags\r\nname;type;group\r\nA;2;G\r\nA;2;G\r\n");
    Device.ImportFrom(file);
    // The second file has no blocks section and B is gone: an import replaces what the device held
    // and doesn't add to it. The sections also follow each other without a blank line.
    EXPECT_EQ(Device.Names(), (std::vector<std::string>{"g:G", "t:Устройство.G.A"}));
    EXPECT_TRUE(TakeBoxes().empty());
}

// A group or tag row whose name the kind's rule refuses (a "." or one byte over the bound) is refused
// with the rule's reason and the import's error box; a name at the bound is imported whole.
TEST_F(DeviceCSVTest, ARowWhoseNameTheRuleRefusesIsRefusedWithTheRulesReason) {
    // "Ж" takes two bytes in UTF-8, so the loop ends exactly on the bound when MaxNameBytes is
    // even. In the file the letter is one byte, so the bound is being measured on the converted
    // name, not on the file's bytes.
    std::string longest;
    while (longest.size() < MaxNameBytes) longest += "Ж";
    const std::string over = "Z" + longest;
    const std::string file = Dir + "/long.csv";
    test::WriteFile(file, Utf8ToAnsi("groups\r\nname;parent\r\nG;\r\n" + longest + ";\r\n" + over +
                                     ";\r\nA.B;\r\ntags\r\nname;type;group\r\n" + longest + ";2;G\r\n" +
                                     over + ";2;G\r\nT.1;2;G\r\n"));
    Device.ImportFrom(file);

    EXPECT_EQ(Device.Names(), (std::vector<std::string>{"g:G", "g:" + longest, "t:Устройство.G." + longest}));
    for (const auto& [line, reason] : {std::pair{5, NameRefusal(TNameKind::nkGroup, over)},
                                       std::pair{6, NameRefusal(TNameKind::nkGroup, "A.B")},
                                       std::pair{10, NameRefusal(TNameKind::nkTag, over)},
                                       std::pair{11, NameRefusal(TNameKind::nkTag, "T.1")}}) {
        // An empty reason would mean the rule accepts the name, and the message check below would
        // then prove nothing.
        ASSERT_NE(reason, "");
        const std::string expected =
            "Устройство \"Устройство\": " + fmt::sprintf(ImportCSVTexts::NameRefused, line, reason) + ".";
        EXPECT_TRUE(Capture->Has(expected)) << expected;
    }
    // The overlong name must not be poured into the log; even its first hundred bytes are searched
    // for.
    EXPECT_EQ(Capture->Count(over.substr(0, 100)), 0u);
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, ImportCSVTexts::ImportHadErrors);
}

// A row that would make a nameless group or tag (an empty name field, a quoted empty one, a row
// shorter than its name column) is refused with a line naming it and the import's error box; a row of
// separators alone is a blank line and passes without a word.
TEST_F(DeviceCSVTest, ARowWithAnEmptyNameIsRefusedWithAMessage) {
    const std::string file = Dir + "/empty.csv";
    test::WriteFile(file, Utf8ToAnsi("groups\r\nname;parent\r\nG;\r\n;G\r\n\"\";G\r\n;;\r\n\r\n"
                                     "tags\r\nname;type;group\r\nA;2;G\r\n;2;G\r\n\"\";2;G\r\n;;\r\n"
                                     "tags\r\ntype;group;name\r\n2;G;B\r\n2;G\r\n2;G;\"\"\r\n"));
    Device.ImportFrom(file);

    EXPECT_EQ(Device.Names(), (std::vector<std::string>{"g:G", "t:Устройство.G.A", "t:Устройство.G.B"}));
    // The text is a format that takes the row number and then the row as it stands in the file,
    // quotes included.
    struct Refused {
        const char* text;
        int line;
        const char* row;
    };
    for (const Refused& r : {Refused{ImportCSVTexts::EmptyGroupName, 4, ";G"},
                             Refused{ImportCSVTexts::EmptyGroupName, 5, "\"\";G"},
                             Refused{ImportCSVTexts::EmptyTagName, 11, ";2;G"},
                             Refused{ImportCSVTexts::EmptyTagName, 12, "\"\";2;G"},
                             Refused{ImportCSVTexts::EmptyTagName, 17, "2;G"},
                             Refused{ImportCSVTexts::EmptyTagName, 18, "2;G;\"\""}}) {
        const std::string expected =
            "Устройство \"Устройство\": " + fmt::sprintf(r.text, r.line, r.row) + ".";
        EXPECT_TRUE(Capture->Has(expected)) << expected;
    }
    EXPECT_EQ(Capture->Count("Пустое имя"), 6u);
    const auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, ImportCSVTexts::ImportHadErrors);
    // The box's summary is one record of the device in the log, with no line of its own after it.
    EXPECT_EQ(
        Capture->CountLine("Устройство \"Устройство\": При импорте настроек возникли ошибки. Подробности "
                           "можно посмотреть в логах приложения."),
        1u);
    EXPECT_EQ(Capture->Count("Подробности"), 1u);
    // The box text has a line break in it, but a log record has to stay on one line, so the break
    // must have become a blank.
    for (const std::string& line : Capture->Lines())
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

TEST_F(DeviceCSVTest, AnImportThatFailsHalfWayLeavesTheDeviceAsItWas) {
    FillDevice(Device);
    const std::vector<std::string> before = Device.Names();
    // The pointer is kept to show that the very same tag object is still there, not an equal one
    // rebuilt after the failure. Outside holders of the tag depend on that.
    TTag* kept = Device.GetTags().GetItem(0);
    const std::string file = Dir + "/half.csv";
    // All three sections are well formed, so the failure comes from ProcessBlocksInfo and not from
    // a refused row.
    test::WriteFile(
        file, "groups\r\nname;parent\r\nX;\r\nblocks\r\nname\r\nY\r\ntags\r\nname;type;group\r\nZ;2;X\r\n");
    Device.FailBlocksInfo = true;

    // As the configuration runs it: on a worker, the main thread pumping meanwhile.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        Device.ImportFrom(file);
        // Set after ImportFrom has returned, so the pumping below lasts through the whole import,
        // its box included.
        done = true;
    });
    // Must not become an ASSERT: that would leave the test before join, and destroying a joinable
    // std::thread terminates the process.
    EXPECT_TRUE(Dispatcher.WaitPumping([&] { return done.load(); }, std::chrono::seconds(20)));
    worker.join();

    EXPECT_EQ(Device.Names(), before);
    EXPECT_EQ(Device.GetTags().GetItem(0), kept);
    EXPECT_TRUE(Capture->Has("Устройство \"Устройство\": Ошибка импорта: диск недоступен."));
    auto boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].Text, "Ошибка импорта: диск недоступен");
    // The import ran on the worker, so this shows that the box was handed over to the main thread.
    EXPECT_TRUE(boxes[0].OnMainThread);

    // Files that cannot be opened: the device unchanged, the reason shown.
    Device.ImportFrom(Dir + "/missing.csv");
    // The parent folders don't exist, so creating the file fails with ENOENT, the same cause as
    // the missing import file above but under its own text and caption.
    Device.ExportTo(Dir + "/no/such/folder.csv");
    EXPECT_EQ(Device.Names(), before);
    boxes = TakeBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].Text,
              "Невозможно открыть файл - " + Dir + "/missing.csv!\n\rОшибка - No such file or directory");
    EXPECT_EQ(boxes[0].Caption, "Импорт настроек из CSV файла");
    EXPECT_EQ(boxes[1].Text, "Не удалось создать файл: " + Dir + "/no/such/folder.csv\n" +
                                 std::generic_category().message(ENOENT));
    EXPECT_EQ(boxes[1].Caption, "Экспорт настроек в CSV файл");

    // Each failure is one record of the log, box or not.
    const std::string logged = "Устройство \"Устройство\": Невозможно открыть файл - " + Dir +
                               "/missing.csv! Ошибка - No such file or directory.";
    // The box breaks the message with "\n\r" before "Ошибка", while the log has one blank there
    // and a closing full stop.
    EXPECT_EQ(Capture->CountLine(logged), 1u);
    // Without a hook no box is recorded, but the failure must still reach the log: the count goes
    // from 1 to 2.
    SetMessageBoxHook(nullptr);
    Device.ImportFrom(Dir + "/missing.csv");
    EXPECT_EQ(Capture->CountLine(logged), 2u);
    // Counts the phrase anywhere in the log, so a second, differently worded record of the same
    // failure would be noticed.
    EXPECT_EQ(Capture->Count("Невозможно открыть файл"), 2u);
    EXPECT_TRUE(TakeBoxes().empty());
}

}  // namespace orvik
