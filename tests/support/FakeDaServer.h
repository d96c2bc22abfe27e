/*
 * Plays a scripted OPC DA server for client tests. TFakeDaServer registers a class factory, and
 * each object it makes shares one TFakeDaScript with the groups and connection points made from
 * it, so answers, records and sinks sit in one place. Calls from the client read their answers and
 * store their records under the script's lock. Calls to the client copy the sink under that lock
 * and run after it is released. No data change or write completion goes out by itself: the test
 * sends each one through TFakeDaServer, after the client has subscribed.
 */
#pragma once
// "Test.FakeDA.1": an OPC DA server of the test's own, registered only by the tests that use it, for
// the answers the program's server never gives. A script (thread-safe) chooses its answers and
// records what the client sent; the test sends data changes, write completions and the shutdown
// request through the sinks the client subscribed, from a thread of its own as a server would.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "com/ComCategories.h"
#include "com/ComClasses.h"
#include "com/ComInterfaces.h"
#include "com/OpcDa.h"

namespace orvik::test {

inline constexpr const char* FakeDaProgID = "Test.FakeDA.1";
inline constexpr CLSID CLSID_FakeDa{
    0x5E1F0A11, 0x7A2B, 0x4C3D, {0x9E, 0x8F, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65}};
// Both GetErrorString overloads give this text for any code, so a test that finds it in the
// client's message knows the text was asked from the server.
inline constexpr const char* FakeFailureText = "Fake failure";

struct TFakeWrite {
    bool Async = false;
    // Stays 0 for a synchronous write. For an asynchronous one it is the client's own number,
    // which the test passes back to SendWriteComplete so the client can match the answer to its
    // request.
    DWORD TransactionID = 0;
    std::vector<OPCHANDLE> Servers;
    std::vector<VARIANT> Values;
};

// What the fake answers and what it saw. Item server handles are 100 + the item's position in the
// AddItems call. The browse space: hierarchical, the root holding leaves "L1", "L2", "L3" (item IDs
// "root.L1" ...) and branch "B" (ID "B") with leaf "X" ("B.X"); flat, the IDs "F1" and "F2". The
// properties of each leaf: a double, readable and writeable.
struct TFakeDaScript {
    // Held by With while its function runs. A std::mutex is not recursive, so a function given to
    // With must not call With again or call anything that does, such as the Send methods of
    // TFakeDaServer.
    std::mutex Lock;
    // Answers.
    HRESULT AddGroupResult = S_OK;
    DWORD RevisedRate = 0;                // 0: the requested one
    // Positions count within one AddItems call. With {S_OK, E_FAIL} and three items, the second
    // one fails and the third, beyond the list, gets S_OK; a later call starts again from the
    // first entry.
    std::vector<HRESULT> AddItemsErrors;  // by position; S_OK beyond
    HRESULT GetStatusResult = S_OK;
    bool Flat = false;
    bool RefuseBrowseToRoot = false;
    bool NoItemProperties = false;  // a server without the item properties interface
    // Holds browse names as the client passes them to GetItemID, such as "L2", not the resulting
    // item IDs such as "root.L2".
    std::set<std::string> FailGetItemID;
    // The handles are those AddItems gave out: an entry for 101 fails the second item of the call.
    // Handles that are not in the map are answered with S_OK.
    std::map<OPCHANDLE, HRESULT> WriteErrors;  // by server handle: the write call's code for the item
    // Called with each write once it is recorded, on the caller's thread, outside the lock.
    std::function<void(const TFakeWrite&)> OnWrite;
    // Records.
    int Created = 0;  // server objects made
    int AddGroupCalls = 0;
    int AddItemsCalls = 0;
    // Tells a null deadband pointer from a deadband of 0, since Deadband is 0 in both cases. Like
    // Deadband and ClientGroup, it keeps only what the last AddGroup call passed.
    bool DeadbandGiven = false;
    float Deadband = 0;
    OPCHANDLE ClientGroup = 0;
    std::vector<TFakeWrite> Writes;
    // A move is recorded before it is judged, so refused ones are in the list too.
    std::vector<std::string> Moves;  // "TO:<id>", "UP", "DOWN:<name>"
    // Counts subscriptions of the data sink and does not go down on Unadvise, so a client that
    // subscribes, leaves and subscribes again makes it 2.
    int GroupAdvises = 0;
    // The client's sinks.
    ComPtr<IOPCDataCallback> DataSink;
    ComPtr<IOPCShutdown> ShutdownSink;

