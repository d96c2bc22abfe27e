/*
 * Runs the real callback thread against a stub item server, stub groups and a recording COM
 * callback registered in the GIT. The callback can hold its first call at a gate, which keeps the
 * thread busy while a test fills, clears or abandons the queue behind it. A mark operation queued
 * last shows that everything before it has been dealt with. Each test compares the number of
 * running threads with the number it noted before it started one, since the threads cannot be
 * joined.
 */
#include "servers/OpcAsyncCallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "foundation/Dispatcher.h"
#include "foundation/ThreadUnit.h"
#include "servers/OpcClientInfo.h"
#include "servers/OpcItemServer.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Records the callback failures the item server is told of, and the thread they arrive on.
class TOpcAsyncCallbackTestItemServer : public TOpcItemServer {
public:
    // Present because the base class asks for it; no test here writes values.
    HRESULT SetItemsValues(std::span<const std::int32_t>, std::span<const TVariant>, std::span<HRESULT>,
                           const std::atomic<bool>*) override {
        return S_OK;
    }
    // Notes a failure as group name and kind, such as "live change" or "live read", so one string
    // comparison checks both the group and the isRead flag.
    void GroupCallbackError(const std::exception&, TOpcGroupBase& group, bool isRead) override {
        std::lock_guard g(Lock);
        Failures.push_back(group.GetGroupName() + (isRead ? " read" : " change"));
        FailureThread = std::this_thread::get_id();
    }
    // Hands the list over and leaves an empty one, so a second call reports just what came in
    // between.
    std::vector<std::string> TakeFailures() {
        std::lock_guard g(Lock);
        return std::exchange(Failures, {});
    }
    std::mutex Lock;
    std::vector<std::string> Failures;
    std::thread::id FailureThread;
};

// Enters itself in the handle table for exactly its own lifetime. Once it is destroyed, a lookup
// of its handle no longer finds it, which is how the tests make a group that is gone.
class TOpcAsyncCallbackTestGroup : public TOpcGroupBase {
public:
    explicit TOpcAsyncCallbackTestGroup(std::string name)
        : FName(std::move(name)), Handle(OpcGroupHandles().Add(this)) {}
    ~TOpcAsyncCallbackTestGroup() override { OpcGroupHandles().Remove(Handle); }
    std::string GetGroupName() const override { return FName; }
    TOpcClientBase* GetClient() const override { return nullptr; }

private:
    std::string FName;

public:
    const std::uint32_t Handle;
};

// A client's data callback: records each call as "<kind> <transaction>: <values>", answers Result,
// and may hold the first call until Gate is set.
class TTestDataCallback : public TComObject<IOPCDataCallback> {
public:
    HRESULT OnDataChange(DWORD tid, OPCHANDLE, HRESULT, HRESULT, std::span<const OPCHANDLE> handles,
                         std::span<const VARIANT> values, std::span<const WORD>, std::span<const FILETIME>,
                         std::span<const HRESULT>) override {
        return Record("change", tid, handles, values);
    }
    HRESULT OnReadComplete(DWORD tid, OPCHANDLE, HRESULT, HRESULT, std::span<const OPCHANDLE> handles,
                           std::span<const VARIANT> values, std::span<const WORD>, std::span<const FILETIME>,
                           std::span<const HRESULT>) override {
        return Record("read", tid, handles, values);
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, std::span<const OPCHANDLE>,
                            std::span<const HRESULT>) override {
        return E_NOTIMPL;
    }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return E_NOTIMPL; }

    // Returns a copy under the lock, because the callback thread may be adding a line at the same
    // time.
    std::vector<std::string> Calls() const {
        std::lock_guard g(FLock);
        return FCalls;
    }

    HRESULT Result = S_OK;
    bool HoldFirst = false;
    TEvent Entered{true, false};
    TEvent Gate{true, false};
    // Run inside the held call after the gate opens (as a client that calls the server back).
    std::function<void()> InsideCall;

private:
    // Builds the line, stores it and then perhaps waits. Transaction 2 with handles 7 and 8 and
    // values 1.5 and "x" becomes "change 2: 7=1.5 8=x"; a call without handles ends at the colon,
    // as in "change 1:".
    HRESULT Record(const char* kind, DWORD tid, std::span<const OPCHANDLE> handles,
                   std::span<const VARIANT> values) {
        std::string line = std::string(kind) + " " + std::to_string(tid) + ":";
        // The loop runs over the handles, so values must hold at least as many entries.
        for (std::size_t i = 0; i < handles.size(); ++i)
            line += " " + std::to_string(handles[i]) + "=" + VarToStr(values[i]);
        bool hold = false;
        {
            std::lock_guard g(FLock);
            FCalls.push_back(line);
            // The size is taken after the push, so 1 means this is the first call; later calls
            // pass without waiting.
            hold = HoldFirst && FCalls.size() == 1;
        }
        // The wait happens outside the lock, so Calls() still answers while the thread is held
        // here.
        if (hold) {
            // Set before the wait: a test that sees Entered knows that the thread is inside the
            // call and that later operations stay queued.
            Entered.SetEvent();
            Gate.Wait();
            if (InsideCall) InsideCall();
        }
        return Result;
    }
    mutable std::mutex FLock;
    std::vector<std::string> FCalls;
};

