#pragma once
// What the OPC tests use as an outside client would: creation by ProgID, recording sinks for the
// server's data, shutdown and history callbacks (thread-safe, with waits), and a runner whose main
// thread serves the dispatcher while the test's client body calls the server from a thread of its
// own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/Apartments.h"
#include "com/ComClasses.h"
#include "com/OpcDa.h"
#include "com/OpcHda.h"
#include "foundation/Dispatcher.h"

namespace orvik::test {

// The name clients create the program's item server by.
inline constexpr const char* ServerProgID = "Orvik.OrvikServer.1";

// The server of progID as iid I (a proxy); the creation's result in hr.
template <typename I>
HRESULT CreateOpcServer(const std::string& progID, ComPtr<I>& server) {
    CLSID clsid{};
    const HRESULT hr = CLSIDFromProgID(progID, &clsid);
    if (FAILED(hr)) return hr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, I::InterfaceId,
                            server.ReleaseAndGetVoidAddress());
}

// A record of calls with a wait for a condition on it.
template <typename Record>
class TRecorder {
public:
    void Add(Record r) {
        {
            std::lock_guard g(FLock);
            FRecords.push_back(std::move(r));
        }
        FChanged.notify_all();
    }
    std::vector<Record> Records() const {
        std::lock_guard g(FLock);
        return FRecords;
    }
    std::size_t Count() const {
        std::lock_guard g(FLock);
        return FRecords.size();
    }
    // Waits (loose limit) until done(records) holds; false when it never did.
    bool WaitFor(const std::function<bool(const std::vector<Record>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        std::unique_lock g(FLock);
        return FChanged.wait_for(g, limit, [&] { return done(FRecords); });
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return WaitFor([count](const auto& r) { return r.size() >= count; }, limit);
    }

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<Record> FRecords;
};

// IOPCShutdown sink: records each reason.
class TShutdownSink final : public TComObject<IOPCShutdown> {
public:
    HRESULT ShutdownRequest(const std::string& reason) override {
        Reasons.Add(reason);
        return S_OK;
    }
    TRecorder<std::string> Reasons;
};

// IOPCDataCallback sink: records data changes and read completions; Fail makes every call fail.
class TDataCallbackSink final : public TComObject<IOPCDataCallback> {
public:
    struct TCall {
        bool Read = false;
        DWORD TransactionID = 0;
        OPCHANDLE Group = 0;
        HRESULT MasterQuality = S_OK;
        HRESULT MasterError = S_OK;
        std::vector<OPCHANDLE> ClientItems;
        std::vector<VARIANT> Values;
        std::vector<WORD> Qualities;
        std::vector<FILETIME> TimeStamps;
        std::vector<HRESULT> Errors;
    };
    HRESULT OnDataChange(DWORD transactionID, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                         std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,
                         std::span<const WORD> qualities, std::span<const FILETIME> timeStamps,
                         std::span<const HRESULT> errors) override {
        return Record(false, transactionID, group, masterQuality, masterError, clientItems, values, qualities,
                      timeStamps, errors);
    }
    HRESULT OnReadComplete(DWORD transactionID, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError,
                           std::span<const OPCHANDLE> clientItems, std::span<const VARIANT> values,
                           std::span<const WORD> qualities, std::span<const FILETIME> timeStamps,
                           std::span<const HRESULT> errors) override {
        return Record(true, transactionID, group, masterQuality, masterError, clientItems, values, qualities,
                      timeStamps, errors);
    }
    HRESULT OnWriteComplete(DWORD transactionID, OPCHANDLE group, HRESULT masterError,
                            std::span<const OPCHANDLE> clientItems,
                            std::span<const HRESULT> errors) override {
        Writes.Add(TWrite{transactionID,
                          group,
                          masterError,
                          {clientItems.begin(), clientItems.end()},
                          {errors.begin(), errors.end()}});
        return Fail ? E_FAIL : S_OK;
    }
    HRESULT OnCancelComplete(DWORD transactionID, OPCHANDLE group) override {
        Cancels.Add(TCancel{transactionID, group});
        return Fail ? E_FAIL : S_OK;
    }

