#pragma once
// Drives every bound control of a table panel as a user would, for the tests that prove an editor
// reaches its object's settings through the binder: a value other than the shown one, and a text the
// row refuses. What the object then holds is read back by the setting's name, never through the
// panel, so a control wired past the table shows as a difference.
#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRadioButton>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/base/FormWidgets.h"
#include "ui/forms/common/TablePanel.h"

namespace orvik::test {

// The window's table panel; null when it has none (the panel carries no meta-object of its own, so
// it is told by its type, not by findChild).
inline TTablePanel* FindTablePanel(const QWidget& window) {
    for (QWidget* child : window.findChildren<QWidget*>())
        if (auto* panel = dynamic_cast<TTablePanel*>(child)) return panel;
    return nullptr;
}

// The rows a user can change: keyed to a stored setting, shown and enabled.
inline std::vector<std::size_t> BoundRows(const TTablePanel& panel, const QWidget& window) {
    std::vector<std::size_t> rows;
    TFieldSource& source = panel.GetSource();
    for (std::size_t i = 0; i < source.Size(); ++i) {
        const TFieldLook& look = source.Look(i);
        if (look.Kind == TFieldKind::fkGroupBox || look.Kind == TFieldKind::fkChannels) continue;
        if (!source.Setting(i)) continue;
        QWidget* control = panel.GetControl(i);
        if (!control->isVisibleTo(&window) || !control->isEnabled()) continue;
        rows.push_back(i);
    }
    return rows;
}

// The first of the texts the row takes as its value (none: it takes none of them).
inline std::optional<std::string> BoundTextTaken(TTablePanel& panel, std::size_t i,
                                                 const std::vector<std::string>& texts) {
    TFieldSource& source = panel.GetSource();
    for (const std::string& text : texts)
        if (CheckFieldText(source.Look(i), text, source.Setting(i), source.Width(i)).Ok()) return text;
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
                texts = {now + "X", "Проверка"};
        }
        const std::optional<std::string> text = BoundTextTaken(panel, i, texts);
        if (!text || *text == now) return std::nullopt;
        edit->setText(forms::Q(*text));
        const TRuleResult taken = CheckFieldText(source.Look(i), *text, &setting, source.Width(i));
        return expect(*taken.Value);
    }
    if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        const std::string text = memo->toPlainText().toStdString() + "X";
        memo->setPlainText(forms::Q(text));
        return expect(text);
    }
    if (auto* check = qobject_cast<QCheckBox*>(control)) {
        check->setChecked(!check->isChecked());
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

// Types into the row's edit a number the row refuses (beyond what it can hold, or not a number where
// the row marks that too); the refusal's reason, or none when the row refuses no such text.
inline std::optional<std::string> TypeRefusedText(TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    const TFieldLook& look = source.Look(i);
    auto* edit = qobject_cast<QLineEdit*>(panel.GetControl(i));
    if (!edit || look.Silent || look.IsName) return std::nullopt;
    if (look.Kind != TFieldKind::fkInteger && look.Kind != TFieldKind::fkReal) return std::nullopt;
    const TSettingRow* setting = source.Setting(i);
    std::vector<std::string> texts = {"99999999999999999999", "-99999999999"};
    if (look.Apply == TApplyMode::amImmediate) texts.push_back("abc");
    for (const std::string& text : texts) {
        const TRuleResult result = CheckFieldText(look, text, setting, source.Width(i));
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

}  // namespace orvik::test
