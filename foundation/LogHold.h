#pragma once
// Holding back a thread's application log lines, so that work shared out among threads logs in the
// order one thread doing it all would have.
#include <string>
#include <utility>
#include <vector>

#include "foundation/DateTimeUnit.h"

namespace orvik {

// Application log lines a thread held back, each with the time it was written.
struct THeldAppLog {
    std::vector<std::pair<std::string, TDateTime>> Lines;
    // Writes them on, in the order they were written, and empties the list.
    void Write();
};

// While it lives, the application log lines its thread writes (SaveAppLog) go to `held` instead.
class THoldAppLog {
public:
    explicit THoldAppLog(THeldAppLog& held);
    ~THoldAppLog();
    THoldAppLog(const THoldAppLog&) = delete;
    THoldAppLog& operator=(const THoldAppLog&) = delete;

private:
    THeldAppLog* FPrevious;
};

}  // namespace orvik
