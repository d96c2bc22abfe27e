/*
 * Builds a device form from a table of pages and field rows and moves values between its controls
 * and the device. Build makes the pages, the fields and the place for the channel panel, then
 * connects the handlers. Fill puts a device value in a control; Current reads the control back
 * through the row's rule without writing. An immediate row is written by Changed on each edit, a
 * row applied on OK by ProcessOkButtonClick. RefreshStates works out visibility and enabling again
 * after a show, an accepted change or a switch of read-only mode.
 */
#include "ui/forms/TableDeviceFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/Config.h"
#include "core/DevicesUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"
#include "ui/forms/SelectChannelUnit.h"

namespace orvik {

using forms::Q;

namespace {
// The text a text-like control holds.
std::string TextOf(QWidget& widget) {
    if (auto* edit = qobject_cast<QLineEdit*>(&widget)) return edit->text().toStdString();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(&widget)) return memo->toPlainText().toStdString();
    return {};
}

void SetTextOf(QWidget& widget, const std::string& text) {
    // Blocked so that a text set by the form does not come back through Changed.
    const QSignalBlocker quiet(&widget);
    if (auto* edit = qobject_cast<QLineEdit*>(&widget)) edit->setText(Q(text));
    if (auto* memo = qobject_cast<QPlainTextEdit*>(&widget)) memo->setPlainText(Q(text));
}

// A number counts as set when it is not zero, so 2 gives true; a value that is neither flag nor
// integer gives false.
bool AsFlag(const TSettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return *i != 0;
    return false;
}

// Adds a control to a container: a label beside it on a form layout, else a row of its own.
void Place(QWidget& container, QWidget* widget, QLabel* label) {
    if (auto* form = qobject_cast<QFormLayout*>(container.layout())) {
        if (label)
            form->addRow(label, widget);
        else
            form->addRow(widget);
    } else {
        if (label) container.layout()->addWidget(label);
        container.layout()->addWidget(widget);
    }
}
}  // namespace

TTableDeviceForm::TTableDeviceForm(QWidget* owner, const TDeviceFormTable& table)
    : TDeviceForm(owner), FTable(table) {
    Build();
}

TTableDeviceForm::~TTableDeviceForm() = default;

void TTableDeviceForm::Build() {
    PageControl = new QTabWidget(MainPanel);
    PageControl->setObjectName("PageControl1");
    MainPanel->layout()->addWidget(PageControl);
    for (const TFormPage& page : FTable.Pages) {
        auto* sheet = new QWidget;
        sheet->setObjectName(page.Name);
        PageControl->addTab(sheet, Q(page.Caption));
        // The MQTT page is left without a layout here, and Place needs one, so field rows belong
        // on the other pages.
        if (page.IsMQTT) {
            FMQTTPage = sheet;
        } else {
            auto* layout = new QFormLayout(sheet);
            layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        }
        FContainers.emplace_back(page.Name, sheet);
    }
    FFields.reserve(FTable.Fields.size());
    for (const TFieldRow& row : FTable.Fields) {
        TField field;
        // Row points into the table's field list, so those rows must stay in place while the form
        // lives.
        field.Row = &row;
        FFields.push_back(std::move(field));
        BuildField(FFields.back());
    }
    // The channel panel goes below the controls its box holds (the RTU switches), in a panel of its
    // own; alone in the box it fills the box.
    if (FChannelsParent && FChannelsParent->layout()->count() > 0) {
        auto* panel = new QWidget(FChannelsParent);
        panel->setObjectName("SelectChannelsPanel");
        new QVBoxLayout(panel);
        panel->layout()->setContentsMargins(0, 0, 0, 0);
        FChannelsParent->layout()->addWidget(panel);
        FChannelsParent = panel;
    }
    // Connected only now, because the handlers keep pointers to elements of FFields; adding a
    // field later could move them and leave the pointers dangling.
    for (TField& field : FFields) Connect(field);
}

