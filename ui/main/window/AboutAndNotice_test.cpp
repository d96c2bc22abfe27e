// The about window's contacts and the new-version notice offscreen. The notice's check asks a
// scripted HTTP server on 127.0.0.1, in process; addresses go to a stand-in default handler.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/SettingsUnit.h"
#include "foundation/Dispatcher.h"
#include "tests/support/InProcessRun.h"
#include "tests/support/TestPeers.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/base/testing/RecordingHandler.h"
#include "ui/main/dialogs/VersionFormUnit.h"
#include "ui/main/window/CheckVerUnit.h"
#include "ui/main/window/HostWindows.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;
using test::FindChild;

std::string ShownText(const QWidget& root, const char* name) {
    if (auto* label = root.findChild<QLabel*>(name)) return label->text().toStdString();
    return FindChild<QAbstractButton>(root, name).text().toStdString();
}

// Serves "9.0.0.0" to every GET, well above the program's own version.
test::TScriptedTcpPeer::THandler NewerVersionServer() {
    return [](const test::TBytes& request) {
        if (std::string(request.begin(), request.end()).rfind("GET ", 0) != 0)
            return std::vector<test::TScriptedTcpPeer::TPart>{};
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n9.0.0.0\n";
        return std::vector<test::TScriptedTcpPeer::TPart>{{0, test::TBytes(answer.begin(), answer.end())}};
    };
}

class UpdateNotice : public ::testing::Test {
protected:
    void SetUp() override {
        SetMainDispatcher(&Dispatcher);
        RegisterHostWindows();
        AppSettings().SetUpdateUrl(Address("/orvik/version.txt"));
    }
    void TearDown() override { SetMainDispatcher(nullptr); }

    std::string Address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Server.GetPort()) + path;
    }
    // GET requests the server has seen.
    std::size_t Requests() const {
        std::size_t n = 0;
        for (const test::TBytes& chunk : Server.GetReceived())
            if (std::string(chunk.begin(), chunk.end()).rfind("GET ", 0) == 0) ++n;
        return n;
    }
    // A main window whose creation runs the check; the notice it shows is handled by act.
    void ShowWindowAndNotice(const std::function<void(QWidget& notice)>& act) {
        bool handled = false;
        test::TModalDriver driver(60s);
        driver.Then([&](QWidget& notice) {
            act(notice);
            handled = true;
        });
        TMainForm main;
        ASSERT_NE(main.findChild<QObject*>("UpdateCheck"), nullptr);
        EXPECT_TRUE(QTest::qWaitFor([&] { return handled && !QApplication::activeModalWidget(); }, 60000));
    }
    // A main window made now starts no check (and so sends nothing).
    static bool NoCheckStarts() {
        TMainForm main;
        return main.findChild<QObject*>("UpdateCheck") == nullptr;
    }
    // The settings file as a new start of the program reads it.
    static void Reload() {
        AppSettings().Reset();
        LoadAppSettings({});
    }

    test::TInProcessRun Run;
    TQtDispatcher Dispatcher;
    test::TScriptedTcpPeer Server{NewerVersionServer()};
    test::TRecordingHandler Handler;
};
}  // namespace

TEST_F(UpdateNotice, ANewerVersionShowsTheNoticeOnceADayWithItsBoxFromTheSetting) {
    ShowWindowAndNotice([](QWidget& notice) {
        EXPECT_EQ(notice.objectName(), "CheckVer");
        EXPECT_EQ(notice.windowTitle().toStdString(), "OPC сервер");
        EXPECT_EQ(ShownText(notice, "Label1"), "Доступна новая версия программы!");
        EXPECT_EQ(ShownText(notice, "Button1"), "Скачать обновление");
        EXPECT_EQ(ShownText(notice, "CheckProgram"), "проверять обновления автоматически");
        EXPECT_NE(notice.findChild<QWidget*>("Bevel1"), nullptr);
        EXPECT_TRUE(FindChild<QCheckBox>(notice, "CheckProgram").isChecked());
        QTest::keyClick(&notice, Qt::Key_Escape);
    });
    EXPECT_EQ(Requests(), 1u);
    EXPECT_TRUE(Handler.Opened.empty());
    // The box's state is kept, the time of the check too: a window made again asks nothing today.
    Reload();
    EXPECT_TRUE(AppSettings().CheckUpdate);
    EXPECT_GT(AppSettings().LastUpdateCheck.load(), 0);
    EXPECT_TRUE(NoCheckStarts());
    EXPECT_EQ(Requests(), 1u);
}

TEST_F(UpdateNotice, DownloadOpensThePageAndAClearedBoxIsSavedSoNoCheckFollows) {
    AppSettings().SetUpdatePage("https://orvik.example/download");
    ShowWindowAndNotice([](QWidget& notice) {
        FindChild<QCheckBox>(notice, "CheckProgram").click();
        FindChild<QPushButton>(notice, "Button1").click();
        // The click closes the notice by itself.
        EXPECT_FALSE(notice.isVisible());
    });
    EXPECT_EQ(Handler.Opened, std::vector<std::string>{"https://orvik.example/download"});
    Reload();
    EXPECT_FALSE(AppSettings().CheckUpdate);
    // Even a day later nothing is asked.
    AppSettings().LastUpdateCheck = 0;
    EXPECT_TRUE(NoCheckStarts());
    EXPECT_EQ(Requests(), 1u);
}

TEST_F(UpdateNotice, WithoutAnAddressOrWithChecksOffNothingIsSent) {
    struct Case {
        const char* name;
        bool withAddress;
        bool checkUpdate;
    };
    for (const Case& c : {Case{"no address", false, true}, Case{"checks off", true, false}}) {
        SCOPED_TRACE(c.name);
        AppSettings().SetUpdateUrl(c.withAddress ? Address("/orvik/version.txt") : "");
        AppSettings().CheckUpdate = c.checkUpdate;
        EXPECT_TRUE(NoCheckStarts());
        EXPECT_EQ(AppSettings().LastUpdateCheck.load(), 0);
    }
    EXPECT_EQ(Server.GetAcceptedCount(), 0);
}

TEST(AboutWindow, NamesTheMakerAndItsContactsOpenWithTheDefaultHandler) {
    test::TRecordingHandler handler;
    TVersionForm form;
    form.show();
    EXPECT_EQ(ShownText(form, "Label2"), "Разработчик: Orvik");
    EXPECT_EQ(ShownText(form, "Label3"), "support@orvik.example");
    EXPECT_EQ(ShownText(form, "Label4"), "www.orvik.example");
    // Only the contacts open anything.
    for (const char* label : {"Label1", "Label2", "Label3", "Label4"})
        QTest::mouseClick(&FindChild<QLabel>(form, label), Qt::LeftButton);
    EXPECT_EQ(handler.Opened,
              (std::vector<std::string>{"mailto:support@orvik.example", "https://www.orvik.example/"}));
}

}  // namespace orvik
