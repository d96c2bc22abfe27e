#pragma once
// Drives every bound control of a table panel as a user would, for the tests that prove an editor
// (a tag form, a device form, a host dialog) reaches its object's settings through the binder: a
// value other than the shown one, and a text the row refuses. What the object then holds is read
// back by the setting's name, never through the panel, so a control wired past the table shows as a
// difference. The tag forms' own checks built on it sit at the end.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/testing/ModalDriver.h"
#include "ui/forms/common/TablePanel.h"
#include "ui/forms/common/TableTagFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"

namespace orvik::test {

// The window's table panel; null when it has none (the panel carries no meta-object of its own, so
// it is told by its type, not by findChild).
inline TTablePanel* FindTablePanel(const QWidget& window) {
    for (QWidget* child : window.findChildren<QWidget*>())
        if (auto* panel = dynamic_cast<TTablePanel*>(child)) return panel;
    return nullptr;
}

// Whether the row's control can be changed now: keyed to a stored setting, enabled, and shown on
// its page (or, on a table without pages, in the panel). A control on a page not chosen yet counts.
inline bool BoundRowOpen(const TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    const TFieldLook& look = source.Look(i);
    if (look.Kind == TFieldKind::fkGroupBox || look.Kind == TFieldKind::fkChannels) return false;
    if (!source.Setting(i)) return false;
    QWidget* control = panel.GetControl(i);
    QWidget* page = panel.FindContainer(look.Page ? look.Page : "");
    return control->isEnabled() && control->isVisibleTo(page ? page : &panel);
}

// The rows a user can change: keyed to a stored setting, shown and enabled.
inline std::vector<std::size_t> BoundRows(const TTablePanel& panel, const QWidget& window) {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < panel.GetSource().Size(); ++i)
        if (BoundRowOpen(panel, i) && panel.GetControl(i)->isVisibleTo(&window)) rows.push_back(i);
    return rows;
}

// The row's own verdict on a text: its kind, rule and setting, then its check against the rest of
// the subject; the value, or the reason.
inline TRuleResult BoundVerdict(TTablePanel& panel, std::size_t i, const std::string& text) {
    TFieldSource& source = panel.GetSource();
    TRuleResult result = CheckFieldText(source.Look(i), text, source.Setting(i), source.Width(i));
    if (!result.Ok()) return result;
    if (std::string refusal = source.Accepts(i, *result.Value); !refusal.empty()) {
        result.Value.reset();
        result.Message = std::move(refusal);
    }
    return result;
}

// The first of the texts the row takes as its value (none: it takes none of them).
inline std::optional<std::string> BoundTextTaken(TTablePanel& panel, std::size_t i,
                                                 const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (BoundVerdict(panel, i, text).Ok()) return text;
    return std::nullopt;
}

// Gives the row's control a value other than the one it shows, as the user would; the setting's text
// the object should hold after it is applied, or none when the control offers no other value.
inline std::optional<std::string> ChangeBoundControl(TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    const TSettingRow& setting = *source.Setting(i);
    QWidget* control = panel.GetControl(i);
    const std::optional<TSettingValue> shown = source.Read(i);
    auto expect = [&](const TSettingValue& value) { return SettingValueText(setting, value); };
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        std::vector<std::string> texts;
        const std::string now = edit->text().toStdString();
        switch (setting.Type) {
            case TSettingType::stInt:
            case TSettingType::stEnum: {
                // From the stored value: the edit may show a refused text.
                std::int64_t v = 0;
                if (shown && std::holds_alternative<std::int64_t>(*shown)) v = std::get<std::int64_t>(*shown);
                for (std::int64_t d : {1, -1, 2, 7, -7}) texts.push_back(std::to_string(v + d));
                for (std::int64_t allowed : setting.Allowed)
                    if (allowed != v) texts.push_back(std::to_string(allowed));
                break;
            }
            case TSettingType::stReal: {
                double v = shown && std::holds_alternative<double>(*shown) ? std::get<double>(*shown) : 0;
                for (double d : {1.5, -1.5, 0.25}) texts.push_back(FieldValueText(v + d));
                break;
            }
            case TSettingType::stGuid:
                return std::nullopt;
            default:
                texts = {now + "X", "Проверка", "10.0.0.7", "7"};
        }
        const std::optional<std::string> text = BoundTextTaken(panel, i, texts);
        if (!text || *text == now) return std::nullopt;
        edit->setText(forms::Q(*text));
        return expect(*BoundVerdict(panel, i, *text).Value);
    }
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        const std::string text = memo->toPlainText().toStdString() + "X";
        memo->setPlainText(forms::Q(text));
        return expect(text);
    }
    if (auto* check = qobject_cast<QCheckBox*>(control)) {
        check->click();
        return expect(check->isChecked());
    }
    const TFieldLook& look = source.Look(i);
    std::vector<TFieldChoice> items = source.ChoosesOnShow(i) ? source.ChoicesOnShow(i) : look.Choices;
    if (auto* combo = qobject_cast<QComboBox*>(control); combo && !combo->isEditable()) {
        for (int k = 0; k < combo->count() && k < static_cast<int>(items.size()); ++k) {
            if (k == combo->currentIndex()) continue;
            if (!CheckSettingText(setting, FieldValueText(items[k].Value)).empty()) continue;
            combo->setCurrentIndex(k);
            emit combo->activated(k);
            return expect(items[k].Value);
        }
        return std::nullopt;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        const std::optional<std::string> text =
            BoundTextTaken(panel, i, {combo->currentText().toStdString() + "X"});
        if (!text) return std::nullopt;
        combo->setEditText(forms::Q(*text));
        return expect(*text);
    }
    const QList<QRadioButton*> radios = control->findChildren<QRadioButton*>();
    for (int k = 0; k < radios.size() && k < static_cast<int>(items.size()); ++k) {
        if (radios[k]->isChecked()) continue;
        radios[k]->setChecked(true);
        return expect(items[k].Value);
    }
    return std::nullopt;
}

