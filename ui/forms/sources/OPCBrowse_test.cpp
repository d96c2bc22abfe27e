// Browsing a foreign OPC server from the windows: the wait window over the worker task (animation,
// refused closes, cancel, errors), the choice of a tag or a group against the node-opcua test
// server, and the browse's questions asked on the main thread.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/OpcClientTestServer.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/OSUnit.h"
#include "foundation/ScopeGuard.h"
#include "opcua/UaBrowse.h"
#include "opcua/UaClient.h"
#include "opcua/testing/UaClientTestServer.h"
#include "sources/OPCDAClientUnit.h"
#include "sources/OPCUAClientUnit.h"
#include "tests/support/FakeDaServer.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/ScriptedSeams.h"
#include "ui/forms/sources/OPCBrowseFormUnit.h"

namespace orvik::test {

namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The label's text without its dots. The animation test appends the dots it expects, so both sides
// of the comparison come from this one string.
const std::string Waiting = "Идет чтение конфигурации OPC сервера. Пожалуйста, подождите";

// Sends a real press and release instead of calling the slot, so the button's enabled state counts
// as it does for a user.
void OPCBrowseClick(const QWidget& form, const char* button) {
    QTest::mouseClick(&FindChild<QPushButton>(form, button), Qt::LeftButton);
}

// A browse that waits until it is cancelled or let go, or fails at once.
class TBlockingServer : public TTestServerClient {
public:
    // Runs on the worker's thread and blocks there until a flag is raised. The flags are tested by
    // the predicate, so a cancel that comes before the wait has begun ends it at once and is not
    // lost. The 60 s limit keeps a test that forgets to cancel from hanging; the browse then
    // returns true, because only a cancel gives false.
    bool BrowseOPCServer(TOPCItemsGroup*, bool, bool, const std::string&) override {
        if (Fail) throw Exception("Обзор прерван");
        std::unique_lock g(FLock);
        FChanged.wait_for(g, 60s, [&] { return FCancelled || FReleased; });
        return !FCancelled;
    }
    // Called from a thread other than the one that waits. The flag is set under the mutex, so the
    // change cannot fall between the waiter's test of the predicate and its going to sleep. The
    // counter is atomic because it is raised outside the lock.
    void CancelBrowse() override {
        ++Cancels;
        std::lock_guard g(FLock);
        FCancelled = true;
        FChanged.notify_all();
    }
    void Release() {
        std::lock_guard g(FLock);
        FReleased = true;
        FChanged.notify_all();
    }
    // Plain, without a lock: it has to be set before the browse is started.
    bool Fail = false;
    std::atomic<int> Cancels{0};

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    // Once raised, a flag is not lowered again, so one object serves one blocking browse; a second
    // browse after a cancel would return false at once.
    bool FCancelled = false, FReleased = false;
};

// Looks only at the direct children of the given node, or at the top level when it is null. Gives
// the first exact match, or null if there is none, which ClickNode reports as a failure.
QTreeWidgetItem* OPCBrowseNode(const QTreeWidget& tree, QTreeWidgetItem* under, const std::string& text) {
    const int count = under ? under->childCount() : tree.topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* node = under ? under->child(i) : tree.topLevelItem(i);
        if (node->text(0).toStdString() == text) return node;
    }
    return nullptr;
}
// The texts of the node's children, in name order (the server gives its own order).
std::vector<std::string> Children(const QTreeWidgetItem& node) {
    std::vector<std::string> texts;
    for (int i = 0; i < node.childCount(); ++i) texts.push_back(node.child(i)->text(0).toStdString());
    std::sort(texts.begin(), texts.end());
    return texts;
}
// A click on the node as the user gives it (the node's parent open, so it can be seen).
void ClickNode(QTreeWidget& tree, QTreeWidgetItem* node) {
    // A null node fails the test here, but the assertion leaves only this helper; the calling test
    // goes on with its next line.
    ASSERT_TRUE(node);
    if (node->parent()) node->parent()->setExpanded(true);
    // The rectangle below is in viewport coordinates, so the node has to be scrolled into view
    // first, or the click would land outside the visible area.
    tree.scrollToItem(node);
    // The click goes to the viewport, since that is the widget of an item view that takes the
    // mouse events.
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(node).center());
}
// Gives the cells in column order, so that a whole row, or the header item, can be compared with
// one list of texts.
std::vector<std::string> Row(const QTreeWidgetItem& row) {
    std::vector<std::string> cells;
    for (int i = 0; i < row.columnCount(); ++i) cells.push_back(row.text(i).toStdString());
    return cells;
}
// Counts regular files of the folder itself, not of its subfolders. A folder that does not exist
// gives 0, because the error code overload then yields an empty range instead of throwing.
std::size_t FilesIn(const std::string& folder) {
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file()) ++count;
    return count;
}