    std::atomic<bool> Fail{false};
    TRecorder<TCall> Calls;
    // The completions of asynchronous writes and of cancelled transactions.
    struct TWrite {
        DWORD TransactionID = 0;
        OPCHANDLE Group = 0;
        HRESULT MasterError = S_OK;
        std::vector<OPCHANDLE> ClientItems;
        std::vector<HRESULT> Errors;
    };
    struct TCancel {
        DWORD TransactionID = 0;
        OPCHANDLE Group = 0;
    };
    TRecorder<TWrite> Writes;
    TRecorder<TCancel> Cancels;

private:
    HRESULT Record(bool read, DWORD transactionID, OPCHANDLE group, HRESULT masterQuality,
                   HRESULT masterError, std::span<const OPCHANDLE> clientItems,
                   std::span<const VARIANT> values, std::span<const WORD> qualities,
                   std::span<const FILETIME> timeStamps, std::span<const HRESULT> errors) {
        Calls.Add(TCall{read,
                        transactionID,
                        group,
                        masterQuality,
                        masterError,
                        {clientItems.begin(), clientItems.end()},
                        {values.begin(), values.end()},
                        {qualities.begin(), qualities.end()},
                        {timeStamps.begin(), timeStamps.end()},
                        {errors.begin(), errors.end()}});
        return Fail ? E_FAIL : S_OK;
    }
};

// IOPCHDA_DataCallback sink: records every callback with what it carried (items for the value
// callbacks, client handles for the annotation-insert and update ones); Fail makes every call fail.
class THDADataCallbackSink final : public TComObject<IOPCHDA_DataCallback> {
public:
    enum class TKind {
        DataChange,
        ReadComplete,
        ReadModifiedComplete,
        ReadAttributeComplete,
        ReadAnnotations,
        InsertAnnotations,
        Playback,
        UpdateComplete,
        CancelComplete
    };
    struct TCall {
        TKind Kind = TKind::DataChange;
        DWORD TransactionID = 0;  // the cancel ID for CancelComplete
        HRESULT Status = S_OK;
        std::vector<OPCHDA_ITEM> Items;
        std::vector<OPCHDA_MODIFIEDITEM> ModifiedItems;
        std::vector<OPCHDA_ATTRIBUTE> Attributes;
        std::vector<OPCHDA_ANNOTATION> Annotations;
        std::vector<OPCHANDLE> Clients;
        std::vector<HRESULT> Errors;
    };

