/*
 * Checks the interface name table against the interface declarations and tries the declared server
 * interfaces through a proxy. One macro list of interfaces feeds both the compile-time assertions
 * on names and IIDs and the run-time check for proxy classes, so an interface added to it comes
 * under both. The remaining tests compare sample table entries with their text form and call a
 * small server object through its exported proxy, looking at the object directly to see what
 * arrived.
 */
#include "com/OpcIIDs.h"

#include <gtest/gtest.h>

#include "com/OpcDa.h"
#include "com/OpcHda.h"
#include "com/OpcServerList.h"

namespace orvik {
namespace {

// Every OPC interface declared with methods (and so with a proxy).
// clang-format off
#define ORVIK_DECLARED_OPC_INTERFACES(X) \
    X(IOPCShutdown) \
    X(IOPCCommon) \
    X(IOPCServer) \
    X(IOPCBrowseServerAddressSpace) \
    X(IOPCItemProperties) \
    X(IOPCBrowse) \
    X(IOPCItemIO) \
    X(IOPCGroupStateMgt) \
    X(IOPCGroupStateMgt2) \
    X(IEnumOPCItemAttributes) \
    X(IOPCItemMgt) \
    X(IOPCSyncIO) \
    X(IOPCSyncIO2) \
    X(IOPCAsyncIO2) \
    X(IOPCAsyncIO3) \
    X(IOPCItemDeadbandMgt) \
    X(IOPCDataCallback) \
    X(IOPCHDA_Browser) \
    X(IOPCHDA_Server) \
    X(IOPCHDA_SyncRead) \
    X(IOPCHDA_SyncUpdate) \
    X(IOPCHDA_AsyncRead) \
    X(IOPCHDA_DataCallback)
// clang-format on

// A declaration's identity is the table's entry under its name.
#define ORVIK_CHECK_TABLE_ENTRY(Name)                                                                     \
    static_assert(InterfaceIdOf(#Name) == Name::InterfaceId && InterfaceName(Name::InterfaceId) == #Name, \
                  #Name);
// For IOPCServer this expands to an assertion that InterfaceIdOf("IOPCServer") equals
// IOPCServer::InterfaceId and that the reverse lookup gives "IOPCServer". A name missing from the
// table yields an empty optional, which compares unequal to a plain value, so the omission stops
// the build.
ORVIK_DECLARED_OPC_INTERFACES(ORVIK_CHECK_TABLE_ENTRY)
// Declared with the class registration, entered in the table by value.
ORVIK_CHECK_TABLE_ENTRY(IEnumCATEGORYINFO)
ORVIK_CHECK_TABLE_ENTRY(ICatRegister)
ORVIK_CHECK_TABLE_ENTRY(ICatInformation)
ORVIK_CHECK_TABLE_ENTRY(IOPCEnumGUID)
ORVIK_CHECK_TABLE_ENTRY(IOPCServerList)
ORVIK_CHECK_TABLE_ENTRY(IOPCServerList2)
#undef ORVIK_CHECK_TABLE_ENTRY

// No name and no IID twice, so the lookups both ways are unambiguous.
constexpr bool TableEntriesAreUnique() {
    const std::size_t n = std::size(InterfaceIdTable);
    // Starting j after i skips comparing an entry with itself and visits a pair once: three
    // entries would give (0,1), (0,2) and (1,2).
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (InterfaceIdTable[i].Name == InterfaceIdTable[j].Name ||
                InterfaceIdTable[i].Id == InterfaceIdTable[j].Id)
                return false;
    return true;
}
// Both lookups return the first match, so a duplicate would otherwise hide the later entry without
// an error.
static_assert(TableEntriesAreUnique());

// The texts here are written out separately from the IID macros. A wrong digit in a macro would
// pass the assertions above, since the declaration and the table both take it from there, but it
// fails against these strings.
TEST(OpcIIDsTest, TableMapsPublishedNamesAndIIDsBothWays) {
    struct Case {
        std::string_view Name;
        std::string_view Text;
    };
    const Case cases[] = {
        {"IOPCDataCallback", "{39C13A70-011E-11D0-9675-0020AFD8ADB3}"},
        {"IOPCHDA_Server", "{1F1217B0-DEE0-11D2-A5E5-000086339399}"},
        {"IOPCServerList2", "{9DD0B56C-AD9E-43EE-8305-487F3188BF7A}"},
        {"IConnectionPointContainer", "{B196B284-BAB4-101A-B69C-00AA00341D07}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<IID> iid = InterfaceIdOf(c.Name);
        // Has to be an assertion that ends the test, because the next line dereferences the
        // optional.
        ASSERT_TRUE(iid.has_value());
        EXPECT_EQ(GUIDToString(*iid), c.Text);
        EXPECT_EQ(InterfaceName(*StringToGUID(c.Text)), c.Name);
    }
    // Refused interfaces are named too, so a log line can say what a client asked for.
    EXPECT_EQ(InterfaceName(IID_IOPCAsyncIO), "IOPCAsyncIO");
    EXPECT_EQ(InterfaceName(IID_IDataObject), "IDataObject");
    EXPECT_FALSE(InterfaceIdOf("IOPCNoSuch").has_value());
    // Names are compared character by character, so a different case counts as unknown.
    EXPECT_FALSE(InterfaceIdOf("iopcserver").has_value());
    EXPECT_FALSE(InterfaceName(GUID_NULL).has_value());
}

// Uses EXPECT rather than ASSERT, so one run reports all the interfaces without a proxy class,
// with their names.
TEST(OpcIIDsTest, EveryDeclaredInterfaceHasAProxyClass) {
#define ORVIK_CHECK_PROXY(Name) EXPECT_TRUE(ProxyClassRegistered_##Name) << #Name;
    ORVIK_DECLARED_OPC_INTERFACES(ORVIK_CHECK_PROXY)
#undef ORVIK_CHECK_PROXY
}

// A server object with the two interfaces a client asks for first.
class TOpcThing : public TComObject<IOPCServer, IOPCCommon> {
public:
    HRESULT AddGroup(const std::string&, BOOL, DWORD, OPCHANDLE, const LONG*, const FLOAT*, LCID, OPCHANDLE*,
                     DWORD*, const IID&, void**) override {
        return E_NOTIMPL;
    }
    // The locale is ignored and the call goes to the IOPCCommon overload below, so both interfaces
    // give the same text for a code.
    HRESULT GetErrorString(HRESULT error, LCID, std::string* text) override {
        return GetErrorString(error, text);
    }
    HRESULT GetGroupByName(const std::string&, const IID&, void**) override { return E_INVALIDARG; }
    // Fills three fields and leaves the others as the caller had them; the Cyrillic text shows
    // whether non-ASCII strings come through the proxy intact.
    HRESULT GetStatus(OPCSERVERSTATUS* status) override {
        status->dwServerState = OPC_STATUS_RUNNING;
        status->dwBandWidth = 0xFFFFFFFF;
        status->szVendorInfo = "Vendor Сервер";
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE, BOOL) override { return E_INVALIDARG; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, const IID&, void**) override { return E_NOINTERFACE; }

    HRESULT SetLocaleID(LCID locale) override {
        FLocale = locale;
        return S_OK;
    }
    HRESULT GetLocaleID(LCID* locale) override {
        *locale = FLocale;
        return S_OK;
    }
    HRESULT QueryAvailableLocaleIDs(std::vector<LCID>* locales) override {
        *locales = {LOCALE_SYSTEM_DEFAULT, LCID_RUSSIAN, LCID_ENGLISH_US};
        return S_OK;
    }
    HRESULT GetErrorString(HRESULT error, std::string* text) override {
        // One code has a text; for others *text is left untouched.
        if (error != OPC_E_INVALIDHANDLE) return E_INVALIDARG;
        *text = "The value of the handle is invalid.";
        return S_OK;
    }
    HRESULT SetClientName(const std::string& name) override {
        FClientName = name;
        return S_OK;
    }

    // Public, so that a test can read what reached the object without going back through the
    // proxy.
    LCID FLocale = LOCALE_SYSTEM_DEFAULT;
    std::string FClientName;
};

TEST(OpcIIDsTest, ProxyOfTheServerObjectForwardsCallsWithOutVectors) {
    auto thing = MakeComObject<IOPCServer, TOpcThing>();
    // A plain pointer to the concrete class, valid while thing holds the object.
    auto* object = static_cast<TOpcThing*>(thing.Get());
    ComPtr<IOPCServer> server;
    // Exporting gives a proxy in place of the object's own pointer, so the calls below take the
    // forwarding path.
    ASSERT_EQ(ExportInterface(thing.Get(), IOPCServer::InterfaceId, server.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_TRUE(IsProxy(server.Get()));

    OPCSERVERSTATUS status;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status.dwServerState, OPC_STATUS_RUNNING);
    EXPECT_EQ(status.dwBandWidth, 0xFFFFFFFFu);
    EXPECT_EQ(status.szVendorInfo, "Vendor Сервер");
    std::string text;
    EXPECT_EQ(server->GetErrorString(OPC_E_INVALIDHANDLE, LOCALE_SYSTEM_DEFAULT, &text), S_OK);
    EXPECT_EQ(text, "The value of the handle is invalid.");
    // A failure code from the object must come back unchanged.
    EXPECT_EQ(server->RemoveGroup(1, 0), E_INVALIDARG);

    ComPtr<IOPCCommon> common;
    // Querying a proxy for another interface must give a proxy again, not the object's bare
    // pointer.
    ASSERT_EQ(server.As(common), S_OK);
    EXPECT_TRUE(IsProxy(common.Get()));
    std::vector<LCID> locales;
    ASSERT_EQ(common->QueryAvailableLocaleIDs(&locales), S_OK);
    // These are LOCALE_SYSTEM_DEFAULT, LCID_RUSSIAN and LCID_ENGLISH_US as numbers, in the order
    // the object fills them in, so the vector's length and order are both checked.
    EXPECT_EQ(locales, (std::vector<LCID>{2048, 1049, 1033}));
    EXPECT_EQ(common->SetClientName("Клиент"), S_OK);
    EXPECT_EQ(object->FClientName, "Клиент");

    // What the object lacks stays refused through the proxy.
    ComPtr<IOPCBrowse> browse;
    EXPECT_EQ(server.As(browse), E_NOINTERFACE);
    EXPECT_FALSE(browse);
}

}  // namespace
}  // namespace orvik