// The library's clients running with one client of the server: browses go to their helper, started
// once, instead of each to a helper of its own.
class TClientsRunning {
public:
    // The address is taken from the member and not from the argument, so the pointer in the
    // parameters stays good for as long as this object lives. The client is added before the
    // start.
    explicit TClientsRunning(const std::string& url) : FUrl(url) {
        TUaClientParams params;
        params.Url = FUrl.c_str();
        FClient = AddOPCUAClient(&params);
        StartOPCUAClients();
    }
    // Stopping in the destructor also covers a test that leaves early through a failed assertion.
    ~TClientsRunning() { StopOPCUAClients(); }
    // A copy would stop the clients a second time when it is destroyed, so copying is forbidden.
    TClientsRunning(const TClientsRunning&) = delete;
    TClientsRunning& operator=(const TClientsRunning&) = delete;
    // A client that could not be added fails at once; otherwise the state is polled for up to 120
    // s, as the connection is made in the background.
    bool Connected() const {
        return FClient != UaInvalidHandle &&
               WaitUntil([&] { return GetConnectedState(FClient); }, 120s, 50ms);
    }

private:
    std::string FUrl;
    std::uint32_t FClient = UaInvalidHandle;
};

class OPCBrowse : public ::testing::Test {
protected:
    // The connection's top level, read behind the wait window.
    void Connect(TOPCUAServerClient& connection, const TUaTestServer& server) {
        // These assertions leave only this helper, so after a failure the calling test still runs
        // on with a connection whose top level was not read.
        ASSERT_TRUE(server.Ready());
        connection.SetHost(server.Url());
        ASSERT_TRUE(TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, connection, nullptr, false, false, ""));
    }

    // A member of the fixture, so it is in place before each test body starts and every test
    // begins with empty lists of shown messages and prepared answers.
    TScriptedMessages Messages;
};

}  // namespace

