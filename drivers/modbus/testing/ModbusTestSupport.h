#pragma once
// Test helpers of the Modbus unit tests: capture of application log lines.
#include <string>
#include <vector>

#include "foundation/Logs.h"
#include "tests/support/LogCapture.h"

namespace orvik::test {

// Starts logging and collects the application lines written while it lives.
class TModbusLogCapture : public TLogCaptureScope {
public:
    TModbusLogCapture() : TLogCaptureScope({AppLogSourceName}) {}
    std::vector<std::string> Lines() const { return FCapture->Lines(); }
    bool Contains(const std::string& part) const { return FCapture->Contains(part); }
};

}  // namespace orvik::test
