// OPC HDA as an outside client sees it: the server object made by ProgID, called from a client
// thread while the main thread serves the loop, over the group tests' Modbus device ("Dev1.G.T0",
// no archive) and a test archive device "Arch" with history tags "Arch.H.P1" and "Arch.H.P2".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "servers/OpcDaServer.h"
#include "servers/OpcHdaHistory.h"
#include "servers/OpcRegistration.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/TestArchiveDevice.h"

namespace orvik {
namespace {

using test::RunAsClient;
using TSink = test::THDADataCallbackSink;

// Local wall-clock time on 1 January 2025, 10:00 plus the minute. In the zone SetUp fixes, it lies
// three hours ahead of UTC, so ArchiveTime(3) is 07:03 UTC.
TDateTime ArchiveTime(int minute) {
    return TDateTime::Encode(2025, 1, 1, 10, minute, 0, 0);
}

// Setting bString makes the record a textual time, so szTime counts and ftTime is left for the
// server to fill. The tests read ftTime afterwards to see what the text was taken as.
OPCHDA_TIME TextTime(const std::string& text) {
    OPCHDA_TIME t;
    t.bString = 1;
    t.szTime = text;
    return t;
}

// Adds the archive device to the server object fixture. Both history tags cover the same fifteen
// minutes with different values, so a wrong item, row or order shows up in the numbers. The
// helpers with ASSERT return void, as gtest requires, and hand their results back through
// reference arguments.
class OpcHda : public test::OpcServerObjectFixture {
protected:
    void SetUp() override {
        // Local times of the archive become fixed UTC stamps.
        FixTimeZone("MSK-3");
        OpcServerObjectFixture::SetUp();
        auto device = std::make_unique<test::TTestArchiveDevice>();
        device->Init();
        device->SetName("Arch");
        P1 = device->AddHistoryTag("H", "P1");
        P2 = device->AddHistoryTag("H", "P2");
        // One row a minute from 10:00 to 10:14, with quality 192 (OPC good). P1 holds the minute
        // itself and P2 holds 100 plus the minute: row 3 is 3.0 in P1 and 103.0 in P2.
        for (int i = 0; i < 15; ++i) {
            device->AddRow(P1, {ArchiveTime(i), TVariant(static_cast<double>(i)), 192});
            device->AddRow(P2, {ArchiveTime(i), TVariant(100.0 + i), 192});
        }
        // The plain pointer has to be taken before the move below, which leaves device null.
        Arch = device.get();
        Config.GetDevices().Add(std::move(device));
        // Comes after the device and its tags are in place. The restart test repeats this call
        // when it adds another tag.
        Config.GetDevices().UpdateTagsNames();
    }
    void TearDown() override {
        // The limit is set through a free function and not on the fixture, so a test that
        // shortened it has to have it put back here. TearDown also runs when an assertion ended
        // the test early.
        SetOpcWriteWaitLimit(OpcWriteWaitLimit);
        OpcServerObjectFixture::TearDown();
    }