void TTableDeviceForm::BuildField(TField& field) {
    const TFieldRow& row = *field.Row;
    // A box wins over a page. Boxes enter FContainers as they are built, so a box's row must come
    // before the rows it holds; a name not found falls back to the first page, so the table needs
    // at least one.
    QWidget* container = FindContainer(row.Box ? row.Box : row.Page);
    if (!container) container = FindContainer(FTable.Pages.front().Name);
    QWidget* widget = nullptr;
    // The row's caption becomes a separate label only for kinds that cannot show it themselves;
    // check boxes, radio groups and boxes turn this off.
    bool labelled = row.Caption != nullptr;
    switch (row.Kind) {
        case TFieldKind::fkText:
        case TFieldKind::fkPassword:
        case TFieldKind::fkInteger:
        case TFieldKind::fkReal: {
            auto* edit = new QLineEdit;
            if (row.Kind == TFieldKind::fkPassword) edit->setEchoMode(QLineEdit::Password);
            widget = edit;
            break;
        }
        case TFieldKind::fkMemo:
            widget = new QPlainTextEdit;
            break;
        case TFieldKind::fkCheck:
            widget = new QCheckBox(row.Caption ? Q(row.Caption) : QString());
            labelled = false;
            break;
        case TFieldKind::fkCombo: {
            auto* combo = new QComboBox;
            combo->setEditable(row.Editable);
            // A typed text is the value; it never becomes an item.
            if (row.Editable) combo->setInsertPolicy(QComboBox::NoInsert);
            for (const TFieldChoice& choice : row.Choices) combo->addItem(Q(choice.Caption));
            widget = combo;
            break;
        }
        case TFieldKind::fkRadio: {
            // With a caption the buttons sit in a titled box; without one, in a plain panel whose
            // margins are removed.
            QWidget* panel = row.Caption ? new QGroupBox(Q(row.Caption)) : new QWidget;
            auto* column = new QVBoxLayout(panel);
            if (!row.Caption) column->setContentsMargins(0, 0, 0, 0);
            // Buttons come from the row's fixed choices and are matched to field.Items by
            // position, so a ChoicesOnShow list for a radio row must keep the same order.
            for (const TFieldChoice& choice : row.Choices) {
                auto* radio = new QRadioButton(Q(choice.Caption), panel);
                radio->setObjectName(Q(choice.Name));
                column->addWidget(radio);
                field.Radios.push_back(radio);
            }
            widget = panel;
            labelled = false;
            break;
        }
        case TFieldKind::fkGroupBox:
        case TFieldKind::fkChannels: {
            auto* box = new QGroupBox(Q(row.Caption));
            if (row.Kind == TFieldKind::fkChannels) {
                new QVBoxLayout(box);
                FChannelsParent = box;
            } else {
                new QFormLayout(box);
            }
            // Registered under the row's name, so that later rows can name this box as their
            // container.
            FContainers.emplace_back(row.Name, box);
            widget = box;
            labelled = false;
            break;
        }
    }
    widget->setObjectName(row.Name);
    if (row.Hint) widget->setToolTip(Q(row.Hint));
    if (labelled) field.Label = forms::MakeLabel(row.Name, row.Caption, widget);
    Place(*container, widget, field.Label);
    field.Widget = widget;
}

void TTableDeviceForm::Connect(TField& field) {
    const TFieldRow& row = *field.Row;
    // The device name has its own binding, so it never gets a Changed handler.
    if (row.IsDeviceName) {
        if (auto* edit = qobject_cast<QLineEdit*>(field.Widget)) BindDeviceNameEdit(*edit);
        return;
    }
    // Rows applied on OK get no handler; their controls are read when OK is pressed.
    if (row.Apply != TApplyMode::amImmediate) return;
    TField* f = &field;
    if (auto* edit = qobject_cast<QLineEdit*>(field.Widget))
        connect(edit, &QLineEdit::textChanged, this, [this, f] { Changed(*f); });
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(field.Widget))
        connect(memo, &QPlainTextEdit::textChanged, this, [this, f] { Changed(*f); });
    else if (auto* check = qobject_cast<QCheckBox*>(field.Widget))
        connect(check, &QCheckBox::toggled, this, [this, f] { Changed(*f); });
    else if (auto* combo = qobject_cast<QComboBox*>(field.Widget); combo && row.Editable)
        connect(combo, &QComboBox::editTextChanged, this, [this, f] { Changed(*f); });
    else if (auto* combo = qobject_cast<QComboBox*>(field.Widget))
        connect(combo, &QComboBox::activated, this, [this, f] { Changed(*f); });
    // Switching a button toggles two, the old one off and the new one on; only the latter is
    // handled, so one choice makes one write.
    for (QRadioButton* radio : field.Radios)
        connect(radio, &QRadioButton::toggled, this, [this, f](bool checked) {
            if (checked) Changed(*f);
        });
}

