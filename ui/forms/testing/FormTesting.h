#pragma once
// What the form tests do to a form's controls: type into an edit as a user does, click a named
// button, and tell a marked edit; and what an edited object saves.
#include <QColor>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

#include "core/ConfigSpace.h"
#include "core/DevicesUnit.h"
#include "core/GroupUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/TagFormUnit.h"

namespace orvik::test {

// Shows the tag form of a new tag in group g (driven by the caller's modal driver) and, on OK, adds
// the tag to the device in that group; the tag, or nullptr when the form was cancelled.
inline TTag* AddTagThroughForm(TDevice& device, TGroup* g) {
    std::unique_ptr<TTag> created;
    if (!TTagForm::ShowTagForm(nullptr, device, g, nullptr, false, &created)) return nullptr;
    TTag* tag = created.get();
    tag->SetOwner(&device);
    tag->SetGroup(g);
    device.AddTag(created.release());
    return tag;
}

// The XML text an object (a tag, a device) saves into an element named node.
template <class Object>
std::string SavedXml(Object& object, const char* node) {
    auto config = CreateXmlConfig();
    object.SaveSettings(*config->GetRootNode()->AppendNode(node));
    return config->GetAsText();
}

// Clears the edit, then types the text key by key. QTest types Latin keys only: a text with other
// letters is set at once, one change as a paste makes it.
inline void TypeInto(QLineEdit& edit, const char* text) {
    const QString typed = QString::fromUtf8(text);
    edit.clear();
    for (QChar c : typed)
        if (c.unicode() > 0x7F) return edit.setText(typed);
    QTest::keyClicks(&edit, typed);
}

// A click on a check box or radio button where its indicator is: the middle of a button stretched
// along its row may lie beyond its text, where a click does nothing.
inline void Toggle(QAbstractButton& button) {
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(6, button.height() / 2));
}

inline void ClickButton(const QWidget& form, const char* name) {
    QTest::mouseClick(&FindChild<QAbstractButton>(form, name), Qt::LeftButton);
}

// Red with yellow text and the hint as its tool tip.
inline bool IsMarked(const QWidget& widget, const std::string& hint) {
    return widget.palette().color(QPalette::Base) == QColor(Qt::red) &&
           widget.palette().color(QPalette::Text) == QColor(Qt::yellow) &&
           widget.toolTip().toStdString() == hint;
}

inline bool IsUnmarked(const QWidget& widget) {
    return widget.palette().color(QPalette::Base) != QColor(Qt::red) && widget.toolTip().isEmpty();
}

}  // namespace orvik::test