    // Matches a whole log line exactly; a part of a line is not found. The search runs over one
    // copy of the lines, so both iterators belong to the same list.
    bool Logged(const std::string& text) const {
        const auto lines = Capture->Lines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    // On the client's thread: the server object once the run has polled Dev1.
    void Connect(ComPtr<IOPCHDA_Server>& server) {
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        // Good quality on T0 shows that the run is polling before a test asks for handles. The 60
        // seconds are an upper bound for slow machines, not a delay.
        ASSERT_TRUE(
            test::WaitUntil([&] { return T0->GetQuality() == OPC_QUALITY_GOOD; }, std::chrono::seconds(60)));
    }
    // The handles of the item IDs (client handles 1, 2, ...), every one expected to be known.
    static std::vector<OPCHANDLE> Handles(IOPCHDA_Server* server, const std::vector<std::string>& ids) {
        std::vector<OPCHANDLE> clients;
        // The client handle is the position plus one, so hClient in a later result tells which ID
        // it belongs to: for {"Arch.H.P1", "Arch.H.P2"}, hClient 2 is P2.
        for (std::size_t i = 0; i < ids.size(); ++i) clients.push_back(static_cast<OPCHANDLE>(i + 1));
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        // One unknown ID would turn the answer into S_FALSE, so S_OK covers the whole list.
        EXPECT_EQ(server->GetItemHandles(ids, clients, &handles, &errors), S_OK);
        return handles;
    }
    // Advises a recording HDA sink on the server object.
    struct TAdvised {
        ComPtr<IConnectionPoint> Point;
        // This reference keeps the recorder alive for the test's checks, whatever the server does
        // with its own.
        ComPtr<IOPCHDA_DataCallback> Sink = MakeComObject<IOPCHDA_DataCallback, TSink>();
        // Filled by Advise and needed again for Unadvise on the same Point.
        DWORD Cookie = 0;
        // The downcast holds because Sink is created as a TSink just above; putting another
        // implementation into Sink would break it.
        TSink& Recorder() const { return *static_cast<TSink*>(Sink.Get()); }
    };
    // Takes the usual COM route from the server object to its connection point container, then to
    // the point for the HDA callback. Once it succeeds the server has a callback, which the
    // asynchronous calls need.
    static void Advise(IOPCHDA_Server* server, TAdvised& advised) {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(server->QueryInterface(IConnectionPointContainer::InterfaceId,
                                         container.ReleaseAndGetVoidAddress()),
                  S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IOPCHDA_DataCallback::InterfaceId,
                                                 advised.Point.ReleaseAndGetAddressOf()),
                  S_OK);
        ASSERT_EQ(advised.Point->Advise(advised.Sink.Get(), &advised.Cookie), S_OK);
    }
    // Returns an empty list when the enumerator cannot be had, so a test expecting names fails on
    // the comparison.
    static std::vector<std::string> Enum(IOPCHDA_Browser* browser, OPCHDA_BROWSETYPE type) {
        ComPtr<IEnumString> e;
        std::vector<std::string> names;
        if (FAILED(browser->GetEnum(type, e.ReleaseAndGetAddressOf())) || !e) return names;
        ULONG fetched = 0;
        // Asks for up to 100 names, far more than the test tree holds. An enumerator answers
        // S_FALSE when it has fewer than asked, so the code of Next is not checked.
        e->Next(100, &names, &fetched);
        return names;
    }

    test::TTestArchiveDevice* Arch = nullptr;  // owned by the configuration
    THistoryTag *P1 = nullptr, *P2 = nullptr;

private:
};

TEST_F(OpcHda, HandlesAttributesStatusAndBrowser) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        Connect(server);
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        const std::vector<std::string> ids{"Arch.H.P1", "Dev1.G.X"};
        // A mixed list gives S_FALSE, and both result lists stay in step with the IDs. The unknown
        // ID gets the handle 0xFFFFFFFF and OPC_E_UNKNOWNITEMID, while the known one keeps a
        // usable handle.
        ASSERT_EQ(server->GetItemHandles(ids, std::vector<OPCHANDLE>{1, 2}, &handles, &errors), S_FALSE);
        ASSERT_EQ(handles.size(), 2u);
        EXPECT_EQ(errors[0], S_OK);
        EXPECT_EQ(handles[1], 0xFFFFFFFFu);
        EXPECT_EQ(errors[1], static_cast<HRESULT>(0xC0040007u));
        const OPCHANDLE p1 = handles[0];

