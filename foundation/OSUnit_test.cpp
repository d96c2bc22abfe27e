/*
 * Checks the data folder rules, the system texts and the two key stores against a real file system
 * under a temporary root. Tests that change ALLUSERSPROFILE save it, set it and reset the path
 * cache before asking for a path, then restore and reset again, since the cache outlives a single
 * test.
 */
#include "foundation/OSUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
bool IsDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool Exists(const std::string& p) {
    return access(p.c_str(), F_OK) == 0;
}
}  // namespace

TEST(DataFolders, AreCreatedWhenFirstAskedFor) {
    test::TSavedEnv profile("ALLUSERSPROFILE");
    const std::string base = test::TempRoot() + "/x";
    setenv("ALLUSERSPROFILE", base.c_str(), 1);
    // Without this, a path cached by an earlier test would be returned and the new value ignored.
    ResetPathCache();
    EXPECT_EQ(GetAppDataPath(), base + "/Orvik");
    EXPECT_EQ(GetAppLogsPath(), base + "/Orvik/logs");
    EXPECT_EQ(GetAppExceptionsPath(), base + "/Orvik/exceptions");
    EXPECT_EQ(GetOPCUACertificatesTrustedPath(), base + "/Orvik/PKI/opcua/trusted/certs");
    EXPECT_EQ(GetOPCUACertificatesUntrustedPath(), base + "/Orvik/PKI/opcua/untrusted/certs");
    // The getters above must already have made these folders, including the levels between.
    for (const char* sub : {"logs", "exceptions", "PKI/opcua/trusted/certs", "PKI/opcua/untrusted/certs"})
        EXPECT_TRUE(IsDir(base + "/Orvik/" + sub)) << sub;
    EXPECT_EQ(GetSettingsFilePath(), base + "/Orvik/settings.xml");
    EXPECT_EQ(GetViewSettingsFilePath(), base + "/Orvik/view.xml");
    // Asking for a file's path only builds the name; the file is left to whoever writes it.
    EXPECT_FALSE(Exists(base + "/Orvik/settings.xml"));
    EXPECT_FALSE(Exists(base + "/Orvik/view.xml"));

    struct stat st {};
    ASSERT_EQ(stat((base + "/Orvik").c_str(), &st), 0);
    // The mask 07777 takes in the setgid bit, the leading 2, which makes new entries inherit the
    // folder's group.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    // The value goes back first, so whatever is cached next comes from the original environment.
    profile.Restore();
    ResetPathCache();
}

TEST(DataFolders, BackslashesBecomeSlashesAndUnsetMeansVarLib) {
    // The rule alone for the unset case: the host's /var/lib is never touched by a test.
    EXPECT_EQ(AppDataPathFor(nullptr), "/var/lib/Orvik");
    EXPECT_EQ(AppDataPathFor("C:\\ProgramData"), "C:/ProgramData/Orvik");
    test::TSavedEnv profile("ALLUSERSPROFILE");
    // Backslashes in the middle of the value must turn into separate folder levels, not stay part
    // of one name.
    setenv("ALLUSERSPROFILE", (test::TempRoot() + "\\win\\ProgramData").c_str(), 1);
    ResetPathCache();
    EXPECT_EQ(GetAppDataPath(), test::TempRoot() + "/win/ProgramData/Orvik");
    profile.Restore();
    ResetPathCache();
}

TEST(OSInfo, NamesAndVersionTexts) {
    EXPECT_FALSE(GetCurrentUserName().empty());
    EXPECT_FALSE(GetCompName().empty());
    EXPECT_FALSE(GetOSVersionName().empty());
    EXPECT_NE(GetBuildString().find(", сборка: "), std::string::npos);
    EXPECT_NE(LinuxOSVersion().find("Linux"), std::string::npos);
    EXPECT_EQ(VersionInfo().GetFileVersion(), ORVIK_VERSION);
    EXPECT_TRUE(GetIsOsValid());
    EXPECT_FALSE(GetIsWine());
}

TEST(KeyStores, MachineKeysLiveInTheDataFolderAndUserKeysUnderXdg) {
    ResetPathCache();
    auto machine = MachineKeys();
    auto user = UserKeys();
    // rfind from position 0 returning 0 means the path starts with the data folder.
    EXPECT_EQ(machine.GetFilePath().rfind(GetAppDataPath(), 0), 0u);
    EXPECT_EQ(user.GetFilePath().rfind(std::string(std::getenv("XDG_CONFIG_HOME")) + "/orvik/", 0), 0u);
    ASSERT_TRUE(user.WriteString("Software\\orvik\\LastFiles", "file1", "/a.cfx"));
    // The same key and name written for the user must stay unseen here, which shows that the
    // stores share no file.
    EXPECT_FALSE(machine.ReadString("Software\\orvik\\LastFiles", "file1").has_value());
}

}  // namespace orvik
