/*
 * Drives a simulation device by hand, calling ProcessQueue step by step instead of running it in a
 * thread, so the tests can check what has happened after each step. The fixture builds and starts
 * the device, Queue puts in a write like a client's, and Write also steps until that write is
 * answered. The tests cover conversion and quality, the fail action, the timing of queued writes,
 * polling, CSV, and saved or cloned settings. AppSettings and the main dispatcher are shared by
 * the whole program, so they are set before each test and put back after it.
 */
#include "sources/SimulationUnit.h"

#include <gtest/gtest.h>

#include "core/Config.h"
#include "core/ConfigSpace.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "foundation/Dispatcher.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

// Device "Sim" with group "G", double "T1" and string "S", run started.
class SimulationTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSettings().Reset();
        AppSettings().FailAction = 0;  // keep
        SetMainDispatcher(&Dispatcher);
        Device.Init();
        Device.SetName("Sim");
        auto group = Device.CreateGroup(nullptr);
        group->SetName("G");
        // The raw pointer is taken before the group is moved into the device, because the
        // unique_ptr is empty afterwards.
        TGroup* g = group.get();
        Device.GetGroups().Add(std::move(group));
        T1 = AddTag("T1", g, varDouble);
        S = AddTag("S", g, varOleStr);
        Device.Start(false);
    }
    void TearDown() override {
        // The device is stopped while its dispatcher is still set; clearing the dispatcher first
        // would leave the running device without it.
        Device.Stop();
        SetMainDispatcher(nullptr);
        AppSettings().Reset();
    }
    TTag* AddTag(const std::string& name, TGroup* group, TVarType type) {
        std::unique_ptr<TTag> tag = Device.CreateTag();
        tag->SetName(name);
        tag->SetGroup(group);
        tag->SetVarType(type);
        tag->SetDescription("about " + name);
        tag->SetFullName("Sim.G." + name);
        TTag* raw = tag.get();
        // The tag is handed over by release, so the caller keeps a plain pointer that it must not
        // delete.
        Device.AddTag(tag.release());
        return raw;
    }
    // A client's write as the write paths queue it, kept until the device has stopped.
    TDeviceWriteTask* Queue(TTag* tag, const TVariant& value) {
        // The guard is held until the return, so setting the value and queuing the task happen in
        // one write section.
        TOPCWriteSectionGuard section;
        tag->SetWriteValue(value);
        std::unique_ptr<TDeviceWriteTask> task = Device.CreateWriteTask(nullptr);
        task->AddTag(tag, 0);
        Device.AddWriteTask(task.get());
        Writers.push_back(std::move(task));
        return Writers.back().get();
    }
    static std::string Text(TTag* tag) {
        const TVariant value = tag->GetValue();
        return value.IsNull() ? std::string() : value.AsString();
    }
    // Steps until the task is ready (two are enough); its one result.
    HRESULT Write(TTag* tag, const TVariant& value) {
        TDeviceWriteTask* task = Queue(tag, value);
        // The first step applies the value and the second marks the task ready.
        for (int i = 0; i < 2 && !task->GetReady(); ++i) Device.ProcessQueue();
        EXPECT_TRUE(task->GetReady());
        return task->GetWriteTask(0).Error;
    }

    // Members are destroyed in reverse order, so being declared before Device keeps the tasks
    // alive until the device is gone.
    std::vector<std::unique_ptr<TDeviceWriteTask>> Writers;  // outlive the device's run
    TPlainDispatcher Dispatcher;
    TSimulationDevice Device;
    TTag* T1 = nullptr;
    TTag* S = nullptr;
};

TEST_F(SimulationTest, WrittenValuesAreConvertedAndBadOnesAnswerFailure) {
    EXPECT_EQ(Write(T1, TVariant(std::string("12.5"))), HR_S_OK);
    EXPECT_DOUBLE_EQ(T1->GetValue().AsDouble(), 12.5);
    // The numbers are the OPC quality codes: 192 is good, 64 uncertain and 0 bad.
    EXPECT_EQ(T1->GetQuality(), 192);

    EXPECT_EQ(Write(T1, TVariant(std::string("abc"))), HR_E_FAIL);
    EXPECT_EQ(T1->GetQuality(), 0);
    EXPECT_DOUBLE_EQ(T1->GetValue().AsDouble(), 12.5);  // kept by the fail action

    EXPECT_EQ(Write(T1, TVariant::Null()), HR_S_OK);
    EXPECT_EQ(T1->GetQuality(), 64);

    // A hand write from the main window takes the same road without a task.
    T1->SetWriteValue(TVariant(3));
    Device.AddWriteTag(T1);
    EXPECT_FALSE(Device.ProcessQueue());
    EXPECT_DOUBLE_EQ(T1->GetValue().AsDouble(), 3.0);
    EXPECT_EQ(T1->GetQuality(), 192);
}