    // Runs f on the script under the lock and returns its result by value: plain auto drops
    // references, so the caller gets a copy that stays valid once the lock is released. The Send
    // methods and Record rely on this to call out without holding it.
    template <typename F>
    auto With(F&& f) {
        std::lock_guard g(Lock);
        return f(*this);
    }
};

namespace fake_detail {

// One sink slot: Advise keeps the sink's iid interface in the script.
template <typename Sink>
class TPoint final : public TComObject<IConnectionPoint> {
public:
    // The slot is a pointer to the script's member for this sink type, so one template serves both
    // DataSink and ShutdownSink. The point holds no subscription itself, and point objects made
    // separately for the same slot act on the same sink.
    TPoint(std::shared_ptr<TFakeDaScript> script, ComPtr<Sink> TFakeDaScript::*slot)
        : FScript(std::move(script)), FSlot(slot) {}
    HRESULT GetConnectionInterface(IID* iid) override {
        *iid = Sink::InterfaceId;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    // The sink is asked for its interface before the lock is taken, so client code does not run
    // under it at that step. A new subscription replaces the one in the slot: with two groups
    // subscribed, data changes go to the sink given last.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        ComPtr<Sink> s;
        const HRESULT hr = sink->QueryInterface(Sink::InterfaceId, s.ReleaseAndGetVoidAddress());
        if (FAILED(hr)) return CONNECT_E_CANNOTCONNECT;
        FScript->With([&](TFakeDaScript& sc) {
            sc.*FSlot = s;
            // The shutdown point uses the same template, and the compile-time test keeps its
            // subscriptions out of the group count.
            if constexpr (std::is_same_v<Sink, IOPCDataCallback>) ++sc.GroupAdvises;
        });
        *cookie = 1;
        return S_OK;
    }
    // The cookie is ignored because a slot holds at most one sink and Advise gives 1 each time.
    HRESULT Unadvise(DWORD) override {
        FScript->With([&](TFakeDaScript& sc) { (sc.*FSlot).Reset(); });
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

private:
    std::shared_ptr<TFakeDaScript> FScript;
    ComPtr<Sink> TFakeDaScript::*FSlot;
};

// Makes a new point for each request, which works because the subscription is in the script. The
// iid must be that of the one sink the caller offers. Asking the server for the data callback, or
// a group for the shutdown sink, gives CONNECT_E_NOCONNECTION and a null point.
template <typename Sink>
HRESULT FindPoint(const std::shared_ptr<TFakeDaScript>& script, ComPtr<Sink> TFakeDaScript::*slot,
                  const IID& iid, IConnectionPoint** point) {
    *point = nullptr;
    if (iid != Sink::InterfaceId) return CONNECT_E_NOCONNECTION;
    const ComPtr<IConnectionPoint> p = MakeComObject<IConnectionPoint, TPoint<Sink>>(script, slot);
    return ExportInterface(p.Get(), IConnectionPoint::InterfaceId, reinterpret_cast<void**>(point));
}

// The group keeps only its name and rate; the rest of its behaviour comes from the script. Methods
// the fake does not play answer E_NOTIMPL.
class TFakeGroup final
    : public TComObject<IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO2, IConnectionPointContainer> {
public:
    TFakeGroup(std::shared_ptr<TFakeDaScript> script, std::string name, DWORD rate)
        : FScript(std::move(script)), FName(std::move(name)), FRate(rate) {}

    // IOPCItemMgt
    HRESULT AddItems(std::span<const OPCITEMDEF> items, std::vector<OPCITEMRESULT>* results,
                     std::vector<HRESULT>* errors) override {
        // Both output lists get one entry per item, in the order of the request. The call itself
        // returns S_OK even when single items fail, so the client has to look at errors. Handles
        // start at 100 in each call: two calls with two items each both give 100 and 101.
        return FScript->With([&](TFakeDaScript& s) {
            ++s.AddItemsCalls;
            results->assign(items.size(), {});
            errors->assign(items.size(), S_OK);
            for (std::size_t i = 0; i < items.size(); ++i) {
                (*results)[i].hServer = static_cast<OPCHANDLE>(100 + i);
                (*results)[i].dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
                (*results)[i].vtCanonicalDataType = VT_R8;
                if (i < s.AddItemsErrors.size()) (*errors)[i] = s.AddItemsErrors[i];
            }
            return S_OK;
        });
    }
    HRESULT ValidateItems(std::span<const OPCITEMDEF>, BOOL, std::vector<OPCITEMRESULT>*,
                          std::vector<HRESULT>*) override {
        return E_NOTIMPL;
    }
    HRESULT RemoveItems(std::span<const OPCHANDLE>, std::vector<HRESULT>*) override { return E_NOTIMPL; }
    HRESULT SetActiveState(std::span<const OPCHANDLE> servers, BOOL, std::vector<HRESULT>* errors) override {
        errors->assign(servers.size(), S_OK);
        return S_OK;
    }
    HRESULT SetClientHandles(std::span<const OPCHANDLE>, std::span<const OPCHANDLE>,
                             std::vector<HRESULT>*) override {
        return E_NOTIMPL;
    }
    HRESULT SetDatatypes(std::span<const OPCHANDLE>, std::span<const VARTYPE>,
                         std::vector<HRESULT>*) override {
        return E_NOTIMPL;
    }
    HRESULT CreateEnumerator(const IID&, void**) override { return E_NOTIMPL; }

    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* updateRate, BOOL* active, std::string* name, LONG* timeBias,
                     FLOAT* percentDeadband, LCID* locale, OPCHANDLE* clientGroup,
                     OPCHANDLE* serverGroup) override {
        *updateRate = FRate;
        *active = 1;
        *name = FName;
        *timeBias = 0;
        *percentDeadband = 0;
        *locale = LOCALE_SYSTEM_DEFAULT;
        *clientGroup = 0;
        *serverGroup = 1;
        return S_OK;
    }
    HRESULT SetState(const DWORD*, DWORD* revised, const BOOL*, const LONG*, const FLOAT*, const LCID*,
                     const OPCHANDLE*) override {
        // The requested rate is ignored. The client is told the rate fixed when the group was
        // added, and may pass null if it does not want it.
        if (revised) *revised = FRate;
        return S_OK;
    }
    HRESULT SetName(const std::string& name) override {
        FName = name;
        return S_OK;
    }
    HRESULT CloneGroup(const std::string&, const IID&, void**) override { return E_NOTIMPL; }