// A registered callback: the GIT cookie under which the thread finds it.
struct TRegistered {
    explicit TRegistered(ComPtr<IOPCDataCallback> cb) : Callback(std::move(cb)) {
        // EXPECT and not ASSERT, since gtest's fatal assertions return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(GIT().RegisterInterfaceInGlobal(Callback.Get(), IOPCDataCallback::InterfaceId, &Cookie),
                  S_OK);
    }
    // Revoking makes the cookie invalid while the callback object itself may live on; the second
    // test uses this to get a cookie the GIT refuses.
    ~TRegistered() { (void)GIT().RevokeInterfaceFromGlobal(Cookie); }
    ComPtr<IOPCDataCallback> Callback;
    std::uint32_t Cookie = 0;
};

// Builds a data change or read record whose arrays all match the handles: for handles 7 and 8 it
// adds two qualities, two zero timestamps and two S_OK codes. Values are taken as given, so the
// caller passes one for each handle.
template <typename Op>
std::unique_ptr<TAsyncCallbackOperation> Callback(std::uint32_t cookie, std::uint32_t group, DWORD tid,
                                                  std::vector<OPCHANDLE> handles = {},
                                                  std::vector<VARIANT> values = {}) {
    auto op = std::make_unique<Op>(cookie, group);
    op->TransactionID = tid;
    op->ClientHandles = std::move(handles);
    op->Values = std::move(values);
    op->Qualities.assign(op->ClientHandles.size(), 192);
    op->Timestamps.assign(op->ClientHandles.size(), FILETIME{});
    op->Errors.assign(op->ClientHandles.size(), S_OK);
    return op;
}

// An operation that sets an event when the thread reaches it.
class TMarkOperation : public TAsyncCallbackOperation {
public:
    // Any cookie but InvalidHandle will do, as DoExecute never looks it up; with InvalidHandle the
    // thread would free the mark without running it.
    TMarkOperation(std::uint32_t cookie, TEvent& reached)
        : TAsyncCallbackOperation(cookie), FReached(reached) {}
    void DoExecute() override { FReached.SetEvent(); }

private:
    TEvent& FReached;
};

// Polls for up to ten seconds, because a thread that was told to end does so in its own time.
bool ThreadsBackTo(std::size_t count) {
    return test::WaitUntil([&] { return TAsyncCallbackThread::RunningThreads() == count; }, 10s);
}

TEST(OpcAsyncCallback, CallbacksRunFirstInFirstOutAndAClearedCookieIsDropped) {
    TOpcAsyncCallbackTestItemServer server;
    TOpcAsyncCallbackTestGroup group("G");
    const auto heldCallback = MakeComObject<IOPCDataCallback, TTestDataCallback>();
    auto* a = static_cast<TTestDataCallback*>(heldCallback.Get());
    a->HoldFirst = true;
    TRegistered ra(heldCallback);
    const auto otherCallback = MakeComObject<IOPCDataCallback, TTestDataCallback>();
    auto* b = static_cast<TTestDataCallback*>(otherCallback.Get());
    TRegistered rb(otherCallback);
    const std::size_t before = TAsyncCallbackThread::RunningThreads();
    {
        TAsyncCallbackThread thread;
        // Has no items and only serves to occupy the thread at the gate.
        thread.Invoke(Callback<TAsyncCallbackOnDataChange>(ra.Cookie, group.Handle, 1));
        ASSERT_TRUE(a->Entered.WaitFor(10s));  // the thread is busy: what follows stays queued
        std::vector<VARIANT> values{TVariant(1.5), TVariant(std::string("x"))};
        thread.Invoke(Callback<TAsyncCallbackOnDataChange>(ra.Cookie, group.Handle, 2, {7, 8}, values));
        thread.Invoke(Callback<TAsyncCallbackOnDataChange>(rb.Cookie, group.Handle, 3));
        thread.Invoke(Callback<TAsyncCallbackOnReadComplete>(ra.Cookie, group.Handle, 4, {9}, {TVariant(5)}));
        thread.Invoke(Callback<TAsyncCallbackOnReadComplete>(rb.Cookie, group.Handle, 5));
        // This one counts as queued, but the thread frees it without calling anyone.
        thread.Invoke(Callback<TAsyncCallbackOnDataChange>(InvalidHandle, group.Handle, 6));
        values[0] = TVariant(99);  // the record keeps its own copies
        thread.ClearOperationsOnInterface(rb.Cookie);
        // Operations 2 to 6 were queued; clearing the second cookie removes 3 and 5 and leaves 2,
        // 4 and 6.
        EXPECT_EQ(thread.QueuedCount(), 3u);
        TEvent done;
        thread.Invoke(std::make_unique<TMarkOperation>(ra.Cookie, done));
        a->Gate.SetEvent();
        ASSERT_TRUE(done.WaitFor(10s));
    }
    EXPECT_THAT(a->Calls(), ElementsAre("change 1:", "change 2: 7=1.5 8=x", "read 4: 9=5"));
    EXPECT_TRUE(b->Calls().empty());
    EXPECT_TRUE(server.TakeFailures().empty());
    EXPECT_TRUE(ThreadsBackTo(before));
}

