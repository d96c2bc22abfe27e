// Finding the OPC DA servers of this computer after the program's server has written its keys into
// the test's data folder: by the class keys (the registry) and by the server list class.
#include "sources/OpcEnumUnit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "com/ComClasses.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/OSUnit.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcRegistration.h"
#include "tests/support/OpcClientKit.h"

namespace orvik {
namespace {

// Written by WriteLegacyServer in text form and compared as a CLSID after the search, so the test
// covers the way from text back to the binary id as well.
const CLSID LegacyClsid{0x0A1B2C3D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

// Each member sets its own bit through Add, so the order of the members does not matter and a
// repeated one changes nothing.
TOpcDataAccessTypes Types(std::initializer_list<TOpcDataAccessType> members) {
    TOpcDataAccessTypes t;
    for (auto m : members) t.Add(m);
    return t;
}
const TOpcDataAccessTypes AllDa =
    Types({TOpcDataAccessType::opcDA1, TOpcDataAccessType::opcDA2, TOpcDataAccessType::opcDA3});

// Returns each match, so a test can tell one listing from a duplicate. The pointers lead into the
// list and become invalid when it grows or shrinks: read them before the next GetOpcServers on the
// same list.
std::vector<const TOpcServerInfo*> Find(const TOpcServerList& list, const std::string& progID) {
    std::vector<const TOpcServerInfo*> found;
    for (const auto& info : list)
        if (info.ProgID == progID) found.push_back(&info);
    return found;
}

// The program's server registered for a program file; the main thread serves the loop while the
// test's client body runs on a thread of its own.
class OpcEnum : public ::testing::Test {
protected:
    void SetUp() override {
        // The loop becomes the main dispatcher before the server is registered, and the keys are
        // written last, when the factory has been told the class, version and texts that the tests
        // look for.
        SetMainDispatcher(&Loop);
        RegisterOPCServer(CLSID_OrvikServer, OpcDaServerVersion, OpcDaServerDescription, Server,
                          OpcDaServerVendor);
        OpcServerFactory()->UpdateRegistry(true, "/opt/orvik/bin/orvik");
    }
    // Loop dies with the fixture, so the global pointer to it has to be cleared here or it would
    // dangle into the next test.
    void TearDown() override { SetMainDispatcher(nullptr); }
    // A failed ASSERT inside the body leaves only the lambda, not the test. Steps that depend on
    // the body's results therefore belong inside it.
    void AsClient(const std::function<void()>& body) { test::RunAsClient(Loop, body); }
    // An old-style registration: a ProgID key with "Opc" and "Clsid" and no class key.
    static void WriteLegacyServer() {
        // The texts written here are the ones the search must return: "Legacy server" as the user
        // type, "Old vendor" as the vendor. A failed ASSERT ends only this helper, and its caller
        // goes on.
        platform::TKeyStore machine = MachineKeys();
        ASSERT_TRUE(machine.WriteString("Software\\Classes\\Legacy.Srv.1", "", "Legacy server"));
        ASSERT_TRUE(machine.WriteString("Software\\Classes\\Legacy.Srv.1\\Opc\\Vendor", "", "Old vendor"));
        ASSERT_TRUE(
            machine.WriteString("Software\\Classes\\Legacy.Srv.1\\Clsid", "", GUIDToString(LegacyClsid)));
    }

    // Declared before Server, so it is destroyed after it.
    TPlainDispatcher Loop;
    OrvikServer Server;
};

TEST_F(OpcEnum, RegistrySearchListsTheServerAgainOnEachCallAndTheServerListMergesIntoIt) {
    AsClient([&] {
        TOpcServerList list;
        GetOpcServers("", list, 0);
        auto found = Find(list, test::ServerProgID);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(GUIDToString(found[0]->Clsid), "{4213F848-BA0D-430E-B4AE-CAC2E7BF5A4C}");
        EXPECT_EQ(found[0]->UserType, "Orvik сервер");
        EXPECT_EQ(found[0]->VerIndProgID, "Orvik.OrvikServer");
        EXPECT_EQ(found[0]->Vendor, "Orvik");
        EXPECT_EQ(found[0]->DaTypes, AllDa);

        // No duplicate check on the registry path.
        const std::size_t once = list.size();
        GetOpcServers("", list, 0);
        // Compared with the size of the first search instead of a fixed number: if that found one
        // server, two are expected now.
        EXPECT_EQ(list.size(), 2 * once);

        // The server list adds only classes not yet listed and merges the versions of the others.
        list.resize(1);
        // Cut down to DA1 so that a merge can be seen: the next search must bring DA2 and DA3 back
        // while the size stays 1.
        list[0].DaTypes = Types({TOpcDataAccessType::opcDA1});
        GetOpcServers("", list, OpcEnumUseOpcEnum);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].DaTypes, AllDa);

        // Alone, the server list gives the class's texts and no vendor.
        TOpcServerList byList;
        // A fresh list shows what this source delivers by itself; above, the texts of the entry
        // had already come from the registry.
        GetOpcServers("localhost", byList, OpcEnumUseOpcEnum);
        found = Find(byList, test::ServerProgID);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]->UserType, "Orvik сервер");
        EXPECT_EQ(found[0]->VerIndProgID, "Orvik.OrvikServer");
        EXPECT_EQ(found[0]->Vendor, "");
        EXPECT_EQ(found[0]->DaTypes, AllDa);
    });
}