void TTableDeviceForm::PrimaryInit(TDeviceType type) {
    SetDevice(CreateDevice(type));
    setWindowTitle(Q(FTable.Caption));
}

TSelectChannelForm* TTableDeviceForm::CreateSelectChannelForm(bool readOnly) {
    TSelectChannelForm* panel = TDeviceForm::CreateSelectChannelForm(readOnly);
    // Only a table with a row that follows the channels needs the callbacks: there a newly picked
    // channel may change which fields are shown or enabled.
    const bool follows = std::any_of(FTable.Fields.begin(), FTable.Fields.end(),
                                     [](const TFieldRow& row) { return row.FollowsChannels; });
    // A read-only form keeps what its showing set.
    if (panel && follows && !readOnly) {
        panel->OnMainChannelChangedEvent = [this](TChannel*) { RefreshStates(); };
        panel->OnResChannelChangedEvent = [this](TChannel*) { RefreshStates(); };
    }
    return panel;
}

QWidget* TTableDeviceForm::FindContainer(std::string_view name) const {
    for (const auto& [key, widget] : FContainers)
        if (key == name) return widget;
    return nullptr;
}

bool TTableDeviceForm::IsTextField(const TField& field) const {
    switch (field.Row->Kind) {
        case TFieldKind::fkText:
        case TFieldKind::fkPassword:
        case TFieldKind::fkInteger:
        case TFieldKind::fkReal:
        case TFieldKind::fkMemo:
            return true;
        default:
            return false;
    }
}

bool TTableDeviceForm::IsBrowsable(const TFieldRow& row) const {
    // A string_view compares the characters; two plain char pointers would be compared by address.
    return std::any_of(FTable.Browsable.begin(), FTable.Browsable.end(),
                       [&](const char* name) { return std::string_view(name) == row.Name; });
}

const TSettingRow* TTableDeviceForm::BoundRow(const TField& field) {
    // Looked up on each call, since the answer depends on the current device and the selected
    // block.
    return FindBoundSetting(*field.Row, *GetDevice(), SelectedBlock()).Row;
}

// When the device gives no value, a text edit or check box keeps what it shows, an editable combo
// box loses its text, and a fixed one or a radio group shows no choice unless uvFirstItem picks
// the first.
void TTableDeviceForm::Fill(TField& field) {
    const TFieldRow& row = *field.Row;
    if (row.Kind == TFieldKind::fkGroupBox || row.Kind == TFieldKind::fkChannels) return;
    // Items is the list as shown now; Current maps a position back to a value through it, so the
    // control and Items must stay in the same order.
    field.Items = row.ChoicesOnShow ? row.ChoicesOnShow(*GetDevice()) : row.Choices;
    const std::optional<TSettingValue> value = ReadField(row, *GetDevice(), SelectedBlock());
    if (IsTextField(field)) {
        if (value) SetTextOf(*field.Widget, FieldValueText(*value));
    } else if (auto* check = qobject_cast<QCheckBox*>(field.Widget)) {
        const QSignalBlocker quiet(check);
        if (value) check->setChecked(AsFlag(*value));
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget); combo && row.Editable) {
        const QSignalBlocker quiet(combo);
        if (row.ChoicesOnShow || !row.Choices.empty()) {
            combo->clear();
            for (const TFieldChoice& item : field.Items) combo->addItem(Q(item.Caption));
        }
        combo->setEditText(value ? Q(FieldValueText(*value)) : QString());
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget)) {
        const QSignalBlocker quiet(combo);
        // Example with items 1, 2 and 4 and a stored 3, which is not among them: uvAddItem appends
        // 3 and selects index 3, uvFirstItem selects index 0, any other mode leaves index -1, an
        // empty box. None of this writes to the device.
        int index = value ? ChoiceIndex(field.Items, *value) : -1;
        if (index < 0 && value && row.Unknown == TUnknownValue::uvAddItem) {
            field.Items.push_back({FieldValueText(*value), *value, {}});
            index = static_cast<int>(field.Items.size()) - 1;
        } else if (index < 0 && row.Unknown == TUnknownValue::uvFirstItem && !field.Items.empty()) {
            index = 0;
        }
        combo->clear();
        for (const TFieldChoice& item : field.Items) combo->addItem(Q(item.Caption));
        combo->setCurrentIndex(index);
    } else if (!field.Radios.empty()) {
        int index = value ? ChoiceIndex(field.Items, *value) : -1;
        // Shown only: the stored value stays until the user picks a button.
        if (index < 0 && row.Unknown == TUnknownValue::uvFirstItem && !field.Items.empty()) index = 0;
        for (std::size_t i = 0; i < field.Radios.size(); ++i) {
            QRadioButton* radio = field.Radios[i];
            const QSignalBlocker quiet(radio);
            // An exclusive group refuses to clear its checked button otherwise.
            radio->setAutoExclusive(false);
            radio->setChecked(static_cast<int>(i) == index);
            radio->setAutoExclusive(true);
        }
    }
}

