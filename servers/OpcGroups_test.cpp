// Groups and group items through their OPC interfaces, made by a test client record as the server
// object will make them, over a Modbus device polled from a libmodbus slave.
#include "servers/OpcGroups.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "tests/support/OpcGroupsTestFixture.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::ItemDef;
using test::TTestClientRecord;

// Each test reaches a group two ways: through the interfaces a client holds, and through the
// implementation object for state those interfaces do not show, such as item, tick and timer
// state. The helpers here join the two.
class OpcGroups : public test::OpcGroupsFixture {
protected:
    // The group's implementation behind an interface of it.
    static TGroupImpl& Impl(const ComPtr<IOPCItemMgt>& group) {
        // The cast is unchecked, so the pointer must be the group object itself and not a proxy
        // for it.
        return *static_cast<TGroupImpl*>(group.Get());
    }
    template <typename I>
    static ComPtr<I> As(const ComPtr<IOPCItemMgt>& group) {
        ComPtr<I> i;
        // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
        // A failed query is recorded and the test goes on with whatever the pointer holds.
        EXPECT_EQ(group.As(i), S_OK);
        return i;
    }
    // Adds the IDs; their server handles in order (0 for an item that failed).
    std::vector<OPCHANDLE> Add(const ComPtr<IOPCItemMgt>& group, const std::vector<OPCITEMDEF>& defs) {
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        // Results and errors are parallel to the definitions, so handle i belongs to defs[i] even
        // when an earlier item failed. If the whole call is refused with empty results, the
        // returned vector is empty and must not be indexed.
        group->AddItems(defs, &results, &errors);
        std::vector<OPCHANDLE> handles;
        for (std::size_t i = 0; i < results.size(); ++i)
            handles.push_back(errors[i] == S_OK ? results[i].hServer : 0);
        return handles;
    }
    TGroupItemImpl& ItemOf(const ComPtr<IOPCItemMgt>& group, OPCHANDLE handle) {
        // The reference is good only while the item stays in its group; do not use it after
        // RemoveItems has taken the handle.
        return Impl(group).ValidateServerHandle(handle);
    }
};

// A sink that accepts every call and records nothing: the connection point test needs an object
// with the right interface to advise, not the data it would receive.
class TDataCallback : public TComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, std::span<const OPCHANDLE>,
                         std::span<const VARIANT>, std::span<const WORD>, std::span<const FILETIME>,
                         std::span<const HRESULT>) override {
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, std::span<const OPCHANDLE>,
                           std::span<const VARIANT>, std::span<const WORD>, std::span<const FILETIME>,
                           std::span<const HRESULT>) override {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, std::span<const OPCHANDLE>,
                            std::span<const HRESULT>) override {
        return S_OK;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }
};

