/*
 * Describes the scaling and limits pages as a table of rows, rearranges the widgets the table
 * panel builds from it, and keeps dependent settings in step. An edit is written into the tag
 * first and then reaches FieldChanged, which may change further settings there and show them again
 * through Refill. The tag is therefore the one source of truth, and the controls are refilled from
 * it with their handlers quiet. After a showing or a type change the order is fixed: settle the
 * tag, refresh the row states, then set the few controls that the rows cannot govern.
 */
#include "ui/forms/common/ScaleFormUnit.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Variants.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/TablePanel.h"

namespace orvik {

namespace {
// These names serve both as row or page names in the table and as keys for finding the built
// widgets, so the two uses must agree.
constexpr const char* ScaleSheetName = "ScaleSheet";
constexpr const char* LimitsSheetName = "LimitsSheet";
constexpr const char* LimitTypePanelName = "LimitTypePanel";
constexpr const char* LimitSourcePanelName = "LimitSourcePanel";

// Types that can be neither scaled nor bounded.
bool IsTextLike(TVarType type) {
    // The type is compared as a whole, so of the arrays just the byte array matches.
    return type == varDate || type == varOleStr || type == (varArray | varByte);
}

// Fixes immediate writing for every settings row of the panel. FieldChanged relies on it, since it
// reads the new value from the tag and not from the control.
TTagFieldRow ScaleFormRow(const char* page, const char* box, const char* name, TFieldKind kind,
                          const char* caption, const char* key) {
    return SettingRow<TTag>(page, box, name, kind, caption, key, TApplyMode::amImmediate);
}

TSettingValue ScaleFormChoice(int value) {
    return std::int64_t{value};
}

bool ScaleFormBounded(const TTag& tag) {
    return tag.Scale().FEnableBounds;
}

// The duration is refused without a reason, as the panel always refused it.
TRuleResult LimitTimeText(std::string_view text) {
    TRuleResult result;
    std::int64_t value = 0;
    // Text that cannot be read as a number throws, and the result goes back without a value, which
    // means refused.
    try {
        value = StringToIntExt(text, true);
    } catch (...) {
        return result;
    }
    // The setting is held in 32 unsigned bits: 4294967295 is still taken, while 4294967296 leaves
    // the result without a value.
    if (value <= std::numeric_limits<std::uint32_t>::max()) result.Value = value;
    return result;
}

// available: whether the tag's type, as the panel last followed it, can be scaled and bounded.
TTagFormTable ScaleFormRows(const bool& available) {
    using namespace ScaleFormTexts;
    using K = TFieldKind;
    TTagFormTable t;
    t.Pages = {{ScaleSheetName, ScalePage}, {LimitsSheetName, LimitsPage}};
    // Captured by reference, so each refresh of the row states reads the panel's present
    // FAvailable. A copy would stay at the value it had when the table was built.
    const auto whenAvailable = [&available](const TTag&) { return available; };
    const auto scaled = [](const TTag& tag) { return tag.FEnableScale; };

    TTagFieldRow enableScale =
        ScaleFormRow(ScaleSheetName, nullptr, "EnableScaleBox", K::fkCheck, EnableScale, "scale");
    enableScale.Enabled = whenAvailable;
    auto range = [&](const char* box, const char* name, const char* caption, const char* key) {
        TTagFieldRow row = ScaleFormRow(ScaleSheetName, box, name, K::fkReal, caption, key);
        row.Enabled = scaled;
        return row;
    };
    TTagFieldRow inverse =
        ScaleFormRow(ScaleSheetName, nullptr, "InverseCheckBox", K::fkCheck, Inverse, "inverse");
    inverse.Hint = InverseHint;
    // Goes by the tag's type directly. A change to Boolean turns scaling and limits off but opens
    // this box.
    inverse.Enabled = [](const TTag& tag) { return tag.GetVarType() == varBoolean; };

    TTagFieldRow bounds =
        ScaleFormRow(LimitsSheetName, nullptr, "BoundsCheckBox", K::fkCheck, EnableBounds, "bounds");
    bounds.Enabled = whenAvailable;
    TTagFieldRow limitType =
        ScaleFormRow(LimitsSheetName, "MethodGroupBox", LimitTypePanelName, K::fkRadio, nullptr, "limtype");
    limitType.Choices = {
        {BoundsValue, ScaleFormChoice(static_cast<int>(TLimitType::ltBounds)), "BoundsValueRadio"},
        {LastValue, ScaleFormChoice(static_cast<int>(TLimitType::ltLastValue)), "LastValueRadio"}};
    limitType.Enabled = ScaleFormBounded;
    TTagFieldRow limitSource = ScaleFormRow(LimitsSheetName, "LimitGroupBox", LimitSourcePanelName,
                                            K::fkRadio, nullptr, "limsource");
    limitSource.Choices = {
        {ScaleSource, ScaleFormChoice(static_cast<int>(TLimitSource::lsScale)), "ScaleSourceRadio"},
        {ManualSource, ScaleFormChoice(static_cast<int>(TLimitSource::lsManual)), "ManualSourceRadio"}};
    limitSource.Enabled = ScaleFormBounded;
    // Captioned by the panel itself: their labels follow the box, not the edit.
    auto limit = [&](const char* name, const char* key) {
        TTagFieldRow row = ScaleFormRow(LimitsSheetName, "LimitGroupBox", name, K::fkReal, nullptr, key);
        // With the source set to the scale the two limits are copies of the range, so their edits
        // only show them. Hand entry needs limits on and the manual source together.
        row.Enabled = [](const TTag& tag) {
            return ScaleFormBounded(tag) && tag.Scale().FLimitSource == TLimitSource::lsManual;
        };
        return row;
    };
    TTagFieldRow limitTime =
        ScaleFormRow(LimitsSheetName, nullptr, "LimitTimeEdit", K::fkInteger, nullptr, "boundstime");
    limitTime.Rule = TFieldRule::Checked(LimitTimeText);
    limitTime.Enabled = ScaleFormBounded;

    // The panel reports a change by its position in this list, and FieldChanged turns the position
    // back into a name. Rows can therefore move without breaking it, but a renamed row must be
    // renamed there too.
    t.Fields = {enableScale,
                BoxRow<TTag>(ScaleSheetName, "RawGroupBox", RawGroup),
                range("RawGroupBox", "MinRawEdit", Min, "minraw"),
                range("RawGroupBox", "MaxRawEdit", Max, "maxraw"),
                BoxRow<TTag>(ScaleSheetName, "EuGroupBox", EuGroup),
                range("EuGroupBox", "MinEuEdit", Min, "mineu"),
                range("EuGroupBox", "MaxEuEdit", Max, "maxeu"),
                inverse,
                bounds,
                BoxRow<TTag>(LimitsSheetName, "MethodGroupBox", MethodGroup),
                limitType,
                BoxRow<TTag>(LimitsSheetName, "LimitGroupBox", LimitGroup),
                limitSource,
                limit("MinLimitEdit", "resmin"),
                limit("MaxLimitEdit", "resmax"),
                limitTime};
    return t;
}

// The name must belong to a widget under root, as the result is dereferenced directly.
QWidget& ScaleFormChild(const QWidget& root, const char* name) {
    return *root.findChild<QWidget*>(name);
}
}  // namespace

// FAvailable starts as true whatever type the tag has; it is worked out only when the type changes
// while the panel lives.
TScaleForm::TScaleForm(QWidget* owner, QWidget& parent, TTag& tag, bool readOnly)
    : TEmbeddedForm(owner, parent), FTag(tag), FTable(ScaleFormRows(FAvailable)) {
    setObjectName("ScaleForm");
    TTablePanel::TOptions options;
    options.PagesName = "PageControl";
    options.OnFieldChanged = [this](std::size_t row) { FieldChanged(row); };
    FFields = new TTablePanel(this, FTable,
                              std::make_unique<TFieldSourceOf<TTag>>(FTable.Fields, [this] { return &FTag; }),
                              std::move(options));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(FFields);
    const auto child = [this](const char* name) -> QWidget& { return ScaleFormChild(*FFields, name); };

    // The two ranges side by side between the two check boxes.
    QWidget* scalePage = FFields->FindContainer(ScaleSheetName);
    // A Qt widget takes a new layout only once its old one is gone. Deleting the layout leaves the
    // widgets alive as children of the page, ready to be placed again.
    delete scalePage->layout();
    auto* scale = new QVBoxLayout(scalePage);
    scale->addWidget(&child("EnableScaleBox"));
    auto* ranges = new QHBoxLayout;
    ranges->addWidget(FFields->FindContainer("RawGroupBox"));
    ranges->addWidget(FFields->FindContainer("EuGroupBox"));
    scale->addLayout(ranges);
    scale->addWidget(&child("InverseCheckBox"));
    scale->addStretch();

    // The method beside the limits, the duration below them.
    QWidget* limitsPage = FFields->FindContainer(LimitsSheetName);
    delete limitsPage->layout();
    auto* limits = new QVBoxLayout(limitsPage);
    limits->addWidget(&child("BoundsCheckBox"));
    QWidget* method = FFields->FindContainer("MethodGroupBox");
    delete method->layout();
    auto* methodColumn = new QVBoxLayout(method);
    methodColumn->addWidget(&child(LimitTypePanelName));
    methodColumn->addStretch();
    QWidget* limit = FFields->FindContainer("LimitGroupBox");
    delete limit->layout();
    auto* limitRows = new QFormLayout(limit);
    limitRows->addRow(&child(LimitSourcePanelName));
    QWidget& minLimit = child("MinLimitEdit");
    QWidget& maxLimit = child("MaxLimitEdit");
    MinLimitLabel = forms::MakeLabel("MinLimitEdit", ScaleFormTexts::MinLimit, &minLimit);
    MaxLimitLabel = forms::MakeLabel("MaxLimitEdit", ScaleFormTexts::MaxLimit, &maxLimit);
    limitRows->addRow(MinLimitLabel, &minLimit);
    limitRows->addRow(MaxLimitLabel, &maxLimit);
    auto* boxes = new QHBoxLayout;
    boxes->addWidget(method);
    boxes->addWidget(limit, 1);
    limits->addLayout(boxes);
    auto* time = new QFormLayout;
    QWidget& limitTime = child("LimitTimeEdit");
    time->addRow(forms::MakeLabel("LimitTimeEdit", ScaleFormTexts::LimitTime, &limitTime), &limitTime);
    limits->addLayout(time);
    limits->addStretch();
    // Found once the panel has built the radio buttons. It and the two labels must be set before
    // SetReadOnly below, because that ends in EnableOwnControls, which uses all three.
    ScaleSourceRadio = FFields->findChild<QRadioButton*>("ScaleSourceRadio");

    FTag.SetOnDataTypeChange([this](TTag*) { TagTypeChangeEvent(); });
    SetReadOnly(readOnly);
}

TScaleForm::~TScaleForm() {
    // The handler holds a pointer to this panel, and the tag lives longer. Left in place, the next
    // type change would call into freed memory.
    FTag.SetOnDataTypeChange({});
}

void TScaleForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example when a minimized window is
    // restored. Only a showing by the program refills the controls.
    if (!event->spontaneous()) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TScaleForm::ShowSettings() {
    {
        const forms::TQuietFill quiet(*this);
        FFields->Fill();
    }
    // May write to the tag: limits on, scaling off and the scale as source become the manual
    // source already at showing, unless the panel is read-only. It has to precede RefreshStates,
    // because the limit edits are enabled by the source.
    LimitsByHandWithoutScale();
    FFields->RefreshStates();
    EnableOwnControls();
}

void TScaleForm::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    FFields->SetReadOnly(readOnly);
    EnableOwnControls();
}

