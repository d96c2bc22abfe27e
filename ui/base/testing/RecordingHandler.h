#pragma once
// A stand-in for the desktop's default handler: it records every address it is given and opens
// nothing. Installed for its own life.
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

    bool Open(const std::string& address) override {
        Opened.push_back(address);
        return true;
    }
    std::vector<std::string> Opened;

private:
    IDefaultHandler* FPrevious;
};

}  // namespace orvik::test