        // An empty list fails as a whole with E_FAIL instead of succeeding with no results.
        EXPECT_EQ(server->ValidateItemIDs({}, &errors), static_cast<HRESULT>(0x80004005u));
        // T0 has no archive and still passes: the check accepts tags outside the history, unlike
        // the browser below.
        EXPECT_EQ(server->ValidateItemIDs(std::vector<std::string>{"Dev1.G.T0", "Nope"}, &errors), S_FALSE);
        EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, static_cast<HRESULT>(0xC0040007u)}));

        std::vector<DWORD> attrIDs;
        std::vector<std::string> names, descriptions;
        std::vector<VARTYPE> types;
        ASSERT_EQ(server->GetItemAttributes(&attrIDs, &names, &descriptions, &types), S_OK);
        // The four lists run in parallel: index 2 is attribute 13, named "Item Id", of type 31
        // (VT_LPWSTR). Attribute 1 has type 2 (VT_I2).
        EXPECT_EQ(attrIDs, (std::vector<DWORD>{1, 2, 13}));
        EXPECT_EQ(names, (std::vector<std::string>{"Item data type", "Item description", "Item Id"}));
        EXPECT_EQ(descriptions, (std::vector<std::string>{"Тип данных тега", "Описание тега", "Item Id"}));
        EXPECT_EQ(types, (std::vector<VARTYPE>{2, 31, 31}));
        // Starts with an entry so that the empty result proves the call clears the list and does
        // not merely leave it alone.
        std::vector<DWORD> aggregates{7};
        EXPECT_EQ(server->GetAggregates(&aggregates, &names, &descriptions), S_OK);
        EXPECT_TRUE(aggregates.empty());

        OPCHDA_SERVERSTATUS status{};
        FILETIME now, start;
        WORD major = 0, minor = 0, build = 0;
        // Preset to 99, so the 0 expected below must have been written by the call. In OPC HDA, 0
        // means the server sets no limit on the values per item.
        DWORD maxValues = 99;
        std::string statusText, vendor;
        ASSERT_EQ(server->GetHistorianStatus(&status, &now, &start, &major, &minor, &build, &maxValues,
                                             &statusText, &vendor),
                  S_OK);
        EXPECT_EQ(status, 1u);
        EXPECT_EQ(maxValues, 0u);
        EXPECT_EQ(statusText, OpcServerVendorInfo());
        EXPECT_EQ(vendor, OpcServerVendorInfo());

        ComPtr<IOPCHDA_SyncRead> read;
        ASSERT_EQ(server.As(read), S_OK);
        std::vector<OPCHDA_ATTRIBUTE> attributes;
        // Attribute 3 is not in the list of 1, 2 and 13. It gets its own error and an empty value
        // list, and the attributes around it are still answered in their places.
        ASSERT_EQ(
            read->ReadAttribute(nullptr, nullptr, p1, std::vector<DWORD>{1, 3, 13}, &attributes, &errors),
            S_FALSE);
        // 0x40041005 is a success code, marking a current value rather than a history. 0xC004100C
        // has the top bit set and is a failure.
        EXPECT_EQ(errors,
                  (std::vector<HRESULT>{static_cast<HRESULT>(0x40041005u), static_cast<HRESULT>(0xC004100Cu),
                                        static_cast<HRESULT>(0x40041005u)}));
        ASSERT_EQ(attributes.size(), 3u);
        ASSERT_EQ(attributes[0].vAttributeValues.size(), 1u);
        EXPECT_EQ(attributes[0].hClient, 1u);
        EXPECT_EQ(attributes[0].vAttributeValues[0].Type(), VT_I2);
        // The value of the data type attribute is the type number of the tag's data, carried in a
        // VT_I2; P1 holds doubles.
        EXPECT_EQ(attributes[0].vAttributeValues[0].AsInteger(), static_cast<int>(varDouble));
        EXPECT_TRUE(attributes[1].vAttributeValues.empty());
        ASSERT_EQ(attributes[2].vAttributeValues.size(), 1u);
        EXPECT_EQ(attributes[2].vAttributeValues[0].AsString(), "Arch.H.P1");
        // Any tag answers its attributes.
        const auto t0 = Handles(server.Get(), {"Dev1.G.T0"});
        // S_FALSE is expected here even though attribute 2 is one of the supported ones.
        EXPECT_EQ(read->ReadAttribute(nullptr, nullptr, t0[0], std::vector<DWORD>{2}, &attributes, &errors),
                  S_FALSE);
        // The call takes a single handle, so an unknown one fails the whole call. Calls with a
        // list of handles report it per item and return S_FALSE.
        EXPECT_EQ(read->ReadAttribute(nullptr, nullptr, 12345, std::vector<DWORD>{1}, &attributes, &errors),
                  static_cast<HRESULT>(0xC0040001u));

        // Releasing: a handle never given out, then one given out twice (two pairs).
        EXPECT_EQ(server->ReleaseItemHandles(std::vector<OPCHANDLE>{12345}, &errors), S_FALSE);
        EXPECT_EQ(errors, (std::vector<HRESULT>{static_cast<HRESULT>(0xC0040001u)}));
        // The result is dropped because the second pair shares the handle in p1. Releasing p1
        // twice in one call then removes both pairs, and the release after that finds none.
        Handles(server.Get(), {"Arch.H.P1"});
        EXPECT_EQ(server->ReleaseItemHandles(std::vector<OPCHANDLE>{p1, p1}, &errors), S_OK);
        EXPECT_EQ(server->ReleaseItemHandles(std::vector<OPCHANDLE>{p1}, &errors), S_FALSE);

        // The browser lists history items only.
        ComPtr<IOPCHDA_Browser> browser;
        // Attribute 7 is refused in its own error code, yet the browser is still created and the
        // call returns S_OK.
        ASSERT_EQ(
            server->CreateBrowse(std::vector<DWORD>{2, 7}, {}, {}, browser.ReleaseAndGetAddressOf(), &errors),
            S_OK);
        EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, static_cast<HRESULT>(0xC0041008u)}));
        // The flat list gives full item IDs, while branches and leaves are named relative to the
        // current position. Dev1 is missing because it has no history tags.
        EXPECT_EQ(Enum(browser.Get(), OPCHDA_FLAT), (std::vector<std::string>{"Arch.H.P1", "Arch.H.P2"}));
        EXPECT_EQ(Enum(browser.Get(), OPCHDA_BRANCH), (std::vector<std::string>{"Arch"}));
        ComPtr<IEnumString> e;
        EXPECT_EQ(browser->GetEnum(static_cast<OPCHDA_BROWSETYPE>(5), e.ReleaseAndGetAddressOf()),
                  E_INVALIDARG);
        EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, ""), E_FAIL);
        // P1 is a leaf and cannot be entered. The refused moves leave the position at the root,
        // which lets the next step go down two levels at once with "Arch.H".
        EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, "Arch.H.P1"), E_INVALIDARG);
        EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, "Arch.H"), S_OK);
        EXPECT_EQ(Enum(browser.Get(), OPCHDA_LEAF), (std::vector<std::string>{"P1", "P2"}));
        std::string text;
        EXPECT_EQ(browser->GetBranchPosition(&text), S_OK);
        EXPECT_EQ(text, "Arch.H");
        const std::string node = "P2";
        // The ID is built from the position and the node: "Arch.H" and "P2" give "Arch.H.P2".
        EXPECT_EQ(browser->GetItemID(&node, &text), S_OK);
        EXPECT_EQ(text, "Arch.H.P2");
        EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, ""), S_OK);
        EXPECT_EQ(browser->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, ""), S_OK);
        EXPECT_EQ(browser->GetBranchPosition(&text), S_OK);
        EXPECT_EQ(text, "");

        // Clients cannot change history; the other reads are not served.
        ComPtr<IOPCHDA_SyncUpdate> update;
        ASSERT_EQ(server.As(update), S_OK);
        // The interface can be obtained, but the call answers E_NOTIMPL. By now p1 has been
        // released, so the answer does not depend on a valid handle.
        EXPECT_EQ(update->DeleteRaw(nullptr, nullptr, std::vector<OPCHANDLE>{p1}, &errors), E_NOTIMPL);
        std::vector<OPCHDA_ITEM> items;
        EXPECT_EQ(
            read->ReadAtTime(std::vector<FILETIME>{FILETIME{}}, std::vector<OPCHANDLE>{p1}, &items, &errors),
            E_NOTIMPL);
    });
}

