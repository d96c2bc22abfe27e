/*
 * Tests the server list as a client meets it, through a proxy obtained by activation. The fixture
 * writes the class keys of a test class, defines two categories, marks the class with them and
 * then creates the list, so a test starts with one class to find. One test follows that class
 * through searches, details and unmarking; the other uses a class known to the process by its
 * class object alone.
 */
#include "com/OpcServerList.h"

#include <gtest/gtest.h>

#include "com/testing/ComTestObjects.h"
#include "foundation/OSUnit.h"

namespace orvik {
namespace {

using test::CLSID_TestThing;
using test::TestThingProgID;

constexpr CATID CATID_DA3{0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};
constexpr CATID CATID_HDA{0x7DE5B060, 0xE089, 0x11D2, {0xA5, 0xE6, 0x00, 0x00, 0x86, 0x33, 0x93, 0x99}};
// Neither defined nor given to the test class below, so searching for it shows the result without
// matches.
constexpr CATID CATID_DA2{0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

// Every GUID an enumerator has left.
template <typename E>
std::vector<GUID> Drain(E* enumerator) {
    // Asks for one element at a time, for which COM allows a null count pointer. The loop ends at
    // the first result other than S_OK, so a failure looks like the end of the list here.
    std::vector<GUID> all, one;
    while (enumerator->Next(1, &one, nullptr) == S_OK) all.push_back(one.at(0));
    return all;
}

// The test class registered as a server would register itself, and the list as a client creates it.
class OpcServerListTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can use Categories
    // and List without checking them.
    void SetUp() override {
        ASSERT_TRUE(RegisterClassKeys(MachineKeys(), {CLSID_TestThing, TestThingProgID, "Test.Thing",
                                                      "Test thing", "/opt/test/thing"}));
        ASSERT_EQ(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL,
                                   ICatRegister::InterfaceId, Categories.ReleaseAndGetVoidAddress()),
                  S_OK);
        const CATEGORYINFO defined[] = {{CATID_DA3, 0x409, "OPC Data Access Servers Version 3.0"},
                                        {CATID_HDA, 0x409, "OPC HDA Servers"}};
        ASSERT_EQ(Categories->RegisterCategories(defined), S_OK);
        ASSERT_EQ(Categories->RegisterClassImplCategories(CLSID_TestThing, Marked), S_OK);
        // As the client does: through the remote form, on this machine.
        const COSERVERINFO local{"localhost"};
        // The entry starts with no pointer and a failure code, so it does not look successful
        // before the call fills it in.
        MULTI_QI result[1] = {{&IOPCServerList2::InterfaceId, {}, E_FAIL}};
        ASSERT_EQ(CoCreateInstanceEx(CLSID_OpcServerList, nullptr, CLSCTX_ALL, &local, result), S_OK);
        // The pointer comes back typed as IUnknown; the cast holds because the request named
        // IOPCServerList2.
        List = ComPtr<IOPCServerList2>(static_cast<IOPCServerList2*>(result[0].pItf.Get()));
        ASSERT_TRUE(IsProxy(List.Get()));
    }
    // EXPECT is used because ASSERT needs a function returning void. If no enumerator came back,
    // the result is an empty vector instead of a call through null.
    std::vector<GUID> ClassesOf(std::vector<CATID> implemented) {
        ComPtr<IOPCEnumGUID> e;
        EXPECT_EQ(List->EnumClassesOfCategories(implemented, {}, e.ReleaseAndGetAddressOf()), S_OK);
        return e ? Drain(e.Get()) : std::vector<GUID>{};
    }