TEST_F(OpcEnum, OldStyleRegistrationsAreListedOnlyWithTheirOption) {
    // Written before the client body starts, so both searches see the same keys and differ only in
    // the option.
    WriteLegacyServer();
    AsClient([&] {
        // Two lists, because a search appends: with one list the second result would also hold the
        // first.
        TOpcServerList plain, withOld;
        GetOpcServers("", plain, 0);
        EXPECT_TRUE(Find(plain, "Legacy.Srv.1").empty());
        GetOpcServers("", withOld, OpcEnumOldStyle);
        const auto legacy = Find(withOld, "Legacy.Srv.1");
        ASSERT_EQ(legacy.size(), 1u);
        EXPECT_EQ(legacy[0]->Clsid, LegacyClsid);
        EXPECT_EQ(legacy[0]->UserType, "Legacy server");
        EXPECT_EQ(legacy[0]->Vendor, "Old vendor");
        EXPECT_EQ(legacy[0]->VerIndProgID, "");
        // The old-style keys name no versions, and the search is expected to count such a server
        // as DA1 only.
        EXPECT_EQ(legacy[0]->DaTypes, Types({TOpcDataAccessType::opcDA1}));
        // Our server has the old-style keys too, but is already listed by its categories.
        EXPECT_EQ(Find(withOld, test::ServerProgID).size(), 1u);
    });
}

TEST_F(OpcEnum, ResolvingAProgID) {
    AsClient([&] {
        CLSID clsid{};
        // The stale text proves that the call overwrites vendor. It is also left uncleared before
        // the second call, which has no vendor to give and must replace "Orvik" with an empty
        // text.
        std::string description, vendor = "stale";
        GetServerInfo("", test::ServerProgID, clsid, description, vendor, 0);
        EXPECT_EQ(clsid, CLSID_OrvikServer);
        EXPECT_EQ(description, "Orvik сервер");
        EXPECT_EQ(vendor, "Orvik");

        // Reset so that the second call cannot pass on the results of the first.
        clsid = {};
        description.clear();
        // The upper-cased computer name must still count as local; taken for a remote host, it
        // would end in an error.
        GetServerInfo(UpperAscii(GetCompName()), test::ServerProgID, clsid, description, vendor,
                      OpcEnumUseOpcEnum);
        EXPECT_EQ(clsid, CLSID_OrvikServer);
        EXPECT_EQ(description, "Orvik сервер");
        EXPECT_EQ(vendor, "");
    });
}

TEST_F(OpcEnum, ResolutionAndSearchErrors) {
    // A ProgID key without a class id under it. It separates the two resolution errors: the name
    // is found but leads to no class, whereas No.Such.1 is not found at all.
    ASSERT_TRUE(MachineKeys().WriteString("Software\\Classes\\NoClass.Srv.1", "", "no class"));
    const std::string own = GetCompName();
    struct Case {
        std::string Host, ProgID;
        std::uint8_t Options;
        std::string Text;
        bool EnumError;  // the resolution's own error, else the registry's or the platform's
    };
    // The host is added to the resolution's own errors whenever one was given, even if it means
    // this computer: "localhost" yields "Class not registered on localhost", an empty host just
    // "Class not registered". The last row differs from the first only in the option, and there
    // the error comes from below and is no EOpcEnum.
    for (const Case& c : std::vector<Case>{
             {"", "No.Such.1", 0, "Cannot find server No.Such.1", true},
             {own, "No.Such.1", 0, "Cannot find server No.Such.1 on " + own, true},
             {"", "NoClass.Srv.1", 0, "Class not registered", true},
             {"localhost", "NoClass.Srv.1", 0, "Class not registered on localhost", true},
             {"plant-7", "Orvik.OrvikServer.1", 0, "Could not connect to registry on plant-7", false},
             {"plant-7", "Orvik.OrvikServer.1", OpcEnumUseOpcEnum,
              "Cannot reach plant-7: remote OPC DA servers need DCOM, which this system does not have",
              false},
             {"", "No.Such.1", OpcEnumUseOpcEnum, "Invalid class string", false},
         }) {
        CLSID clsid{};
        std::string description, vendor;
        try {
            GetServerInfo(c.Host, c.ProgID, clsid, description, vendor, c.Options);
            // Reached only when the call did not throw; without it a wrongly resolved name would
            // pass unnoticed.
            ADD_FAILURE() << c.ProgID << " on " << c.Host << " resolved";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.Text);
            // The exact class is tested as well as the text, since the handler catches the common
            // base.
            EXPECT_EQ(dynamic_cast<const EOpcEnum*>(&e) != nullptr, c.EnumError) << c.Text;
        }
    }
    TOpcServerList list;
    // The same unreachable host fails with a different exception type on each path, and neither
    // may leave entries in the list.
    EXPECT_THROW(GetOpcServers("plant-7", list, 0), ERegistryException);
    EXPECT_THROW(GetOpcServers("plant-7", list, OpcEnumUseOpcEnum), EComError);
    EXPECT_TRUE(list.empty());
}

TEST(OpcEnumHosts, LocalHostNames) {
    const std::string own = GetCompName();
    // The computer's own name is tried in both cases. With two leading backslashes it is no longer
    // recognised, so a caller has to pass the bare name.
    for (const auto& [host, local] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                               {UpperAscii(own), true},
                                                                               {LowerAscii(own), true},
                                                                               {"localhost", true},
                                                                               {"127.0.0.1", true},
                                                                               {"::1", true},
                                                                               {"plant-7", false},
                                                                               {"\\\\" + own, false}})
        EXPECT_EQ(IsLocalHost(host), local) << host;
}

}  // namespace
}  // namespace orvik