// Reads three items in one call with the one lacking an archive in the middle, so results gathered
// by device or with gaps closed up would land in the wrong place.
TEST_F(OpcHda, SynchronousRawReadsKeepTheItemOrder) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        Connect(server);
        const auto h = Handles(server.Get(), {"Arch.H.P1", "Dev1.G.T0", "Arch.H.P2"});
        ComPtr<IOPCHDA_SyncRead> read;
        ASSERT_EQ(server.As(read), S_OK);
        // Both are success codes, which is why the call itself still returns S_OK when an item has
        // more rows or none.
        const HRESULT MoreData = static_cast<HRESULT>(0x40041003u),
                      NoData = static_cast<HRESULT>(0x40041002u);
        struct Case {
            DWORD numValues;
            std::size_t count;
            HRESULT itemCode;
        };
        // Each history item has 15 rows in the range. A limit of 10 gives 10 rows and the
        // more-data code; a limit of 20 gives all 15 and S_OK.
        for (const Case c : {Case{10, 10, MoreData}, Case{20, 15, S_OK}}) {
            // New records on each pass, since the read writes the UTC times back into them and the
            // checks below must see this pass's result.
            OPCHDA_TIME start = TextTime("01.01.2025 10:00:00"), end = TextTime("01.01.2025 12:00:00");
            std::vector<OPCHDA_ITEM> items;
            std::vector<HRESULT> errors;
            ASSERT_EQ(read->ReadRaw(&start, &end, c.numValues, 0, h, &items, &errors), S_OK) << c.numValues;
            ASSERT_EQ(items.size(), 3u);
            EXPECT_EQ(errors, (std::vector<HRESULT>{c.itemCode, NoData, c.itemCode}));
            EXPECT_EQ((std::vector<OPCHANDLE>{items[0].hClient, items[1].hClient, items[2].hClient}),
                      (std::vector<OPCHANDLE>{1, 2, 3}));
            EXPECT_TRUE(items[1].pvDataValues.empty());
            for (std::size_t k : {0u, 2u}) {
                ASSERT_EQ(items[k].pvDataValues.size(), c.count);
                EXPECT_EQ(items[k].pdwQualities, std::vector<DWORD>(c.count, 192));
            }
            EXPECT_EQ(items[0].pvDataValues[3].AsDouble(), 3.0);
            EXPECT_EQ(items[2].pvDataValues[0].AsDouble(), 100.0);
            // 10:00 in MSK-3 is 01.01.2025 07:00 UTC (Unix 1735714800).
            EXPECT_EQ(FileTimeToUInt64(items[0].pftTimeStamps[0]), 133801884000000000ull);
            // A time given as text comes back in the record as the UTC time it was read as.
            EXPECT_EQ(FileTimeToUInt64(start.ftTime), 133801884000000000ull);
            // Unix 1735714800 plus the 11644473600 seconds from 1601 to 1970, times 10000000,
            // gives 133801884000000000 in units of 100 ns. The end lies two hours, or 72000000000
            // units, later.
            EXPECT_EQ(FileTimeToUInt64(end.ftTime), 133801884000000000ull + 2 * 3600 * 10000000ull);
        }
        EXPECT_TRUE(Logged(
            "Запрос архива с \"01.01.2025 10:00:00\" по \"01.01.2025 12:00:00\", количество строк 10"));

        std::vector<OPCHDA_ITEM> items;
        std::vector<HRESULT> errors;
        OPCHDA_TIME relative = TextTime("NOW-1D"), end = TextTime("01.01.2025 12:00:00");
        EXPECT_EQ(read->ReadRaw(nullptr, nullptr, 10, 0, h, &items, &errors),
                  static_cast<HRESULT>(0x80070057u));
        // With a start that gives no time, only the end is left. One limit without a row count is
        // refused; the same pair is accepted below with a count of 5.
        EXPECT_EQ(read->ReadRaw(&relative, &end, 0, 0, h, &items, &errors), E_INVALIDARG);
        // A text that gives no time leaves the record's time as it was.
        EXPECT_EQ(FileTimeToUInt64(relative.ftTime), 0u);
        // Only an end time, with a count: at most 5 of what lies before the end.
        ASSERT_EQ(read->ReadRaw(&relative, &end, 5, 0, std::vector<OPCHANDLE>{h[0], 999}, &items, &errors),
                  S_FALSE);
        // The handle 999 fails on its own, and the rows of the first item are still delivered.
        EXPECT_EQ(errors[1], static_cast<HRESULT>(0xC0040001u));
        EXPECT_EQ(items[0].pvDataValues.size(), 5u);

        // No aggregates are offered, so the items are refused one by one although their handles
        // are known. The list still holds the previous read's items, so its being empty shows that
        // the call cleared it.
        ASSERT_EQ(
            read->ReadProcessed(&relative, &end, FILETIME{}, h, std::vector<DWORD>{1, 1, 1}, &items, &errors),
            S_FALSE);
        EXPECT_TRUE(items.empty());
        EXPECT_EQ(errors, std::vector<HRESULT>(3, static_cast<HRESULT>(0xC0040001u)));
    });
}

