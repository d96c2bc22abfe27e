#pragma once
// Tests of the Abak+ parameter base: a data folder of the test's own and an empty process-wide base
// list, both put back at the end.
#include <filesystem>
#include <string>

#include "drivers/heat/XParams.h"
#include "foundation/OSUnit.h"
#include "tests/support/TestSupport.h"

namespace orvik::test {

class TXParamsScope {
public:
    TXParamsScope() : FEnv("ALLUSERSPROFILE", MakeTempDir("xparams" + std::to_string(++Made()))) {
        ResetPathCache();
        XParamsList().Clear();
        std::filesystem::create_directories(GetXParamsPath());
    }
    ~TXParamsScope() {
        XParamsList().Clear();
        FEnv.Restore();
        ResetPathCache();
    }
    TXParamsScope(const TXParamsScope&) = delete;
    TXParamsScope& operator=(const TXParamsScope&) = delete;

    std::string Folder() const { return GetXParamsPath(); }

private:
    static int& Made() {
        static int n = 0;
        return n;
    }
    TSavedEnv FEnv;
};

}  // namespace orvik::test
