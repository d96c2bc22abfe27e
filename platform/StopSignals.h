#pragma once
// SIGTERM and SIGINT as the program's stop event, read from a descriptor instead of a handler.
#include <thread>

namespace orvik::platform {

// Blocks both signals in the calling thread, so that one sent at any point of the start waits to
// be read by TStopSignals instead of ending the process by its default action. Called first thing
// in main, before any thread exists: every thread made afterwards inherits the mask.
void TakeStopSignals();

class TStopSignals {
public:
    // Blocks both signals in the calling thread (threads made afterwards inherit the mask) and opens
    // the descriptor they are read from; one sent since TakeStopSignals is read from it too.
    TStopSignals();
    ~TStopSignals();
    TStopSignals(const TStopSignals&) = delete;
    TStopSignals& operator=(const TStopSignals&) = delete;

    // Waits for one of them; false when none can be read (no descriptor).
    bool Wait();
    // Ends the Wait of the given thread (the run ended on its own).
    static void Wake(std::thread& waiter);

private:
    int FDescriptor = -1;
};

// A closed peer is an error return, not the end of the process.
void IgnoreBrokenPipe();

}  // namespace orvik::platform
