#include "ui/base/Messages.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QWindow>

#include <chrono>
#include <memory>
#include <string>

#include "foundation/ScopeGuard.h"
#include "ui/base/testing/ModalDriver.h"

namespace orvik {

// The default's box goes over the window that would otherwise hide it: a shown window that stays on
// top (as the progress window of a file operation does) owns it, whichever window is active, and the
// box stays on top as well; with none, the active window owns it.
TEST(Messages, ABoxGoesOverAShownWindowThatStaysOnTopWhicheverWindowIsActive) {
    IMessages* installed = SetMessages(nullptr);
    const TScopeGuard restore([installed] { SetMessages(installed); });
    struct TCase {
        const char* Name;
        bool OnTopShown;
        bool OnTopActive;
        bool OwnerGoes;  // the owner is closed and freed while its box shows
    };
    for (const TCase& c : {TCase{"no window stays on top", false, false, false},
                           TCase{"one stays on top, another is active", true, false, false},
                           TCase{"the one on top is active", true, true, false},
                           TCase{"the owner goes while the box shows", true, false, true}}) {
        SCOPED_TRACE(c.Name);
        QWidget plain;
        plain.setObjectName("Plain");
        plain.resize(400, 300);
        plain.show();
        auto onTop = std::make_unique<QDialog>(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
        onTop->setObjectName("OnTop");
        if (c.OnTopShown) onTop->show();
        QWidget& active = c.OnTopActive ? *onTop : plain;
        active.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&active));
        QWidget* const expected = c.OnTopShown ? onTop.get() : &plain;

        QPointer<QWidget> owner;
        const QWindow* transient = nullptr;
        bool staysOnTop = false;
        std::string text;
        {
            test::TModalDriver driver(std::chrono::seconds(60));
            driver.Then([&](QWidget& modal) {
                auto* box = qobject_cast<QMessageBox*>(&modal);
                ASSERT_NE(box, nullptr);
                owner = box->parentWidget();
                transient = box->windowHandle()->transientParent();
                staysOnTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
                text = box->text().toStdString();
                const QPointer<QMessageBox> alive(box);
                if (c.OwnerGoes) onTop.reset();
                // A box its owner did not take along is answered.
                if (alive) QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            });
            Messages().Error("Заголовок", "Текст");
        }
        EXPECT_EQ(text, "Текст");
        if (c.OwnerGoes) {
            EXPECT_TRUE(owner.isNull());
            continue;
        }
        EXPECT_EQ(owner.data(), expected);
        EXPECT_EQ(transient, expected->windowHandle());
        EXPECT_EQ(staysOnTop, c.OnTopShown);
    }
}

}  // namespace orvik
