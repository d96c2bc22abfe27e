/*
 * Runs the integer and the real number parser against a real QLineEdit through TEditNumber. Each
 * case first enters a refused value and checks the returned number, colours and tool tip, then
 * enters a valid one and checks that the marks are gone.
 */
#include "ui/base/Marks.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPalette>

#include <functional>

#include "foundation/AuxilFunctions.h"

namespace orvik::test {

TEST(Marks, ARefusedNumberKeepsThePreviousValueAndMarksTheEditUntilANumberComes) {
    using TParse = std::function<double(INumberEdit&, double previous)>;
    // The integer parser is wrapped to take and return double, so both parsers fit one table.
    struct Case {
        const char* Name;
        bool KeepTextColour;
        TParse Parse;
    };
    const Case cases[] = {
        {"integer", false,
         [](INumberEdit& edit, double previous) {
             return static_cast<double>(StringToIntExt(edit, true, static_cast<std::int64_t>(previous)));
         }},
        {"real, keeping the text colour", true,
         [](INumberEdit& edit, double previous) { return StringToFloatExt(edit, true, previous); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        QLineEdit edit("-5");
        // Copied before any mark is set, as the reference for the restored colours.
        const QPalette own = edit.palette();
        TEditNumber number(edit, c.KeepTextColour);

        // "-5" is refused where only positive numbers are allowed, so the previous value 7 comes
        // back.
        EXPECT_EQ(c.Parse(number, 7), 7);
        EXPECT_EQ(edit.palette().color(QPalette::Base), QColor(Qt::red));
        EXPECT_EQ(edit.palette().color(QPalette::Text),
                  c.KeepTextColour ? own.color(QPalette::Text) : QColor(Qt::yellow));
        EXPECT_EQ(edit.toolTip().toStdString(), "Допустимо только положительное число");

        edit.setText("5");
        EXPECT_EQ(c.Parse(number, 7), 5);
        EXPECT_EQ(edit.palette().color(QPalette::Base), own.color(QPalette::Base));
        EXPECT_EQ(edit.palette().color(QPalette::Text), own.color(QPalette::Text));
        EXPECT_TRUE(edit.toolTip().isEmpty());
    }
}

}  // namespace orvik::test
