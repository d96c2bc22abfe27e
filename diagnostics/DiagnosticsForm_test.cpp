/*
 * Runs the log viewer's window against a log socket server and checks what its tree, memo, label
 * and status bar come to show. The server lives in the test process or is started as a child, and
 * one test runs the viewer too as a program of its own. The window reads its socket and refreshes
 * on the main thread, so its state moves on while WaitFor runs the event loop: a test sends, waits
 * for a condition and then checks. The fixture sets the main dispatcher before a server or window
 * exists and clears it after they are gone.
 */
#include "diagnostics/DiagnosticsForm.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::diagnostics {

namespace {
using namespace std::chrono_literals;
// An upper bound, not a delay: a wait ends as soon as its condition holds.
constexpr int kWaitMs = 10000;

// A log socket server whose sources document is the test's own; records go to every client.
class TDocumentServer : public TPipeProtocolServer {
public:
    // Started in the body, when FDocument is already set, so a client that connects at once gets
    // the document.
    explicit TDocumentServer(std::string document) : FDocument(std::move(document)) { Start(); }
    // Deactivated here, while FDocument and the SendSources override still exist for a client
    // being served.
    ~TDocumentServer() override { GetPipeServer().SetActive(false); }
    bool SendSources(TPipeHandle pipe) override { return SendData(pipe, PrepareSourcesMessage(FDocument)); }
    void Send(const TLogRecord& record) {
        auto guard = Lock();
        for (TPipeHandle pipe : GetClients()) SendData(pipe, PrepareLogMessage(record));
    }

private:
    std::string FDocument;
};

// The windows are locals of the test bodies, so they are destroyed before TearDown takes the
// server and the dispatcher away. A test decides itself when, and whether, a server exists.
class DiagnosticsWindow : public ::testing::Test {
protected:
    void SetUp() override { SetMainDispatcher(&Dispatcher); }
    void TearDown() override {
        // The server goes first, so it still has the dispatcher while it shuts down; the global
        // pointer is cleared before the Dispatcher member dies.
        Server.reset();
        SetMainDispatcher(nullptr);
    }
    // A restart needs Server.reset() first: the new server is built before the assignment destroys
    // the old one, so otherwise both would exist at once.
    void StartServer(std::optional<TPipeSourcesInfo> info = std::nullopt) {
        Server = std::make_unique<TLogsPipeServer>();
        ASSERT_TRUE(Server->GetStartError().empty()) << Server->GetStartError();
        if (info) Server->SetSourcesProvider([info] { return info; });
    }
    void Log(const std::string& text, const std::string& source = "APPLICATION",
             TDateTime time = TDateTime::Now()) {
        Server->Send(TLogRecord(source, time, text));
    }
    static QTreeWidget& Tree(TMainForm& form) {
        return test::FindChild<QTreeWidget>(form, "SourcesTreeView");
    }
    static QString Memo(TMainForm& form) {
        return test::FindChild<QPlainTextEdit>(form, "LogsMemo").toPlainText();
    }
    static QString Label(TMainForm& form) { return test::FindChild<QLabel>(form, "SourceLabel").text(); }
    static QString Current(TMainForm& form) {
        const QTreeWidgetItem* item = Tree(form).currentItem();
        return item ? item->text(0) : QString("<none>");
    }
    // The texts of the memo's lines without their time stamps.
    static QStringList Texts(TMainForm& form) {
        QStringList texts;
        // In "05.03.2024 14:07:09.042 - два" the separator is found at 23, so the text starts at
        // 26. The first separator counts, so a text with " - " of its own stays whole. An empty
        // memo gives an empty list.
        for (const QString& line : Memo(form).split('\n', Qt::SkipEmptyParts))
            texts << line.mid(line.indexOf(" - ") + 3);
        return texts;
    }
    static bool WaitFor(const std::function<bool()>& done, int ms = kWaitMs) {
        return QTest::qWaitFor(done, ms);
    }

    // Declared before Server, so it is destroyed after it.
    TQtDispatcher Dispatcher;
    std::unique_ptr<TLogsPipeServer> Server;
};
}  // namespace

