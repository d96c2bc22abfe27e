#pragma once
// A stand-in for the desktop's default handler: it records every address it is given, opens nothing
// and never fails. Installed for its own life.
#include <string>
#include <vector>

#include "ui/base/DefaultHandler.h"

namespace orvik::test {

class TRecordingHandler : public IDefaultHandler {
public:
    TRecordingHandler() : FPrevious(SetDefaultHandler(this)) {}
    ~TRecordingHandler() override { SetDefaultHandler(FPrevious); }
    TRecordingHandler(const TRecordingHandler&) = delete;
    TRecordingHandler& operator=(const TRecordingHandler&) = delete;

    void Open(const std::string& address, TFailed /*failed*/) override { Opened.push_back(address); }
    std::vector<std::string> Opened;

private:
    IDefaultHandler* FPrevious;
};

}  // namespace orvik::test
