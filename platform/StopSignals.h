#pragma once
// SIGTERM and SIGINT as the program's stop event, read from a descriptor instead of a handler.
#include <thread>

namespace orvik::platform {

class TStopSignals {
public:
    // Blocks both signals in the calling thread (threads made afterwards inherit the mask) and opens
    // the descriptor they are read from.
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
