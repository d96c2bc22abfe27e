#pragma once
// Drives the keyed controls of a host dialog's table panel as a user would, for the tests that prove
// a dialog reaches its object's settings through the binder: each control is given a value other than
// the one it shows, and each number edit a text its row refuses. The tests read the object back by
// the setting's name, never through the panel, so a control wired past the table shows.
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QLineEdit>
#include <QPalette>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/base/FormWidgets.h"
#include "ui/forms/common/TablePanel.h"

namespace orvik::test {

// A control given a value: its row, the setting it is keyed to, and the value it should store.
struct THostFieldValue {
    std::size_t Row = 0;
    const TSettingRow* Setting = nullptr;
    TSettingValue Value;
};

// The row's control, enabled and keyed to a stored setting; null for the rest.
inline QWidget* HostFieldControl(TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    const TFieldKind kind = source.Look(i).Kind;
    if (kind == TFieldKind::fkGroupBox || kind == TFieldKind::fkChannels || !source.Setting(i))
        return nullptr;
    QWidget* control = panel.GetControl(i);
    return control->isEnabled() ? control : nullptr;
}

// Gives one control a value other than the one it shows; none when it offers no other.
inline std::optional<THostFieldValue> ChangeHostField(TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    QWidget* control = HostFieldControl(panel, i);
    if (!control) return std::nullopt;
    const TFieldLook& look = source.Look(i);
    THostFieldValue given{i, source.Setting(i), {}};
    if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        std::vector<std::string> texts;
        if (look.Kind == TFieldKind::fkInteger) {
            // From the stored value: the edit may show a refused text.
            const std::optional<TSettingValue> stored = source.Read(i);
            const std::int64_t now =
                stored && std::holds_alternative<std::int64_t>(*stored) ? std::get<std::int64_t>(*stored) : 0;
            texts = {std::to_string(now + 1), std::to_string(now - 1)};
        } else {
            texts = {edit->text().toStdString() + "Проверка"};
        }
        for (const std::string& text : texts) {
            const TRuleResult taken = CheckFieldText(look, text, given.Setting, source.Width(i));
            if (!taken.Ok()) continue;
            edit->setText(forms::Q(text));
            given.Value = *taken.Value;
            return given;
        }
        return std::nullopt;
    }
    if (auto* check = qobject_cast<QCheckBox*>(control)) {
        check->click();
        given.Value = check->isChecked();
        return given;
    }
    if (auto* combo = qobject_cast<QComboBox*>(control); combo && !combo->isEditable()) {
        const int next = (combo->currentIndex() + 1) % static_cast<int>(look.Choices.size());
        combo->setCurrentIndex(next);
        emit combo->activated(next);
        given.Value = look.Choices[static_cast<std::size_t>(next)].Value;
        return given;
    }
    return std::nullopt;
}

// Every enabled keyed control given a new value: edits and lists first, then the switches from the
// last up, so a switch that disables the rows below it changes after them.
inline std::vector<THostFieldValue> ChangeEveryHostField(TTablePanel& panel) {
    std::vector<THostFieldValue> given;
    const std::size_t count = panel.GetSource().Size();
    for (std::size_t i = 0; i < count; ++i)
        if (!qobject_cast<QCheckBox*>(panel.GetControl(i)))
            if (auto value = ChangeHostField(panel, i)) given.push_back(*value);
    for (std::size_t i = count; i-- > 0;)
        if (qobject_cast<QCheckBox*>(panel.GetControl(i)))
            if (auto value = ChangeHostField(panel, i)) given.push_back(*value);
    return given;
}

// Types into a number edit the first text its row refuses with a reason (a text that is no number
// counts only where each change is written); the reason, or none when the row is no such edit.
inline std::optional<std::string> TypeRefusedHostNumber(TTablePanel& panel, std::size_t i) {
    TFieldSource& source = panel.GetSource();
    const TFieldLook& look = source.Look(i);
    auto* edit = qobject_cast<QLineEdit*>(HostFieldControl(panel, i));
    if (!edit || look.Silent || (look.Kind != TFieldKind::fkInteger && look.Kind != TFieldKind::fkReal))
        return std::nullopt;
    for (const char* text : {"-1", "99999999999", "abc"}) {
        const TRuleResult result = CheckFieldText(look, text, source.Setting(i), source.Width(i));
        if (result.Ok() || (result.Unparsed && look.Apply == TApplyMode::amOnOk)) continue;
        edit->setText(forms::Q(text));
        return result.Message;
    }
    return std::nullopt;
}

// The refusal's mark: a red base and the reason as the tool tip.
inline bool HostFieldMarked(const QWidget& control, const std::string& reason) {
    return control.palette().color(QPalette::Base) == QColor(Qt::red) &&
           control.toolTip().toStdString() == reason;
}

}  // namespace orvik::test
