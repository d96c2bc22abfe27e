/*
 * Checks creation by CLSID and ProgID, the error codes, and the merging of user and machine class
 * keys, using one test class whose objects count their own destruction. The class table belongs to
 * the process, so the fixture revokes its registration after each test to leave the CLSID free for
 * the next. Counting destroyed objects shows both that refused creations make nothing and that no
 * reference is left over. The last test sets up a main dispatcher and a worker thread to show
 * where objects are made.
 */
#include "com/ComClasses.h"

#include <gtest/gtest.h>

#include <thread>

#include "com/testing/ComTestObjects.h"
#include "foundation/OSUnit.h"

namespace orvik {
namespace {

using test::CLSID_TestThing;
using test::TestThingProgID;

// An interface the test class lacks.
constexpr IID IID_IOPCServer{0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
// Registered nowhere.
constexpr CLSID CLSID_Unknown{0x6B1D0C1F, 0x5A3E, 0x4F7B, {0x9A, 0x10, 0x00, 0x11, 0x22, 0x33, 0x44, 0x1F}};

// The program path is plain text for the keys; nothing here starts it.
const TClassRegistration ThingKeys{CLSID_TestThing, TestThingProgID, "Test.Thing", "Test thing",
                                   "/opt/test/thing"};

class ComClassesTest : public ::testing::Test {
protected:
    // Runs after a failed assertion as well, so a broken test does not leave its class object
    // registered for the following ones.
    void TearDown() override { Revoke(); }
    void Register(TClassNames names = {}) {
        // This pointer goes at the end of the function; from then on the table's reference keeps
        // the factory alive.
        const auto factory = test::MakeTestThingFactory(&Destroyed);
        ASSERT_EQ(CoRegisterClassObject(CLSID_TestThing, factory.Get(), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &Cookie, std::move(names)),
                  S_OK);
        // The fixture uses 0 for "nothing registered", so a real cookie must never be 0.
        EXPECT_NE(Cookie, 0u);
        EXPECT_NE(Cookie, 0xFFFFFFFFu);
    }
    void Revoke() {
        if (Cookie) {
            // The member is zeroed before the call, so TearDown does nothing after a test that has
            // already revoked.
            EXPECT_EQ(CoRevokeClassObject(std::exchange(Cookie, 0)), S_OK);
        }
    }

    // The factory is given this counter's address, so the objects it makes must be gone before the
    // fixture is.
    int Destroyed = 0;
    DWORD Cookie = 0;
};

TEST_F(ComClassesTest, ThingIsCreatedByProgIDAndByCLSIDAsAProxy) {
    // The ProgID is known from the class keys, or only from the class object of the process.
    for (const bool fromKeys : {true, false}) {
        SCOPED_TRACE(fromKeys ? "class keys" : "class object");
        // The first round finds the names in the keys although Register() passes none; the second
        // has no keys and passes the ProgID with the class object.
        if (fromKeys) {
            ASSERT_TRUE(RegisterClassKeys(MachineKeys(), ThingKeys));
            Register();
        } else {
            Register({TestThingProgID, "", ""});
        }
        CLSID clsid;
        // Spelled in another case than registered, so both the key lookup and the table lookup
        // must ignore case.
        ASSERT_EQ(CLSIDFromProgID("test.THING.1", &clsid), S_OK);
        EXPECT_EQ(clsid, CLSID_TestThing);
        std::string progID = "stale";
        EXPECT_EQ(ProgIDFromCLSID(CLSID_TestThing, &progID), S_OK);
        EXPECT_EQ(progID, TestThingProgID);

        ComPtr<ITestAlpha> alpha;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITestAlpha::InterfaceId,
                                   alpha.ReleaseAndGetVoidAddress()),
                  S_OK);
        EXPECT_TRUE(IsProxy(alpha.Get()));
        EXPECT_EQ(test::Value(alpha.Get(), &ITestAlpha::Alpha), 1);
        ComPtr<ITestBeta> beta;
        ASSERT_EQ(alpha.As(beta), S_OK);
        EXPECT_EQ(test::Value(beta.Get(), &ITestBeta::Beta), 2);
        // Any non-null value would do: it shows that the failed query sets the pointer to null.
        void* missing = &missing;
        EXPECT_EQ(alpha->QueryInterface(IID_IOPCServer, &missing), E_NOINTERFACE);
        EXPECT_EQ(missing, nullptr);
        const int before = Destroyed;
        alpha.Reset();
        beta.Reset();
        // Two interfaces were held but the count rises by one, so both belonged to a single
        // object, which went with the last of them.
        EXPECT_EQ(Destroyed, before + 1);

        // Asked at creation for what it lacks: nothing is handed out and the object goes at once.
        missing = &missing;
        EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_IOPCServer, &missing),
                  E_NOINTERFACE);
        EXPECT_EQ(missing, nullptr);
        // The factory did make an object before the query failed; its destruction is counted, so
        // it did not leak.
        EXPECT_EQ(Destroyed, before + 2);

