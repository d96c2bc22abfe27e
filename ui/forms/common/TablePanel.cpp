/*
 * Turns a table of field rows into Qt controls and moves values between them and the subject
 * behind a field source. Construction builds the pages, then the fields in table order, and
 * connects signals last. Filling reads the source into the controls with signals blocked and sets
 * marks afterwards. An immediate field goes from its change signal through Current to Write,
 * AfterChange and RefreshStates, while on-OK fields wait for Apply, which judges them with the
 * same Current. The items kept in a field at filling are what a combo or radio index is later
 * translated through.
 */
#include "ui/forms/common/TablePanel.h"

#include <algorithm>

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
#include <QTextDocument>
#include <QVBoxLayout>

#include "ui/base/FormWidgets.h"
#include "ui/base/Marks.h"

namespace orvik {

using forms::Q;

namespace {
// The text a text-like control holds.
std::string TablePanelTextOf(QWidget& widget) {
    if (auto* edit = qobject_cast<QLineEdit*>(&widget)) return edit->text().toStdString();
    if (auto* memo = qobject_cast<QPlainTextEdit*>(&widget)) return memo->toPlainText().toStdString();
    return {};
}

// Signals are blocked while the text is set, so a value coming from the source is not taken for
// typing and written back.
void TablePanelSetText(QWidget& widget, const std::string& text) {
    const QSignalBlocker quiet(&widget);
    if (auto* edit = qobject_cast<QLineEdit*>(&widget)) edit->setText(Q(text));
    if (auto* memo = qobject_cast<QPlainTextEdit*>(&widget)) memo->setPlainText(Q(text));
}

// A setting may hold its flag as a number: 0 is false, 2 is true. Any other kind of value counts
// as false.
bool TablePanelFlag(const TSettingValue& value) {
    if (const bool* b = std::get_if<bool>(&value)) return *b;
    if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) return *i != 0;
    return false;
}

// Adds a control to a container: a label beside it on a form layout, else a row of its own.
void TablePanelPlace(QWidget& container, QWidget* widget, QLabel* label) {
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

// The kinds whose value is typed and parsed. Marks while filling and while typing are given to
// these alone; an editable combo is parsed too but is not one of them.
bool IsTextKind(TFieldKind kind) {
    switch (kind) {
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

bool IsContainerKind(TFieldKind kind) {
    return kind == TFieldKind::fkGroupBox || kind == TFieldKind::fkChannels;
}

// A memo asks for a few lines: a description, not a page of text; a larger window gives it more.
class TTablePanelMemo : public QPlainTextEdit {
public:
    // A description takes no tab: Tab goes on to the next field, as from any other.
    TTablePanelMemo() { setTabChangesFocus(true); }
    QSize sizeHint() const override {
        QSize hint = QPlainTextEdit::sizeHint();
        const int margins = 2 * (frameWidth() + static_cast<int>(document()->documentMargin()));
        // The height is at most four lines plus the frame and document margins on both sides. With
        // a line spacing of 16, a frame of 1 and a margin of 4 that is 64 + 10 = 74: a taller hint
        // is cut to 74, a shorter one stays.
        hint.setHeight(std::min(hint.height(), fontMetrics().lineSpacing() * 4 + margins));
        return hint;
    }
};

QFormLayout* TablePanelFormLayout(QWidget* owner) {
    auto* layout = new QFormLayout(owner);
    layout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return layout;
}
}  // namespace

TTablePanel::TTablePanel(QWidget* parent, const TFormLayout& layout, std::unique_ptr<TFieldSource> source,
                         TOptions options)
    : QWidget(parent), FLayout(layout), FSource(std::move(source)), FOptions(std::move(options)) {
    setObjectName("TablePanel");
    Build();
}

TTablePanel::~TTablePanel() = default;

void TTablePanel::Build() {
    if (FLayout.Pages.empty()) {
        TablePanelFormLayout(this)->setContentsMargins(0, 0, 0, 0);
        // Without pages the panel itself is the container, under the empty name that BuildField
        // looks for when a row names neither box nor page.
        FContainers.emplace_back("", this);
    } else {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        FPages = new QTabWidget(this);
        FPages->setObjectName(FOptions.PagesName);
        column->addWidget(FPages);
        for (const TFormPage& page : FLayout.Pages) {
            auto* sheet = new QWidget;
            sheet->setObjectName(page.Name);
            FPages->addTab(sheet, Q(page.Caption));
            // The MQTT and scale pages get no layout here. TablePanelPlace needs one, so table
            // rows must go to other pages or to a box on them.
            if (page.IsMQTT)
                FMQTTPage = sheet;
            else if (page.IsScale)
                FScalePage = sheet;
            else
                TablePanelFormLayout(sheet);
            FContainers.emplace_back(page.Name, sheet);
        }
    }
    // Handlers made in Connect keep pointers into FFields, so the vector must not grow or be
    // reordered once Build is done.
    FFields.reserve(FSource->Size());
    for (std::size_t i = 0; i < FSource->Size(); ++i) {
        TField field;
        field.Index = i;
        field.Look = &FSource->Look(i);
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
    // Connecting comes last because a change ends in RefreshStates, which walks all fields and
    // needs each to have its widget.
    for (TField& field : FFields) Connect(field);
}

void TTablePanel::BuildField(TField& field) {
    const TFieldLook& row = *field.Look;
    QWidget* container = FindContainer(row.Box ? row.Box : (row.Page ? row.Page : ""));
    // Rows are built in table order, so a box must come before the rows it holds. An unknown name,
    // or a box not built yet, sends the control to the first page, or to the panel itself when
    // there are no pages.
    if (!container) container = FContainers.front().second;
    QWidget* widget = nullptr;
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
            widget = new TTablePanelMemo;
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
            QWidget* panel = row.Caption ? new QGroupBox(Q(row.Caption)) : new QWidget;
            auto* column = new QVBoxLayout(panel);
            if (!row.Caption) column->setContentsMargins(0, 0, 0, 0);
            // Button i stands for choice i; FillField and Current rely on the shared index.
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
            FContainers.emplace_back(row.Name, box);
            widget = box;
            labelled = false;
            break;
        }
    }
    widget->setObjectName(row.Name);
    if (row.Hint) widget->setToolTip(Q(row.Hint));
    // The label is kept with the field so that RefreshStates can hide and disable both together.
    if (labelled) field.Label = forms::MakeLabel(row.Name, row.Caption, widget);
    TablePanelPlace(*container, widget, field.Label);
    field.Widget = widget;
}

void TTablePanel::Connect(TField& field) {
    const TFieldLook& row = *field.Look;
    // The name edit belongs to the owner's hook, which gets it once. The return comes before the
    // immediate-mode test, so Changed never runs for this edit even if its row says immediate.
    if (row.IsName) {
        if (auto* edit = qobject_cast<QLineEdit*>(field.Widget); edit && FOptions.OnNameEdit)
            FOptions.OnNameEdit(*edit);
        return;
    }
    if (row.Apply != TApplyMode::amImmediate) return;
    TField* f = &field;
    // Each control reports through the signal that fits it. An editable combo uses
    // editTextChanged, which covers both typing and picking; a plain one uses activated, which Qt
    // sends for a user's pick and not for setCurrentIndex.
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
    for (QRadioButton* radio : field.Radios)
        connect(radio, &QRadioButton::toggled, this, [this, f](bool checked) {
            // Picking a button toggles two, the old one off and the new one on; one write comes of
            // it, from the checked one.
            if (checked) Changed(*f);
        });
}

QWidget* TTablePanel::FindContainer(std::string_view name) const {
    for (const auto& [key, widget] : FContainers)
        if (key == name) return widget;
    return nullptr;
}

bool TTablePanel::AnyFollowsChannels() const {
    return std::any_of(FFields.begin(), FFields.end(),
                       [](const TField& f) { return f.Look->FollowsChannels; });
}

bool TTablePanel::IsBrowsable(const TFieldLook& row) const {
    return std::any_of(FLayout.Browsable.begin(), FLayout.Browsable.end(),
                       [&](const char* name) { return std::string_view(name) == row.Name; });
}

void TTablePanel::FillField(TField& field) {
    const TFieldLook& row = *field.Look;
    if (IsContainerKind(row.Kind)) return;
    const bool onShow = FSource->ChoosesOnShow(field.Index);
    // Copied anew at each filling, so an item added below for an unknown value does not pile up.
    field.Items = onShow ? FSource->ChoicesOnShow(field.Index) : row.Choices;
    const std::optional<TSettingValue> value = FSource->Read(field.Index);
    if (IsTextKind(row.Kind)) {
        if (value) TablePanelSetText(*field.Widget, FieldValueText(*value));
    } else if (auto* check = qobject_cast<QCheckBox*>(field.Widget)) {
        const QSignalBlocker quiet(check);
        if (value) check->setChecked(TablePanelFlag(*value));
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget); combo && row.Editable) {
        const QSignalBlocker quiet(combo);
        // Rebuilding comes before setEditText, because clearing the box and adding its first item
        // both change the edit's text.
        if (onShow || !row.Choices.empty()) {
            combo->clear();
            for (const TFieldChoice& item : field.Items) combo->addItem(Q(item.Caption));
        }
        combo->setEditText(value ? Q(FieldValueText(*value)) : QString());
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget)) {
        const QSignalBlocker quiet(combo);
        // Read before clear, which would lose the selection that uvKeepItem wants back.
        const int shown = combo->currentIndex();
        int index = value ? ChoiceIndex(field.Items, *value) : -1;
        // Keeps the old index only while it still fits the list: index 1 of two items stays, index
        // 2 gives no selection.
        if (index < 0 && row.Unknown == TUnknownValue::uvKeepItem &&
            shown < static_cast<int>(field.Items.size())) {
            index = shown;
        } else if (index < 0 && value && row.Unknown == TUnknownValue::uvAddItem) {
            // The unknown value becomes an item of its own, so Current gives the same value back.
            // Two choices and a stored 2 make a third item "2" at index 2.
            field.Items.push_back({FieldValueText(*value), *value, {}});
            index = static_cast<int>(field.Items.size()) - 1;
        } else if (index < 0 && row.Unknown == TUnknownValue::uvFirstItem && !field.Items.empty()) {
            index = 0;
        }
        combo->clear();
        for (const TFieldChoice& item : field.Items) combo->addItem(Q(item.Caption));
        // Set even when it is -1, since Qt selects the first item added to an empty box.
        combo->setCurrentIndex(index);
    } else if (!field.Radios.empty()) {
        int index = value ? ChoiceIndex(field.Items, *value) : -1;
        // Shown only: the stored value stays until the user picks a button.
        if (index < 0 && row.Unknown == TUnknownValue::uvFirstItem && !field.Items.empty()) index = 0;
        if (index < 0 && row.Unknown == TUnknownValue::uvLastItem)
            index = static_cast<int>(field.Items.size()) - 1;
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

TRuleResult TTablePanel::Checked(TField& field, std::string_view text) {
    return CheckFieldText(*field.Look, text, FSource->Setting(field.Index), FSource->Width(field.Index));
}

// Gives a value, a refusal with a message, or an unparsed result. Changed stores nothing for the
// last two, while Apply refuses OK for a message and passes over the unparsed.
TRuleResult TTablePanel::Current(TField& field) {
    TRuleResult result;
    const TFieldLook& row = *field.Look;
    if (IsTextKind(row.Kind)) {
        result = Checked(field, TablePanelTextOf(*field.Widget));
        if (result.Ok()) {
            if (std::string refusal = FSource->Accepts(field.Index, *result.Value); !refusal.empty()) {
                result.Value.reset();
                result.Message = std::move(refusal);
            }
        }
        return result;
    }
    if (auto* check = qobject_cast<QCheckBox*>(field.Widget)) {
        result.Value = check->isChecked();
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget); combo && row.Editable) {
        return Checked(field, combo->currentText().toStdString());
    } else if (auto* combo = qobject_cast<QComboBox*>(field.Widget)) {
        const int index = combo->currentIndex();
        if (index >= 0 && index < static_cast<int>(field.Items.size()))
            result.Value = field.Items[index].Value;
    } else {
        // Buttons come from the table's choices but Items may come from the source at showing, so
        // the loop stops at the shorter.
        for (std::size_t i = 0; i < field.Radios.size() && i < field.Items.size(); ++i)
            if (field.Radios[i]->isChecked()) result.Value = field.Items[i].Value;
    }
    // Nothing chosen is treated like text that is no number. A combo at -1 because the stored code
    // is unknown thus keeps that code on OK.
    if (!result.Value) result.Unparsed = true;
    return result;
}

void TTablePanel::Unmark(TField& field) {
    MarkValid(*field.Widget);
    // A field that passes shows its own hint again, not the last refusal's: cleared, the field's
    // hint would be lost for good after one refusal.
    if (field.Look->Hint) field.Widget->setToolTip(Q(field.Look->Hint));
}

void TTablePanel::Mark(TField& field) {
    if (!IsTextKind(field.Look->Kind) || field.Look->IsName) return;
    const TRuleResult result = Current(field);
    if (result.Ok() || field.Look->Silent)
        Unmark(field);
    else
        MarkInvalid(*field.Widget, result.Message, field.Look->KeepTextColour || result.KeepsTextColour);
}

void TTablePanel::Fill(const std::function<bool(std::size_t)>& which) {
    for (TField& field : FFields)
        if (!which || which(field.Index)) FillField(field);
    // Marks only once every field shows its value, so no check sees a half-filled form.
    for (TField& field : FFields)
        if (!which || which(field.Index)) Mark(field);
}

void TTablePanel::Changed(TField& field) {
    const TFieldLook& row = *field.Look;
    const bool text = IsTextKind(row.Kind);
    const TRuleResult result = Current(field);
    if (!result.Ok()) {
        // Typed text is refused as it comes, numbers and non-numbers alike; a silent field keeps its look.
        if (!row.Silent && text)
            MarkInvalid(*field.Widget, result.Message, row.KeepTextColour || result.KeepsTextColour);
        return;
    }
    // Cleared before Write, so that a refusal from Write can set the mark again.
    if (text) Unmark(field);
    // The accepted value was cut, so the control is set to what is about to be stored. The text is
    // set quietly, which keeps this from running Changed again.
    if (result.Truncated) TablePanelSetText(*field.Widget, FieldValueText(*result.Value));
    if (const std::string refusal = FSource->Write(field.Index, *result.Value); !refusal.empty()) {
        if (text && !row.Silent) MarkInvalid(*field.Widget, refusal, row.KeepTextColour);
        return;
    }
    // The hook may change more of the subject, so states are refreshed after it.
    FSource->AfterChange(field.Index);
    if (FOptions.OnFieldChanged) FOptions.OnFieldChanged(field.Index);
    RefreshStates();
}

bool TTablePanel::Apply() {
    // Every field is checked before any is written, so a refused OK leaves the subject as it was.
    std::vector<std::pair<TField*, TSettingValue>> taken;
    bool refused = false;
    for (TField& field : FFields) {
        const TFieldLook& row = *field.Look;
        // Immediate fields have been through Changed already, so a mark on one of them does not
        // hold OK.
        if (row.Apply != TApplyMode::amOnOk || IsContainerKind(row.Kind)) continue;
        const TRuleResult result = Current(field);
        if (result.Ok()) {
            if (IsTextKind(row.Kind) && !row.IsName) Unmark(field);
            taken.emplace_back(&field, *result.Value);
        } else if (!result.Unparsed) {
            // A number the setting cannot hold is shown; a text that is no number keeps the setting.
            MarkInvalid(*field.Widget, result.Message, row.KeepTextColour || result.KeepsTextColour);
            refused = true;
        }
    }
    // The loop above runs to its end, so all refused fields are marked at once and nothing is
    // written.
    if (refused) return false;
    for (auto& [field, value] : taken) {
        // Write can still refuse a value that passed the checks. The fields already written stay
        // so, the remaining ones are tried, and the result is false.
        if (const std::string refusal = FSource->Write(field->Index, value); !refusal.empty()) {
            MarkInvalid(*field->Widget, refusal, field->Look->KeepTextColour);
            refused = true;
            continue;
        }
        FSource->AfterChange(field->Index);
    }
    return !refused;
}

void TTablePanel::RefreshStates() {
    for (TField& field : FFields) {
        const TFieldLook& row = *field.Look;
        if (const std::optional<bool> visible = FSource->Visible(field.Index)) {
            field.Widget->setVisible(*visible);
            if (field.Label) field.Label->setVisible(*visible);
        }
        bool enabled = !FReadOnly || IsBrowsable(row);
        // Qt disables the children of a disabled widget, so a locked box would take its browsable
        // fields with it.
        if (row.Kind == TFieldKind::fkGroupBox) enabled = true;  // its fields are locked one by one
        if (row.Kind == TFieldKind::fkChannels) enabled = !FReadOnly || !FLayout.ReadOnlyLocksChannels;
        // The predicate can lock but not unlock: it is asked only where read-only left the field
        // enabled.
        if (enabled) enabled = FSource->Enabled(field.Index);
        field.Widget->setEnabled(enabled);
        if (field.Label) field.Label->setEnabled(enabled);
    }
}

void TTablePanel::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    RefreshStates();
}

}  // namespace orvik