// Reads and checks one control without changing any setting. The result holds a value, or a
// message for refused text, or Unparsed when there is nothing to take, such as a combo box without
// a selection.
TRuleResult TTableDeviceForm::Current(TField& field) {
    TRuleResult result;
    if (IsTextField(field)) {
        result = ApplyRule(*field.Row, TextOf(*field.Widget), BoundRow(field));
        // Accepts has its say on the device after the rule has passed; its refusal drops the value
        // and supplies the message to show.
        if (result.Ok() && field.Row->Accepts) {
            if (std::string refusal = field.Row->Accepts(*GetDevice(), *result.Value); !refusal.empty()) {
                result.Value.reset();
                result.Message = std::move(refusal);
            }
        }
        return result;
    }
    if (auto* check = qobject_cast<QCheckBox*>(field.Widget)) {
        result.Value = check->isChecked();
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget); combo && field.Row->Editable) {
        return ApplyRule(*field.Row, combo->currentText().toStdString(), BoundRow(field));
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget)) {
        const int index = combo->currentIndex();
        // Items is used rather than the row's choices, because Fill may have replaced the list or
        // appended the stored value.
        if (index >= 0 && index < static_cast<int>(field.Items.size()))
            result.Value = field.Items[index].Value;
    } else {
        for (std::size_t i = 0; i < field.Radios.size() && i < field.Items.size(); ++i)
            if (field.Radios[i]->isChecked()) result.Value = field.Items[i].Value;
    }
    if (!result.Value) result.Unparsed = true;
    return result;
}

void TTableDeviceForm::Unmark(TField& field) {
    MarkValid(*field.Widget);
    // A field that passes shows its own hint again, not the last refusal's.
    if (field.Row->Hint) field.Widget->setToolTip(Q(field.Row->Hint));
}

void TTableDeviceForm::Mark(TField& field) {
    if (!IsTextField(field) || field.Row->IsDeviceName) return;
    const TRuleResult result = Current(field);
    if (result.Ok() || field.Row->Silent)
        Unmark(field);
    else
        MarkInvalid(*field.Widget, result.Message, field.Row->KeepTextColour || result.KeepsTextColour);
}

// Without a scope all fields are shown again; with one, only those bound to that scope, so the
// text in the other controls stays as it is.
void TTableDeviceForm::ShowFields(std::optional<TBindingScope> scope) {
    for (TField& field : FFields) {
        if (scope && field.Row->Binding.Scope != *scope) continue;
        Fill(field);
    }
    // Marks only once every field shows its value, so no check sees a half-filled form.
    for (TField& field : FFields) {
        if (scope && field.Row->Binding.Scope != *scope) continue;
        Mark(field);
    }
}

void TTableDeviceForm::ShowSettings() {
    ShowFields();
    RefreshStates();
}