TEST_F(OPCBrowse, TheWaitWindowAnimatesRefusesToCloseUntilTheBrowseEndsAndCancelsIt) {
    TBlockingServer server;
    // The clock the form sees, moved by hand inside the modal step, so the speed of the machine
    // does not matter. From 1000 the steps fall at 1500 (no dot), 2000 (one), 2500 (two), 3000
    // (three) and 3500 (none again).
    std::uint64_t now = 1000;
    TOPCUABrowseWaitForm form(nullptr, server);
    form.SetTickSource([&] { return now; });
    form.Start([&] { return server.BrowseOPCServer(nullptr, false, false, ""); });
    int ticks = 0;
    // Counts the real timer's timeouts, which tells the step below that the form has had the
    // chance to look at the clock.
    QObject::connect(&FindChild<QTimer>(form, "Timer1"), &QTimer::timeout, [&] { ++ticks; });
    TModalDriver driver;
    // Has to be registered before exec(), which blocks this thread until the window closes; the
    // step runs inside that loop.
    driver.Then([&](QWidget& modal) {
        EXPECT_EQ(modal.windowTitle().toStdString(), "Чтение конфигурации OPC сервера");
        const QLabel& label = FindChild<QLabel>(modal, "WaitLabel");
        EXPECT_EQ(label.text().toStdString(), Waiting + ".");
        // No dot, then one, two and three, and round again: one step each 500 ms.
        for (const std::string dots : {"", ".", "..", "...", ""}) {
            now += 500;
            EXPECT_TRUE(QTest::qWaitFor([&] { return label.text().toStdString() == Waiting + dots; }, 10000))
                << "waiting for \"" << dots << "\", shown: " << label.text().toStdString();
        }
        // The clock goes from 3500 to 3999, one millisecond short of the next change.
        now += 499;
        const int seen = ticks;
        // Without waiting for two more timeouts the unchanged label would prove nothing, as the
        // form might not have read the new time yet.
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= seen + 2; }, 10000));
        EXPECT_EQ(label.text().toStdString(), Waiting) << "less than 500 ms changes nothing";

        // Closing the window and pressing Escape take different ways through a dialog, so both are
        // tried while the browse is still blocked.
        modal.close();
        QTest::keyClick(&modal, Qt::Key_Escape);
        EXPECT_TRUE(modal.isVisible());
        EXPECT_FALSE(form.GetFinished());
        // This cancel wakes the blocked browse, which returns false; only then can the window end
        // and exec() return.
        OPCBrowseClick(modal, "CancelButton");
        EXPECT_EQ(server.Cancels.load(), 1);
    });
    form.exec();
    EXPECT_TRUE(form.GetFinished());
    EXPECT_FALSE(form.TakeResult());
    // The dialog's code is Accepted even after a cancel, so it says only that the browse has
    // ended. Whether it succeeded has to be read from TakeResult().
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

TEST_F(OPCBrowse, AnErrorOfTheBrowseIsReportedAndRaisedToTheCaller) {
    TBlockingServer server;
    server.Fail = true;
    bool shown = false;
    TModalDriver driver;
    // The step only looks at the title and closes nothing: the window has to go away by itself
    // after the error.
    driver.Then([&](QWidget& modal) {
        shown = modal.windowTitle().toStdString() == "Чтение конфигурации OPC сервера";
    });
    try {
        TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, server, nullptr, false, false, "");
        // Reached only if the call returns normally, which would mean that the error raised on the
        // worker was lost on its way to the caller.
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Обзор прерван");
    }
    EXPECT_TRUE(shown) << "the window shows at least until its first tick";
    // One report file for one error. The count is absolute, so the folder must hold no files when
    // the test starts.
    EXPECT_EQ(FilesIn(GetAppExceptionsPath()), 1u);
}

