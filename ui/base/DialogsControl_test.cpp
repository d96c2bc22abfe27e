#include "ui/base/DialogsControl.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QTimer>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Exceptions.h"
#include "ui/base/ModalForm.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

TEST(DialogsControl, ARunStartEndsNestedDialogsInnermostFirstAsCancel) {
    // The form holds its close back (a work of its own running): the register ends it all the same.
    TModalForm form;
    form.SetEnableClose(false);
    QDialog dialog(&form);  // opened from the form
    std::vector<std::string> closed;
    QObject::connect(&form, &QDialog::finished, [&] { closed.push_back("form"); });
    QObject::connect(&dialog, &QDialog::finished, [&] { closed.push_back("dialog"); });
    std::vector<std::pair<std::string, int>> results;
    int leftInRegister = -1;

    TModalDriver driver;
    driver.Then(
        [&](QWidget&) {
            // The form opens its dialog, as one of its buttons would.
            QTimer::singleShot(0, &form, [&] {
                TRegisteredDialog registered(dialog);
                results.emplace_back("dialog", registered.Exec());
            });
        },
        &form);
    driver.Then(
        [&](QWidget&) {
            DialogsControl().CloseAllWindows();
            leftInRegister = DialogsControl().GetCount();
        },
        &dialog);
    {
        TRegisteredDialog registered(form);
        results.emplace_back("form", registered.Exec());
    }
    EXPECT_EQ(closed, (std::vector<std::string>{"dialog", "form"}));
    EXPECT_EQ(results, (std::vector<std::pair<std::string, int>>{{"dialog", QDialog::Rejected},
                                                                 {"form", QDialog::Rejected}}));
    EXPECT_EQ(leftInRegister, 0);
    EXPECT_EQ(DialogsControl().GetCount(), 0);

    // The openers' unregistering came after the register had dropped them; once more, it touches
    // nobody else's entry.
    QDialog later;
    DialogsControl().AddForm(&later);
    DialogsControl().RemoveForm(&dialog);
    DialogsControl().RemoveForm(&form);
    EXPECT_EQ(DialogsControl().GetCount(), 1);
    DialogsControl().RemoveForm(&later);
    EXPECT_EQ(DialogsControl().GetCount(), 0);
}

namespace {
class TFailingForm : public TModalForm {
public:
    void ForceClose() override { throw Exception("закрытие не удалось"); }
};
}  // namespace

TEST(DialogsControl, AnEntryThatFailsToCloseIsDroppedAndTheNextStillCloses) {
    QDialog earlier;
    earlier.setResult(QDialog::Accepted);
    earlier.show();
    auto freed = std::make_unique<QDialog>();
    TFailingForm failing;
    failing.show();
    DialogsControl().AddForm(&earlier);
    DialogsControl().AddForm(freed.get());
    DialogsControl().AddForm(&failing);
    freed.reset();  // freed while still registered

    EXPECT_NO_THROW(DialogsControl().CloseAllWindows());
    EXPECT_EQ(DialogsControl().GetCount(), 0);
    EXPECT_TRUE(failing.isVisible());
    EXPECT_FALSE(earlier.isVisible());
    EXPECT_EQ(earlier.result(), QDialog::Rejected);
}

}  // namespace orvik::test