void TScaleForm::TagTypeChangeEvent() {
    const TVarType type = FTag.GetVarType();
    // From Double to Integer this stays true and the settings are kept. From Double to Boolean it
    // becomes false, and both switches are turned off in the tag before their boxes are refilled.
    FAvailable = !IsTextLike(type) && type != varBoolean;
    if (!FAvailable) {
        FTag.FEnableScale = false;
        FTag.ChangeScale([](TTagScale& s) { s.FEnableBounds = false; });
    }
    Refill({"EnableScaleBox", "BoundsCheckBox"});
    // Shown only: the flag counts for Boolean tags alone, so the tag keeps it.
    if (type != varBoolean) {
        auto& inverse = static_cast<QCheckBox&>(ScaleFormChild(*FFields, "InverseCheckBox"));
        // Without the quiet guard, unchecking would count as an edit and write the flag into the
        // tag.
        const forms::TQuietFill quiet({&inverse});
        inverse.setChecked(false);
    }
    LimitsByHandWithoutScale();
    FFields->RefreshStates();
    EnableOwnControls();
}

void TScaleForm::FieldChanged(std::size_t row) {
    const std::string_view name = FTable.Fields[row].Name;
    const TTagScale& scale = FTag.Scale();
    // Read after the edit has reached the tag. With this true, typing 150 into MaxEuEdit puts 150
    // into FMaxEu, then into FResultMax and the MaxLimitEdit field. Choosing the manual source
    // matches no branch, so the last copied limits remain as the starting point for hand entry.
    const bool followsScale = scale.FEnableBounds && scale.FLimitSource == TLimitSource::lsScale;
    if (name == "EnableScaleBox" || name == "BoundsCheckBox")
        LimitsByHandWithoutScale();
    else if (name == "MinEuEdit" && followsScale)
        LimitsFromScale(true, false);
    else if (name == "MaxEuEdit" && followsScale)
        LimitsFromScale(false, true);
    else if (name == LimitSourcePanelName && scale.FLimitSource == TLimitSource::lsScale)
        LimitsFromScale(true, true);
    EnableOwnControls();
}

