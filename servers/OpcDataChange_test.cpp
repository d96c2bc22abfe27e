// Data-change delivery of groups to a client's IOPCDataCallback: the device refresh on Advise,
// changes on the group's ticks, the enable switch and the keep-alive.
#include <gtest/gtest.h>

#include <mutex>

#include "servers/OpcGroups.h"
#include "tests/support/OpcGroupsTestFixture.h"

namespace orvik {
namespace {

using test::ItemDef;

// Records every OnDataChange; called on the client's callback thread.
class TRecordingCallback : public TComObject<IOPCDataCallback> {
public:
    struct TCall {
        DWORD TransactionID = 0;
        HRESULT MasterQuality = S_OK;
        std::vector<OPCHANDLE> Handles;
        std::vector<VARIANT> Values;
        std::vector<WORD> Qualities;
    };

    HRESULT OnDataChange(DWORD tid, OPCHANDLE, HRESULT masterQuality, HRESULT,
                         std::span<const OPCHANDLE> handles, std::span<const VARIANT> values,
                         std::span<const WORD> qualities, std::span<const FILETIME>,
                         std::span<const HRESULT>) override {
        std::lock_guard g(FLock);
        FCalls.push_back({tid,
                          masterQuality,
                          {handles.begin(), handles.end()},
                          {values.begin(), values.end()},
                          {qualities.begin(), qualities.end()}});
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

    std::size_t Count() const {
        std::lock_guard g(FLock);
        return FCalls.size();
    }
    std::vector<TCall> Calls() const {
        std::lock_guard g(FLock);
        return FCalls;
    }
    // Whether a call carried the value for the handle (or, for no handle, was empty).
    bool Saw(OPCHANDLE handle, int value) const {
        for (const TCall& c : Calls())
            for (std::size_t i = 0; i < c.Handles.size(); ++i)
                if (c.Handles[i] == handle && c.Values[i].AsInteger() == value) return true;
        return false;
    }
    bool SawEmpty() const {
        for (const TCall& c : Calls())
            if (c.Handles.empty()) return true;
        return false;
    }

private:
    mutable std::mutex FLock;
    std::vector<TCall> FCalls;
};

class OpcDataChange : public test::OpcGroupsFixture {
protected:
    static TGroupImpl& Impl(const ComPtr<IOPCItemMgt>& group) {
        return *static_cast<TGroupImpl*>(group.Get());
    }
    template <typename I>
    static ComPtr<I> As(const ComPtr<IOPCItemMgt>& group) {
        ComPtr<I> i;
        EXPECT_EQ(group.As(i), S_OK);
        return i;
    }
    OPCHANDLE AddItem(const ComPtr<IOPCItemMgt>& group, const std::string& id, OPCHANDLE client) {
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
        EXPECT_EQ(group->AddItems(std::vector<OPCITEMDEF>{ItemDef(id, VT_EMPTY, client)}, &results, &errors),
                  S_OK);
        return results.empty() ? 0 : results[0].hServer;
    }
    ComPtr<IConnectionPoint> DataPoint(const ComPtr<IOPCItemMgt>& group) {
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(As<IConnectionPointContainer>(group)->FindConnectionPoint(IOPCDataCallback::InterfaceId,
                                                                            point.ReleaseAndGetAddressOf()),
                  S_OK);
        return point;
    }
};

TEST_F(OpcDataChange, AdviseSendsTheCurrentValueAndTicksSendChanges) {
    StartPolledRun({T0});
    ComPtr<IOPCItemMgt> group;
    DWORD revised = 0;
    ASSERT_EQ(NewClient().AddGroup("", true, 1000, group, &revised), S_OK);
    EXPECT_EQ(revised, 1000u);
    const OPCHANDLE item = AddItem(group, "Dev1.G.T0", 7);
    TGroupImpl& impl = Impl(group);

    // No callback yet: the switch answers so.
    BOOL enabled = 0;
    EXPECT_EQ(impl.GetEnable(&enabled), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(impl.SetEnable(1), CONNECT_E_NOCONNECTION);

    ComPtr<IOPCDataCallback> sink = MakeComObject<IOPCDataCallback, TRecordingCallback>();
    auto* recorder = static_cast<TRecordingCallback*>(sink.Get());
    auto point = DataPoint(group);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    ASSERT_TRUE(WaitFor([&] { return !recorder->Calls().empty(); }));
    const auto first = recorder->Calls().front();
    EXPECT_EQ(first.TransactionID, 0u);
    ASSERT_EQ(first.Handles, std::vector<OPCHANDLE>{7});
    EXPECT_EQ(first.Values[0].AsInteger(), 1);
    EXPECT_EQ(first.Qualities[0], OPC_QUALITY_GOOD);
    EXPECT_EQ(first.MasterQuality, S_OK);

    Slave.SetRegister(0, 5);
    EXPECT_TRUE(WaitFor([&] { return recorder->Saw(7, 5); }));
    for (const auto& c : recorder->Calls()) EXPECT_EQ(c.TransactionID, 0u);

    // Data change off: the tick consumes the change and sends nothing; on again: a device refresh.
    EXPECT_EQ(impl.GetEnable(&enabled), S_OK);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(impl.SetEnable(0), S_OK);
    EXPECT_EQ(impl.GetEnable(&enabled), S_OK);
    EXPECT_EQ(enabled, 0);
    Slave.SetRegister(0, 9);
    TGroupItemImpl& groupItem = impl.ValidateServerHandle(item);
    // The change reached the item's cache and a tick consumed its mark.
    ASSERT_TRUE(WaitFor(
        [&] { return groupItem.LastUpdateValue().AsInteger() == 9 && !groupItem.GetCacheUpdated(); }));
    EXPECT_EQ(Clients[0]->CallbackThread().QueuedCount(), 0u);
    EXPECT_FALSE(recorder->Saw(7, 9));
    EXPECT_EQ(impl.SetEnable(1), S_OK);
    EXPECT_TRUE(WaitFor([&] { return recorder->Saw(7, 9); }));

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(impl.GetEnable(&enabled), CONNECT_E_NOCONNECTION);
}

TEST_F(OpcDataChange, KeepAliveSendsEmptyCallbacksWhileNothingChanges) {
    StartPolledRun({T0});
    ComPtr<IOPCItemMgt> group;
    ASSERT_EQ(NewClient().AddGroup("", true, 1000, group), S_OK);
    AddItem(group, "Dev1.G.T0", 7);
    auto state = As<IOPCGroupStateMgt2>(group);

    DWORD revised = 77;
    EXPECT_EQ(state->SetKeepAlive(1, &revised), static_cast<HRESULT>(0x0004000Du));
    EXPECT_EQ(revised, 77u);  // unwritten
    DWORD keepAlive = 5;
    EXPECT_EQ(state->GetKeepAlive(&keepAlive), S_OK);
    EXPECT_EQ(keepAlive, 0u);

    ComPtr<IOPCDataCallback> sink = MakeComObject<IOPCDataCallback, TRecordingCallback>();
    auto* recorder = static_cast<TRecordingCallback*>(sink.Get());
    auto point = DataPoint(group);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink.Get(), &cookie), S_OK);
    ASSERT_TRUE(WaitFor([&] { return recorder->Saw(7, 1); }));

