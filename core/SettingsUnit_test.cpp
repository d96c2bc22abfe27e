/*
 * Checks that settings survive the trip from the process-wide object through the settings table
 * into an XML file and back, and that bad input is refused without disturbing the value held. The
 * fixture gives the settings path a root of its own and resets the process-wide object around each
 * test, because that state outlives a test. Most file tests write a file, load it, check the
 * values, then save and read the file again. The last two tests use no settings file: one parses
 * command line arguments, the other writes an autorun entry and has it validated.
 */
#include "core/SettingsUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/OPCUAServerSettings.h"
#include "core/SettingsTable.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/OSUnit.h"
#include "foundation/PipeLogs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root =
            test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The variable is set first and the path cache dropped after it, so the next
        // GetSettingsFilePath works from the new root. The last argument, 1, overwrites a value
        // already set.
        setenv("ALLUSERSPROFILE", root.c_str(), 1);
        ResetPathCache();
        AppSettings().Reset();
    }
    void TearDown() override { AppSettings().Reset(); }
};

// The file with every enciphered password replaced by the password: enciphering takes fresh
// GUIDs each time, so only the plain password can be compared.
std::string WithPlainPasswords(std::string text) {
    // DecryptPassword is given no key and works with the pair the process holds, so call this only
    // after the load that brought in the pair the text was enciphered with.
    TAppSettings::Settings().ForEach([&](const TSettingRow& row) {
        if (row.Type != TSettingType::stSecret) return;
        const std::string open = "<" + std::string(row.Key) + ">";
        const std::size_t from = text.find(open);
        if (from == std::string::npos) return;
        // The password ends at the next '<', where the closing tag starts. Only the text between
        // the tags is replaced; a key missing from the text was passed over above.
        const std::size_t start = from + open.size(), end = text.find('<', start);
        text.replace(start, end - start, "plain:" + DecryptPassword(text.substr(start, end - start)));
    });
    return text;
}
}  // namespace

TEST_F(SettingsFile, AFileOfEarlierVersionsIsSavedAgainToTheSameBytes) {
    // Written before the settings had a table: every key off its default, the cipher pairs too
    // (the passwords are enciphered with the stored pair), texts that need escaping, and an element
    // of no key first.
    const std::string earlier = test::ReadFile(FIXTURES_DIR + "/settings.xml");
    test::WriteFile(GetSettingsFilePath(), earlier);
    LoadAppSettings({});
    const TAppSettings& s = AppSettings();
    EXPECT_EQ(GetPasswordCipherKey(), (TCipherKey{0xB7E15163u, 0x9E3779B9u}));
    EXPECT_EQ(GetConfigCipherKey(), (TCipherKey{0x01234567u, 0x89ABCDEFu}));
    EXPECT_EQ(s.GetIEC61107Password(), "111111");
    EXPECT_EQ(s.GetGranPassword(), "55555555");
    EXPECT_EQ(OPCUADefaultAccount().Password, "пароль<&>");
    EXPECT_EQ(s.GetLastConfig(), "/home/оператор/конфиг & co.cfx");
    EXPECT_EQ(s.LastUpdateCheck.load(), 1700000000123LL);
    EXPECT_EQ(s.FailAction.load(), 2);
    EXPECT_FALSE(s.WaitOPCUAWrite.load());

    SaveAppSettings();
    const std::string saved = test::ReadFile(GetSettingsFilePath());
    // Both sides go through the helper under the same pair, so everything outside the passwords is
    // compared byte for byte, element order and the element of no key included.
    EXPECT_EQ(WithPlainPasswords(saved), WithPlainPasswords(earlier));
    EXPECT_NE(WithPlainPasswords(saved).find("<granpassw>plain:55555555</granpassw>"), std::string::npos);
}