TEST_F(OPCBrowse, TheTagChoiceReadsAGroupWhenItIsOpenedAndGivesTheChosenItem) {
    TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    // Declared after the server and before the connection and the form. Destruction runs the other
    // way round, so the form goes first and the clients are stopped while the server still exists.
    TClientsRunning running(server.Url());
    ASSERT_TRUE(running.Connected());
    TOPCUAServerClient connection;
    Connect(connection, server);
    TOPCBrowseForm form;
    form.SetServer(&connection);
    form.show();
    // The clicks below are aimed by the geometry of the items, which needs a window that is really
    // on the screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(form.windowTitle().toStdString(), "Выбор тега");
    auto& tree = FindChild<QTreeWidget>(form, "NodesTreeView");
    auto& list = FindChild<QTreeWidget>(form, "ItemsListView");
    auto& ok = FindChild<QPushButton>(form, "OkButton");
    EXPECT_FALSE(ok.isEnabled());
    const std::vector<std::string> columns{"Имя", "Тип", "Доступ", "Путь", "Описание"};
    EXPECT_EQ(Row(*list.headerItem()), columns);
    QTreeWidgetItem* plant = OPCBrowseNode(tree, nullptr, "Plant");
    ASSERT_TRUE(plant);
    // Connecting read the top level only, so Plant is known but has no children until it is
    // opened.
    EXPECT_EQ(plant->childCount(), 0);

    ClickNode(tree, plant);
    EXPECT_EQ(Children(*plant), (std::vector<std::string>{"Boiler1", "Empty"}));
    // Plant holds groups and no items of its own, so the list stays empty although the group has
    // been read.
    EXPECT_EQ(list.topLevelItemCount(), 0);
    ClickNode(tree, OPCBrowseNode(tree, plant, "Boiler1"));
    // Looked up afresh after the click, so the test does not depend on the tree item surviving the
    // read.
    QTreeWidgetItem* boiler = OPCBrowseNode(tree, plant, "Boiler1");
    EXPECT_EQ(Children(*boiler), (std::vector<std::string>{"P", "T"}));
    ASSERT_EQ(list.topLevelItemCount(), 2);
    std::vector<std::vector<std::string>> rows{Row(*list.topLevelItem(0)), Row(*list.topLevelItem(1))};
    // The server gives the rows in its own order; sorting by the first cell puts P before T.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"P", "Single", "r", "P", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"T", "Double", "rw", "T", ""}));
    // The group is taken from the connection's own data and not from the tree, so the label can be
    // checked against an independent source. The first group is only a starting value, replaced
    // when Boiler1 is found under Plant.
    const TOPCItemsGroup* group = connection.GetOPCSpace()->at(0).get();
    for (const auto& top : *connection.GetOPCSpace())
        if (top->FBrowseID == "Plant") group = top->GetGroupByBrowseId("Boiler1");
    EXPECT_EQ(FindChild<QLabel>(form, "GroupNameLabel").text().toStdString(), group->GetFullPath());
    EXPECT_FALSE(ok.isEnabled());

    // An item node shows its group's items again; a row enables OK.
    const std::uint32_t requests = GetBrowseRequestCount();
    ClickNode(tree, OPCBrowseNode(tree, boiler, "P"));
    EXPECT_EQ(GetBrowseRequestCount(), requests) << "a read group is not read again";
    ASSERT_EQ(list.topLevelItemCount(), 2);
    // The order of the rows is not fixed, so the row of T is found by its name.
    QTreeWidgetItem* t = list.topLevelItem(0)->text(0) == "T" ? list.topLevelItem(0) : list.topLevelItem(1);
    list.setCurrentItem(t);
    EXPECT_TRUE(ok.isEnabled());
    OPCBrowseClick(form, "OkButton");
    EXPECT_EQ(form.result(), QDialog::Accepted);
    ASSERT_TRUE(form.GetItem());
    EXPECT_EQ(form.GetItem()->FBrowseID, "T");
    EXPECT_EQ(form.GetItem()->FDataType, varDouble);
    bool ofTheGroup = false;
    // Compared by address: the form has to hand back the very item stored in the group, not an
    // equal copy.
    for (const auto& item : group->FItems) ofTheGroup = ofTheGroup || item.get() == form.GetItem();
    EXPECT_TRUE(ofTheGroup);
    // A tag choice leaves the group null; the group choice in the next test leaves the item null
    // instead.
    EXPECT_EQ(form.GetGroup(), nullptr);
}