// A control given a value: its row, its name, the setting's key and the text the object should hold.
struct TBoundValue {
    std::size_t Row = 0;
    std::string Name;
    std::string Key;
    std::string Text;
};

// Every open bound control of the panel given a new value in one showing, so a control whose write
// clobbers another's shows: edits and lists first in the table's order, then the switches from the
// last up, so a switch that disables the rows below it changes after them. Each row is taken as it
// stands when reached: a change may show, enable or disable the rows after it.
inline std::vector<TBoundValue> ChangeEveryBoundControl(TTablePanel& panel) {
    std::vector<TBoundValue> given;
    TFieldSource& source = panel.GetSource();
    auto change = [&](std::size_t i) {
        if (!BoundRowOpen(panel, i)) return;
        const TFieldLook& look = source.Look(i);
        const std::string key = look.IsName ? "name" : source.Setting(i)->Key;
        if (const std::optional<std::string> text = ChangeBoundControl(panel, i))
            given.push_back({i, look.Name ? look.Name : "", key, *text});
    };
    for (std::size_t i = 0; i < source.Size(); ++i)
        if (!qobject_cast<QCheckBox*>(panel.GetControl(i))) change(i);
    for (std::size_t i = source.Size(); i-- > 0;)
        if (qobject_cast<QCheckBox*>(panel.GetControl(i))) change(i);
    return given;
}

// Types into the row's edit a text the row refuses with a reason: a number beyond what it can hold
// or below zero, a text that is no number where each change is written (on OK it is silently kept),
// then the given texts for any edit (an address, a list); the reason, or none when the row refuses
// none of them.
inline std::optional<std::string> TypeRefusedText(TTablePanel& panel, std::size_t i,
                                                  const std::vector<std::string>& others = {}) {
    TFieldSource& source = panel.GetSource();
    const TFieldLook& look = source.Look(i);
    auto* edit = qobject_cast<QLineEdit*>(panel.GetControl(i));
    if (!edit || look.Silent || look.IsName) return std::nullopt;
    std::vector<std::string> texts;
    if (look.Kind == TFieldKind::fkInteger || look.Kind == TFieldKind::fkReal)
        texts = {"-1", "99999999999", "99999999999999999999", "-99999999999", "abc"};
    texts.insert(texts.end(), others.begin(), others.end());
    for (const std::string& text : texts) {
        const TRuleResult result = BoundVerdict(panel, i, text);
        if (result.Ok() || (result.Unparsed && look.Apply == TApplyMode::amOnOk)) continue;
        edit->setText(forms::Q(text));
        return result.Message;
    }
    return std::nullopt;
}

// Red, with the reason as its tool tip (the text colour is the row's own choice).
inline bool IsBoundMarked(const QWidget& control, const std::string& reason) {
    return control.palette().color(QPalette::Base) == QColor(Qt::red) &&
           control.toolTip().toStdString() == reason;
}

// Row i of a freshly shown panel: a text it refuses (where it has one) is marked with its reason and
// leaves the setting as it was; then a new value reaches the setting. `held` reads a setting by key;
// the key joins `changed`. Whether a text was refused.
inline bool ExpectRowRefusesThenTakes(TTablePanel& panel, std::size_t i,
                                      const std::function<std::string(const std::string&)>& held,
                                      std::vector<std::string>& changed) {
    const std::string key = panel.GetSource().Setting(i)->Key;
    SCOPED_TRACE(key);
    const std::string before = held(key);
    bool refused = false;
    if (const std::optional<std::string> reason = TypeRefusedText(panel, i)) {
        EXPECT_TRUE(IsBoundMarked(*panel.GetControl(i), *reason))
            << panel.GetControl(i)->toolTip().toStdString();
        EXPECT_EQ(held(key), before);
        refused = true;
    }
    const std::optional<std::string> expected = ChangeBoundControl(panel, i);
    EXPECT_TRUE(expected);
    if (expected) {
        EXPECT_NE(*expected, before);
        EXPECT_EQ(held(key), *expected);
    }
    changed.push_back(key);
    return refused;
}

// ---- the tag forms' checks ----