    // An inactive group still keeps its client alive.
    const BOOL inactive = 0;
    EXPECT_EQ(state->SetState(nullptr, nullptr, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(state->SetKeepAlive(300, &revised), S_OK);
    EXPECT_EQ(revised, 300u);
    EXPECT_EQ(state->GetKeepAlive(&keepAlive), S_OK);
    EXPECT_EQ(keepAlive, 300u);
    ASSERT_TRUE(WaitFor([&] { return recorder->SawEmpty(); }));
    for (const auto& c : recorder->Calls())
        if (c.Handles.empty()) {
            EXPECT_EQ(c.TransactionID, 0u);
        }

    EXPECT_EQ(state->SetKeepAlive(0, &revised), S_OK);
    EXPECT_EQ(revised, 0u);
    EXPECT_EQ(state->GetKeepAlive(&keepAlive), S_OK);
    EXPECT_EQ(keepAlive, 0u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

TEST_F(OpcDataChange, ADeviceRefreshWithNoActiveItemSendsNothing) {
    StartPolledRun({T0});
    auto& client = NewClient();
    // One group without items, one whose only item is inactive, and one with an active item last.
    ComPtr<IOPCItemMgt> empty, inactive, active;
    ASSERT_EQ(client.AddGroup("", true, 1000, empty), S_OK);
    ASSERT_EQ(client.AddGroup("", true, 1000, inactive), S_OK);
    std::vector<OPCITEMRESULT> results;
    std::vector<HRESULT> errors;
    ASSERT_EQ(inactive->AddItems(std::vector<OPCITEMDEF>{ItemDef("Dev1.G.T0", VT_EMPTY, 5, false)}, &results,
                                 &errors),
              S_OK);
    ASSERT_EQ(client.AddGroup("", true, 1000, active), S_OK);
    AddItem(active, "Dev1.G.T0", 7);

    ComPtr<IOPCDataCallback> quiet = MakeComObject<IOPCDataCallback, TRecordingCallback>();
    ComPtr<IOPCDataCallback> heard = MakeComObject<IOPCDataCallback, TRecordingCallback>();
    DWORD cookie = 0;
    // Advise, enabling and activation each ask the two quiet groups for a device refresh.
    for (const ComPtr<IOPCItemMgt>* group : {&empty, &inactive}) {
        ASSERT_EQ(DataPoint(*group)->Advise(quiet.Get(), &cookie), S_OK);
        EXPECT_EQ(Impl(*group).SetEnable(1), S_OK);
        auto state = As<IOPCGroupStateMgt>(*group);
        const BOOL off = 0, on = 1;
        ASSERT_EQ(state->SetState(nullptr, nullptr, &off, nullptr, nullptr, nullptr, nullptr), S_OK);
        ASSERT_EQ(state->SetState(nullptr, nullptr, &on, nullptr, nullptr, nullptr, nullptr), S_OK);
    }
    // A refresh of the last group goes through the same loop and callback thread after theirs.
    ASSERT_EQ(DataPoint(active)->Advise(heard.Get(), &cookie), S_OK);
    DWORD cancelID = 0;
    ASSERT_EQ(As<IOPCAsyncIO2>(active)->Refresh2(OPC_DS_CACHE, 99, &cancelID), S_OK);
    auto* recorder = static_cast<TRecordingCallback*>(heard.Get());
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& c : recorder->Calls())
            if (c.TransactionID == 99) return true;
        return false;
    }));
    EXPECT_EQ(static_cast<TRecordingCallback*>(quiet.Get())->Count(), 0u);
}

}  // namespace
}  // namespace orvik