// One good item, an empty ID, an unknown ID and a refused data type go through a single AddItems
// call. The good item is then followed through enumeration and removal.
TEST_F(OpcGroups, AddItemsAnswersPerItemAndAnnouncesTheGoodOnes) {
    StartPolledRun({T0, T1});
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(NewClient().AddGroup("G", true, 100, group), S_OK);

    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    // An empty list is refused as a bad argument, not answered with an empty success.
    EXPECT_EQ(group->AddItems({}, &results, &errors), E_INVALIDARG);
    EXPECT_TRUE(results.empty() && errors.empty());

    const std::vector<OPCITEMDEF> defs{ItemDef("Dev1.G.T0"), ItemDef(""), ItemDef("Dev1.G.X"),
                                       ItemDef("Dev1.G.T1", VARTYPE(13))};
    EXPECT_EQ(group->AddItems(defs, &results, &errors), S_FALSE);
    // The fourth ID does exist, so its error concerns the requested type and not the ID.
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDITEMID, OPC_E_INVALIDITEMID, OPC_E_BADTYPE}));
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].vtCanonicalDataType, VT_I2);
    EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE | OPC_WRITEABLE);
    EXPECT_EQ(results[1].hServer, 0u);
    // Kept aside because results is overwritten by the validation below.
    const OPCHANDLE h = results[0].hServer;
    EXPECT_EQ(Impl(group).ItemCount(), 1u);
    EXPECT_TRUE(Capture->Has("Добавление OPC тега: Dev1.G.T0"));
    EXPECT_FALSE(Capture->Has("Добавление OPC тега: Dev1.G.T1"));

    // Validation adds nothing and leaves no server item behind.
    EXPECT_EQ(group->ValidateItems(std::vector<OPCITEMDEF>{ItemDef("Dev1.G.T1"), ItemDef("Dev1.G.X")}, 0,
                                   &results, &errors),
              S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDITEMID}));
    // T1 may only be read, where T0 above has both rights. The refused write in the synchronous
    // test rests on the same difference.
    EXPECT_EQ(results[0].dwAccessRights, OPC_READABLE);
    EXPECT_EQ(Server.ServerItemList().Count(), 1u);

    // Only the item attribute enumerator is made; it sees the group's items.
    void* enumerator = nullptr;
    EXPECT_EQ(group->CreateEnumerator(IOPCItemMgt::InterfaceId, &enumerator), E_INVALIDARG);
    ComPtr<IEnumOPCItemAttributes> items;
    ASSERT_EQ(group->CreateEnumerator(IEnumOPCItemAttributes::InterfaceId, items.ReleaseAndGetVoidAddress()),
              S_OK);
    std::vector<OPCITEMATTRIBUTES> attributes;
    ULONG fetched = 0;
    // Five are asked for and one exists, so Next delivers what it has and says so with S_FALSE;
    // S_OK is for a full delivery.
    EXPECT_EQ(items->Next(5, &attributes, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(attributes[0].szItemID, "Dev1.G.T0");
    EXPECT_EQ(attributes[0].hServer, h);
    EXPECT_EQ(attributes[0].dwEUType, OPC_ANALOG);
    items.Reset();

    EXPECT_EQ(group->RemoveItems(std::vector<OPCHANDLE>{h}, &errors), S_OK);
    EXPECT_TRUE(Capture->Has("Удаление OPC тега: Dev1.G.T0"));
    // This group was the only user of T0's server item, so removing the group item takes the
    // server item with it.
    EXPECT_EQ(Server.ServerItemList().Count(), 0u);
    // A handle is spent once its item is removed; using it again fails that item, not the call as
    // a whole.
    EXPECT_EQ(group->RemoveItems(std::vector<OPCHANDLE>{h}, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
}

TEST_F(OpcGroups, RatesDeadbandsAndNamesAreCheckedAndRevised) {
    TTestClientRecord& client = NewClient();
    ComPtr<IOPCItemMgt> g0, g1, g2, bad;
    DWORD revised = 0;
    // A rate of 0 is raised to 20, and that change is what turns the answer into
    // OPC_S_UNSUPPORTEDRATE, which is still a success code: the group is made. Asking for 20
    // outright, as below, gives plain S_OK.
    EXPECT_EQ(client.AddGroup("Group0", false, 0, g0, &revised), OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 20u);
    EXPECT_EQ(client.AddGroup(" Group1 ", false, 20, g1, &revised), S_OK);
    EXPECT_EQ(revised, 20u);
    // Blanks around a name are trimmed, so this one ends up empty and is replaced by a generated
    // name. Group0 and Group1 are taken, which leaves Group2.
    EXPECT_EQ(client.AddGroup("  ", false, 1000, g2), S_OK);
    EXPECT_EQ(Impl(g2).GetGroupName(), "Group2");
    EXPECT_EQ(client.AddGroup("Group1", false, 1000, bad), OPC_E_DUPLICATENAME);
    EXPECT_EQ(client.AddGroup("N", false, 1000, bad, nullptr, std::nanf("")), E_INVALIDARG);
    // The duplicate name and the NaN deadband both failed without leaving a group in the list, so
    // only the three good ones count.
    EXPECT_EQ(client.GetGroupList().Count(), 3u);
    EXPECT_TRUE(Capture->Has("Добавление OPC группы: Group2"));

    auto state = As<IOPCGroupStateMgt>(g1);
    const DWORD zero = 0, fifty = 50;
    // A null argument leaves its setting as it is, so each call changes only what it names.
    EXPECT_EQ(state->SetState(&zero, &revised, nullptr, nullptr, nullptr, nullptr, nullptr),
              OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 20u);
    EXPECT_EQ(state->SetState(&fifty, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(revised, 50u);
    struct Deadband {
        float Value;
        HRESULT Code;
    };
    // 100 itself is allowed. The lower limit has a tiny tolerance: -1e-21 passes though it is
    // below zero, while -0.5 does not. NaN needs refusing on purpose, since every ordering
    // comparison with it is false and a plain "below 0 or above 100" test would let it through.
    for (const Deadband& d : std::vector<Deadband>{{100.0f, S_OK},
                                                   {-1e-21f, S_OK},
                                                   {100.5f, E_INVALIDARG},
                                                   {-0.5f, E_INVALIDARG},
                                                   {std::nanf(""), E_INVALIDARG}}) {
        EXPECT_EQ(state->SetState(nullptr, nullptr, nullptr, nullptr, &d.Value, nullptr, nullptr), d.Code)
            << d.Value;
        // The free function must agree with SetState on every value of the table.
        EXPECT_EQ(ValidPercentDeadband(d.Value), d.Code == S_OK) << d.Value;
    }
    // A failing argument keeps what was applied before it.
    const BOOL on = 1;
    const float wrong = 200;
    // The rate and the active flag are applied before the deadband of 200 is refused. So the group
    // is now active with its timer running, and its rate has gone from 50 to 20, although the call
    // reports failure.
    EXPECT_EQ(state->SetState(&zero, &revised, &on, nullptr, &wrong, nullptr, nullptr), E_INVALIDARG);
    EXPECT_TRUE(Impl(g1).GetActive());
    EXPECT_TRUE(Impl(g1).GetTimerRunning());
    EXPECT_EQ(Impl(g1).GetUpdateRate(), 20u);

    // The group's own current name counts as taken too.
    EXPECT_EQ(state->SetName("Group1"), OPC_E_DUPLICATENAME);
    // Unlike AddGroup, a rename does not generate a name for a blank one.
    EXPECT_EQ(state->SetName(" "), E_INVALIDARG);
    EXPECT_EQ(state->SetName(" A "), S_OK);
    // The name is trimmed here as well, and the list finds the group under the new name only.
    EXPECT_EQ(client.GetGroupList().FindGroup("A"), &Impl(g1));
    EXPECT_EQ(client.GetGroupList().FindGroup("Group1"), nullptr);
    ComPtr<IOPCItemMgt> byName;
    EXPECT_EQ(
        client.GetGroupList().GroupByName("Z", IOPCItemMgt::InterfaceId, byName.ReleaseAndGetVoidAddress()),
        E_INVALIDARG);
    // The two failures are told apart: no group of that name gives E_INVALIDARG, while a group
    // without the wanted interface gives E_NOINTERFACE.
    EXPECT_EQ(client.GetGroupList().GroupByName("A", IID_IDataObject, byName.ReleaseAndGetVoidAddress()),
              E_NOINTERFACE);
    EXPECT_EQ(
        client.GetGroupList().GroupByName("A", IOPCItemMgt::InterfaceId, byName.ReleaseAndGetVoidAddress()),
        S_OK);
    // A client asking by name gets a proxy, so Impl must not be used on this pointer.
    EXPECT_TRUE(IsProxy(byName.Get()));
}

// The source is active, has a deadband of 10 and holds one active and one inactive item, so a
// setting that was reset instead of copied, or copied instead of reset, shows up below.
TEST_F(OpcGroups, ACloneIsInactiveAndItsItemsKeepTheirFlagsButNoDeadband) {
    StartPolledRun({T0, T1});
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(NewClient().AddGroup("G", true, 100, group, nullptr, 10.0f), S_OK);
    const auto h =
        Add(group, {ItemDef("Dev1.G.T0", VT_EMPTY, 1, true), ItemDef("Dev1.G.T1", VT_R8, 2, false)});
    EXPECT_TRUE(ItemOf(group, h[0]).HasDeadband());  // the group's deadband became the item's

    ComPtr<IOPCItemMgt> clone;
    ASSERT_EQ(As<IOPCGroupStateMgt>(group)->CloneGroup("", IOPCItemMgt::InterfaceId,
                                                       clone.ReleaseAndGetVoidAddress()),
              S_OK);
    ComPtr<IOPCGroupStateMgt> cloneState;
    ASSERT_EQ(clone.As(cloneState), S_OK);
    // Each variable starts at a value other than the expected one, so an output that GetState left
    // unwritten would be noticed.
    DWORD rate = 0;
    BOOL active = 1;
    std::string name;
    FLOAT deadband = 0;
    ASSERT_EQ(cloneState->GetState(&rate, &active, &name, nullptr, &deadband, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(active, 0);
    EXPECT_EQ(rate, 100u);
    // The empty name was replaced by a generated one; the only other group is "G", so Group0 is
    // free.
    EXPECT_EQ(name, "Group0");
    EXPECT_EQ(deadband, 10.0f);
    ComPtr<IEnumOPCItemAttributes> items;
    ASSERT_EQ(clone->CreateEnumerator(IEnumOPCItemAttributes::InterfaceId, items.ReleaseAndGetVoidAddress()),
              S_OK);
    std::vector<OPCITEMATTRIBUTES> attributes;
    ULONG fetched = 0;
    // Two asked for and two delivered, hence S_OK.
    EXPECT_EQ(items->Next(2, &attributes, &fetched), S_OK);
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes[0].bActive, 1);
    EXPECT_EQ(attributes[1].bActive, 0);
    EXPECT_EQ(attributes[1].hClient, 2u);
    EXPECT_EQ(attributes[1].vtRequestedDataType, VT_R8);
    // The clone's items have server handles of their own, and the enumerator is how a client
    // learns them.
    std::vector<OPCHANDLE> cloneHandles{attributes[0].hServer, attributes[1].hServer};
    ComPtr<IOPCItemDeadbandMgt> deadbands;
    ASSERT_EQ(clone.As(deadbands), S_OK);
    std::vector<FLOAT> values;
    std::vector<HRESULT> errors;
    // The group deadband of 10 was copied, but it was not made into item deadbands as happened
    // when items were added to the source group.
    EXPECT_EQ(deadbands->GetItemDeadband(cloneHandles, &values, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>(2, OPC_E_DEADBANDNOTSET)));
    // Item deadbands: the range as the group's, NaN refused.
    EXPECT_EQ(deadbands->SetItemDeadband(cloneHandles, std::vector<FLOAT>{50.0f, std::nanf("")}, &errors),
              S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, E_INVALIDARG}));
    // Only the first item accepted a deadband above, 50, so only that one has something to clear.
    EXPECT_EQ(deadbands->ClearItemDeadband(cloneHandles, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_DEADBANDNOTSET}));
    // The clone's items share the server items and were not announced.
    EXPECT_EQ(Server.ServerItemList().Count(), 2u);
    EXPECT_EQ(Capture->Count("Добавление OPC тега: Dev1.G.T0"), 1u);
    // Another group's item is no item of this one.
    EXPECT_EQ(deadbands->ClearItemDeadband(std::vector<OPCHANDLE>{h[0]}, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
}

// The first and third items are both on T0, one inactive and one active; the second asks for T1 as
// a double. This separates what depends on the item from what depends on the tag.
TEST_F(OpcGroups, SyncReadsAndWritesReachTheCacheAndTheDevice) {
    StartPolledRun({T0, T1});
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(NewClient().AddGroup("G", true, 100, group), S_OK);
    const auto h =
        Add(group, {ItemDef("Dev1.G.T0", VT_EMPTY, 10, false), ItemDef("Dev1.G.T1", VT_R8, 11, true),
                    ItemDef("Dev1.G.T0", VT_EMPTY, 12, true)});
    auto io = As<IOPCSyncIO2>(group);
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    // Reading an inactive item from the cache is no error: its state is told by the quality, and
    // the call still returns S_OK.
    EXPECT_EQ(io->Read(OPC_DS_CACHE, std::vector<OPCHANDLE>{h[0], h[1]}, &states, &errors), S_OK);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].hClient, 10u);
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_OUT_OF_SERVICE);  // an inactive item
    EXPECT_EQ(states[1].wQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(states[1].vDataValue.Type(), VT_R8);  // the requested type
    // A device read does not depend on the active flag, so the handle that was out of service a
    // moment ago now gives a good value.
    EXPECT_EQ(io->Read(OPC_DS_DEVICE, std::vector<OPCHANDLE>{h[0], h[1]}, &states, &errors), S_OK);
    EXPECT_EQ(states[0].wQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(states[1].vDataValue.AsDouble(), 2.0);
    // An unknown data source fails the whole call and empties the states, so the previous answer
    // cannot be mistaken for a new one.
    EXPECT_EQ(io->Read(OPCDATASOURCE(3), std::vector<OPCHANDLE>{h[0]}, &states, &errors), E_INVALIDARG);
    EXPECT_TRUE(states.empty());
    EXPECT_NE(FileTimeToUInt64(Clients[0]->GetLastUpdateTime()), 0u);

    std::vector<VARIANT> values;
    std::vector<WORD> qualities;
    std::vector<FILETIME> stamps;
    // A maximum age of 0 asks for a fresh value. The handle 0xDEAD belongs to no item and fails
    // alone, without stopping the read of the other.
    EXPECT_EQ(io->ReadMaxAge(std::vector<OPCHANDLE>{h[1], 0xDEAD}, std::vector<DWORD>{0, 0}, &values,
                             &qualities, &stamps, &errors),
              S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(values[0].AsDouble(), 2.0);

    // The 32-bit 7 is converted to the tag's 16-bit type, and the slave holds it by the time Write
    // returns. That the item is inactive does not prevent the write.
    EXPECT_EQ(
        io->Write(std::vector<OPCHANDLE>{h[0]}, std::vector<VARIANT>{TVariant(std::int32_t(7))}, &errors),
        S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(Slave.GetRegister(0), 7);
    // The value would fit; it is T1's read-only access that refuses it.
    EXPECT_EQ(
        io->Write(std::vector<OPCHANDLE>{h[1]}, std::vector<VARIANT>{TVariant(std::int16_t(1))}, &errors),
        S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADRIGHTS);
    // A value that does not convert fails its item only.
    std::vector<OPCITEMVQT> vqt(2);
    vqt[0].vDataValue = TVariant("abc");
    vqt[1].vDataValue = TVariant(std::int16_t(9));
    // Both handles lead to T0, so the register shows which write got through: "abc" is refused,
    // and 9 replaces the earlier 7.
    EXPECT_EQ(io->WriteVQT(std::vector<OPCHANDLE>{h[0], h[2]}, vqt, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{DISP_E_TYPEMISMATCH, S_OK}));
    EXPECT_EQ(Slave.GetRegister(0), 9);
}

// Each client has its own group and its own group item, but both items rest on one server item,
// which must live exactly as long as one of them does.
TEST_F(OpcGroups, TwoClientsShareOneServerItemUntilBothLetGo) {
    StartPolledRun({T0, T1});
    ComPtr<IOPCItemMgt> a, b;
    ASSERT_EQ(NewClient().AddGroup("G", true, 100, a), S_OK);
    ASSERT_EQ(NewClient().AddGroup("G", true, 100, b), S_OK);
    const OPCHANDLE ha = Add(a, {ItemDef("Dev1.G.T0")})[0];
    const OPCHANDLE hb = Add(b, {ItemDef("Dev1.G.T0")})[0];
    ASSERT_NE(ha, 0u);
    // Server handles differ between groups even when the groups are set up alike. That is why a
    // handle from the wrong group is refused below instead of hitting some other item.
    ASSERT_NE(hb, ha);
    TGroupItemImpl& ia = ItemOf(a, ha);
    TGroupItemImpl& ib = ItemOf(b, hb);
    EXPECT_EQ(&ia.GetServerItem(), &ib.GetServerItem());
    EXPECT_EQ(Server.ServerItemList().Count(), 1u);
    EXPECT_TRUE(ia.GetServerItem().GetSubscribed());

    Slave.SetRegister(0, 77);
    // The value has to travel from the slave through a poll to both items, so it can only be
    // waited for.
    ASSERT_TRUE(WaitFor(
        [&] { return ia.LastUpdateValue().AsInt64() == 77 && ib.LastUpdateValue().AsInt64() == 77; }));
    EXPECT_EQ(ia.LastUpdateTime(), ib.LastUpdateTime());  // one callback gave both the same stamp

    // The other group's handle is no handle here.
    std::vector<HRESULT> errors;
    EXPECT_EQ(a->SetActiveState(std::vector<OPCHANDLE>{hb}, 0, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);

    EXPECT_EQ(a->RemoveItems(std::vector<OPCHANDLE>{ha}, &errors), S_OK);
    // The second client still uses the server item; the count falls to 0 only after its removal
    // too.
    EXPECT_EQ(Server.ServerItemList().Count(), 1u);
    EXPECT_EQ(b->RemoveItems(std::vector<OPCHANDLE>{hb}, &errors), S_OK);
    EXPECT_EQ(Server.ServerItemList().Count(), 0u);
    // The tag's event is cleared: a change now reaches no freed item (the sanitizer would say).
    Slave.SetRegister(0, 78);
    // The tag is watched directly, because no item is left to show the value arriving.
    ASSERT_TRUE(WaitFor([&] { return T0->GetValue().AsInt64() == 78; }));
    std::vector<OPCITEMSTATE> states;
    EXPECT_EQ(As<IOPCSyncIO>(b)->Read(OPC_DS_CACHE, std::vector<OPCHANDLE>{hb}, &states, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
}

// The group and its items live on while the run stops, the tag list changes and a new run starts.
// An item that relied on its tag's earlier index would now read and write the wrong tag.
TEST_F(OpcGroups, ItemsFindTheirTagsAgainInTheNextRun) {
    TModbusRegister* t2 = AddTag("T2", 2, TTagAccessType::atFull);
    StartPolledRun({T0, T1, t2});
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(NewClient().AddGroup("G", true, 100, group), S_OK);
    const auto h = Add(group, {ItemDef("Dev1.G.T0"), ItemDef("Dev1.G.T1")});
    // The configuration is changed only between runs, while the tags about to be moved and removed
    // are not being polled.
    StopRun();

    // A tag before T0 and T1 gone: T0's old index now names another tag.
    Dev1->RemoveTag(T1);
    T1 = nullptr;
    // The order was T0, T1, T2; removing T1 leaves T0, T2, and the exchange makes it T2, T0. T0
    // has moved from index 0 to 1.
    Dev1->GetTags().Exchange(0, 1);
    Config.GetDevices().UpdateTagsNames();
    StartPolledRun({T0, t2});
    // Guards the premise: if T0 were still at index 0, an item using a stale index would pass too.
    ASSERT_NE(Config.GetTagsList().IndexOfObject(T0), 0);

    auto io = As<IOPCSyncIO>(group);
    std::vector<OPCITEMSTATE> states;
    std::vector<HRESULT> errors;
    // The first item finds T0 at its new place and reads 1, not T2's 3; the second has lost its
    // tag for good.
    EXPECT_EQ(io->Read(OPC_DS_DEVICE, h, &states, &errors), S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID}));
    EXPECT_EQ(states[0].vDataValue.AsInt64(), 1);
    // The cache gives no way round this: the last value of a vanished tag is not handed out.
    EXPECT_EQ(io->Read(OPC_DS_CACHE, std::vector<OPCHANDLE>{h[1]}, &states, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(
        io->Write(h, std::vector<VARIANT>{TVariant(std::int16_t(5)), TVariant(std::int16_t(6))}, &errors),
        S_FALSE);
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, OPC_E_UNKNOWNITEMID}));
    EXPECT_EQ(Slave.GetRegister(0), 5);
    EXPECT_EQ(Slave.GetRegister(2), 3);  // T2, at T0's old index, untouched

    // Subscribed again: a change reaches the item.
    TGroupItemImpl& item = ItemOf(group, h[0]);
    EXPECT_TRUE(item.GetServerItem().GetSubscribed());
    Slave.SetRegister(0, 55);
    ASSERT_TRUE(WaitFor([&] { return item.LastUpdateValue().AsInt64() == 55; }));
}

TEST_F(OpcGroups, EnumeratorsAndTheDataCallbackConnectionPoint) {
    StartPolledRun({T0, T1});
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(NewClient().AddGroup("G", false, 100, group), S_OK);
    // The same ID added twice makes two items, so the enumerator has three to give.
    Add(group, {ItemDef("Dev1.G.T0"), ItemDef("Dev1.G.T1"), ItemDef("Dev1.G.T0")});
    ComPtr<IEnumOPCItemAttributes> items;
    ASSERT_EQ(group->CreateEnumerator(IEnumOPCItemAttributes::InterfaceId, items.ReleaseAndGetVoidAddress()),
              S_OK);
    std::vector<OPCITEMATTRIBUTES> attributes;
    // Starts at 9 so that both the 3 and the later 0 must have been written by Next.
    ULONG fetched = 9;
    EXPECT_EQ(items->Next(5, &attributes, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    // Reading past the end is not an error; it gives S_FALSE and a count of 0 again and again.
    EXPECT_EQ(items->Next(5, &attributes, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    ComPtr<IEnumString> strings;
    ASSERT_EQ(CreateStringsEnumerator({"a", "b", "c"}, strings.ReleaseAndGetAddressOf()), S_OK);
    std::vector<std::string> names;
    EXPECT_EQ(strings->Next(5, &names, &fetched), S_FALSE);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(strings->Next(5, &names, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    auto container = As<IConnectionPointContainer>(group);
    ComPtr<IConnectionPoint> point;
    // The shutdown callback is not among the group's connection points, so asking for it is
    // refused.
    EXPECT_EQ(container->FindConnectionPoint(IOPCShutdown::InterfaceId, point.ReleaseAndGetAddressOf()),
              CONNECT_E_NOCONNECTION);
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::InterfaceId, point.ReleaseAndGetAddressOf()),
              S_OK);
    ComPtr<IOPCDataCallback> sink = MakeComObject<IOPCDataCallback, TDataCallback>();
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    EXPECT_TRUE(Impl(group).DA2Connected());
    // A second Advise is refused while the first connection holds, even for the same sink. The
    // cookie must survive the refusal, since Unadvise below still uses it.
    EXPECT_EQ(point->Advise(sink.Get(), &cookie), static_cast<HRESULT>(0x80040202u));
    ComPtr<IEnumConnectionPoints> points;
    ASSERT_EQ(container->EnumConnectionPoints(points.ReleaseAndGetAddressOf()), S_OK);
    std::vector<ComPtr<IConnectionPoint>> found;
    EXPECT_EQ(points->Next(2, &found, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_FALSE(Impl(group).DA2Connected());
}

// Removing a group and releasing it are separate steps, and they are tried in both orders: B is
// released first and then removed, A is removed while still held.
TEST_F(OpcGroups, ARemovedGroupGoesAtItsLastReleaseAndATickDueRunsNever) {
    TTestClientRecord& client = NewClient();
    ComPtr<IOPCItemMgt> held, dropped;
    OPCHANDLE heldHandle = 0, droppedHandle = 0;
    ASSERT_EQ(client.AddGroup("A", true, 20, held, nullptr, 0, &heldHandle), S_OK);
    ASSERT_EQ(client.AddGroup("B", true, 20, dropped, nullptr, 0, &droppedHandle), S_OK);
    // A first tick proves that the timer is live before ticks are left to fall due.
    ASSERT_TRUE(WaitFor([&] { return Impl(held).TickCount() > 0; }));
    std::this_thread::sleep_for(60ms);  // both ticks fall due while the loop is not served
    // With the client's reference gone first, nothing keeps B alive past RemoveGroup.
    dropped.Reset();
    EXPECT_EQ(client.RemoveGroup(droppedHandle), S_OK);
    EXPECT_EQ(TGroupImpl::FindByHandle(droppedHandle), nullptr);
    EXPECT_TRUE(Capture->Has("Удаление OPC группы: B"));
    EXPECT_EQ(client.RemoveGroup(heldHandle), S_OK);  // still referenced: marked, kept
    EXPECT_TRUE(Impl(held).GetDeleted());
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    // The pointer to a removed group still works, but the group takes no more items.
    EXPECT_EQ(held->AddItems(std::vector<OPCITEMDEF>{ItemDef("Dev1.G.T0")}, &results, &errors), E_FAIL);
    // Serves what fell due during the sleep, with B already freed and A marked deleted; a tick
    // still bound to B would touch freed memory here.
    Loop.ProcessPending();
    // A has left the list although the test still holds a reference to it.
    EXPECT_EQ(client.GetGroupList().Count(), 0u);
    held.Reset();  // the last reference frees it (the sanitizer checks the rest)
    EXPECT_TRUE(Capture->Has("Удаление OPC группы: A"));
}

}  // namespace
}  // namespace orvik
