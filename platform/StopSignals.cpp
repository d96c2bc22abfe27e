/*
 * Turns SIGTERM and SIGINT into data read from a signalfd. Both must be blocked before they
 * arrive; they then stay pending until Wait reads one, and Wake sends a real SIGTERM to end that
 * read.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace orvik::platform {

namespace {
sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}
}  // namespace

void TakeStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignals::TStopSignals() {
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    FDescriptor = signalfd(-1, &set, SFD_CLOEXEC);
}

TStopSignals::~TStopSignals() {
    if (FDescriptor >= 0) ::close(FDescriptor);
}

bool TStopSignals::Wait() {
    signalfd_siginfo info{};
    return FDescriptor >= 0 && ::read(FDescriptor, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info));
}

// A signal sent to one thread can be read only by that thread, so waiter must be the one in Wait,
// and not yet joined.
void TStopSignals::Wake(std::thread& waiter) {
    pthread_kill(waiter.native_handle(), SIGTERM);
}

void IgnoreBrokenPipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace orvik::platform
