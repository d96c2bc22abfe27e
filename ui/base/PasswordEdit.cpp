/*
 * Switches a line edit to password echo and gives it a proxy style of its own, which answers the
 * mask character hint itself and passes other hints on.
 */
#include "ui/base/PasswordEdit.h"

#include <QLineEdit>
#include <QProxyStyle>

namespace orvik {

namespace {
class TStarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option = nullptr, const QWidget* widget = nullptr,
                  QStyleHintReturn* returnData = nullptr) const override {
        if (hint == SH_LineEdit_PasswordCharacter) return '*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
}  // namespace

void ShowAsPassword(QLineEdit& edit) {
    edit.setEchoMode(QLineEdit::Password);
    auto* style = new TStarPasswordStyle;
    // setStyle takes no ownership, so the edit is made the parent that deletes the style.
    style->setParent(&edit);
    edit.setStyle(style);
}

}  // namespace orvik