inline std::string BoundTagSetting(const TTag& tag, const std::string& key) {
    return tag.GetSettingsTable().GetText(&tag, key).value_or("<no setting>");
}

// Sets every open bound control of the shown form, in table order, then OK; expects the form closed
// and each setting read back by name to hold its control's value. The number of controls set.
inline std::size_t ExpectEveryBoundTagControlKept(TTagForm& form) {
    TTablePanel* panel = FindTablePanel(form);
    if (!panel) {
        ADD_FAILURE() << "the form has no table panel";
        return 0;
    }
    std::vector<TBoundValue> given;
    TFieldSource& source = panel->GetSource();
    for (std::size_t i = 0; i < source.Size(); ++i) {
        // Evaluated as the loop goes: a change may show or enable the rows after it.
        if (!BoundRowOpen(*panel, i)) continue;
        const TFieldLook& look = source.Look(i);
        const std::string key = look.IsName ? "name" : source.Setting(i)->Key;
        if (const std::optional<std::string> text = ChangeBoundControl(*panel, i))
            given.push_back({i, look.Name ? look.Name : "", key, *text});
    }
    FindChild<QPushButton>(form, "OkButton").click();
    EXPECT_FALSE(form.isVisible()) << "OK was refused";
    for (const TBoundValue& g : given) EXPECT_EQ(BoundTagSetting(form.GetTag(), g.Key), g.Text) << g.Name;
    return given.size();
}

// On a fresh form from open for each open bound row that refuses a typed number: the setting stays as
// it was, through OK (which an on-OK row refuses), and the control carries the reason. The number of
// rows tried.
inline std::size_t ExpectRefusedTagNumbersKept(const std::function<std::unique_ptr<TTagForm>()>& open) {
    std::unique_ptr<TTagForm> probe = open();
    TTablePanel* panel = probe ? FindTablePanel(*probe) : nullptr;
    if (!panel) {
        ADD_FAILURE() << "the form has no table panel";
        return 0;
    }
    const std::size_t count = panel->GetSource().Size();
    probe.reset();
    std::size_t tried = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::unique_ptr<TTagForm> form = open();
        TTablePanel& bound = *FindTablePanel(*form);
        if (!BoundRowOpen(bound, i)) continue;
        const TFieldLook& look = bound.GetSource().Look(i);
        const std::string key = bound.GetSource().Setting(i)->Key;
        SCOPED_TRACE(look.Name);
        const std::string before = BoundTagSetting(form->GetTag(), key);
        const std::optional<std::string> reason = TypeRefusedText(bound, i);
        if (!reason) continue;
        ++tried;
        FindChild<QPushButton>(*form, "OkButton").click();
        EXPECT_EQ(form->isVisible(), look.Apply == TApplyMode::amOnOk);
        EXPECT_EQ(BoundTagSetting(form->GetTag(), key), before);
        EXPECT_TRUE(IsBoundMarked(*bound.GetControl(i), *reason))
            << bound.GetControl(i)->toolTip().toStdString();
    }
    return tried;
}

// The form of tag (in its device and group) with every bound control set in one showing, then OK;
// each setting of the stored tag read back by name holds what its control was given. At least
// `least` controls.
inline void ExpectEveryBoundControlStored(TDevice& device, TGroup* group, TTag& tag, std::size_t least) {
    std::vector<TBoundValue> given;
    TModalDriver driver;
    driver.Then([&](QWidget& modal) {
        given = ChangeEveryBoundControl(dynamic_cast<TTableTagForm&>(modal).GetPanel());
        FindChild<QPushButton>(modal, "OkButton").click();
    });
    ASSERT_TRUE(TTagForm::ShowTagForm(nullptr, device, group, &tag, false));
    EXPECT_GE(given.size(), least);
    for (const TBoundValue& value : given)
        EXPECT_EQ(BoundTagSetting(tag, value.Key), value.Text) << value.Name;
}

// Every open integer control of the shown form refuses a negative number: the control is marked with
// the reason and the working tag keeps the setting. At least `least` such controls.
inline void ExpectRefusedNumbersMarkAndKeep(TTableTagForm& form, std::size_t least) {
    TTablePanel& panel = form.GetPanel();
    TFieldSource& source = panel.GetSource();
    std::size_t tried = 0;
    for (std::size_t i = 0; i < source.Size(); ++i) {
        auto* edit = qobject_cast<QLineEdit*>(panel.GetControl(i));
        if (!edit || source.Look(i).Kind != TFieldKind::fkInteger || !BoundRowOpen(panel, i)) continue;
        const std::string key = source.Setting(i)->Key;
        SCOPED_TRACE(key);
        const std::string before = BoundTagSetting(form.GetTag(), key);
        const TRuleResult verdict = BoundVerdict(panel, i, "-5");
        EXPECT_FALSE(verdict.Ok());
        edit->setText("-5");
        EXPECT_TRUE(IsBoundMarked(*edit, verdict.Message)) << edit->toolTip().toStdString();
        EXPECT_EQ(BoundTagSetting(form.GetTag(), key), before);
        ++tried;
    }
    EXPECT_GE(tried, least);
}

}  // namespace orvik::test
