#include "ui/base/Application.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OSUnit.h"
#include "ui/base/QtDispatcher.h"
#include "ui/base/testing/ScriptedSeams.h"

namespace orvik::test {

TEST(OrvikApplication, NumbersKeepTheCFormInTheUsersLocale) {
    // The application object took the locale from LANG=ru_RU.UTF-8, where 0.5 reads "0,5".
    ASSERT_NE(std::string(std::setlocale(LC_CTYPE, nullptr)).find("ru_RU"), std::string::npos)
        << "run with LANG=ru_RU.UTF-8 (as ctest does) and that locale installed";
    EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 0.5);
    EXPECT_STREQ(printed, "0.5");
    EXPECT_EQ(fmt::sprintf("%.1f", 0.5), "0.5");
    EXPECT_EQ(StrToFloat("0.5"), 0.5);
}

namespace {
std::size_t ReportCount() {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(GetAppExceptionsPath(), error)) {
        (void)entry;
        ++count;
    }
    return count;
}
}  // namespace

TEST(OrvikApplication, AnErrorEscapingTheLoopIsReportedAndShownAndTheLoopGoesOn) {
    using TRaise = std::function<void(std::function<void()>)>;
    TQtDispatcher dispatcher;
    struct Case {
        const char* Name;
        TRaise Raise;
    };
    const std::vector<Case> cases = {
        {"a slot", [](std::function<void()> thrower) { QTimer::singleShot(0, thrower); }},
        {"a posted call", [&](std::function<void()> thrower) { dispatcher.Post(thrower); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedMessages messages;
        const std::size_t before = ReportCount();
        bool after = false;
        c.Raise([] { throw Exception("Проверка"); });
        dispatcher.Post([&] { after = true; });
        EXPECT_TRUE(dispatcher.WaitPumping([&] { return after; }, std::chrono::seconds(10)));
        EXPECT_EQ(ReportCount(), before + 1);
        ASSERT_EQ(messages.Shown.size(), 1u);
        EXPECT_EQ(messages.Shown[0].Kind, TMessageKind::Error);
        EXPECT_EQ(messages.Shown[0].Text, "Проверка");
    }
}

}  // namespace orvik::test