    // The same array marks and later unmarks the class, so the two calls cannot differ in their
    // categories.
    const CATID Marked[2] = {CATID_DA3, CATID_HDA};
    ComPtr<ICatRegister> Categories;
    ComPtr<IOPCServerList2> List;
};

TEST_F(OpcServerListTest, FindsTheMarkedClassWithItsDetailsUntilUnmarked) {
    EXPECT_EQ(ClassesOf({CATID_DA3}), std::vector<GUID>{CLSID_TestThing});
    EXPECT_EQ(ClassesOf({CATID_HDA}), std::vector<GUID>{CLSID_TestThing});
    // A search without matches still succeeds; ClassesOf expects S_OK before it looks at the list.
    EXPECT_EQ(ClassesOf({CATID_DA2}), std::vector<GUID>{});

    std::string progID, userType, versionIndependent;
    ASSERT_EQ(List->GetClassDetails(CLSID_TestThing, &progID, &userType, &versionIndependent), S_OK);
    EXPECT_EQ(progID, TestThingProgID);
    EXPECT_EQ(userType, "Test thing");
    EXPECT_EQ(versionIndependent, "Test.Thing");
    CLSID clsid;
    ASSERT_EQ(List->CLSIDFromProgID(TestThingProgID, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestThing);
    EXPECT_EQ(List->CLSIDFromProgID("No.Such.1", &clsid), CO_E_CLASSSTRING);

    // The first version of the interface, on the same object.
    ComPtr<IOPCServerList> first;
    ASSERT_EQ(List.As(first), S_OK);
    ComPtr<IEnumGUID> e;
    // The vector is spelt out because a span parameter does not take a bare braced list; the
    // temporary lives until the call has returned.
    ASSERT_EQ(first->EnumClassesOfCategories(std::vector<CATID>{CATID_DA3}, {}, e.ReleaseAndGetAddressOf()),
              S_OK);
    EXPECT_EQ(Drain(e.Get()), std::vector<GUID>{CLSID_TestThing});
    // The strings still hold the earlier results, but GetClassDetails clears its outputs first, so
    // a match means they were filled again.
    ASSERT_EQ(first->GetClassDetails(CLSID_TestThing, &progID, &userType), S_OK);
    EXPECT_EQ(progID, TestThingProgID);
    EXPECT_EQ(userType, "Test thing");

    // Removes the categories and leaves the class keys alone, so the empty searches below come
    // from the missing marks.
    ASSERT_EQ(Categories->UnRegisterClassImplCategories(CLSID_TestThing, Marked), S_OK);
    EXPECT_EQ(ClassesOf({CATID_DA3}), std::vector<GUID>{});
    EXPECT_EQ(ClassesOf({CATID_HDA}), std::vector<GUID>{});
}

TEST_F(OpcServerListTest, DetailsComeFromTheKeysThenTheClassObjectsOfTheProcess) {
    // No class keys are written for this CLSID, so its details can come from the class object's
    // names alone.
    constexpr CLSID processOnly{0x6B1D0C12, 0x5A3E, 0x4F7B, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x12}};
    // Declared before the factory, which keeps its address, so it outlives the factory.
    int destroyed = 0;
    DWORD cookie = 0;
    const auto factory = test::MakeTestThingFactory(&destroyed);
    ASSERT_EQ(CoRegisterClassObject(processOnly, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &cookie, {"Process.Thing.1", "Process.Thing", "Process thing"}),
              S_OK);
    // Starting from a value that is neither empty nor expected shows that each output is really
    // written.
    std::string progID = "stale", userType = "stale", versionIndependent = "stale";
    ASSERT_EQ(List->GetClassDetails(processOnly, &progID, &userType, &versionIndependent), S_OK);
    EXPECT_EQ(progID, "Process.Thing.1");
    EXPECT_EQ(userType, "Process thing");
    EXPECT_EQ(versionIndependent, "Process.Thing");
    CLSID clsid;
    ASSERT_EQ(List->CLSIDFromProgID("Process.Thing.1", &clsid), S_OK);
    EXPECT_EQ(clsid, processOnly);
    // Once revoked, the class has neither keys nor a class object, which is the case that gives
    // REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

    EXPECT_EQ(List->GetClassDetails(processOnly, &progID, &userType, &versionIndependent),
              REGDB_E_CLASSNOTREG);
    // The strings held the process names until now; joined, they are empty only if the failed call
    // cleared all three.
    EXPECT_EQ(progID + userType + versionIndependent, "");
}

}  // namespace
}  // namespace orvik
