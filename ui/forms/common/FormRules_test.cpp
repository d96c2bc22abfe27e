// The name rules of the settings forms: a "." splits full names, and a name with nothing but blanks
// is no name at all.
#include <gtest/gtest.h>

#include <string>

#include "ui/forms/common/FormRules.h"

namespace orvik {

TEST(FormRules, ADeviceGroupOrTagNameNeedsMoreThanBlanksAndNoDot) {
    struct Case {
        std::string name;
        bool object;  // IsValidObjectName
        bool named;   // IsValidDeviceOrTagName
    };
    for (const Case& c : {Case{"", true, false}, Case{" ", true, false}, Case{"   ", true, false},
                          Case{" \t ", true, false}, Case{"\r\n", true, false}, Case{"A", true, true},
                          Case{" A ", true, true}, Case{"Насос 1", true, true}, Case{"A.B", false, false},
                          Case{" . ", false, false}, Case{".", false, false}}) {
        SCOPED_TRACE("\"" + c.name + "\"");
        EXPECT_EQ(IsValidObjectName(c.name), c.object);
        EXPECT_EQ(IsValidDeviceOrTagName(c.name), c.named);
    }
}

}  // namespace orvik