TEST_F(SimulationTest, FailActionZeroAppliesToABadWrite) {
    Write(T1, TVariant(7.0));
    // Under this setting the refused text replaces 7.0 with 0.0, where the fixture's setting of 0
    // would have kept it.
    AppSettings().FailAction = 1;
    EXPECT_EQ(Write(T1, TVariant(std::string("abc"))), HR_E_FAIL);
    EXPECT_EQ(T1->GetQuality(), 0);
    EXPECT_DOUBLE_EQ(T1->GetValue().AsDouble(), 0.0);
}

TEST_F(SimulationTest, QueuedWritesApplyOnePerTwoStepsAndReleaseTheirWriters) {
    TDeviceWriteTask* first = Queue(T1, TVariant(1.5));
    TDeviceWriteTask* second = Queue(S, TVariant(std::string("hello")));
    // Step 1 applies 1.5, step 2 completes the first task without touching S, step 3 applies
    // "hello" and step 4 completes the second task.
    Device.ProcessQueue();
    EXPECT_DOUBLE_EQ(T1->GetValue().AsDouble(), 1.5);
    EXPECT_FALSE(first->GetReady());
    EXPECT_NE(Text(S), "hello");
    Device.ProcessQueue();
    EXPECT_TRUE(first->GetReady());
    EXPECT_FALSE(second->GetReady());
    EXPECT_NE(Text(S), "hello");
    Device.ProcessQueue();
    EXPECT_EQ(Text(S), "hello");
    EXPECT_FALSE(second->GetReady());
    Device.ProcessQueue();
    EXPECT_TRUE(second->GetReady());
    EXPECT_EQ(second->GetWriteTask(0).Error, HR_S_OK);
}

TEST_F(SimulationTest, PollMakesEveryTagReportAgain) {
    Write(T1, TVariant(2.0));
    // This extra step lets the tags report, so that the poll flag starts out clear.
    Device.ProcessQueue();
    ASSERT_FALSE(T1->FPollFlag);
    TSystemTag* poll = Device.GetPollTag();
    ASSERT_NE(poll, nullptr);
    EXPECT_EQ(Device.GetEnableTag(), nullptr);
    poll->SetWriteValue(TVariant(true));
    Device.ProcessSystemTags();
    EXPECT_TRUE(poll->GetValue().AsBool());
    EXPECT_TRUE(T1->FPollFlag);
    EXPECT_TRUE(S->FPollFlag);
    Device.ProcessQueue();  // the unchanged values are reported and the flags spent
    EXPECT_FALSE(T1->FPollFlag);
}

TEST_F(SimulationTest, CsvHasOnlyNameTypeGroupAndDescription) {
    const std::string path = test::MakeTempDir("sim") + "/sim.csv";
    Device.ExportTo(path);
    const std::string text = test::ReadFile(path);
    const auto tags = text.find("tags\r\n");
    ASSERT_NE(tags, std::string::npos);
    // The marker "tags" with its CR and LF is 6 characters long, so this is the start of the
    // header line.
    const auto header = tags + 6;
    EXPECT_EQ(text.substr(header, text.find("\r\n", header) - header), "name;type;group;desc");
    // The device overrides ExportBlocks with an empty body, so no such section is written.
    EXPECT_EQ(text.find("blocks"), std::string::npos);

    // Read back into a fresh device: the same tags with their types and descriptions.
    TSimulationDevice copy;
    copy.Init();
    copy.SetName("Sim");
    copy.ImportFrom(path);
    // Tags come back in the order they were added, so index 0 is T1 and index 1 is S.
    ASSERT_EQ(copy.GetTags().GetCount(), 2u);
    EXPECT_EQ(copy.GetTags().GetItem(0)->GetVarType(), varDouble);
    EXPECT_EQ(copy.GetTags().GetItem(1)->GetDescription(), "about S");
    EXPECT_EQ(copy.GetTags().GetItem(1)->GetGroup()->GetName(), "G");
}

TEST_F(SimulationTest, SettingsRoundTripAndCopies) {
    std::string type;
    Device.GetDeviceTypeString(type);
    EXPECT_EQ(type, "Симуляция");
    EXPECT_EQ(Device.GetDeviceType(), dtSimulation);
    // The two are Poll and Description, the ones MakeSystemTags creates.
    ASSERT_EQ(Device.GetSystemTags().GetCount(), 2u);

    TXmlDocument doc;
    LoadXmlText(doc, "<device/>");
    Device.SaveSettings(*CreateXmlNode(doc.document_element()));
    TSimulationDevice loaded;
    loaded.Init();
    loaded.LoadSettings(doc.document_element());
    ASSERT_EQ(loaded.GetTags().GetCount(), 2u);
    EXPECT_EQ(loaded.GetTags().GetItem(1)->GetFullName(), "Sim.G.S");
    const std::unique_ptr<TDevice> clone = loaded.CloneSelf();
    EXPECT_EQ(clone->GetTags().GetCount(), 2u);
    // A clone must own tags of its own; sharing them would tie the lifetimes of the two devices
    // together.
    EXPECT_NE(clone->GetTags().GetItem(0), loaded.GetTags().GetItem(0));
}

}  // namespace
}  // namespace orvik