TEST_F(DiagnosticsWindow, StartsEmptyWithoutAServerThenShowsTheApplicationNewestFirst) {
    TMainForm form;
    form.show();
    EXPECT_EQ(form.windowTitle(), "Диагностика");
    EXPECT_TRUE(form.GetRunning());
    EXPECT_FALSE(test::FindChild<QToolButton>(form, "ResumeToolButton").isEnabled());
    EXPECT_TRUE(test::FindChild<QToolButton>(form, "StopToolButton").isEnabled());
    // Several refreshes with no server: an empty window and no box (an unscripted one fails the test).
    QSignalSpy ticks(&test::FindChild<QTimer>(form, "Timer1"), &QTimer::timeout);
    // Three ticks mean that the refresh has tried to reconnect repeatedly, so the empty window
    // below is a settled state and not just the first moment.
    ASSERT_TRUE(WaitFor([&] { return ticks.count() >= 3; }));
    EXPECT_EQ(Tree(form).topLevelItemCount(), 0);
    EXPECT_TRUE(Memo(form).isEmpty());

    StartServer();
    // Nothing here runs the event loop before the wait, so the window reconnects after both sends
    // and gets these records from the server's cache.
    Log("первая");
    Log("вторая");
    // The short limit is part of the check: at a refresh every 100 ms, reconnecting and showing
    // the records has about ten ticks.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Texts(form) == QStringList{"вторая", "первая"};
        },
        1000))
        << Memo(form).toStdString();
    EXPECT_EQ(Current(form), "Приложение");
    EXPECT_EQ(Label(form), "Приложение");
    EXPECT_EQ(TMainForm::NodeImage(*Tree(form).currentItem()), kSourceImage);
    // The top line is the newest record, here with its full time stamp down to the milliseconds.
    const QString first = Memo(form).split('\n')[0];
    EXPECT_TRUE(
        QRegularExpression(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3} - вторая$)").match(first).hasMatch())
        << first.toStdString();

    // Unlike the first two, this record arrives over the connection that is already open.
    Log("третья");
    EXPECT_TRUE(WaitFor([&] { return Texts(form) == QStringList{"третья", "вторая", "первая"}; }));
}

TEST_F(DiagnosticsWindow, AChannelsSourceStandsUnderItsGroupAndAGroupShowsNothing) {
    TPipeSourcesInfo info;
    info.Channels = {"K1"};
    StartServer(info);
    TMainForm form;
    Log("канал", "K1");
    // The application's source is top-level item 0, so the channels' group exists once the count
    // passes 1.
    ASSERT_TRUE(WaitFor([&] { return Tree(form).topLevelItemCount() > 1; }));
    QTreeWidgetItem* group = Tree(form).topLevelItem(1);
    EXPECT_EQ(group->text(0), "Каналы связи");
    EXPECT_EQ(TMainForm::NodeImage(*group), kGroupImage);
    ASSERT_EQ(group->childCount(), 1);
    EXPECT_EQ(group->child(0)->text(0), "K1");
    Tree(form).setCurrentItem(group->child(0));
    EXPECT_TRUE(WaitFor([&] { return Texts(form) == QStringList{"канал"} && Label(form) == "K1"; }));

    // Moving from a source to its group must blank what the source had shown, not leave the old
    // text standing.
    Tree(form).setCurrentItem(group);
    EXPECT_TRUE(WaitFor([&] { return Label(form).isEmpty() && Memo(form).isEmpty(); }));
}

TEST_F(DiagnosticsWindow, TheTreeEmptiesWhenTheServerStopsAndComesBackWithTheCachedRecords) {
    StartServer();
    TMainForm form;
    Log("до");
    ASSERT_TRUE(WaitFor([&] { return Texts(form) == QStringList{"до"}; }));

    // Closing the server's end is what the window notices; its tree and memo must empty without
    // any action by the user.
    Server.reset();
    EXPECT_TRUE(WaitFor([&] { return Tree(form).topLevelItemCount() == 0 && Memo(form).isEmpty(); }));

    StartServer();
    // The consumer keeps 100 records, so of these 120 the numbers 1 to 20 drop out: 120 stands on
    // top and 21 at the bottom. The earlier "до" belonged to the previous server and must not
    // return.
    for (int n = 1; n <= 120; ++n) Log(std::to_string(n));
    ASSERT_TRUE(WaitFor([&] { return Texts(form).size() == 100; })) << Memo(form).toStdString();
    EXPECT_EQ(Current(form), "Приложение");
    EXPECT_EQ(Texts(form).front(), "120");
    EXPECT_EQ(Texts(form).back(), "21");
}

