#pragma once
// The binding test every table tag form runs: each bound control of the form's table panel is set,
// as a user sets it, to a value other than the tag's; OK stores the tag, and each setting read back
// by its key holds what the control was given. A number the setting refuses marks its control and
// leaves the working tag's setting as it was.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/TagsUnit.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/TableTagFormUnit.h"
#include "ui/forms/testing/FormTesting.h"

namespace orvik::test {

// What a control was given: the setting's key and the text the tag's table reads back.
struct TBoundTagValue {
    std::string Key;
    std::string Text;
};

inline std::string BoundTagText(const TTag& tag, const std::string& key) {
    return tag.GetSettingsTable().GetText(&tag, key).value_or("<none>");
}

// Sets every enabled, visible keyed control of the form to a new value; what each should store.
inline std::vector<TBoundTagValue> SetEveryBoundControl(TTableTagForm& form) {
    TTablePanel& panel = form.GetPanel();
    TFieldSource& source = panel.GetSource();
    std::vector<TBoundTagValue> given;
    for (std::size_t i = 0; i < source.Size(); ++i) {
        const TFieldLook& look = source.Look(i);
        const TSettingRow* setting = source.Setting(i);
        QWidget* control = panel.GetControl(i);
        if (!setting || !control->isEnabled() || control->isHidden()) continue;
        const std::string key = setting->Key;
        std::string text;
        if (look.Kind == TFieldKind::fkInteger) {
            auto& edit = *qobject_cast<QLineEdit*>(control);
            const std::int64_t now = edit.text().toLongLong();
            const std::optional<TFieldWidth> width = SettingWidth(*setting);
            const std::int64_t next = width && now + 1 > width->Max ? now - 1 : now + 1;
            text = std::to_string(next);
            TypeInto(edit, text.c_str());
        } else if (look.Kind == TFieldKind::fkText) {
            text = std::string(look.IsName ? "Bound" : "Bound text ") + std::to_string(i);
            TypeInto(*qobject_cast<QLineEdit*>(control), text.c_str());
        } else if (look.Kind == TFieldKind::fkMemo) {
            text = "Bound memo " + std::to_string(i);
            qobject_cast<QPlainTextEdit*>(control)->setPlainText(QString::fromStdString(text));
        } else if (look.Kind == TFieldKind::fkCheck) {
            auto& check = *qobject_cast<QCheckBox*>(control);
            Toggle(check);
            text = check.isChecked() ? "True" : "False";
        } else if (look.Kind == TFieldKind::fkCombo) {
            auto& combo = *qobject_cast<QComboBox*>(control);
            const std::vector<TFieldChoice> items =
                source.ChoosesOnShow(i) ? source.ChoicesOnShow(i) : look.Choices;
            const int item = (combo.currentIndex() + 1) % combo.count();
            ChooseItem(combo, item);
            text = FieldValueText(items.at(static_cast<std::size_t>(item)).Value);
        } else {
            continue;
        }
        given.push_back({key, text});
    }
    return given;
}

// The form of tag (in its device and group) with every bound control set, then OK; each setting of
// the stored tag read back by name holds what its control was given. At least `least` controls.
inline void ExpectEveryBoundControlStored(TDevice& device, TGroup* group, TTag& tag, std::size_t least) {
    std::vector<TBoundTagValue> given;
    TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        auto& form = dynamic_cast<TTableTagForm&>(modal);
        given = SetEveryBoundControl(form);
        ClickButton(modal, "OkButton");
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, group, &tag, false));
    EXPECT_GE(given.size(), least);
    for (const TBoundTagValue& value : given)
        EXPECT_EQ(BoundTagText(tag, value.Key), value.Text) << value.Key;
}

// Every integer control of the shown form refuses a negative number: the control is marked with the
// reason and the working tag keeps the setting. At least `least` such controls.
inline void ExpectRefusedNumbersMarkAndKeep(TTableTagForm& form, std::size_t least) {
    TTablePanel& panel = form.GetPanel();
    TFieldSource& source = panel.GetSource();
    std::size_t tried = 0;
    for (std::size_t i = 0; i < source.Size(); ++i) {
        const TSettingRow* setting = source.Setting(i);
        auto* edit = qobject_cast<QLineEdit*>(panel.GetControl(i));
        if (!setting || !edit || source.Look(i).Kind != TFieldKind::fkInteger || !edit->isEnabled()) continue;
        const std::string before = BoundTagText(form.GetTag(), setting->Key);
        TypeInto(*edit, "-5");
        EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(Qt::red)) << setting->Key;
        EXPECT_FALSE(edit->toolTip().isEmpty()) << setting->Key;
        EXPECT_EQ(BoundTagText(form.GetTag(), setting->Key), before) << setting->Key;
        ++tried;
    }
    EXPECT_GE(tried, least);
}

}  // namespace orvik::test
