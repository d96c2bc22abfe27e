// The default-handler seam: the default hands the address to "xdg-open" as one argument, with no
// shell between; a stand-in takes its place for its life and records instead. A handler that cannot
// be started or ends badly is shown in a warning box naming the address and the reason.
#include "ui/base/DefaultHandler.h"

#include <gtest/gtest.h>

#include <QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/Dispatcher.h"
#include "foundation/ScopeGuard.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/RecordingHandler.h"
#include "ui/base/testing/ScriptedSeams.h"

namespace orvik::test {

namespace {
// A folder of its own name holding an "xdg-open" with the script as its body (none without one), to
// put in PATH.
std::string HandlerLauncherFolder(const std::string& name, const std::optional<std::string>& script) {
    const std::string folder = MakeTempDir(name);
    if (script) {
        WriteFile(folder + "/xdg-open", *script);
        std::filesystem::permissions(folder + "/xdg-open", std::filesystem::perms::owner_all);
    }
    return folder;
}
}  // namespace

TEST(DefaultHandler, TheAddressGoesToXdgOpenAsItsOneArgumentUnlessAStandInRecordsIt) {
    using namespace std::chrono_literals;
    // An "xdg-open" of our own first in PATH writes down what it was given.
    const std::string folder = MakeTempDir("xdg");
    const std::string out = folder + "/given";
    WriteFile(folder + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + out + ".tmp\" && mv \"" +
                                        out + ".tmp\" \"" + out + "\"\n");
    std::filesystem::permissions(folder + "/xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    TSavedEnv savedPath("PATH", folder + ":" + (path ? path : "/usr/bin:/bin"));
    // Characters a shell would act on stay the address's own.
    const std::string address = "mailto:support@orvik.example?subject=a b;$(touch " + folder + "/shell)";

    {
        TRecordingHandler standIn;
        OpenOnDesktop(address, "Заголовок");
        EXPECT_EQ(standIn.Opened, std::vector<std::string>{address});
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    // A handler that does its work is no failure: no box (an unscripted one would fail the test).
    OpenOnDesktop(address, "Заголовок");
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }, 60s));
    EXPECT_EQ(ReadFile(out), "1\n" + address + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/shell"));
}

TEST(DefaultHandler, AHandlerThatCannotStartOrEndsBadlyIsShownWithTheAddressAndTheReason) {
    struct Case {
        const char* Name;
        std::optional<std::string> Script;  // the stand-in's body; none: no "xdg-open" in PATH
        std::string Reason;                 // after the address
        bool Whole = true;                  // false: the reason starts so, the system's words follow
    };
    const Case cases[] = {
        {"none in PATH", std::nullopt, "не найдена программа xdg-open"},
        {"no interpreter", "#!/no/such/shell\n",
         "не удалось запустить программу xdg-open (xdg-open: ", false},
        {"its own code", "#!/bin/sh\nexit 3\n",
         "программа xdg-open завершилась с кодом 3 (не найдена программа, которая его открывает)"},
        {"another code", "#!/bin/sh\nexit 9\n", "программа xdg-open завершилась с кодом 9"},
        {"a signal", "#!/bin/sh\nkill -TERM $$\n", "программа xdg-open прервана сигналом 15"},
    };
    TQtDispatcher dispatcher;
    SetMainDispatcher(&dispatcher);
    const TScopeGuard unset([] { SetMainDispatcher(nullptr); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSavedEnv path("PATH", HandlerLauncherFolder(std::string("xdg, ") + c.Name, c.Script));
        TScriptedMessages messages;
        const std::string address = "/srv/данные/папка 1";
        OpenOnDesktop(address, "Заголовок");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.Shown.empty(); }, 60000));
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Kind, TMessageKind::Warning);
        EXPECT_EQ(messages.Shown[0].Caption, "Заголовок");
        const std::string expected = "Не удалось открыть \"" + address + "\": " + c.Reason;
        const std::string& text = messages.Shown[0].Text;
        EXPECT_EQ(c.Whole ? text : text.substr(0, expected.size()), expected);
    }
}

}  // namespace orvik::test