TEST_F(DiagnosticsWindow, TheStatusBarSaysItWaitsForTheServerUntilItAnswersAgain) {
    constexpr int kLimitMs = 60000;
    TMainForm form;
    form.show();
    auto& status = test::FindChild<QLabel>(form, "StatusPanel");
    auto waiting = [&] { return status.text().toStdString() == FormTexts::WaitingForServer; };
    // Checked without a wait: the constructor has to leave the waiting text in place before any
    // refresh has run.
    EXPECT_TRUE(waiting()) << status.text().toStdString();
    EXPECT_TRUE(status.isVisible());

    StartServer();
    ASSERT_TRUE(WaitFor([&] { return Current(form) == "Приложение"; }, kLimitMs));
    // No wait here either: once the source is selected, the waiting text must already be gone.
    EXPECT_TRUE(status.text().isEmpty()) << status.text().toStdString();

    // The server goes: the emptied window says why, also while its refresh is stopped.
    QTest::mouseClick(&test::FindChild<QToolButton>(form, "StopToolButton"), Qt::LeftButton);
    Server.reset();
    // The timer is off, so this change has to come from the disconnect event of the socket and not
    // from a refresh.
    EXPECT_TRUE(WaitFor([&] { return waiting() && Tree(form).topLevelItemCount() == 0; }, kLimitMs))
        << status.text().toStdString();

    StartServer();
    // Reconnecting is the refresh's work, so the stopped window needs this click before it can
    // find the new server.
    QTest::mouseClick(&test::FindChild<QToolButton>(form, "ResumeToolButton"), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return Current(form) == "Приложение" && status.text().isEmpty(); }, kLimitMs))
        << status.text().toStdString();
}

TEST_F(DiagnosticsWindow, StopFreezesTheTextWhileRecordsAreKeptAndResumeShowsThem) {
    StartServer();
    TMainForm form;
    // Sees every record the window receives, whether it shows them or not.
    auto witness = std::make_shared<TLogsConsumer>(std::vector<std::string>{"*"});
    // Added before the first record is sent, so the witness counts "0" as well.
    form.GetLogs().AddConsumer(witness);
    Log("0");
    ASSERT_TRUE(WaitFor([&] { return Texts(form) == QStringList{"0"}; }));

    QTest::mouseClick(&test::FindChild<QToolButton>(form, "StopToolButton"), Qt::LeftButton);
    EXPECT_FALSE(form.GetRunning());
    EXPECT_TRUE(test::FindChild<QToolButton>(form, "ResumeToolButton").isEnabled());
    EXPECT_FALSE(test::FindChild<QToolButton>(form, "StopToolButton").isEnabled());
    for (int n = 1; n <= 5; ++n) Log(std::to_string(n));
    // Six is "0" plus the five new records. Waiting for them proves that they have reached the
    // window, so the unchanged memo below shows a freeze and not a late delivery.
    ASSERT_TRUE(WaitFor([&] { return witness->ExtractLogs().size() == 6; }));
    EXPECT_EQ(Texts(form), QStringList{"0"});

    QTest::mouseClick(&test::FindChild<QToolButton>(form, "ResumeToolButton"), Qt::LeftButton);
    EXPECT_TRUE(form.GetRunning());
    // The source's own consumer went on collecting while the timer was off, so one refresh brings
    // all six, newest first.
    EXPECT_TRUE(WaitFor([&] { return Texts(form) == (QStringList{"5", "4", "3", "2", "1", "0"}); }));
}

TEST_F(DiagnosticsWindow, ASourceWithoutCaptionCollectsAndRecordsOfOneMillisecondBothShow) {
    TDocumentServer server("<root><sources><source name=\"X\"/></sources></root>");
    TMainForm form;
    // This server's Send reaches just the clients connected at that moment and keeps nothing for
    // later ones, so the client must be counted before the first record goes out.
    ASSERT_TRUE(
        WaitFor([&] { return Tree(form).topLevelItemCount() == 1 && server.GetClients().size() == 1; }));
    EXPECT_EQ(Current(form), "");
    const TDateTime time = TDateTime::Encode(2024, 3, 5, 14, 7, 9, 42);
    // Both records carry the same time, so arrival order decides and the later one stands on top.
    // The record of "Y" must not appear, since the document names "X" alone.
    server.Send(TLogRecord("X", time, "один"));
    server.Send(TLogRecord("X", time, "два"));
    server.Send(TLogRecord("Y", time, "чужая"));
    EXPECT_TRUE(WaitFor([&] {
        return Memo(form) == "05.03.2024 14:07:09.042 - два\n05.03.2024 14:07:09.042 - один";
    })) << Memo(form).toStdString();
    EXPECT_TRUE(Label(form).isEmpty());
}