// A row added to the table is covered with no change here. The texts are picked to differ from the
// value held, since a default left in place would hide a lost save.
TEST_F(SettingsFile, EveryKeyKeepsAValueSetByNameThroughTheFile) {
    const auto& table = TAppSettings::Settings();
    TAppSettings fresh;
    std::vector<std::pair<const TSettingRow*, std::string>> set;
    table.ForEach([&](const TSettingRow& row) {
        // A new object (and the process-wide parts after Reset) holds the row's default.
        EXPECT_EQ(row.Access.Get(&fresh), row.Default) << row.Key;
        std::string text;
        const TSettingValue held = row.Access.Get(&AppSettings());
        switch (row.Type) {
            case TSettingType::stBool:
                text = std::get<bool>(held) ? "False" : "True";
                break;
            case TSettingType::stInt:
                // Gives 77, or 78 when the row already holds 77. Both must lie in the range of
                // every integer row, or SetText refuses them.
                text = std::to_string(std::get<std::int64_t>(held) == 77 ? 78 : 77);
                break;
            case TSettingType::stEnum:
                // Takes the last allowed value, or the first when the last is held, so a row needs
                // two allowed values for the text to be a change.
                text =
                    std::to_string(row.Allowed.back() == std::get<std::int64_t>(held) ? row.Allowed.front()
                                                                                      : row.Allowed.back());
                break;
            case TSettingType::stSecret:
                text = std::string("тайна ") + row.Key;
                break;
            default:
                // A row with its own text form gets two hex words. The second depends on the key's
                // first letter, so configcipherkey takes 12345678 and passwordcipherkey 9ABCDEF0,
                // and a mix-up would show. Other texts carry the key and characters that XML
                // escapes.
                text = row.TextForm ? std::string("0000ABCD ") + (row.Key[0] == 'c' ? "12345678" : "9ABCDEF0")
                                    : std::string("текст <") + row.Key + ">";
        }
        EXPECT_EQ(table.SetText(&AppSettings(), row.Key, text), "") << row.Key;
        set.emplace_back(&row, text);
    });
    SaveAppSettings();
    // After the reset the values can only come from the file. The password cipher pair is at its
    // default again, so the passwords come out right only if the load deciphers them with the pair
    // stored beside them.
    AppSettings().Reset();
    LoadAppSettings({});
    for (const auto& [row, text] : set) {
        const TSettingValue value = row->Access.Get(&AppSettings());
        if (row->Type == TSettingType::stSecret) {
            EXPECT_EQ(std::get<std::string>(value), text) << row->Key;
            EXPECT_EQ(table.GetText(&AppSettings(), row->Key), SettingSecretMask);
        } else {
            EXPECT_EQ(table.GetText(&AppSettings(), row->Key), SettingValueText(*row, value)) << row->Key;
            EXPECT_EQ(LowerAscii(SettingValueText(*row, value)), LowerAscii(text)) << row->Key;
        }
    }
}

TEST_F(SettingsFile, TextsByNameAreCheckedAsTheDialogChecksThem) {
    struct Case {
        const char* Key;
        const char* Text;
        bool Taken;
    };
    const auto& table = TAppSettings::Settings();
    // Many cases sit at a limit: maxlogsize takes 1 but not 0, failaction 2 but not 3, and
    // 2147483648 is one past the largest signed 32-bit number. A cipher key needs exactly two hex
    // words, so one or three are refused.
    for (const Case& c : std::vector<Case>{{"maxlogsize", "0", false},
                                           {"maxlogsize", "1", true},
                                           {"maxlogsize", "2147483648", false},
                                           {"maxlogsize", "abc", false},
                                           {"diskquota", "-5", true},
                                           {"diskquota", "4294967296", false},
                                           {"updateperiod", "2147483647", true},
                                           {"updateperiod", "2147483648", false},
                                           {"failaction", "2", true},
                                           {"failaction", "3", false},
                                           {"enablelogs", "maybe", false},
                                           {"configcipherkey", "0123ABCD 00000001", true},
                                           {"configcipherkey", "0123ABCD", false},
                                           {"passwordcipherkey", "0123ABCD 1 2", false},
                                           {"nosuchkey", "1", false}}) {
        AppSettings().Reset();
        TAppSettings untouched;
        const std::string refusal = table.SetText(&AppSettings(), c.Key, c.Text);
        EXPECT_EQ(refusal.empty(), c.Taken) << c.Key << " " << c.Text << ": " << refusal;
        if (const TSettingRow* row = table.Find(c.Key); row && !c.Taken) {
            EXPECT_EQ(row->Access.Get(&AppSettings()), row->Access.Get(&untouched)) << c.Key << " " << c.Text;
        }
    }
    AppSettings().Reset();
    EXPECT_EQ(table.GetText(&AppSettings(), "mercury230passw"), SettingSecretMask);
    EXPECT_EQ(
        table.GetText(&AppSettings(), "passwordcipherkey"),
        fmt::format("{:08X} {:08X}", DefaultPasswordCipherKey().First, DefaultPasswordCipherKey().Second));
}