        Revoke();
        // In the second round no keys were written, and removing absent ones must still succeed.
        ASSERT_TRUE(UnregisterClassKeys(MachineKeys(), ThingKeys));
    }
    EXPECT_FALSE(TClassesRoot().KeyExists("clsid\\" + GUIDToString(CLSID_TestThing)));
}

TEST_F(ComClassesTest, UnknownNamesClassesAndHostsAnswerTheirCodes) {
    // The ProgID is given with the class object only, so the last check can show it vanish with
    // the revocation.
    Register({TestThingProgID, "", ""});
    // The row with a backslash would otherwise name a key below the root that is not a ProgID. The
    // braced row succeeds although that class is registered nowhere, as the text is merely parsed.
    const struct {
        const char* ProgID;
        HRESULT Code;
        CLSID Clsid;
    } progIDs[] = {
        {"No.Such.1", CO_E_CLASSSTRING, GUID_NULL},
        {"", CO_E_CLASSSTRING, GUID_NULL},
        {"CLSID\\{6B1D0C10-5A3E-4F7B-9A10-001122334410}", CO_E_CLASSSTRING, GUID_NULL},
        {"{6b1d0c1f-5a3e-4f7b-9a10-00112233441f}", S_OK, CLSID_Unknown},  // a CLSID's text is itself
    };
    for (const auto& c : progIDs) {
        SCOPED_TRACE(c.ProgID);
        // Starts as a valid CLSID, so the failing rows prove that it is reset to GUID_NULL.
        CLSID clsid = CLSID_TestThing;
        EXPECT_EQ(CLSIDFromProgID(c.ProgID, &clsid), c.Code);
        EXPECT_EQ(clsid, c.Clsid);
    }

    void* object = &object;
    EXPECT_EQ(CoCreateInstance(CLSID_Unknown, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    std::string progID = "stale";
    EXPECT_EQ(ProgIDFromCLSID(CLSID_Unknown, &progID), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(progID, "");

    // The class itself is registered, so the refusal can come from the host alone.
    const COSERVERINFO remote{"plant-7"};
    MULTI_QI results[2] = {{&ITestAlpha::InterfaceId, {}, S_OK}, {&ITestBeta::InterfaceId, {}, S_OK}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_ALL, &remote, results),
              RPC_S_SERVER_UNAVAILABLE);
    for (const auto& r : results) {
        // Written as a number, so the value of the constant returned above is checked as well.
        EXPECT_EQ(r.hr, MakeHResult(0x800706BAu));
        EXPECT_FALSE(r.pItf);
    }
    // The same array is passed again with the earlier error still in it; the call must replace
    // that. A null server means this machine.
    EXPECT_EQ(CoCreateInstanceEx(CLSID_Unknown, nullptr, CLSCTX_ALL, nullptr, results), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(results[1].hr, REGDB_E_CLASSNOTREG);
    // None of the refused calls got as far as making an object.
    EXPECT_EQ(Destroyed, 0);

    // One class object per class; a cookie works once.
    DWORD second = 0;
    const auto factory = test::MakeTestThingFactory(&Destroyed);
    EXPECT_EQ(CoRegisterClassObject(CLSID_TestThing, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &second),
              CO_E_OBJISREG);
    // Revoke() zeroes the member, so the value is kept here for the second try.
    const DWORD cookie = Cookie;
    Revoke();
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(TestThingProgID, &clsid), CO_E_CLASSSTRING);
}

TEST_F(ComClassesTest, CreateInstanceExGivesEachInterfaceOfOneObjectOnThisMachine) {
    Register();
    const std::string own = GetCompName();
    // The machine's own name is passed as a C string so that the elements of the list share one
    // type.
    for (const std::string host : {"", "localhost", "127.0.0.1", "LocalHost", own.c_str()}) {
        SCOPED_TRACE(host);
        const COSERVERINFO server{host};
        // E_FAIL is an answer the call does not give here, so each result is seen to be
        // overwritten.
        MULTI_QI results[3] = {{&ITestAlpha::InterfaceId, {}, E_FAIL},
                               {&ITestBeta::InterfaceId, {}, E_FAIL},
                               {&IID_IOPCServer, {}, E_FAIL}};
        EXPECT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_ALL, &server, results),
                  CO_S_NOTALLINTERFACES);
        EXPECT_EQ(results[0].hr, S_OK);
        EXPECT_EQ(results[1].hr, S_OK);
        EXPECT_EQ(results[2].hr, E_NOINTERFACE);
        EXPECT_FALSE(results[2].pItf);
        ASSERT_TRUE(results[0].pItf && results[1].pItf);
        EXPECT_TRUE(IsProxy(results[0].pItf.Get()));
        // By COM's identity rule, asking one object for IUnknown gives the same pointer whichever
        // interface is asked, so equal pointers mean one object behind both proxies.
        ComPtr<IUnknown> id0, id1;
        results[0].pItf.As(id0);
        results[1].pItf.As(id1);
        EXPECT_EQ(id0, id1);
        // The cast is valid because pItf holds the very interface that was asked for, merely typed
        // as IUnknown.
        EXPECT_EQ(test::Value(static_cast<ITestBeta*>(results[1].pItf.Get()), &ITestBeta::Beta), 2);
    }
    // Five hosts, one object each; every object went when its results left the loop body.
    EXPECT_EQ(Destroyed, 5);

    MULTI_QI none[1] = {{&IID_IOPCServer, {}, S_OK}};
    EXPECT_EQ(CoCreateInstanceEx(CLSID_TestThing, nullptr, CLSCTX_ALL, nullptr, none), E_NOINTERFACE);
    EXPECT_EQ(none[0].hr, E_NOINTERFACE);
    // The object was made even though it had none of the interfaces asked, and it was released
    // again: 5 + 1.
    EXPECT_EQ(Destroyed, 6);
}