// A refused edit returns before WriteField, so the device keeps its last accepted value while the
// control shows the bad text. After a write the order matters: AfterChange may adjust the device,
// and RefreshStates then reads the result.
void TTableDeviceForm::Changed(TField& field) {
    const TFieldRow& row = *field.Row;
    const TRuleResult result = Current(field);
    if (!result.Ok()) {
        // Typed text is refused as it comes, numbers and non-numbers alike; a silent field keeps its look.
        if (!row.Silent && IsTextField(field))
            MarkInvalid(*field.Widget, result.Message, row.KeepTextColour || result.KeepsTextColour);
        return;
    }
    if (IsTextField(field)) Unmark(field);
    // The rule may cut the text short; the shorter form is put back with signals blocked, so this
    // does not start a second Changed.
    if (result.Truncated) SetTextOf(*field.Widget, FieldValueText(*result.Value));
    if (const std::string refusal = WriteField(row, *GetDevice(), SelectedBlock(), *result.Value);
        !refusal.empty()) {
        if (IsTextField(field) && !row.Silent) MarkInvalid(*field.Widget, refusal, row.KeepTextColour);
        return;
    }
    if (row.AfterChange) row.AfterChange(*GetDevice());
    FieldChanged(row);
    RefreshStates();
}

bool TTableDeviceForm::ProcessOkButtonClick() {
    if (!TDeviceForm::ProcessOkButtonClick()) return false;
    // Every field is checked before any is written, so a refused OK leaves the working copy as it was.
    std::vector<std::pair<TField*, TSettingValue>> taken;
    bool refused = false;
    for (TField& field : FFields) {
        const TFieldRow& row = *field.Row;
        if (row.Apply != TApplyMode::amOnOk || row.Kind == TFieldKind::fkGroupBox ||
            row.Kind == TFieldKind::fkChannels)
            continue;
        const TRuleResult result = Current(field);
        if (result.Ok()) {
            if (IsTextField(field) && !row.IsDeviceName) Unmark(field);
            taken.emplace_back(&field, *result.Value);
        } else if (!result.Unparsed) {
            // A number the setting cannot hold is shown; a text that is no number keeps the setting.
            MarkInvalid(*field.Widget, result.Message, row.KeepTextColour || result.KeepsTextColour);
            refused = true;
        }
    }
    if (refused) return false;
    for (auto& [field, value] : taken) {
        // A refusal here marks the field and keeps the form open, while the loop goes on to the
        // next value.
        if (const std::string refusal = WriteField(*field->Row, *GetDevice(), SelectedBlock(), value);
            !refusal.empty()) {
            MarkInvalid(*field->Widget, refusal, field->Row->KeepTextColour);
            refused = true;
            continue;
        }
        if (field->Row->AfterChange) field->Row->AfterChange(*GetDevice());
    }
    return !refused;
}

void TTableDeviceForm::RefreshStates() {
    const bool readOnly = GetReadOnly();
    for (TField& field : FFields) {
        const TFieldRow& row = *field.Row;
        if (row.Visible) {
            const bool visible = row.Visible(*GetDevice());
            field.Widget->setVisible(visible);
            if (field.Label) field.Label->setVisible(visible);
        }
        // Read-only mode locks the field unless the table lists it as browsable. A group box stays
        // enabled because Qt disables the children of a disabled widget, which would lock
        // browsable fields inside it.
        bool enabled = !readOnly || IsBrowsable(row);
        if (row.Kind == TFieldKind::fkGroupBox) enabled = true;  // its fields are locked one by one
        if (row.Kind == TFieldKind::fkChannels) enabled = !readOnly || !FTable.ReadOnlyLocksChannels;
        // The row's own condition can only take away: it is not asked when the field is already
        // locked, so it cannot unlock a read-only form.
        if (enabled && row.Enabled) enabled = row.Enabled(*GetDevice());
        field.Widget->setEnabled(enabled);
        if (field.Label) field.Label->setEnabled(enabled);
    }
}

void TTableDeviceForm::SetReadOnly(bool readOnly) {
    TDeviceForm::SetReadOnly(readOnly);
    // RefreshStates reads GetReadOnly, so it follows the base call that takes the new mode.
    RefreshStates();
}

}  // namespace orvik