void TScaleForm::LimitsByHandWithoutScale() {
    // Nothing to do with scaling on, since the scale is then a valid source, or with limits off,
    // when the source has no effect. A read-only panel must not alter the tag.
    if (FReadOnly || FTag.FEnableScale || !FTag.Scale().FEnableBounds) return;
    FTag.ChangeScale([](TTagScale& s) { s.FLimitSource = TLimitSource::lsManual; });
    Refill({LimitSourcePanelName});
}

void TScaleForm::LimitsFromScale(bool min, bool max) {
    // The flags keep an edit of one end of the range from touching the other limit.
    FTag.ChangeScale([&](TTagScale& s) {
        if (min) s.FResultMin = s.FMinEu;
        if (max) s.FResultMax = s.FMaxEu;
    });
    Refill({"MinLimitEdit", "MaxLimitEdit"});
}

void TScaleForm::Refill(std::initializer_list<const char*> names) {
    // Keeps the refill from being taken for user edits, which would lead back into FieldChanged
    // and from there to another refill.
    const forms::TQuietFill quiet(*FFields);
    FFields->Fill([&](std::size_t row) {
        for (const char* name : names)
            if (std::string_view(FTable.Fields[row].Name) == name) return true;
        return false;
    });
}

// Qt keeps a child of a disabled widget disabled even after setEnabled(true), so the radio button
// needs no test of the limits switch.
void TScaleForm::EnableOwnControls() {
    // Within its group, which the limits switch governs.
    ScaleSourceRadio->setEnabled(FTag.FEnableScale);
    // The source plays no part here: with limits taken from the scale the labels stay enabled
    // beside their disabled edits.
    const bool limits = FTag.Scale().FEnableBounds && !FReadOnly;
    MinLimitLabel->setEnabled(limits);
    MaxLimitLabel->setEnabled(limits);
}

}  // namespace orvik