TEST_F(OpcHda, ReadsFromADeviceThatNeverServesOrHasNoConnectionEndWithEFail) {
    // Must come before the reads: a request that is never served ends when this limit runs out,
    // and 300 ms keeps the test short.
    SetOpcWriteWaitLimit(std::chrono::milliseconds(300));
    RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        Connect(server);
        const auto h = Handles(server.Get(), {"Arch.H.P1", "Arch.H.P2"});
        ComPtr<IOPCHDA_SyncRead> read;
        ASSERT_EQ(server.As(read), S_OK);
        // Two ways to get no data: the device leaves its requests unserved, or has no connection.
        // Each switch is turned off at the end of its pass, so the cases do not mix.
        for (std::atomic<bool>* sw : {&Arch->NeverServes, &Arch->NoConnection}) {
            *sw = true;
            OPCHDA_TIME start = TextTime("01.01.2025 10:00:00"), end = TextTime("01.01.2025 12:00:00");
            std::vector<OPCHDA_ITEM> items;
            std::vector<HRESULT> errors;
            EXPECT_EQ(read->ReadRaw(&start, &end, 0, 0, h, &items, &errors), S_FALSE);
            EXPECT_EQ(errors, std::vector<HRESULT>(2, static_cast<HRESULT>(0x80004005u)));
            // Nothing the read made is left on the device.
            EXPECT_EQ(Arch->Queued(), 0u);
            *sw = false;
        }
    });
}

