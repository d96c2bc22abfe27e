// The server's keys: written and removed by the registration switches, as clients and browsers
// read them through the class keys.
#include "servers/OpcRegistration.h"

#include <gtest/gtest.h>

#include "com/ComCategories.h"
#include "com/ComClasses.h"
#include "servers/OpcDaServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

const std::string Clsid = "{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}";
const std::string ClassKey = "CLSID\\" + Clsid;
const std::string ProgID = test::ServerProgID;
const std::vector<std::string> CategoryIDs{
    "{CC603642-66D7-48F1-B69A-B625E73652D7}", "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}",
    "{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}", "{7DE5B060-E089-11D2-A5E6-000086339399}"};

class OpcRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, Server,
                          OpcDaServerVendor);
    }
    int Run(const std::string& program, const std::string& sw) {
        return HandleOpcRegistrationSwitches(program, {"-config", "x", sw}).value_or(-1);
    }
    OrvikServer Server;
};

TEST_F(OpcRegistration, TheSwitchesWriteAndRemoveTheServersKeys) {
    const std::string program = "/opt/orvik/bin/orvik";
    EXPECT_FALSE(HandleOpcRegistrationSwitches(program, {"/SERVICE"}).has_value());
    ASSERT_EQ(Run(program, "/REGSERVER"), 0);

    TClassesRoot root;
    EXPECT_EQ(root.Read(ClassKey), "Orvik сервер");
    EXPECT_EQ(root.Read(ClassKey + "\\LocalServer32"), program);
    EXPECT_EQ(root.Read(ClassKey + "\\ProgID"), ProgID);
    EXPECT_EQ(root.Read(ClassKey + "\\VersionIndependentProgID"), "Orvik.OrvikServer");
    EXPECT_EQ(root.Read(ProgID + "\\Clsid"), Clsid);
    EXPECT_EQ(root.Read(ProgID + "\\OPC\\Vendor"), "Orvik");
    EXPECT_EQ(root.Read("AppID\\" + Clsid), "Orvik сервер");
    EXPECT_EQ(root.Read("AppID\\orvik", "AppId"), Clsid);
    for (const auto& catid : CategoryIDs) {
        EXPECT_TRUE(root.KeyExists("Component Categories\\" + catid)) << catid;
        EXPECT_TRUE(root.KeyExists(ClassKey + "\\Implemented Categories\\" + catid)) << catid;
    }
    CLSID found{};
    ASSERT_EQ(CLSIDFromProgID(ProgID, &found), S_OK);
    EXPECT_EQ(found, CLSID_OrvikServer);
    EXPECT_TRUE(IsServerRegistered(program));

    // Again: one set of keys, and a vendor edited by hand stays.
    ASSERT_TRUE(root.Machine().WriteString(TClassesRoot::StoreKey(ProgID + "\\OPC\\Vendor"), "", "Edited"));
    ASSERT_EQ(Run(program, "/regserver"), 0);
    EXPECT_EQ(root.Read(ProgID + "\\OPC\\Vendor"), "Edited");
    EXPECT_EQ(root.SubKeyNames("AppID").size(), 2u);
    EXPECT_EQ(root.SubKeyNames(ClassKey + "\\Implemented Categories").size(), 4u);

    ASSERT_EQ(Run(program, "-unregserver"), 0);
    EXPECT_FALSE(root.KeyExists(ClassKey));
    EXPECT_FALSE(root.KeyExists(ProgID));
    EXPECT_FALSE(root.KeyExists("AppID"));
    for (const auto& catid : CategoryIDs)
        EXPECT_TRUE(root.KeyExists("Component Categories\\" + catid)) << catid;
    EXPECT_FALSE(IsServerRegistered(program));
}

TEST_F(OpcRegistration, PerUserKeysGoToTheUsersStore) {
    const std::string program = "/opt/orvik/bin/orvik";
    ASSERT_EQ(Run(program, "/RegServerPerUser"), 0);
    TClassesRoot root;
    EXPECT_EQ(root.User().ReadString(TClassesRoot::StoreKey(ClassKey + "\\ProgID"), ""), ProgID);
    EXPECT_FALSE(root.Machine().KeyExists(TClassesRoot::StoreKey(ClassKey + "\\ProgID")));
    ASSERT_EQ(Run(program, "/UNREGSERVERPERUSER"), 0);
    EXPECT_FALSE(root.KeyExists(ClassKey + "\\ProgID"));
}

TEST_F(OpcRegistration, AnEmptyDescriptionIsTheServersName) {
    RegisterOPCServer(CLSID_OrvikServer, 1, "", Server, "Maker");
    EXPECT_EQ(OpcServerVendorInfo(), "Maker Orvik");
    ASSERT_EQ(Run("/opt/x/orvik", "/REGSERVER"), 0);
    TClassesRoot root;
    EXPECT_EQ(root.Read("AppID\\" + Clsid), "Orvik");
    EXPECT_EQ(root.Read(ClassKey), "Orvik");
}

TEST_F(OpcRegistration, TheDesktopStartRegistersTheServerForItsProgramWhenItIsNot) {
    test::TLogCaptureScope logs;
    const std::string program = "/opt/orvik/bin/orvik";
    RegisterServerWhenUnregistered(program);
    EXPECT_TRUE(IsServerRegistered(program));
    RegisterServerWhenUnregistered(program);  // registered: nothing to do
    EXPECT_EQ(logs.Capture().CountLine(OpcRegistrationTexts::NotRegistered), 1u);
    // Registered for another program file: this one takes the class over.
    RegisterServerWhenUnregistered("/usr/bin/orvik");
    EXPECT_EQ(logs.Capture().CountLine(OpcRegistrationTexts::NotRegistered), 2u);
    EXPECT_EQ(TClassesRoot().Read(ClassKey + "\\LocalServer32"), "/usr/bin/orvik");
}

}  // namespace
}  // namespace orvik