    // IOPCSyncIO
    HRESULT Read(OPCDATASOURCE, std::span<const OPCHANDLE>, std::vector<OPCITEMSTATE>*,
                 std::vector<HRESULT>*) override {
        return E_NOTIMPL;
    }
    HRESULT Write(std::span<const OPCHANDLE> servers, std::span<const VARIANT> values,
                  std::vector<HRESULT>* errors) override {
        // Shares Record with the asynchronous Write; here the item errors are the final result and
        // no completion follows.
        return Record(false, 0, servers, values, errors);
    }

    // IOPCAsyncIO2
    HRESULT Read(std::span<const OPCHANDLE>, DWORD, DWORD*, std::vector<HRESULT>*) override {
        return E_NOTIMPL;
    }
    // Only accepts the write: errors holds the codes of the call, and the outcome reaches the
    // client when the test calls SendWriteComplete. The cancel ID is kept apart from the
    // transaction ID, so transaction 7 gives 507 and a client that mixes up the two numbers shows
    // it.
    HRESULT Write(std::span<const OPCHANDLE> servers, std::span<const VARIANT> values, DWORD transactionID,
                  DWORD* cancelID, std::vector<HRESULT>* errors) override {
        *cancelID = 500 + transactionID;
        return Record(true, transactionID, servers, values, errors);
    }
    HRESULT Refresh2(OPCDATASOURCE, DWORD, DWORD* cancelID) override {
        *cancelID = 1;
        return S_OK;
    }
    HRESULT Cancel2(DWORD) override { return E_NOTIMPL; }
    HRESULT SetEnable(BOOL) override { return E_NOTIMPL; }
    HRESULT GetEnable(BOOL*) override { return E_NOTIMPL; }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
        return FindPoint<IOPCDataCallback>(FScript, &TFakeDaScript::DataSink, iid, point);
    }

private:
    // Stores the write and fills the item errors in one locked step, so a test that sees the
    // record in Writes sees it complete. The write is kept whether or not its items fail, and the
    // call returns S_OK in either case.
    HRESULT Record(bool async, DWORD transactionID, std::span<const OPCHANDLE> servers,
                   std::span<const VARIANT> values, std::vector<HRESULT>* errors) {
        const TFakeWrite write{
            async, transactionID, {servers.begin(), servers.end()}, {values.begin(), values.end()}};
        const auto onWrite = FScript->With([&](TFakeDaScript& s) {
            s.Writes.push_back(write);
            errors->assign(servers.size(), S_OK);
            for (std::size_t i = 0; i < servers.size(); ++i)
                if (const auto found = s.WriteErrors.find(servers[i]); found != s.WriteErrors.end())
                    (*errors)[i] = found->second;
            // The handler is copied out so that it can run without the lock, and so may use With
            // or SendWriteComplete itself. It runs before Write returns, so a completion sent from
            // it reaches the client before the client has the result of its own call.
            return s.OnWrite;
        });
        if (onWrite) onWrite(write);
        return S_OK;
    }