// The handle is taken before the restart and used after it. It must still mean the item ID, not a
// place in the tag list.
TEST_F(OpcHda, AHandlePairKeepsItsItemOverARestart) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        Connect(server);
        const auto h = Handles(server.Get(), {"Arch.H.P1"});
        // Another history tag takes P1's place in the next run's tag list.
        ASSERT_TRUE(Loop.Send([&] {
            // Goes through the loop because the run and the configuration belong to the main
            // thread. The tags change between StopRun and StartRun, while nothing is running.
            StopRun();
            THistoryTag* p0 = Arch->AddHistoryTag("H", "P0", true);
            // P0 gets a single row with a value P1 never has. If the old handle led to P0, both
            // the row count and the value below would be wrong.
            Arch->AddRow(p0, {ArchiveTime(0), TVariant(-1.0), 192});
            Config.GetDevices().UpdateTagsNames();
            StartRun(true);
        }));
        ASSERT_TRUE(
            test::WaitUntil([&] { return T0->GetQuality() == OPC_QUALITY_GOOD; }, std::chrono::seconds(60)));
        ComPtr<IOPCHDA_SyncRead> read;
        ASSERT_EQ(server.As(read), S_OK);
        OPCHDA_TIME start = TextTime("01.01.2025 10:00:00"), end = TextTime("01.01.2025 12:00:00");
        std::vector<OPCHDA_ITEM> items;
        std::vector<HRESULT> errors;
        ASSERT_EQ(read->ReadRaw(&start, &end, 0, 0, h, &items, &errors), S_OK);
        ASSERT_EQ(items[0].pvDataValues.size(), 15u);
        EXPECT_EQ(items[0].pvDataValues[1].AsDouble(), 1.0);
    });
}