TEST(OpcAsyncCallback, AFailedCallbackReachesItsGroupOnTheMainThreadUnlessTheGroupIsGone) {
    TPlainDispatcher loop;
    SetMainDispatcher(&loop);
    {
        TOpcAsyncCallbackTestItemServer server;
        const auto failing = MakeComObject<IOPCDataCallback, TTestDataCallback>();
        static_cast<TTestDataCallback*>(failing.Get())->Result = RPC_E_DISCONNECTED;
        TRegistered registered(failing);
        std::uint32_t revoked = 0;
        {
            TRegistered gone(failing);
            // The cookie is kept past the end of its registration, so looking it up must fail.
            revoked = gone.Cookie;
        }
        TOpcAsyncCallbackTestGroup live("live");
        auto removed = std::make_unique<TOpcAsyncCallbackTestGroup>("removed");
        const std::uint32_t removedHandle = removed->Handle;
        removed.reset();  // freed: a callback that touched it would be reported by the sanitizer
        const std::size_t before = TAsyncCallbackThread::RunningThreads();
        {
            TAsyncCallbackThread thread;
            // The callback fails, but the posted task no longer finds the handle and drops the
            // report.
            thread.Invoke(Callback<TAsyncCallbackOnDataChange>(registered.Cookie, removedHandle, 1));
            thread.Invoke(Callback<TAsyncCallbackOnDataChange>(registered.Cookie, live.Handle, 2));
            thread.Invoke(Callback<TAsyncCallbackOnReadComplete>(revoked, live.Handle, 3));  // the GIT fails
            TEvent done;
            thread.Invoke(std::make_unique<TMarkOperation>(registered.Cookie, done));
            // The main thread has to pump while it waits, because the failure reports are tasks
            // that run on it.
            ASSERT_TRUE(loop.WaitPumping([&] { return done.IsSet(); }, 10s));
            // The reports were posted before the mark ran; one more pass serves them.
            loop.ProcessPending();
        }
        // Operation 1 leaves no entry; operations 2 and 3 each leave one, in the order they ran.
        EXPECT_THAT(server.TakeFailures(), ElementsAre("live change", "live read"));
        EXPECT_EQ(server.FailureThread, std::this_thread::get_id());
        EXPECT_TRUE(ThreadsBackTo(before));
    }
    SetMainDispatcher(nullptr);
}

TEST(OpcAsyncCallback, TheThreadOutlivesItsOwnerInsideACallbackThatWaitsOnTheMainThread) {
    TPlainDispatcher loop;
    SetMainDispatcher(&loop);
    {
        TOpcAsyncCallbackTestItemServer server;
        TOpcAsyncCallbackTestGroup group("G");
        const auto callback = MakeComObject<IOPCDataCallback, TTestDataCallback>();
        auto* sink = static_cast<TTestDataCallback*>(callback.Get());
        sink->HoldFirst = true;
        bool servedByMain = false;
        // Send waits until the main loop has run the inner lambda, so the callback cannot return
        // unless the main thread is free to pump.
        sink->InsideCall = [&] { MainDispatcher()->Send([&] { servedByMain = true; }); };
        TRegistered registered(callback);
        const std::size_t before = TAsyncCallbackThread::RunningThreads();
        auto owner = std::make_unique<TAsyncCallbackThread>();
        owner->Invoke(Callback<TAsyncCallbackOnDataChange>(registered.Cookie, group.Handle, 1));
        owner->Invoke(Callback<TAsyncCallbackOnDataChange>(registered.Cookie, group.Handle, 2));
        ASSERT_TRUE(sink->Entered.WaitFor(10s));
        // If the destructor joined the thread, this would hang: the thread waits for a gate that
        // is opened only on the next line.
        owner.reset();  // returns at once although the thread is inside the client's callback
        sink->Gate.SetEvent();
        // The callback's call to the main thread is served, then the thread ends by itself and drops
        // what was still queued.
        EXPECT_TRUE(loop.WaitPumping([&] { return TAsyncCallbackThread::RunningThreads() == before; }, 10s));
        EXPECT_TRUE(servedByMain);
        // The flag was set while call 1 was held, so the thread leaves its loop right after that
        // call and operation 2 is freed without being run.
        EXPECT_THAT(sink->Calls(), ElementsAre("change 1:"));
    }
    SetMainDispatcher(nullptr);
}

}  // namespace
}  // namespace orvik