TEST_F(OPCBrowse, TheGroupChoiceGivesTheBranchWithItsItemsReadAndRefreshReadsTheTopAgain) {
    TUaTestServer server;
    ASSERT_TRUE(server.Ready());
    TClientsRunning running(server.Url());
    ASSERT_TRUE(running.Connected());
    TOPCUAServerClient connection;
    Connect(connection, server);
    {
        // In a block of its own, so this form is gone before the second one opens. What it read
        // stays in the connection, and the second form relies on that.
        TOPCBrowseForm form;
        form.SetServer(&connection);
        form.SetTreeOnly(true);
        form.show();
        EXPECT_EQ(form.windowTitle().toStdString(), "Выбор группы");
        EXPECT_EQ(form.width(), 350);
        // Checked with the event loop running, since a widget given up through deleteLater() still
        // exists until its event is handled.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !form.findChild<QTreeWidget*>("ItemsListView"); }));
        auto& tree = FindChild<QTreeWidget>(form, "NodesTreeView");
        QTreeWidgetItem* plant = OPCBrowseNode(tree, nullptr, "Plant");
        ClickNode(tree, plant);
        EXPECT_EQ(Children(*plant), (std::vector<std::string>{"Boiler1", "Empty"}));
        // Here a selected group is enough for OK, whereas in the tag choice the button waits for a
        // row of the list.
        EXPECT_TRUE(FindChild<QPushButton>(form, "OkButton").isEnabled());
        ClickNode(tree, OPCBrowseNode(tree, plant, "Boiler1"));
        QTreeWidgetItem* boiler = OPCBrowseNode(tree, plant, "Boiler1");
        EXPECT_EQ(Children(*boiler), (std::vector<std::string>{"P", "T"}));
        // An item's node gives its group.
        ClickNode(tree, OPCBrowseNode(tree, boiler, "T"));
        OPCBrowseClick(form, "OkButton");
        ASSERT_TRUE(form.GetGroup());
        EXPECT_EQ(form.GetGroup()->FBrowseID, "Boiler1");
        EXPECT_EQ(form.GetGroup()->FItems.size(), 2u);
        EXPECT_EQ(form.GetItem(), nullptr);
    }

    // After "Обновить" every group is unread again; OK on Plant reads its whole branch.
    TOPCBrowseForm form;
    form.SetServer(&connection);
    form.SetTreeOnly(true);
    form.show();
    auto& tree = FindChild<QTreeWidget>(form, "NodesTreeView");
    // The two are Boiler1 and Empty, read through the first form.
    EXPECT_EQ(OPCBrowseNode(tree, nullptr, "Plant")->childCount(), 2) << "what was read is shown";
    const std::uint32_t requests = GetBrowseRequestCount();
    OPCBrowseClick(form, "RefreshButton");
    // Exactly one request: the refresh reads the top level and leaves the branches for later.
    EXPECT_EQ(GetBrowseRequestCount(), requests + 1);
    // Looked up again, because an item pointer from before the refresh must not be used after it.
    QTreeWidgetItem* plant = OPCBrowseNode(tree, nullptr, "Plant");
    ASSERT_TRUE(plant);
    EXPECT_EQ(plant->childCount(), 0);
    ClickNode(tree, plant);
    OPCBrowseClick(form, "OkButton");
    TOPCItemsGroup* group = form.GetGroup();
    ASSERT_TRUE(group);
    EXPECT_EQ(group->FBrowseID, "Plant");
    EXPECT_TRUE(group->FReaden);
    // Boiler1 was not clicked since the refresh, so its read mark and its two items can come only
    // from OK reading the branch.
    const TOPCItemsGroup* boiler = group->GetGroupByBrowseId("Boiler1");
    ASSERT_TRUE(boiler);
    EXPECT_TRUE(boiler->FReaden);
    EXPECT_EQ(boiler->FItems.size(), 2u);
}

TEST_F(OPCBrowse, CancelEndsALongBrowseAndTheWindowStaysUntilItHasEnded) {
    // The server holds the browse, so it is still under way when Cancel comes.
    TUaTestServer server({"--hold-browse"});
    ASSERT_TRUE(server.Ready());
    TOPCUAServerClient connection;
    connection.SetHost(server.Url());
    connection.FTimeout = 600000;  // the held request never times out on its own
    // Longer than the 90 s wait inside the step, so that a browse that does not arrive is reported
    // by that wait first.
    TModalDriver driver(120s);
    driver.Then([&](QWidget& modal) {
        // Cancelling before the server holds a request would test a browse that has not begun.
        EXPECT_TRUE(WaitUntil([&] { return server.HeldBrowses() > 0; }, 90s));
        modal.close();
        EXPECT_TRUE(modal.isVisible());
        OPCBrowseClick(modal, "CancelButton");
    });
    EXPECT_FALSE(TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, connection, nullptr, true, true, ""));
    ASSERT_TRUE(connection.GetOPCSpace());
    // After a cancel the list exists but is empty: neither null nor filled with a part of the
    // tree.
    EXPECT_TRUE(connection.GetOPCSpace()->empty());
}