TEST_F(OpcHda, AsynchronousReadsSubscriptionsAndCancel) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        Connect(server);
        const auto h = Handles(server.Get(), {"Arch.H.P1", "Arch.H.P2"});
        ComPtr<IOPCHDA_AsyncRead> async;
        ASSERT_EQ(server.As(async), S_OK);
        OPCHDA_TIME from = TextTime("01.01.2025 10:00:00"), to = TextTime("01.01.2025 12:00:00");
        const std::vector<OPCHANDLE> p1{h[0]};
        DWORD cancelID = 0;
        std::vector<HRESULT> errors;
        // Without a connected callback there is nobody to answer.
        EXPECT_EQ(async->AdviseRaw(1, &from, UInt64ToFileTime(50000000), p1, &cancelID, &errors),
                  E_INVALIDARG);
        // Without a callback even Cancel is refused as an invalid argument. With one connected, an
        // ID that is no longer active gives E_FAIL, as checked near the end.
        EXPECT_EQ(async->Cancel(1), E_INVALIDARG);

        TAdvised advised;
        Advise(server.Get(), advised);
        TSink& sink = advised.Recorder();
        // S_OK means the read was accepted; the rows arrive later through ReadComplete, with
        // transaction ID 7 to match them to this call.
        ASSERT_EQ(async->ReadRaw(7, &from, &to, 20, 0, h, &cancelID, &errors), S_OK);
        // The start is already converted when the call returns, independent of the callback.
        EXPECT_EQ(FileTimeToUInt64(from.ftTime), 133801884000000000ull);
        ASSERT_TRUE(sink.Calls.WaitForCount(1));
        auto reads = sink.CallsOf(TSink::TKind::ReadComplete);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].TransactionID, 7u);
        ASSERT_EQ(reads[0].Items.size(), 2u);
        EXPECT_EQ(reads[0].Items[1].hClient, 2u);
        EXPECT_EQ(reads[0].Items[1].pvDataValues.size(), 15u);

        ASSERT_EQ(
            async->ReadAttribute(8, nullptr, nullptr, h[1], std::vector<DWORD>{13, 4}, &cancelID, &errors),
            S_OK);
        EXPECT_EQ(errors[1], static_cast<HRESULT>(0xC004100Cu));
        // The recorder counts calls of every kind and keeps the earlier ones, so the second answer
        // is awaited as a total of 2.
        ASSERT_TRUE(sink.Calls.WaitForCount(2));
        auto attributes = sink.CallsOf(TSink::TKind::ReadAttributeComplete);
        ASSERT_EQ(attributes.size(), 1u);
        // The callback carries the client's own handle for P2, not the server handle passed in
        // h[1].
        EXPECT_EQ(attributes[0].Clients, std::vector<OPCHANDLE>{2});
        EXPECT_EQ(attributes[0].Attributes[0].vAttributeValues[0].AsString(), "Arch.H.P2");

        // The interval is in units of 100 ns: 9999 is 0.9999 ms, less than one whole millisecond.
        EXPECT_EQ(async->AdviseRaw(2, &from, UInt64ToFileTime(9999), p1, &cancelID, &errors), E_INVALIDARG);
        // A long interval keeps all its bits.
        ASSERT_EQ(async->AdviseRaw(3, &from, UInt64ToFileTime(6000000000ull), p1, &cancelID, &errors), S_OK);
        // 6000000000 / 10000 gives 600000 ms. The value needs more than 32 bits; its low half
        // alone, 1705032704, would be logged as 170503 ms.
        EXPECT_TRUE(Logged("Запрос на подписку архивов с \"01.01.2025 10:00:00\" с интервалом 600000 мс"));
        EXPECT_EQ(async->Cancel(cancelID), S_OK);

        // Every 5 s: the first cycle brings what is newer than the start, the next what came since.
        ASSERT_EQ(async->AdviseRaw(4, &from, UInt64ToFileTime(50000000), p1, &cancelID, &errors), S_OK);
        // Takes a new copy of the recorded calls each time and keeps transaction 4, because
        // subscription 3 reports to the same sink and may have delivered before its cancellation.
        auto changes = [&] {
            auto calls = sink.CallsOf(TSink::TKind::DataChange);
            std::erase_if(calls, [](const TSink::TCall& c) { return c.TransactionID != 4; });
            return calls;
        };
        ASSERT_TRUE(test::WaitUntil([&] { return changes().size() >= 1; }, std::chrono::seconds(60)));
        // 14 and not 15: the row at exactly 10:00 equals the start and is not newer, which leaves
        // 10:01 to 10:14.
        EXPECT_EQ(changes()[0].Items[0].pvDataValues.size(), 14u);
        // 10:30 is later than the last delivered row at 10:14, so the next delivery must hold this
        // row alone.
        Arch->AddRow(P1, {ArchiveTime(30), TVariant(30.0), 192});
        ASSERT_TRUE(test::WaitUntil([&] { return changes().size() >= 2; }, std::chrono::seconds(60)));
        ASSERT_EQ(changes()[1].Items[0].pvDataValues.size(), 1u);
        EXPECT_EQ(changes()[1].Items[0].pvDataValues[0].AsDouble(), 30.0);

        // The return value accepts the request; the end of the subscription is confirmed later by
        // CancelComplete.
        EXPECT_EQ(async->Cancel(cancelID), S_OK);
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                const auto all = sink.Calls.Records();
                // The empty check must come first, as back() needs a record. Comparing the ID
                // tells this confirmation from that of subscription 3.
                return !all.empty() && all.back().Kind == TSink::TKind::CancelComplete &&
                       all.back().TransactionID == cancelID;
            },
            std::chrono::seconds(60)));
        // Counted after the confirmation, so any cycle delivered later would change the number
        // compared below.
        const std::size_t seen = changes().size();
        EXPECT_EQ(async->Cancel(cancelID), E_FAIL);
        // The confirmation follows the subscription's end: no cycle comes after it.
        EXPECT_EQ(sink.Calls.Records().back().Kind, TSink::TKind::CancelComplete);
        EXPECT_EQ(changes().size(), seen);
        EXPECT_EQ(advised.Point->Unadvise(advised.Cookie), S_OK);
    });
}