TEST_F(SettingsFile, ABadKeyKeepsItsDefaultAndTheOthersApply) {
    test::TLogCaptureScope logs;
    test::WriteFile(
        GetSettingsFilePath(),
        "<root><maxlogsize>abc</maxlogsize><diskquota>5</diskquota><savepoll>-1</savepoll>"
        "<failaction>258</failaction><zerovalues>TRUE</zerovalues><lastconfig>/a/b.cfx</lastconfig>"
        "<passwordcipherkey>B7E15163</passwordcipherkey><updateperiod>4294967296</updateperiod>"
        "<iec61107passw>00 11 22</iec61107passw><granpassw></granpassw>"
        "<unknown>keep me</unknown></root>");
    LoadAppSettings({});
    EXPECT_TRUE(
        logs.Capture().WaitFor("Некорректное значение параметра \"maxlogsize\" в файле настроек: \"abc\""));
    EXPECT_TRUE(logs.Capture().WaitFor("\"passwordcipherkey\" в файле настроек: \"B7E15163\""));
    EXPECT_TRUE(logs.Capture().WaitFor("\"updateperiod\" в файле настроек: \"4294967296\""));
    EXPECT_EQ(GetPasswordCipherKey(), DefaultPasswordCipherKey());
    // The file holds 2 to the 32nd, which would be 0 if cut to 32 bits; 500 shows that the number
    // was refused whole.
    EXPECT_EQ(AppSettings().UpdatePeriod.load(), 500);
    // A password that does not decipher keeps the one held; an empty one is empty.
    EXPECT_EQ(AppSettings().GetIEC61107Password(), TAppSettings::DefaultIEC61107Password);
    EXPECT_EQ(AppSettings().GetGranPassword(), "");
    EXPECT_EQ(AppSettings().MaxLogSize.load(), 1);
    EXPECT_EQ(AppSettings().DiskQuota.load(), 5);
    EXPECT_TRUE(AppSettings().SavePoll.load());
    // The file says 258, which is 0x102, and its low byte, 2, is what is held.
    EXPECT_EQ(AppSettings().FailAction.load(), 2);
    EXPECT_TRUE(AppSettings().ZeroValues.load());
    EXPECT_EQ(AppSettings().GetLastConfig(), "/a/b.cfx");

    SaveAppSettings();
    const std::string saved = test::ReadFile(GetSettingsFilePath());
    // Booleans are written as -1 and 0, although the load also takes words such as the TRUE given
    // for zerovalues.
    EXPECT_NE(saved.find("<savepoll>-1</savepoll>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<enablelogs>-1</enablelogs>"), std::string::npos);
    EXPECT_NE(saved.find("<hideapp>0</hideapp>"), std::string::npos);
    // An element of no key outlives the save, so saving has to build on the content already in the
    // file.
    EXPECT_NE(saved.find("<unknown>keep me</unknown>"), std::string::npos);
    EXPECT_NE(saved.find("<lastconfig>/a/b.cfx</lastconfig>"), std::string::npos);
}

TEST_F(SettingsFile, TheConfigSwitchWinsAndIsNotSaved) {
    test::WriteFile(GetSettingsFilePath(), "<root><lastconfig>/stored.cfx</lastconfig></root>");
    LoadAppSettings({"orvik", "-config:/tmp/a/c.cfx"});
    EXPECT_TRUE(AppSettings().ConfigSwitch.load());
    EXPECT_EQ(AppSettings().GetLastConfig(), "/tmp/a/c.cfx");
    SaveAppSettings();
    // The path from the switch is held in memory only. If it were saved, one start with the switch
    // would change the stored path for later starts.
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
    // The file counts pending data in kilobytes and the server in bytes, so 8 becomes 8 * 1024 =
    // 8192. Missing keys, zero and negative numbers all lead to 4096 KB and 32 clients.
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
    // The limits outlast the server, so they are put back by hand for later tests. A failed EXPECT
    // does not leave the test, so this line is still reached.
    SetLogsPipeLimits(kPipeDefaultMaxPending, kPipeDefaultMaxClients);
}

TEST(CommandLine, ConfigSwitchForms) {
    struct Case {
        std::vector<std::string> Args;
        bool Found;
        std::string Path;
    };
    // The switch starts with a slash or a dash, in any letter case, and the colon is optional. The
    // path must be in the same argument: a bare switch is found with an empty path, and the
    // argument after it is not taken.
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
    // In a desktop entry the space calls for quotes, the dollar sign inside quotes for a
    // backslash, and that backslash is doubled as part of a string value. The file thus holds two
    // backslashes, written as four in the literal.
    EXPECT_NE(test::ReadFile(file).find("Exec=\"/opt/my apps/orvik\\\\$1\"\n"), std::string::npos)
        << test::ReadFile(file);
    int status = -1;
    // The validator must be installed where the test runs. Its error stream is joined to the
    // output so that a failure shows its messages.
    const std::string out = test::RunCommand("desktop-file-validate '" + file + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    SetAutorun(false, "ORVIK", "");
    EXPECT_FALSE(GetAutoRun("ORVIK"));
}

}  // namespace orvik
