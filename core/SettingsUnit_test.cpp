#include "core/SettingsUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root =
            test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("ALLUSERSPROFILE", root.c_str(), 1);
        ResetPathCache();
        AppSettings().Reset();
    }
    void TearDown() override { AppSettings().Reset(); }
};
}  // namespace

TEST_F(SettingsFile, ABadKeyKeepsItsDefaultAndTheOthersApply) {
    test::WriteFile(
        GetSettingsFilePath(),
        "<root><maxlogsize>abc</maxlogsize><diskquota>5</diskquota><savepoll>-1</savepoll>"
        "<failaction>258</failaction><zerovalues>TRUE</zerovalues><lastconfig>/a/b.cfx</lastconfig>"
        "<unknown>keep me</unknown></root>");
    LoadAppSettings({});
    EXPECT_EQ(AppSettings().MaxLogSize.load(), 1);
    EXPECT_EQ(AppSettings().DiskQuota.load(), 5);
    EXPECT_TRUE(AppSettings().SavePoll.load());
    EXPECT_EQ(AppSettings().FailAction.load(), 2);
    EXPECT_TRUE(AppSettings().ZeroValues.load());
    EXPECT_EQ(AppSettings().GetLastConfig(), "/a/b.cfx");

    SaveAppSettings();
    const std::string saved = test::ReadFile(GetSettingsFilePath());
    EXPECT_NE(saved.find("<savepoll>-1</savepoll>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<enablelogs>-1</enablelogs>"), std::string::npos);
    EXPECT_NE(saved.find("<hideapp>0</hideapp>"), std::string::npos);
    EXPECT_NE(saved.find("<unknown>keep me</unknown>"), std::string::npos);
    EXPECT_NE(saved.find("<lastconfig>/a/b.cfx</lastconfig>"), std::string::npos);
}

TEST_F(SettingsFile, TheConfigSwitchWinsAndIsNotSaved) {
    test::WriteFile(GetSettingsFilePath(), "<root><lastconfig>/stored.cfx</lastconfig></root>");
    LoadAppSettings({"orvik", "-config:/tmp/a/c.cfx"});
    EXPECT_TRUE(AppSettings().ConfigSwitch.load());
    EXPECT_EQ(AppSettings().GetLastConfig(), "/tmp/a/c.cfx");
    SaveAppSettings();
    EXPECT_NE(test::ReadFile(GetSettingsFilePath()).find("<lastconfig>/stored.cfx</lastconfig>"),
              std::string::npos);

    AppSettings().Reset();
    SaveAppSettings();  // no file yet of this kind: made from scratch
    EXPECT_NE(test::ReadFile(GetSettingsFilePath()).find("<waitopcuawrite>-1</waitopcuawrite>"),
              std::string::npos);
}

TEST_F(SettingsFile, LogSocketBoundsReachTheLogServerInKilobytes) {
    TPlainDispatcher dispatcher;
    struct Case {
        const char* File;
        std::size_t Pending, Clients;
    };
    for (const auto& c : std::vector<Case>{
             {"<root/>", 4096u * 1024, 32},
             {"<root><pipemaxpending>8</pipemaxpending><pipemaxclients>5</pipemaxclients></root>", 8192, 5},
             {"<root><pipemaxpending>0</pipemaxpending><pipemaxclients>-3</pipemaxclients></root>",
              4096u * 1024, 32},
         }) {
        AppSettings().Reset();
        test::WriteFile(GetSettingsFilePath(), c.File);
        LoadAppSettings({});
        ApplyLogSettings();
        TLogsPipeServer server(&dispatcher);
        EXPECT_EQ(server.GetPipeServer().GetMaxPendingBytes(), c.Pending) << c.File;
        EXPECT_EQ(server.GetPipeServer().GetMaxClients(), c.Clients) << c.File;
    }
    SetLogsPipeLimits(kPipeDefaultMaxPending, kPipeDefaultMaxClients);
}

TEST(CommandLine, ConfigSwitchForms) {
    struct Case {
        std::vector<std::string> Args;
        bool Found;
        std::string Path;
    };
    for (const auto& c : std::vector<Case>{{{"/CONFIG:/x.cfx"}, true, "/x.cfx"},
                                           {{"-config/x.cfx"}, true, "/x.cfx"},
                                           {{"a", "-Config"}, true, ""},
                                           {{"-CONFIG", "/next/arg.cfx"}, true, ""},
                                           {{"CONFIG:/x"}, false, ""},
                                           {{"-CONFI"}, false, ""}}) {
        std::string path;
        EXPECT_EQ(GetConfigPathFromCommandLine(c.Args, path), c.Found) << c.Args[0];
        EXPECT_EQ(path, c.Path) << c.Args[0];
    }
}

TEST(Autorun, WritesAnEntryTheValidatorAccepts) {
    ASSERT_FALSE(GetAutoRun("ORVIK"));
    SetAutorun(true, "ORVIK", "/opt/my apps/orvik$1");
    ASSERT_TRUE(GetAutoRun("ORVIK"));
    const std::string file = AutoRunFilePath("ORVIK");
    EXPECT_NE(test::ReadFile(file).find("Exec=\"/opt/my apps/orvik\\\\$1\"\n"), std::string::npos)
        << test::ReadFile(file);
    int status = -1;
    const std::string out = test::RunCommand("desktop-file-validate '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    SetAutorun(false, "ORVIK", "");
    EXPECT_FALSE(GetAutoRun("ORVIK"));
}

}  // namespace orvik