// The hook of the desktop shape: the browse's thread waits while the wait window's loop asks.
TEST_F(OPCBrowse, TheQuestionsOfABrowseAreAskedOnTheMainThread) {
    TQtDispatcher main;
    SetBrowseQuestionHook(MakeBrowseQuestionHook(main));
    // Destroyed before the dispatcher declared above it, so the hook is taken away while the
    // dispatcher it uses still lives, also when an assertion ends the test early.
    const TScopeGuard unhook([] { SetBrowseQuestionHook(nullptr); });

    // An error: its text in an error box.
    TOPCUAServerClient dead;
    // A port on the local machine where no server is expected, so the connection fails without any
    // outside network.
    dead.SetHost("opc.tcp://127.0.0.1:1");
    // This failure comes back as false together with a message, unlike the exception in the
    // earlier test, which reaches the caller.
    EXPECT_FALSE(TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, dead, nullptr, true, false, ""));
    ASSERT_EQ(Messages.Shown.size(), 1u);
    EXPECT_EQ(Messages.Shown[0].Kind, TMessageKind::Error);
    EXPECT_EQ(Messages.Shown[0].Caption, "Получение списка тегов");
    EXPECT_FALSE(Messages.Shown[0].Text.empty());

    // A server certificate not trusted yet: Yes trusts it and the browse goes through.
    TUaTestServer server({"--secure"});
    ASSERT_TRUE(server.Ready());
    TOPCUAServerClient connection;
    connection.SetHost(server.Url());
    connection.FSecurePolicy = spB256S256;
    connection.FSecurityMode = smSignAndCrypt;
    // Cleared so that the count below covers the second browse only.
    Messages.Shown.clear();
    // The answer has to be ready beforehand, because the question is asked while the call below is
    // still blocking.
    Messages.Answers = {TAnswer::Yes};
    EXPECT_TRUE(TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, connection, nullptr, true, false, ""));
    ASSERT_EQ(Messages.Shown.size(), 1u);
    const TShownMessage& question = Messages.Shown[0];
    EXPECT_EQ(question.Kind, TMessageKind::WarningQuestion);
    EXPECT_EQ(question.Caption, "Получение списка тегов");
    const std::string head = "Недостоверный сертификат \"", tail = "\".\n\rДобавить его в список доверенных?";
    // Strictly longer than both parts together, so something must stand between the quotes. That
    // name is not compared; only the text around it is.
    ASSERT_GT(question.Text.size(), head.size() + tail.size());
    EXPECT_EQ(question.Text.substr(0, head.size()), head);
    EXPECT_EQ(question.Text.substr(question.Text.size() - tail.size()), tail);
    // Yes leaves the certificate as one file in the trusted folder. The count is absolute here
    // too.
    EXPECT_EQ(FilesIn(GetOPCUACertificatesRoot() + "/trusted/certs"), 1u);
    ASSERT_TRUE(connection.GetOPCSpace());
    bool plant = false;
    for (const auto& group : *connection.GetOPCSpace()) plant = plant || group->FBrowseID == "Plant";
    EXPECT_TRUE(plant);
}

// An OPC DA browse makes its COM calls through the main thread, which the wait window's loop serves.
TEST_F(OPCBrowse, AnOPCDABrowseIsServedByTheWaitWindowsLoop) {
    TQtDispatcher main;
    SetMainDispatcher(&main);
    // Resets the global pointer before the local dispatcher it points to is destroyed.
    const TScopeGuard unset([] { SetMainDispatcher(nullptr); });
    TFakeDaServer fake;
    ASSERT_TRUE(fake.Registered());
    TOPCDAServerClient connection;
    connection.SetProgID(FakeDaProgID);
    EXPECT_TRUE(TOPCUABrowseWaitForm::BrowseOPCServer(nullptr, connection, nullptr, true, false, ""));
    // Shows that the browse really reached the fake server and created an object there, which the
    // returned true alone would not prove.
    EXPECT_GT(fake.Script->With([](TFakeDaScript& s) { return s.Created; }), 0);
    ASSERT_TRUE(connection.GetOPCSpace());
    EXPECT_TRUE(connection.GetGroupByBrowseId("B"));
}

}  // namespace orvik::test
