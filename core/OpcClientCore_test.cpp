/*
 * Google tests for the client core: the server list, the settings, log and write queue of a server
 * client, and the tree of item groups. TTestServerClient stands in for a real server, with its
 * connection state and its answer to writes set directly through public fields. Time in the repeat
 * test comes from a variable, so nothing waits there, while the thread test runs for one real
 * second. Write tests share TWriteFixture, which keeps the server started for the life of a test;
 * their tasks stay owned by the test, and the server gets only raw pointers.
 */
#include "core/OpcClientCore.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "core/testing/OpcClientTestServer.h"
#include "foundation/AuxilFunctions.h"
#include "tests/support/LogCapture.h"

namespace orvik {
namespace {

using test::TTestServerClient;

// The list takes the ownership; the returned pointer lets a test compare identity later. It must
// not be used once the server has been removed from its list.
TTestServerClient* AddServer(TOPCServersList& list, const std::string& name) {
    auto server = std::make_unique<TTestServerClient>();
    server->FName = name;
    auto* raw = server.get();
    list.Add(std::move(server));
    return raw;
}

TEST(OPCServersList, FindsByGuidAndNameAcrossRemoveExtractAndClone) {
    TOPCServersList list;
    TTestServerClient* a = AddServer(list, "Котельная");
    TTestServerClient* b = AddServer(list, "Middle");
    TTestServerClient* c = AddServer(list, "Plant");
    // GUID texts are taken out as copies before anything is removed, because gb is looked up after
    // b has left the list and b can no longer be asked.
    const std::string ga = a->GetGuidString(), gb = b->GetGuidString(), gc = c->GetGuidString();

    // By GUID text in any letter case; by name with the Latin letters in any case, every other
    // letter exactly as written.
    std::string lower = gc;
    for (char& ch : lower) ch = LowerAscii(ch);
    EXPECT_EQ(list.Find(lower), c);
    EXPECT_EQ(list.FindByName("Котельная"), a);
    // Only Latin letters fold, so the same Cyrillic word in capitals is a different name.
    EXPECT_EQ(list.FindByName("КОТЕЛЬНАЯ"), nullptr);
    EXPECT_EQ(list.FindByName("plant"), c);
    EXPECT_EQ(list.FindByName("PLANT"), c);
    EXPECT_EQ(list.FindByName("Nobody"), nullptr);

    list.Remove(b);
    EXPECT_EQ(list.Find(gb), nullptr);
    EXPECT_EQ(list.IndexOf(gb), -1);
    EXPECT_EQ(list.Find(ga), a);
    EXPECT_EQ(list.Find(gc), c);
    // Removing the middle server closes the gap: c moves from index 2 to 1.
    EXPECT_EQ(list.IndexOf(gc), 1);
    EXPECT_EQ(list.GetServer(-1), nullptr);
    // Two servers are left, so GetCount() gives 2, the first index past the end; like -1 it yields
    // null and does not raise.
    EXPECT_EQ(list.GetServer(static_cast<long>(list.GetCount())), nullptr);

    // Copies keep their GUIDs and settings, as separate objects.
    c->SetHost("h");
    c->SetDelimiter("/");
    const std::unique_ptr<TOPCServersList> copy = list.CloneSelf();
    ASSERT_EQ(copy->GetCount(), 2u);
    TOPCServerClient* cc = copy->Find(gc);
    ASSERT_NE(cc, nullptr);
    // Same GUID but another address: the copy is found by the original's GUID, yet changing one
    // does not touch the other.
    EXPECT_NE(cc, c);
    EXPECT_EQ(cc->FName, "Plant");
    EXPECT_EQ(cc->GetHost(), "h");
    EXPECT_EQ(cc->GetDelimiter(), "/");

    TOPCServersList target;
    AddServer(target, "Existing");
    list.ExtractTo(target);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.Find(ga), nullptr);
    // Extracted servers go behind those already there and keep their order: "Existing" at 0, a at
    // 1, c at 2. The pointers are unchanged, so the objects moved and were not cloned.
    ASSERT_EQ(target.GetCount(), 3u);
    EXPECT_EQ(target.GetServer(1), a);
    EXPECT_EQ(target.GetServer(2), c);
    EXPECT_EQ(target.IndexOf(gc), 2);
}

TEST(OPCServerClient, DelimiterAndKeysLoadAndSave) {
    struct Case {
        const char* delim;
        const char* loaded;
    };
    // A delimiter must be exactly one character, or "." is used: "ab" has two and "" has none. "Ж"
    // passes although it takes two bytes in UTF-8, so the length is not counted in bytes.
    for (const Case& c : {Case{"ab", "."}, Case{"", "."}, Case{"/", "/"}, Case{"Ж", "Ж"}}) {
        TXmlDocument doc;
        LoadXmlText(doc,
                    std::string("<server name=\"Plant\" host=\"h1\" desc=\"d\" delim=\"") + c.delim + "\"/>");
        TTestServerClient server;
        server.LoadSettings(doc.document_element());
        EXPECT_EQ(server.GetDelimiter(), c.loaded) << c.delim;
        EXPECT_EQ(server.FName, "Plant");
        EXPECT_EQ(server.GetHost(), "h1");
        EXPECT_EQ(server.GetDescription(), "d");
    }
    // Missing keys keep the values before loading.
    TXmlDocument doc;
    LoadXmlText(doc, "<server/>");
    TTestServerClient server;
    server.FName = "Kept";
    // "/" differs from the "." that an unusable delimiter falls back to, so the check below can
    // tell a kept value from a reset one.
    server.SetDelimiter("/");
    server.LoadSettings(doc.document_element());
    EXPECT_EQ(server.FName, "Kept");
    EXPECT_EQ(server.GetDelimiter(), "/");
}

TEST(OPCServerClient, LogRepeatsAreSuppressedForFiveMinutes) {
    test::TLogCaptureScope scope;
    test::TLogCapture& log = scope.Capture();
    TTestServerClient server;
    server.FName = "Plant";
    server.FType = TOPCServerClient::OPCUA;
    std::uint64_t now = 1000000;
    // The clock reads the local variable by reference, so each change of now moves the server's
    // time at once.
    server.SetLogTickSource([&] { return now; });
    auto count = [&](const std::string& text) { return log.Find(text, "Plant").size(); };

    server.MakeLogMessage("lost");
    now += 1000;
    server.MakeLogMessage("lost");
    EXPECT_EQ(count("lost"), 1u);
    // Now stands at 1300000, a full period after the first line but only 299000 ms after the
    // suppressed one. The repeat is logged, so a suppressed message does not restart the period,
    // and the end of the period already counts as expired.
    now += TOPCServerClient::LogRepeatPeriod - 1000;  // 300000 ms after the first
    server.MakeLogMessage("lost");
    EXPECT_EQ(count("lost"), 2u);

    // Only the last text is remembered; force always logs.
    server.MakeLogMessage("A");
    server.MakeLogMessage("B");
    server.MakeLogMessage("A");
    // All three calls share one tick. The second "A" still gets through because "B" had replaced
    // it as the remembered text.
    EXPECT_EQ(count("A"), 2u);
    EXPECT_EQ(count("B"), 1u);
    server.MakeLogMessage("A", true);
    EXPECT_EQ(count("A"), 3u);
    const auto lines = log.Find("A", "Plant");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().SourceCode, lscOPCUA);