TEST_F(ComClassesTest, UserClassKeysAreSeenBeforeTheMachinesWhateverTheCase) {
    // The machine's keys tie the ProgID to CLSID_Unknown. The user's keys below tie the same
    // ProgID to the test class and give CLSID_Unknown another ProgID, so each direction has two
    // competing answers.
    ASSERT_TRUE(RegisterClassKeys(MachineKeys(), {CLSID_Unknown, TestThingProgID, "", "", ""}));
    auto user = UserKeys();
    ASSERT_TRUE(
        user.WriteString("software\\classes\\Test.Thing.1\\Clsid", "", GUIDToString(CLSID_TestThing)));
    ASSERT_TRUE(user.WriteString("Software\\Classes\\Clsid\\" + GUIDToString(CLSID_Unknown) + "\\progid", "",
                                 "User.Thing.1"));
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(TestThingProgID, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_TestThing);
    std::string progID;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Unknown, &progID), S_OK);
    EXPECT_EQ(progID, "User.Thing.1");

    // Gone from the user's keys, the machine's answer again.
    ASSERT_TRUE(UnregisterClassKeys(user, {CLSID_Unknown, TestThingProgID, "", "", ""}));
    // The removal used the standard spelling, while the user's keys had been written in other
    // cases, so deletion ignores case too.
    ASSERT_EQ(CLSIDFromProgID(TestThingProgID, &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Unknown);
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Unknown, &progID), S_OK);
    EXPECT_EQ(progID, TestThingProgID);
    // An empty field leaves no value at all, which reads as nullopt and not as an empty string.
    EXPECT_EQ(TClassesRoot().Read("CLSID\\" + GUIDToString(CLSID_Unknown) + "\\LocalServer32"), std::nullopt);
    EXPECT_EQ(TClassesRoot().Read("CLSID\\" + GUIDToString(CLSID_TestThing) + "\\LocalServer32"),
              std::nullopt);
    ASSERT_TRUE(RegisterClassKeys(MachineKeys(), ThingKeys));
    EXPECT_EQ(TClassesRoot().Read("Clsid\\" + GUIDToString(CLSID_TestThing) + "\\localserver32"),
              "/opt/test/thing");
    EXPECT_EQ(TClassesRoot().Read("Clsid\\" + GUIDToString(CLSID_TestThing) + "\\VersionIndependentProgID"),
              "Test.Thing");
}

TEST_F(ComClassesTest, CreationAskedByAWorkerRunsOnTheMainThread) {
    TPlainDispatcher loop;
    // Makes the thread of this test the main one, on which creations must run.
    SetMainDispatcher(&loop);
    std::thread::id createdOn;
    const auto factory = MakeClassFactory([&] {
        createdOn = std::this_thread::get_id();
        return ComPtr<IUnknown>(MakeComObject<ITestAlpha, test::TTestThing>(&Destroyed).Get());
    });
    ASSERT_EQ(CoRegisterClassObject(CLSID_TestThing, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                    &Cookie),
              S_OK);
    // Written by the worker and read after join, so it needs no lock.
    int alpha = 0;
    std::thread worker([&] {
        ComPtr<ITestAlpha> object;
        if (SUCCEEDED(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, ITestAlpha::InterfaceId,
                                       object.ReleaseAndGetVoidAddress())))
            alpha = test::Value(object.Get(), &ITestAlpha::Alpha);
        // The proxy is let go before the quit is posted, while the loop is still running.
        object.Reset();
        loop.Post([&] { loop.Quit(); });
    });
    // Must run while the worker is creating: the worker waits for the object to be made on this
    // thread, so joining first would block both.
    loop.Run();
    worker.join();
    // After the join the worker can post nothing more, so what is still queued is handled here,
    // before the count is checked.
    loop.ProcessPending();
    // The dispatcher is a local variable, so it has to be unset before this function ends.
    SetMainDispatcher(nullptr);
    EXPECT_EQ(createdOn, std::this_thread::get_id());
    EXPECT_EQ(alpha, 1);
    EXPECT_EQ(Destroyed, 1);
}

}  // namespace
}  // namespace orvik