// Disconnecting has to end a read in progress instead of waiting for it. The wait limit keeps its
// normal value here, so a disconnect that sat out the read would overrun the 30 seconds allowed.
TEST_F(OpcHda, UnadvisingDuringAReadFromADeviceThatNeverServesReturns) {
    RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        Connect(server);
        const auto h = Handles(server.Get(), {"Arch.H.P1"});
        ComPtr<IOPCHDA_AsyncRead> async;
        ASSERT_EQ(server.As(async), S_OK);
        TAdvised advised;
        Advise(server.Get(), advised);
        // Set before the read is issued, so that the device cannot answer it first.
        Arch->NeverServes = true;
        OPCHDA_TIME from = TextTime("01.01.2025 10:00:00"), to = TextTime("01.01.2025 12:00:00");
        DWORD cancelID = 0;
        std::vector<HRESULT> errors;
        ASSERT_EQ(async->ReadRaw(1, &from, &to, 0, 0, h, &cancelID, &errors), S_OK);
        // Waits until the request is on the device. Otherwise Unadvise could come before the read
        // had started, and the test would prove nothing.
        ASSERT_TRUE(test::WaitUntil([&] { return Arch->Queued() == 1; }, std::chrono::seconds(60)));
        // Well inside the item server's 60 s limit.
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(advised.Point->Unadvise(advised.Cookie), S_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
        // The abandoned request has been taken off the device, and the line below checks that the
        // sink got no call for it.
        EXPECT_EQ(Arch->Queued(), 0u);
        EXPECT_TRUE(advised.Recorder().Calls.Records().empty());
        Arch->NeverServes = false;
    });
}

}  // namespace
}  // namespace orvik