    // A start forgets the last text.
    server.Start();
    server.MakeLogMessage("A");
    // The clock has not moved since the forced line, so without the reset in Start this repeat
    // would have been suppressed.
    EXPECT_EQ(count("A"), 4u);
    server.Stop();
}

// Eight threads log through one server for a second. The order in which texts meet is not fixed,
// so only a lower bound is checked. Each thread forces its message at i = 0 and then at every
// 50th, which gives lines even where repeats are suppressed.
TEST(OPCServerClient, LogFromManyThreadsIsSafe) {
    test::TLogCaptureScope scope;
    TTestServerClient server;
    server.FName = "Busy";
    std::vector<std::thread> threads;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // t is captured by value because the loop changes it while threads are running; the rest is
    // captured by reference and outlives them through the joins below. Thread 0 sends messages 0,
    // 1, 2 in turn, thread 1 starts at 1, so neighbours keep changing the last text.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            int i = 0;
            while (std::chrono::steady_clock::now() < end) {
                server.MakeLogMessage("message " + std::to_string((t + i) % 3), i % 50 == 0);
                ++i;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_GE(scope.Capture().Count("message", "Busy"), 3u);
}

// A started server with two tags. Tags is declared before server, so the server is destroyed
// first, while the tags still exist. Tasks hold raw pointers to these tags and must therefore be
// declared after the fixture.
struct TWriteFixture {
    TWriteFixture() {
        for (auto& tag : Tags) tag = std::make_unique<TSimpleTag>();
        server.Start();
    }
    ~TWriteFixture() { server.Stop(); }
    // Tags go in by array order, so GetWriteTask(1) belongs to Tags[1], which the single-tag
    // failure check relies on.
    std::unique_ptr<TOPCWriteTask> MakeTask() {
        auto task = std::make_unique<TOPCWriteTask>();
        for (std::uint32_t i = 0; i < Tags.size(); ++i) task->AddTag(Tags[i].get(), i);
        return task;
    }
    // True also for a task that has no results at all.
    static bool AllResults(const TOPCWriteTask& task, HRESULT result) {
        for (std::size_t i = 0; i < task.GetResultsCount(); ++i)
            if (task.GetWriteTask(i).Error != result) return false;
        return true;
    }
    std::array<std::unique_ptr<TSimpleTag>, 2> Tags;
    TTestServerClient server;
};

TEST(OPCServerClient, WriteTasksFinishAsFailedWhenTheyCannotBeQueued) {
    TWriteFixture f;
    // Disconnected: finished at once, nothing asked of the server.
    auto task = f.MakeTask();
    // Results are preset to success so that the HR_E_FAIL seen afterwards can only come from
    // AddWriteOperation.
    task->SetResultForAll(HR_S_OK);
    f.server.AddWriteOperation(task.get());
    EXPECT_EQ(task->GetTaskState(), otsFinished);
    EXPECT_TRUE(TWriteFixture::AllResults(*task, HR_E_FAIL));
    EXPECT_TRUE(task->GetTags().GetIsEmpty());
    EXPECT_EQ(f.server.FPrepared, 0);
    EXPECT_EQ(f.server.GetWriteOperationsCount(), 0u);

    // Connected but refused by the kind.
    f.server.FConnected = true;
    f.server.FMode = TTestServerClient::TMode::Refuse;
    auto refused = f.MakeTask();
    f.server.AddWriteOperation(refused.get());
    EXPECT_EQ(refused->GetTaskState(), otsFinished);
    EXPECT_TRUE(TWriteFixture::AllResults(*refused, HR_E_FAIL));
    EXPECT_EQ(f.server.GetWriteOperationsCount(), 0u);
}

TEST(OPCServerClient, FinishAllOperationsFailsEveryQueuedTaskOnce) {
    TWriteFixture f;
    f.server.FConnected = true;
    std::vector<std::unique_ptr<TOPCWriteTask>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(f.MakeTask());
        f.server.AddWriteOperation(tasks.back().get());
        // With a connection and the test server's initial mode the task is accepted and stays
        // pending until something finishes it.
        EXPECT_EQ(tasks.back()->GetTaskState(), otsInProcess);
    }
    EXPECT_EQ(f.server.GetWriteOperationsCount(), 3u);
    // One result set by the server before the loss is overwritten: the task failed as a whole.
    tasks[1]->GetWriteTask(0).Error = HR_S_OK;
    // The tasks must still be alive here, as the queue refers to objects owned by the vector
    // above.
    f.server.FinishAllOperations(true);
    EXPECT_EQ(f.server.GetWriteOperationsCount(), 0u);
    for (const auto& task : tasks) {
        EXPECT_EQ(task->GetTaskState(), otsFinished);
        EXPECT_TRUE(TWriteFixture::AllResults(*task, HR_E_FAIL));
    }

    // A completed write keeps what the server answered; one failed tag is marked alone.
    auto task = f.MakeTask();
    f.server.AddWriteOperation(task.get());
    {
        // Results of a queued task are changed under the server's lock; the inner braces release
        // it before the calls that follow.
        auto guard = f.server.Lock();
        task->SetResultForAll(HR_S_OK);
    }
    // A local operation over the same task, not the entry held by the server; it is enough for
    // SetErrorForTag to find the tag's result.
    TOPCServerClient::TWriteOperation operation(task.get());
    f.server.SetErrorForTag(&operation, f.Tags[1].get());
    // Passing false keeps the results as they are, so the first tag stays at success and only the
    // second shows the failure.
    f.server.FinishWriteTask(task.get(), false);
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
    EXPECT_EQ(task->GetWriteTask(1).Error, HR_E_FAIL);
    EXPECT_EQ(f.server.GetWriteOperationsCount(), 0u);
}

// A group's own delimiter stands before its name: C was made with "/", hence "A.B/C", although its
// parent uses ".". Unlike server names, browse ids are matched with letter case.
TEST(OPCItemsGroup, FullPathAndChildLookup) {
    TOPCItemsGroup top("A", ".", nullptr);
    TOPCItemsGroup* b = top.AddGroup(std::make_unique<TOPCItemsGroup>("B", ".", &top));
    TOPCItemsGroup* c = b->AddGroup(std::make_unique<TOPCItemsGroup>("C", "/", b));
    top.AddItem(std::make_unique<TOPCItem>("x", "A.x", "", varDouble, TTagAccessType::atRead));
    EXPECT_EQ(top.GetFullPath(), "A");
    EXPECT_EQ(b->GetFullPath(), "A.B");
    EXPECT_EQ(c->GetFullPath(), "A.B/C");
    EXPECT_EQ(top.GetGroupByBrowseId("B"), b);
    EXPECT_EQ(top.GetGroupByBrowseId("b"), nullptr);
    EXPECT_EQ(top.GetGroupByBrowseId("C"), nullptr);  // direct children only
}

}  // namespace
}  // namespace orvik
