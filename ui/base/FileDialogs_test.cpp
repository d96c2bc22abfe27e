/*
 * Checks ToQtFilter on a single pair, on several pairs, on patterns split by ';' and on an empty
 * filter; a failing case prints the filter it was given.
 */
#include "ui/base/FileDialogs.h"

#include <gtest/gtest.h>

namespace orvik::test {

TEST(FileDialogs, FiltersOfTheFormsBecomeQtFilters) {
    struct Case {
        const char* Filter;
        const char* Qt;
    };
    for (const Case& c : {
             Case{"Файл конфигурации (*.cfx)|*.cfx", "Файл конфигурации (*.cfx)"},
             Case{"Файлы CSV|*.csv|Все файлы (*.*)|*.*", "Файлы CSV (*.csv);;Все файлы (*.*)"},
             Case{"Текст (*.txt;*.log)|*.txt;*.log", "Текст (*.txt *.log)"},
             Case{"", ""},
         }) {
        EXPECT_EQ(ToQtFilter(c.Filter), c.Qt) << c.Filter;
    }
}

}  // namespace orvik::test
