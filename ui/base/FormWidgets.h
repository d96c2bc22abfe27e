// The small pieces every form built in code repeats: our UTF-8 texts as QString, a named push button
// that never takes Enter, a named label bound to its field, and the frames of settings forms and list
// dialogs.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QSignalBlocker>
#include <QWidget>

namespace orvik::forms {

inline QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
inline QString Q(const char* text) {
    return QString::fromUtf8(text);
}

// Enter belongs to the dialog's default button, never to whichever button had the focus last.
inline QPushButton* MakeButton(const char* name, const char* caption) {
    auto* button = new QPushButton(Q(caption));
    button->setObjectName(name);
    button->setAutoDefault(false);
    return button;
}

// Named after its field ("<name>Label"), so the screens' widget listing pairs the two.
inline QLabel* MakeLabel(const char* name, const char* caption, QWidget* buddy) {
    auto* label = new QLabel(Q(caption));
    label->setObjectName(QString::fromUtf8(name) + "Label");
    label->setBuddy(buddy);
    return label;
}

// The right-aligned row of a small dialog's two buttons: OK accepts and, unless told otherwise, is the
// default (Enter); Cancel runs the form's own Cancel().
template <class TForm>
QHBoxLayout* MakeOkCancelRow(TForm& form, const char* okName, const char* okCaption, const char* cancelName,
                             const char* cancelCaption, bool okIsDefault = true) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    QPushButton* ok = MakeButton(okName, okCaption);
    ok->setDefault(okIsDefault);
    QPushButton* cancel = MakeButton(cancelName, cancelCaption);
    QObject::connect(ok, &QPushButton::clicked, &form, &TForm::accept);
    QObject::connect(cancel, &QPushButton::clicked, &form, [&form] { form.Cancel(); });
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

// A settings form's frame: the main panel its controls go in (a vertical box without margins) above
// the right-aligned OK and Cancel, OK the default; the buttons are the form's to connect.
struct TFormFrame {
    QWidget* MainPanel;
    QWidget* ButtonsPanel;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};
inline TFormFrame MakeFormFrame(QWidget& form, const char* okCaption, const char* cancelCaption) {
    auto* column = new QVBoxLayout(&form);
    auto* mainPanel = new QWidget(&form);
    mainPanel->setObjectName("MainPanel");
    (new QVBoxLayout(mainPanel))->setContentsMargins(0, 0, 0, 0);
    column->addWidget(mainPanel, 1);
    auto* buttonsPanel = new QWidget(&form);
    buttonsPanel->setObjectName("ButtonsPanel");
    auto* buttons = new QHBoxLayout(buttonsPanel);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    auto* ok = new QPushButton(Q(okCaption), buttonsPanel);
    ok->setObjectName("OkButton");
    ok->setDefault(true);
    auto* cancel = new QPushButton(Q(cancelCaption), buttonsPanel);
    cancel->setObjectName("CancelButton");
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    column->addWidget(buttonsPanel);
    return {mainPanel, buttonsPanel, ok, cancel};
}

// The Delete key in a list does what the list's delete command does (its button or its menu item), and
// only while the command is enabled: a key never deletes what the button would not.
class TDeleteKey : public QObject {
public:
    TDeleteKey(QWidget& list, std::function<bool()> enabled, std::function<void()> run)
        : QObject(&list), FEnabled(std::move(enabled)), FRun(std::move(run)) {
        setObjectName("DeleteKey");
        list.installEventFilter(this);
    }
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (key->key() != Qt::Key_Delete || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
            return false;
        if (!key->isAutoRepeat() && FEnabled()) FRun();
        return true;
    }

private:
    std::function<bool()> FEnabled;
    std::function<void()> FRun;
};
inline void DeleteKeyClicks(QWidget& list, QAbstractButton& button) {
    new TDeleteKey(
        list, [&button] { return button.isEnabled(); }, [&button] { button.click(); });
}
inline void DeleteKeyTriggers(QWidget& list, QAction& action) {
    new TDeleteKey(
        list, [&action] { return action.isEnabled(); }, [&action] { action.trigger(); });
}

// A list dialog's frame: the list of its items on the left with Add, Delete (the Delete key too) and
// Duplicate under it,
// the selected item's panel on the right, and OK and Cancel at the bottom right, OK the default (Enter
// in a field accepts, as in any dialog). The form's content asks for the dialog's least size.
struct TListDialogLook {
    const char* ListName;
    std::vector<std::pair<const char*, int>> Columns;  // caption and width
    QAbstractItemView::SelectionMode Selection;
    int ListWidth;  // the list's least width
    const char* AddCaption;
    const char* DeleteCaption;
    const char* DuplicateCaption;
    const char* OkCaption;
    const char* CancelCaption;
    QSize Size;
};
// The list and the buttons, for the form to connect.
struct TListDialogFrame {
    QTreeWidget* List;
    QPushButton* AddButton;
    QPushButton* DeleteButton;
    QPushButton* DuplicateButton;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};
// panel: the right side, built (its controls inside it) before the frame takes it, so that Tab goes
// from the list's buttons through the panel to OK.
inline TListDialogFrame MakeListDialogFrame(QWidget& form, QWidget& panel, const TListDialogLook& look) {
    TListDialogFrame frame{};
    frame.List = new QTreeWidget;
    QTreeWidget& list = *frame.List;
    list.setObjectName(look.ListName);
    list.setColumnCount(static_cast<int>(look.Columns.size()));
    QStringList headers;
    for (const auto& column : look.Columns) headers << Q(column.first);
    list.setHeaderLabels(headers);
    for (std::size_t i = 0; i < look.Columns.size(); ++i)
        list.setColumnWidth(static_cast<int>(i), look.Columns[i].second);
    list.setRootIsDecorated(false);
    list.setSelectionMode(look.Selection);
    list.setSelectionBehavior(QAbstractItemView::SelectRows);
    list.setEditTriggers(QAbstractItemView::NoEditTriggers);
    list.setMinimumWidth(look.ListWidth);

    frame.AddButton = MakeButton("AddButton", look.AddCaption);
    frame.DeleteButton = MakeButton("DeleteButton", look.DeleteCaption);
    frame.DuplicateButton = MakeButton("DublicateButton", look.DuplicateCaption);
    DeleteKeyClicks(list, *frame.DeleteButton);
    auto* listButtons = new QHBoxLayout;
    for (QPushButton* button : {frame.AddButton, frame.DeleteButton, frame.DuplicateButton})
        listButtons->addWidget(button);
    auto* left = new QVBoxLayout;
    left->addWidget(&list, 1);
    left->addLayout(listButtons);
    auto* body = new QHBoxLayout;
    body->addLayout(left);
    body->addWidget(&panel, 1);

    frame.OkButton = MakeButton("OkButton", look.OkCaption);
    frame.OkButton->setDefault(true);
    frame.CancelButton = MakeButton("CancelButton", look.CancelCaption);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(frame.OkButton);
    buttons->addWidget(frame.CancelButton);

    // The form keeps the size its layout asks for: the content asks for the dialog's size.
    auto* content = new QWidget;
    content->setMinimumSize(look.Size);
    auto* inner = new QVBoxLayout(content);
    inner->addLayout(body, 1);
    inner->addLayout(buttons);
    auto* layout = new QVBoxLayout(&form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    return frame;
}

// The one way a form fills its own controls: while it lives, no change handler of the root or of any
// control inside it runs, so filling is never taken for the user's edit.
class TQuietFill {
public:
    explicit TQuietFill(QWidget& root) {
        FBlockers.push_back(std::make_unique<QSignalBlocker>(&root));
        for (QWidget* child : root.findChildren<QWidget*>())
            FBlockers.push_back(std::make_unique<QSignalBlocker>(child));
    }
    TQuietFill(std::initializer_list<QObject*> controls) {
        for (QObject* control : controls) FBlockers.push_back(std::make_unique<QSignalBlocker>(control));
    }
    TQuietFill(const TQuietFill&) = delete;
    TQuietFill& operator=(const TQuietFill&) = delete;

private:
    std::vector<std::unique_ptr<QSignalBlocker>> FBlockers;
};

}  // namespace orvik::forms
