/*
 * Runs real threads against the critical section guards, the worker thread classes, the thread
 * exception report, the object list and the events. Where timing matters, events, polling and
 * joins put the threads in a known order before anything is asserted. The exception tests install
 * a handler that writes into local variables, wait for the thread to end, clear the handler and
 * only then read the results.
 */
#include "foundation/ThreadUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "foundation/Exceptions.h"
#include "platform/Threads.h"

namespace orvik {

TEST(CritSection, TryEnterFailsAtOnceWhileAnotherThreadHoldsIt) {
    TCriticalSection section;
    TEvent held, release;
    std::thread holder([&] {
        auto guard = EnterLinkCriticalSection(section);
        held.SetEvent();
        release.Wait();
    });
    // Without this wait the main thread could try the section before the holder has entered it,
    // and the try would succeed.
    held.Wait();
    {
        ICritSection guard;
        EXPECT_FALSE(TryEnterLinkCriticalSection(section, guard));
        EXPECT_FALSE(guard.InSection());
    }  // releasing a guard that did not enter leaves nothing
    release.SetEvent();
    holder.join();
    // The join comes first: the holder's guard leaves the section only when its lambda returns.
    ICritSection guard;
    EXPECT_TRUE(TryEnterLinkCriticalSection(section, guard));
}

TEST(CritSection, NestedGuardsOfOneThreadEachLeaveOnce) {
    TCriticalSection section;
    {
        auto outer = EnterLinkCriticalSection(section);
        {
            auto inner = EnterLinkCriticalSection(section);
            EXPECT_TRUE(inner.InSection());
        }
        // Still held by the outer guard: another thread cannot enter.
        bool entered = true;
        // The probe needs its own thread because the owner can enter again, so a try from here
        // would succeed whatever the guards had done.
        std::thread([&] {
            entered = section.try_lock();
            if (entered) section.unlock();
        }).join();
        EXPECT_FALSE(entered);
    }
    bool entered = false;
    std::thread([&] {
        entered = section.try_lock();
        if (entered) section.unlock();
    }).join();
    EXPECT_TRUE(entered);
}

class TCountingThread : public TAuxilThread {
public:
    TCountingThread() : TAuxilThread("Counting") {}
    std::atomic<int> Passes{0};
    // Stops the thread while Passes and this class's Execute still exist; by the time a base
    // destructor runs, both are gone.
    ~TCountingThread() override { StopThread(); }

protected:
    void Execute() override {
        while (!GetTerminated()) {
            ++Passes;
            // Far longer than the 10 seconds the test allows, so a stop within that limit shows
            // the wait was woken and did not run out.
            FEvent.WaitFor(std::chrono::seconds(30));
            FEvent.ResetEvent();
        }
    }
};

TEST(Threads, StopThreadWakesAWaitingWorker) {
    auto worker = std::make_shared<TCountingThread>();
    worker->Start();
    while (worker->Passes == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto before = std::chrono::steady_clock::now();
    worker->StopThread();
    EXPECT_TRUE(worker->GetFinished());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

class TThrowingThread : public TThreadEx {
public:
    TThrowingThread() : TThreadEx("Thrower") {}
    ~TThrowingThread() override { WaitFor(); }

protected:
    void Execute() override { throw Exception("boom"); }
};

TEST(Threads, AnEscapingExceptionIsReportedWithItsStackAndEndsOnlyTheThread) {
    std::string name, message, stack;
    SetThreadExceptionHandler([&](const std::string& n, std::exception_ptr e, bool) {
        name = n;
        message = ExceptionMessage(e);
        // An exception_ptr gives no access to its object, so it is rethrown to reach the stack
        // trace.
        try {
            std::rethrow_exception(e);
        } catch (const Exception& ex) {
            stack = ex.StackTrace();
        }
    });
    {
        TThrowingThread t;
        t.Start();
        t.WaitFor();
        EXPECT_TRUE(t.GetFinished());
        EXPECT_TRUE(t.GetFatalException());
    }
    SetThreadExceptionHandler(nullptr);
    EXPECT_EQ(name, "Thrower");
    EXPECT_EQ(message, "boom");
    EXPECT_NE(stack.find("#0"), std::string::npos);
}

// Threads the platform starts on its own report as the workers do, under their names.
TEST(Threads, AnExceptionEscapingAStartedThreadReachesTheSameReport) {
    std::string name, message;
    SetThreadExceptionHandler([&](const std::string& n, std::exception_ptr e, bool) {
        name = n;
        message = ExceptionMessage(e);
    });
    // The join completes within this statement, so both strings are written before they are read.
    platform::StartThread("Started", [] { throw Exception("bang"); }).join();
    SetThreadExceptionHandler(nullptr);
    EXPECT_EQ(name, "Started");
    EXPECT_EQ(message, "bang");
}

TEST(Threads, ObjectListOwnsOrNotAsChosen) {
    struct TCounted {
        int* Alive;
        explicit TCounted(int* a) : Alive(a) { ++*Alive; }
        ~TCounted() { --*Alive; }
    };
    int alive = 0;
    {
        TThreadObjectList<TCounted> owning(true);
        owning.Add(new TCounted(&alive));
        owning.Add(new TCounted(&alive));
        owning.Delete(0);
        EXPECT_EQ(alive, 1);
        auto guard = owning.Lock();
        EXPECT_EQ(owning.GetCount(), 1u);
    }
    EXPECT_EQ(alive, 0);
    auto kept = std::make_unique<TCounted>(&alive);
    {
        TThreadObjectList<TCounted> borrowing(false);
        borrowing.Add(kept.get());
        // If Remove or the list's destructor freed the object, the count would drop to 0 and kept
        // would free it a second time.
        borrowing.Remove(kept.get());
        borrowing.Add(kept.get());
    }
    EXPECT_EQ(alive, 1);
}

TEST(Events, AutoResetWakesOneWaiterAndManualStaysSet) {
    // The first argument selects manual reset. With false, the first successful wait consumes the
    // signal and the second times out at once.
    TEvent autoEvent(false, false);
    autoEvent.SetEvent();
    EXPECT_TRUE(autoEvent.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_FALSE(autoEvent.WaitFor(std::chrono::milliseconds(0)));
    TEvent manual(true, false);
    manual.SetEvent();
    EXPECT_TRUE(manual.WaitFor(std::chrono::milliseconds(0)));
    EXPECT_TRUE(manual.WaitFor(std::chrono::milliseconds(0)));
    manual.ResetEvent();
    EXPECT_FALSE(manual.IsSet());
}

TEST(Events, AWaiterMayFreeTheEventAsSoonAsItSeesItSet) {
    // A write task's owner frees the task, and its event, the moment it sees the event set; the
    // setter must be done with the event by then (the sanitizers catch a late notify).
    for (int i = 0; i < 500; ++i) {
        auto event = std::make_unique<TEvent>(true, false);
        // The setter gets a plain pointer, since reading the unique_ptr there would race with the
        // reset below.
        TEvent* raw = event.get();
        std::thread setter([raw] { raw->SetEvent(); });
        while (!event->IsSet()) {
        }
        event.reset();
        // Joined only after the event is freed; joining earlier would let SetEvent finish first
        // and leave nothing to test.
        setter.join();
    }
}

}  // namespace orvik
