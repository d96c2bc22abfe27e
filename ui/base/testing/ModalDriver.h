#pragma once
// Driving windows from the windows' tests. The test runs a modal loop (exec) and TModalDriver, from a
// single-shot timer, acts on the window that is modal by then, step by step, each step within a time
// limit. FindChild finds a control by its object name and fails naming it.
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

namespace orvik::test {

class TModalDriver {
public:
    using TAction = std::function<void(QWidget& modal)>;

    explicit TModalDriver(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Fails the test when a step never ran.
    ~TModalDriver();
    TModalDriver(const TModalDriver&) = delete;
    TModalDriver& operator=(const TModalDriver&) = delete;

    // The next step: once target (any window, when none is given) is the active modal widget, the
    // action runs on it. A step whose window does not come in time fails the test and hides the modal
    // window there is, so the test's modal loop ends.
    void Then(TAction action, QWidget* target = nullptr);

private:
    struct TStep {
        TAction Action;
        QPointer<QWidget> Target;
        bool AnyTarget;
    };
    void Look();

    std::deque<TStep> FSteps;
    int FStepsRun = 0;
    std::chrono::milliseconds FLimit;
    std::chrono::steady_clock::time_point FDeadline;
    QTimer FTimer;
};

// The descendant of root of type T named objectName; raises naming both when there is none, which
// fails the test that looked.
template <class T>
T& FindChild(const QObject& root, const QString& objectName) {
    if (T* child = root.findChild<T*>(objectName)) return *child;
    throw std::runtime_error("no " + std::string(T::staticMetaObject.className()) + " named \"" +
                             objectName.toStdString() + "\" under " + root.metaObject()->className() + " \"" +
                             root.objectName().toStdString() + "\"");
}

// Picks an item as the user does: the forms act on activation, which selecting from code never raises.
inline void ChooseItem(QComboBox& box, int index) {
    box.setCurrentIndex(index);
    emit box.activated(index);
}

}  // namespace orvik::test