    std::shared_ptr<TFakeDaScript> FScript;
    std::string FName;
    DWORD FRate;
};

// One object for each creation by the factory. The browse position is its own, while the answers
// and records are shared through the script with other server objects of the same fake.
class TFakeServer final : public TComObject<IOPCServer, IOPCCommon, IConnectionPointContainer,
                                            IOPCBrowseServerAddressSpace, IOPCItemProperties> {
public:
    explicit TFakeServer(std::shared_ptr<TFakeDaScript> script) : FScript(std::move(script)) {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        // The class implements the interface at all times, so leaving it out means refusing it
        // here. The flag is read on each query, and the out pointer is cleared as COM asks of a
        // failed QueryInterface.
        if (iid == IOPCItemProperties::InterfaceId &&
            FScript->With([](TFakeDaScript& s) { return s.NoItemProperties; })) {
            if (object) *object = nullptr;
            return E_NOINTERFACE;
        }
        return TComObject::QueryInterface(iid, object);
    }

    // IOPCServer
    HRESULT AddGroup(const std::string& name, BOOL, DWORD requestedUpdateRate, OPCHANDLE clientGroup,
                     const LONG*, const FLOAT* percentDeadband, LCID, OPCHANDLE* serverGroup,
                     DWORD* revisedUpdateRate, const IID& iid, void** group) override {
        *group = nullptr;
        // The call is recorded even when the script makes it fail. The rate is settled in the same
        // step: a request for 100 stays 100 with RevisedRate 0 and becomes 250 with RevisedRate
        // 250.
        const auto [result, revised] = FScript->With([&](TFakeDaScript& s) {
            ++s.AddGroupCalls;
            s.DeadbandGiven = percentDeadband != nullptr;
            s.Deadband = percentDeadband ? *percentDeadband : 0;
            s.ClientGroup = clientGroup;
            return std::pair{s.AddGroupResult, s.RevisedRate ? s.RevisedRate : requestedUpdateRate};
        });
        // Only failure codes stop here. A success code other than S_OK goes on to make the group
        // and is returned at the end, so a test can play a server that accepts with a remark.
        if (FAILED(result)) return result;
        *serverGroup = 1;
        *revisedUpdateRate = revised;
        const ComPtr<IOPCItemMgt> made = MakeComObject<IOPCItemMgt, TFakeGroup>(FScript, name, revised);
        const HRESULT hr = ExportInterface(made.Get(), iid, group);
        return FAILED(hr) ? hr : result;
    }
    HRESULT GetErrorString(HRESULT, LCID, std::string* text) override {
        *text = FakeFailureText;
        return S_OK;
    }
    HRESULT GetGroupByName(const std::string&, const IID&, void**) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS* status) override {
        // With a failure code the status is left untouched, which lets a test play a server that
        // stops answering while the connection still exists.
        const HRESULT hr = FScript->With([](TFakeDaScript& s) { return s.GetStatusResult; });
        if (FAILED(hr)) return hr;
        status->dwServerState = OPC_STATUS_RUNNING;
        status->szVendorInfo = "Fake";
        return S_OK;
    }
    HRESULT RemoveGroup(OPCHANDLE, BOOL) override { return S_OK; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, const IID&, void**) override { return E_NOTIMPL; }