    HRESULT OnDataChange(DWORD transactionID, HRESULT status, std::span<const OPCHDA_ITEM> items,
                         std::span<const HRESULT> errors) override {
        return Record(WithItems(TKind::DataChange, transactionID, status, items, errors));
    }
    HRESULT OnReadComplete(DWORD transactionID, HRESULT status, std::span<const OPCHDA_ITEM> items,
                           std::span<const HRESULT> errors) override {
        return Record(WithItems(TKind::ReadComplete, transactionID, status, items, errors));
    }
    HRESULT OnReadModifiedComplete(DWORD transactionID, HRESULT status,
                                   std::span<const OPCHDA_MODIFIEDITEM> items,
                                   std::span<const HRESULT> errors) override {
        TCall c = Head(TKind::ReadModifiedComplete, transactionID, status, errors);
        c.ModifiedItems.assign(items.begin(), items.end());
        return Record(std::move(c));
    }
    HRESULT OnReadAttributeComplete(DWORD transactionID, HRESULT status, OPCHANDLE client,
                                    std::span<const OPCHDA_ATTRIBUTE> attributes,
                                    std::span<const HRESULT> errors) override {
        TCall c = Head(TKind::ReadAttributeComplete, transactionID, status, errors);
        c.Clients = {client};
        c.Attributes.assign(attributes.begin(), attributes.end());
        return Record(std::move(c));
    }
    HRESULT OnReadAnnotations(DWORD transactionID, HRESULT status,
                              std::span<const OPCHDA_ANNOTATION> annotations,
                              std::span<const HRESULT> errors) override {
        TCall c = Head(TKind::ReadAnnotations, transactionID, status, errors);
        c.Annotations.assign(annotations.begin(), annotations.end());
        return Record(std::move(c));
    }
    HRESULT OnInsertAnnotations(DWORD transactionID, HRESULT status, std::span<const OPCHANDLE> clients,
                                std::span<const HRESULT> errors) override {
        TCall c = Head(TKind::InsertAnnotations, transactionID, status, errors);
        c.Clients.assign(clients.begin(), clients.end());
        return Record(std::move(c));
    }
    HRESULT OnPlayback(DWORD transactionID, HRESULT status, std::span<const OPCHDA_ITEM> items,
                       std::span<const HRESULT> errors) override {
        return Record(WithItems(TKind::Playback, transactionID, status, items, errors));
    }
    HRESULT OnUpdateComplete(DWORD transactionID, HRESULT status, std::span<const OPCHANDLE> clients,
                             std::span<const HRESULT> errors) override {
        TCall c = Head(TKind::UpdateComplete, transactionID, status, errors);
        c.Clients.assign(clients.begin(), clients.end());
        return Record(std::move(c));
    }
    HRESULT OnCancelComplete(DWORD cancelID) override {
        return Record(Head(TKind::CancelComplete, cancelID, S_OK, {}));
    }

    // The calls of one kind recorded so far.
    std::vector<TCall> CallsOf(TKind kind) const {
        std::vector<TCall> found;
        for (TCall& c : Calls.Records())
            if (c.Kind == kind) found.push_back(std::move(c));
        return found;
    }

    std::atomic<bool> Fail{false};
    TRecorder<TCall> Calls;

private:
    static TCall Head(TKind kind, DWORD transactionID, HRESULT status, std::span<const HRESULT> errors) {
        TCall c;
        c.Kind = kind;
        c.TransactionID = transactionID;
        c.Status = status;
        c.Errors.assign(errors.begin(), errors.end());
        return c;
    }
    static TCall WithItems(TKind kind, DWORD transactionID, HRESULT status,
                           std::span<const OPCHDA_ITEM> items, std::span<const HRESULT> errors) {
        TCall c = Head(kind, transactionID, status, errors);
        c.Items.assign(items.begin(), items.end());
        return c;
    }
    HRESULT Record(TCall c) {
        Calls.Add(std::move(c));
        return Fail ? E_FAIL : S_OK;
    }
};

// Every string left in a browse enumerator, read in small batches as clients do.
inline std::vector<std::string> AllStrings(IEnumString* enumerator) {
    std::vector<std::string> all, batch;
    ULONG fetched = 0;
    while (enumerator && SUCCEEDED(enumerator->Next(2, &batch, &fetched)) && fetched > 0)
        all.insert(all.end(), batch.begin(), batch.end());
    return all;
}

// Runs a client body on a thread of its own while the calling (main) thread serves loop until the
// body is over. A failed assertion in the body is reported as the test's.
inline void RunAsClient(IDispatcher& loop, const std::function<void()>& body,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::atomic<bool> done{false};
    std::thread client([&] {
        CoInitialize();
        body();
        CoUninitialize();
        done = true;
    });
    const bool finished = loop.WaitPumping([&] { return done.load(); }, limit);
    EXPECT_TRUE(finished) << "the client body did not end";
    // The body's calls are served here: past the limit too, or the join would wait for a body that
    // waits for this thread.
    while (!loop.WaitPumping([&] { return done.load(); }, limit)) {
    }
    client.join();
}

}  // namespace orvik::test