TEST_F(DiagnosticsWindow, TwoWindowsOfOneProcessEachHaveTheirConnection) {
    StartServer();
    TMainForm first, second;
    // Two clients on the server show that the windows do not share one connection.
    ASSERT_TRUE(WaitFor([&] { return Server->GetClients().size() == 2; }));
    Log("обоим");
    EXPECT_TRUE(WaitFor(
        [&] { return Texts(first) == QStringList{"обоим"} && Texts(second) == QStringList{"обоим"}; }));
}

TEST_F(DiagnosticsWindow, NewWindowStartsTheProgramAgainWithoutArguments) {
    const std::string root = test::MakeTempDir("new-window");
    const std::string program = root + "/program", out = root + "/arguments";
    // The script writes its argument count to a temporary file and then renames it, so the wait
    // cannot see a half-written result.
    test::WriteFile(program, "#!/bin/sh\necho \"$#\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\n");
    // Without the execute permission the script could not be started as a program.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    TMainForm form;
    form.SetProgramFile(program);
    QTest::mouseClick(&test::FindChild<QToolButton>(form, "NewWindowsToolButton"), Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return test::ReadFile(out) == "0\n"; }));
}

TEST_F(DiagnosticsWindow, ShowsTheRealServersApplicationLog) {
    const std::string root = std::getenv("ALLUSERSPROFILE");
    std::string config = test::ReadFile(ORVIK_SOURCE_DIR + "/examples/demo.cfx");
    // The demo's fixed ports are swapped for unused ones, so the test does not collide with
    // another server on the machine. The assertion stops the test if the demo file no longer has
    // the expected text.
    for (const char* port : {"port=\"15020\"", "port=\"4840\""}) {
        const auto at = config.find(port);
        ASSERT_NE(at, std::string::npos);
        config.replace(at, std::strlen(port), "port=\"" + std::to_string(test::UnusedTcpPort()) + "\"");
    }
    test::WriteFile(root + "/demo.cfx", config);
    test::TChildProcess server;
    // The display variables are removed, so the server runs without a screen even when the tests
    // have one.
    server.Start(ORVIK_BINARY, {"-CONFIG:" + root + "/demo.cfx"},
                 {{"DISPLAY", test::TChildProcess::Unset},
                  {"WAYLAND_DISPLAY", test::TChildProcess::Unset},
                  {"QT_QPA_PLATFORM", test::TChildProcess::Unset},
                  {"INVOCATION_ID", test::TChildProcess::Unset},
                  {"ORVIK_UNIT_DIR", root + "/units"}},
                 root + "/orvik.txt");
    TMainForm form;
    // The window is usually up before the server listens, so this also covers reconnecting; the
    // long limit allows for a whole process start.
    EXPECT_TRUE(WaitFor(
        [&] { return Current(form) == "Приложение" && Texts(form).contains("Запуск опроса устройств"); },
        60000))
        << Memo(form).toStdString() << test::ReadFile(root + "/orvik.txt");
    // How the server stops is its own tests' business.
    server.Signal(SIGTERM);
    server.Wait(60s);
}

TEST_F(DiagnosticsWindow, TheProgramConnectsToTheServerOfItsDataFolderAndAgainAfterARestart) {
    const std::string root = std::getenv("ALLUSERSPROFILE");
    test::TChildProcess viewer;
    // The program's own start takes what it takes: it is up once it holds a first connection.
    StartServer();
    viewer.Start(DIAGNOSTICS_BINARY, {}, {{"QT_QPA_PLATFORM", "offscreen"}}, root + "/viewer.txt");
    // The start of the program is waited for here with the full limit, so the shorter limit below
    // measures reconnecting alone.
    ASSERT_TRUE(WaitFor([&] { return Server->GetClients().size() == 1; }))
        << test::ReadFile(root + "/viewer.txt");
    // The second round shows that reconnecting works repeatedly and not just once.
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        Server.reset();
        StartServer();
        // The server object is new and starts with no clients, so a count of 1 is a fresh
        // connection.
        EXPECT_TRUE(WaitFor([&] { return Server->GetClients().size() == 1; }, 3000))
            << test::ReadFile(root + "/viewer.txt");
    }
    // The connections must come from the same process, not from one that died on the way.
    EXPECT_TRUE(viewer.Running());
    viewer.Signal(SIGTERM);
    viewer.Wait(10s);
}

}  // namespace orvik::diagnostics