    // IOPCCommon
    HRESULT SetLocaleID(LCID) override { return S_OK; }
    HRESULT GetLocaleID(LCID* locale) override {
        *locale = LOCALE_SYSTEM_DEFAULT;
        return S_OK;
    }
    HRESULT QueryAvailableLocaleIDs(std::vector<LCID>* locales) override {
        locales->assign(1, LOCALE_SYSTEM_DEFAULT);
        return S_OK;
    }
    HRESULT GetErrorString(HRESULT, std::string* text) override {
        *text = FakeFailureText;
        return S_OK;
    }
    HRESULT SetClientName(const std::string&) override { return S_OK; }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** point) override {
        return FindPoint<IOPCShutdown>(FScript, &TFakeDaScript::ShutdownSink, iid, point);
    }

    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(OPCNAMESPACETYPE* type) override {
        *type = FScript->With([](TFakeDaScript& s) { return s.Flat; }) ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
        return S_OK;
    }
    // Two levels exist, so UP from "B" reaches the root and a second UP gives E_FAIL. DOWN works
    // only from the root and only into "B". With RefuseBrowseToRoot a move to "" is refused, and a
    // client has to climb with UP until it fails. A refused move leaves the position as it was.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, const std::string& name) override {
        return FScript->With([&](TFakeDaScript& s) -> HRESULT {
            switch (direction) {
                case OPC_BROWSE_UP:
                    s.Moves.push_back("UP");
                    if (FPosition.empty()) return E_FAIL;
                    FPosition.clear();
                    return S_OK;
                case OPC_BROWSE_DOWN:
                    s.Moves.push_back("DOWN:" + name);
                    if (!FPosition.empty() || name != "B") return E_INVALIDARG;
                    FPosition = "B";
                    return S_OK;
                default:
                    s.Moves.push_back("TO:" + name);
                    if (name.empty() && s.RefuseBrowseToRoot) return E_INVALIDARG;
                    if (!name.empty() && name != "B") return E_INVALIDARG;
                    FPosition = name;
                    return S_OK;
            }
        });
    }
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, const std::string&, VARTYPE, DWORD,
                             IEnumString** enumerator) override {
        // The flat list does not depend on the position or on the script's Flat flag, which only
        // changes what QueryOrganization reports. Inside "B" there are no branches, so that
        // request leaves the list empty.
        std::vector<std::string> names;
        if (type == OPC_FLAT)
            names = {"F1", "F2"};
        else if (FPosition.empty())
            names =
                type == OPC_LEAF ? std::vector<std::string>{"L1", "L2", "L3"} : std::vector<std::string>{"B"};
        else if (type == OPC_LEAF)
            names = {"X"};
        // Must be read before the list is moved into the enumerator. An empty list is answered
        // with S_FALSE, a success code, so a client testing only for failure still goes on to the
        // enumerator.
        const bool none = names.empty();
        const HRESULT hr = ExportListEnumerator(std::move(names), enumerator);
        return FAILED(hr) ? hr : none ? S_FALSE : S_OK;
    }
    HRESULT GetItemID(const std::string* itemDataID, std::string* itemID) override {
        const std::string name = itemDataID ? *itemDataID : std::string();
        // A null name counts as empty. The ID is built from the position: "L1" at the root gives
        // "root.L1" and "X" inside "B" gives "B.X", while the branch "B" is its own ID. The name
        // is not checked against the browse space.
        if (FScript->With([&](TFakeDaScript& s) { return s.FailGetItemID.count(name) != 0; })) return E_FAIL;
        *itemID = name == "B" ? "B" : (FPosition.empty() ? "root." : FPosition + ".") + name;
        return S_OK;
    }
    HRESULT BrowseAccessPaths(const std::string&, IEnumString**) override { return E_NOTIMPL; }

    // IOPCItemProperties: the canonical type and the access rights of a leaf, as AddItems answers them;
    // any other ID is unknown, so a client asking by a browse name or a branch is caught.
    HRESULT QueryAvailableProperties(const std::string& itemID, std::vector<DWORD>* propertyIDs,
                                     std::vector<std::string>* descriptions,
                                     std::vector<VARTYPE>* dataTypes) override {
        if (!IsLeaf(itemID)) return OPC_E_UNKNOWNITEMID;
        *propertyIDs = {1, 5};
        *descriptions = {"Item Canonical DataType", "Item Access Rights"};
        *dataTypes = {VT_I2, VT_I4};
        return S_OK;
    }
    HRESULT GetItemProperties(const std::string& itemID, std::span<const DWORD> propertyIDs,
                              std::vector<VARIANT>* data, std::vector<HRESULT>* errors) override {
        // An unknown item fails the whole call, but an unknown property fails only its own entry:
        // for IDs 1, 5 and 2 the first two get values, the third OPC_E_INVALID_PID and an empty
        // value, and the call returns S_OK. The value types match those QueryAvailableProperties
        // announces.
        if (!IsLeaf(itemID)) return OPC_E_UNKNOWNITEMID;
        data->assign(propertyIDs.size(), VARIANT());
        errors->assign(propertyIDs.size(), S_OK);
        for (std::size_t i = 0; i < propertyIDs.size(); ++i) {
            if (propertyIDs[i] == 1)
                (*data)[i] = VARIANT(static_cast<std::int16_t>(VT_R8));
            else if (propertyIDs[i] == 5)
                (*data)[i] = VARIANT(static_cast<std::int32_t>(OPC_READABLE | OPC_WRITEABLE));
            else
                (*errors)[i] = OPC_E_INVALID_PID;
        }
        return S_OK;
    }
    HRESULT LookupItemIDs(const std::string&, std::span<const DWORD>, std::vector<std::string>*,
                          std::vector<HRESULT>*) override {
        return E_NOTIMPL;
    }

