#pragma once
// A form that lives either as an ordinary window or as a borderless child filling a panel of another
// form, so one dialog can be composed of reusable panels.
#include <QWidget>

namespace orvik {

class TEmbeddedForm : public QWidget {
public:
    // An ordinary window of its own, freed with its owner.
    explicit TEmbeddedForm(QWidget* owner);
    // Embedded: fills panel with no border and shows the panel's background; the panel (and with it
    // the owner that holds it) frees the form. It is shown by making it visible, never modally.
    TEmbeddedForm(QWidget* owner, QWidget& panel);

    bool GetAsChild() const { return FAsChild; }

private:
    bool FAsChild;
};

}  // namespace orvik
