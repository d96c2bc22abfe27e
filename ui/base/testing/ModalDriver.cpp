#include "ui/base/testing/ModalDriver.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

#include "foundation/Exceptions.h"

namespace orvik::test {

namespace {
constexpr std::chrono::milliseconds LookEvery{5};
}

TModalDriver::TModalDriver(std::chrono::milliseconds limit) : FLimit(limit) {
    FTimer.setSingleShot(true);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Look(); });
}

TModalDriver::~TModalDriver() {
    if (!FSteps.empty())
        ADD_FAILURE() << "the modal driver ended with " << FSteps.size() << " step(s) not run after "
                      << FStepsRun;
}

void TModalDriver::Then(TAction action, QWidget* target) {
    if (FSteps.empty()) {
        FDeadline = std::chrono::steady_clock::now() + FLimit;
        FTimer.start(LookEvery);
    }
    FSteps.push_back(TStep{std::move(action), target, target == nullptr});
}

void TModalDriver::Look() {
    if (FSteps.empty()) return;
    QWidget* modal = QApplication::activeModalWidget();
    const TStep& next = FSteps.front();
    if (!modal || (!next.AnyTarget && modal != next.Target)) {
        if (std::chrono::steady_clock::now() < FDeadline) {
            FTimer.start(LookEvery);
            return;
        }
        ADD_FAILURE() << "step " << FStepsRun + 1
                      << " of the modal driver: its window did not become modal within " << FLimit.count()
                      << " ms";
        FSteps.clear();
        if (modal) modal->hide();  // ends the modal loop the test waits in
        return;
    }
    TStep step = std::move(FSteps.front());
    FSteps.pop_front();
    ++FStepsRun;
    FDeadline = std::chrono::steady_clock::now() + FLimit;
    // Armed before the action runs: an action may open a modal window of its own and wait in it.
    if (!FSteps.empty()) FTimer.start(LookEvery);
    QPointer<QWidget> shown(modal);
    try {
        step.Action(*modal);
    } catch (...) {
        ADD_FAILURE() << "step " << FStepsRun
                      << " of the modal driver raised: " << ExceptionMessage(std::current_exception());
        // The test would otherwise wait for ever in the window the step could not close.
        FSteps.clear();
        FTimer.stop();
        if (shown && shown->isVisible()) shown->hide();
    }
}

}  // namespace orvik::test