private:
    static bool IsLeaf(const std::string& itemID) {
        // Has to agree with the names BrowseOPCItemIDs lists and the prefixes GetItemID adds: a
        // leaf added there and not here would be refused by both property methods.
        static const std::set<std::string> leaves{"root.L1", "root.L2", "root.L3", "B.X", "F1", "F2"};
        return leaves.count(itemID) != 0;
    }

    std::shared_ptr<TFakeDaScript> FScript;
    std::string FPosition;  // "" (the root) or "B"
};

}  // namespace fake_detail

// Registers the fake's class object (by its ProgID, in the process only) for the object's life.
class TFakeDaServer {
public:
    TFakeDaServer() {
        // The factory captures its own shared pointer to the script, not this object, so server
        // objects a client still holds keep a valid script after the fake is gone.
        const ComPtr<IClassFactory> factory = MakeClassFactory([script = Script] {
            script->With([](TFakeDaScript& s) { ++s.Created; });
            return ComPtr<IUnknown>(static_cast<IOPCServer*>(new fake_detail::TFakeServer(script)));
        });
        // A failed registration does not throw; it only leaves Registered() false, so a test
        // should check that before it connects a client.
        FRegistered = SUCCEEDED(CoRegisterClassObject(CLSID_FakeDa, factory.Get(), CLSCTX_LOCAL_SERVER,
                                                      REGCLS_MULTIPLEUSE, &FCookie,
                                                      {FakeDaProgID, "Test.FakeDA", "Fake DA server"}));
    }
    ~TFakeDaServer() {
        // The cookie means something only after a successful registration.
        if (FRegistered) CoRevokeClassObject(FCookie);
    }
    TFakeDaServer(const TFakeDaServer&) = delete;
    TFakeDaServer& operator=(const TFakeDaServer&) = delete;
    bool Registered() const { return FRegistered; }

    // Sends a data change as the server would (from the calling thread) to the group's sink.
    HRESULT SendDataChange(OPCHANDLE group, std::vector<OPCHANDLE> items, std::vector<VARIANT> values,
                           std::vector<WORD> qualities, std::vector<FILETIME> stamps) {
        // The copied pointer keeps the sink alive during the call even if the client unsubscribes
        // meanwhile, and with the lock free the client may write or unsubscribe from inside its
        // callback. E_POINTER means nobody is subscribed.
        const ComPtr<IOPCDataCallback> sink = Script->With([](TFakeDaScript& s) { return s.DataSink; });
        if (!sink) return E_POINTER;
        // Each item is reported without error, and the two overall codes are S_OK whatever the
        // qualities say; a bad item is shown through its quality alone. The lists go out as given,
        // so the caller keeps them the same length.
        const std::vector<HRESULT> errors(items.size(), S_OK);
        return sink->OnDataChange(0, group, S_OK, S_OK, items, values, qualities, stamps, errors);
    }
    HRESULT SendWriteComplete(OPCHANDLE group, DWORD transactionID, std::vector<OPCHANDLE> items,
                              std::vector<HRESULT> errors) {
        const ComPtr<IOPCDataCallback> sink = Script->With([](TFakeDaScript& s) { return s.DataSink; });
        if (!sink) return E_POINTER;
        // The overall code stays S_OK even when errors holds failures, so the client has to read
        // the code of each item.
        return sink->OnWriteComplete(transactionID, group, S_OK, items, errors);
    }
    HRESULT SendShutdown(const std::string& reason) {
        const ComPtr<IOPCShutdown> sink = Script->With([](TFakeDaScript& s) { return s.ShutdownSink; });
        if (!sink) return E_POINTER;
        return sink->ShutdownRequest(reason);
    }

    // Const fixes the pointer, not the script: tests change the answers and read the records
    // through it, using With while a client may be calling.
    const std::shared_ptr<TFakeDaScript> Script = std::make_shared<TFakeDaScript>();

private:
    DWORD FCookie = 0;
    bool FRegistered = false;
};

}  // namespace orvik::test
