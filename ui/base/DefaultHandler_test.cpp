// The default-handler seam: the default hands the address to "xdg-open" as one argument, with no
// shell between; a stand-in takes its place for its life and records instead.
#include "ui/base/DefaultHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "ui/base/testing/RecordingHandler.h"

namespace orvik::test {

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
        EXPECT_TRUE(DefaultHandler().Open(address));
        EXPECT_EQ(standIn.Opened, std::vector<std::string>{address});
    }
    EXPECT_FALSE(std::filesystem::exists(out));

    EXPECT_TRUE(DefaultHandler().Open(address));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(out); }, 60s));
    EXPECT_EQ(ReadFile(out), "1\n" + address + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/shell"));
}

}  // namespace orvik::test
