#include "ui/base/ModalForm.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <vector>

#include "ui/base/EmbeddedForm.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik::test {

TEST(ModalForm, WhileCloseIsHeldOnlyCancelEndsItAndThenEscCloses) {
    TModalForm form;
    form.SetEnableClose(false);  // as after an OK that refused the input
    std::vector<bool> openAfter;
    TModalDriver driver;
    driver.Then(
        [&](QWidget& modal) {
            QTest::keyClick(&modal, Qt::Key_Escape);
            openAfter.push_back(modal.isVisible());
            modal.close();  // the close box
            openAfter.push_back(modal.isVisible());
            form.accept();
            openAfter.push_back(modal.isVisible());
            form.Cancel();
        },
        &form);
    EXPECT_EQ(form.exec(), QDialog::Rejected);
    EXPECT_EQ(openAfter, (std::vector<bool>{true, true, true}));

    // Cancel let the form close: the next Esc ends it.
    EXPECT_TRUE(form.GetEnableClose());
    driver.Then([](QWidget& modal) { QTest::keyClick(&modal, Qt::Key_Escape); }, &form);
    EXPECT_EQ(form.exec(), QDialog::Rejected);
}

TEST(ModalForm, IsCentredOnItsOwnerWithAFixedBorderAndOnlyTheSystemMenu) {
    QWidget owner;
    owner.setGeometry(60, 40, 640, 480);
    owner.show();
    TModalForm form(&owner);
    auto* controls = new QVBoxLayout(&form);
    controls->addWidget(new QLineEdit);
    form.show();
    EXPECT_LE((form.frameGeometry().center() - owner.frameGeometry().center()).manhattanLength(), 1);
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
}

TEST(EmbeddedForm, FillsItsPanelWithNoBorderOrStandsAloneAsAWindow) {
    QWidget owner;
    auto* panel = new QWidget(&owner);
    panel->setGeometry(10, 10, 300, 200);
    auto* embedded = new TEmbeddedForm(&owner, *panel);
    owner.resize(400, 300);
    owner.show();
    panel->resize(320, 240);
    panel->layout()->activate();
    EXPECT_TRUE(embedded->GetAsChild());
    EXPECT_FALSE(embedded->isWindow());
    EXPECT_EQ(embedded->parentWidget(), panel);
    EXPECT_EQ(embedded->geometry(), panel->rect());
    EXPECT_TRUE(embedded->isVisible());

    auto* alone = new TEmbeddedForm(&owner);
    EXPECT_FALSE(alone->GetAsChild());
    EXPECT_TRUE(alone->isWindow());
    EXPECT_EQ(alone->parentWidget(), &owner);
}

}  // namespace orvik::test
