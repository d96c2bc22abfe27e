#include "ui/base/QtDispatcher.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <future>
#include <thread>
#include <utility>

namespace orvik {

TQtDispatcher::TQtDispatcher() : FReceiver(std::make_unique<QObject>()) {
    // An application loop ended by someone else's quit() ends this dispatcher's service too.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, FReceiver.get(),
                     [this] { LoopEnded(); });
}

TQtDispatcher::~TQtDispatcher() {
    std::deque<std::function<void()>> dropped;  // destroyed last: their captures may post
    {
        std::lock_guard g(FLock);
        FQuit = true;
        dropped.swap(FQueue);
    }
    FTimers.clear();
    FReceiver.reset();  // its timers and the queued invokes still addressed to it go with it
    if (MainDispatcher() == this) SetMainDispatcher(nullptr);
}

bool TQtDispatcher::Post(std::function<void()> call) {
    std::lock_guard g(FLock);
    if (FQuit) return false;
    FQueue.push_back(std::move(call));
    // Queued under the lock, so a quit either refuses the call or finds it in the queue.
    QMetaObject::invokeMethod(
        FReceiver.get(), [this] { RunNext(); }, Qt::QueuedConnection);
    return true;
}

void TQtDispatcher::RunNext() {
    std::function<void()> call;
    {
        std::lock_guard g(FLock);
        if (FQueue.empty()) return;  // dropped by a quit
        call = std::move(FQueue.front());
        FQueue.pop_front();
    }
    call();
}

bool TQtDispatcher::Send(std::function<void()> call) {
    if (IsMainThread()) {
        if (GetQuit()) return false;
        call();
        return true;
    }
    // The promise is owned by the queued call alone: dropped unrun, it breaks, which answers the
    // sender with failure instead of leaving it waiting.
    auto promise = std::make_shared<std::promise<void>>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::future<void> done = promise->get_future();
    const bool queued = Post([promise, ran, call = std::move(call)]() mutable {
        ran->store(true);
        std::exception_ptr error;
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        call = nullptr;  // the sender's stack may be gone once it is answered
        if (error)
            promise->set_exception(error);
        else
            promise->set_value();
    });
    promise.reset();
    if (!queued) return false;
    try {
        done.get();
    } catch (const std::future_error& e) {
        if (e.code() == std::future_errc::broken_promise && !ran->load()) return false;
        throw;
    }
    return true;
}

void TQtDispatcher::OnMainThread(std::function<void()> step) {
    if (IsMainThread())
        step();
    else
        QMetaObject::invokeMethod(FReceiver.get(), std::move(step), Qt::QueuedConnection);
}

TTimerId TQtDispatcher::StartTimer(std::chrono::milliseconds interval, std::function<void()> call,
                                   bool repeat) {
    const TTimerId id = FNextTimer++;
    OnMainThread([this, id, interval, repeat, call = std::move(call)]() mutable {
        SetTimerHere(TTimerKey{false, id}, interval, std::move(call), repeat);
    });
    return id;
}

void TQtDispatcher::StopTimer(TTimerId id) {
    OnMainThread([this, id] { KillTimerHere(TTimerKey{false, id}); });
}

bool TQtDispatcher::SetTimer(std::uint32_t id, std::chrono::milliseconds interval,
                             std::function<void()> call) {
    if (GetQuit()) return false;
    OnMainThread([this, id, interval, call = std::move(call)]() mutable {
        SetTimerHere(TTimerKey{true, id}, interval, std::move(call), true);
    });
    return true;
}

void TQtDispatcher::KillTimer(std::uint32_t id) {
    OnMainThread([this, id] { KillTimerHere(TTimerKey{true, id}); });
}

void TQtDispatcher::SetTimerHere(TTimerKey key, std::chrono::milliseconds interval,
                                 std::function<void()> call, bool repeat) {
    auto it = FTimers.find(key);
    if (it == FTimers.end()) {
        auto* timer = new QTimer(FReceiver.get());
        QObject::connect(timer, &QTimer::timeout, FReceiver.get(), [this, key, timer] { Tick(key, timer); });
        it = FTimers.emplace(key, TTimer{timer, nullptr}).first;
    }
    // The replaced call is destroyed here, on the main thread, outside any lock.
    std::function<void()> replaced = std::exchange(it->second.Call, std::move(call));
    it->second.Timer->setSingleShot(!repeat);
    // Restarting gives the timer a new id, so a tick of the old period that already fell due is
    // never delivered.
    it->second.Timer->start(interval);
}

void TQtDispatcher::KillTimerHere(TTimerKey key) {
    auto it = FTimers.find(key);
    if (it == FTimers.end()) return;
    // A handler may kill its own timer: the QTimer goes once control is back in the loop.
    it->second.Timer->stop();
    it->second.Timer->deleteLater();
    std::function<void()> killed = std::move(it->second.Call);
    FTimers.erase(it);
}

void TQtDispatcher::Tick(TTimerKey key, const QTimer* timer) {
    auto it = FTimers.find(key);
    if (it == FTimers.end() || it->second.Timer != timer) return;
    // A copy: the handler may kill or replace its own timer.
    std::function<void()> call = it->second.Call;
    if (it->second.Timer->isSingleShot()) KillTimerHere(key);
    call();
}

bool TQtDispatcher::IsMainThread() const {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool TQtDispatcher::WaitPumping(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!IsMainThread()) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    if (done()) return true;
    // A local loop serves posted calls, timers and window events; the predicate may turn true
    // through another thread as well, so it is looked at every millisecond.
    QEventLoop loop;
    QTimer look;
    bool result = false;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done())
            result = true;
        else if (std::chrono::steady_clock::now() < deadline)
            return;
        loop.quit();
    });
    look.start(std::chrono::milliseconds(1));
    // Inside a posted call, the events queued before it wait for news of a new one: a wait that
    // posts nothing itself would never serve them.
    QCoreApplication::postEvent(FReceiver.get(), new QEvent(QEvent::User));
    loop.exec();
    return result || done();
}

int TQtDispatcher::Run() {
    {
        std::lock_guard g(FLock);
        if (FQuit) return 0;
        FRunning = true;
    }
    const int code = QCoreApplication::exec();
    LoopEnded();
    return code;
}

void TQtDispatcher::Quit() {
    std::deque<std::function<void()>> dropped;
    bool running;
    {
        std::lock_guard g(FLock);
        FQuit = true;
        running = FRunning;
        if (!running) dropped.swap(FQueue);
    }
    // Queued behind the calls already accepted, so those run before the loop ends.
    if (running)
        QMetaObject::invokeMethod(
            FReceiver.get(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void TQtDispatcher::LoopEnded() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard g(FLock);
    FQuit = true;
    FRunning = false;
    dropped.swap(FQueue);
}

bool TQtDispatcher::GetQuit() const {
    std::lock_guard g(FLock);
    return FQuit;
}

}  // namespace orvik
