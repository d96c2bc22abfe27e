#include "ui/forms/common/ScaleFormUnit.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include <limits>

#include "core/TagsUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Variants.h"
#include "ui/base/Marks.h"

namespace orvik {

namespace {
QString ScaleFormQ(const char* text) {
    return QString::fromUtf8(text);
}
QString ScaleFormText(const TVariant& value) {
    return QString::fromStdString(VarToStr(value));
}
// Types that can be neither scaled nor bounded.
bool IsTextLike(TVarType type) {
    return type == varDate || type == varOleStr || type == (varArray | varByte);
}
template <class W>
W* ScaleFormNamed(W* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}
QLineEdit* FormEdit(QWidget& box, QFormLayout& rows, const char* name, const char* caption) {
    auto* edit = ScaleFormNamed(new QLineEdit(&box), name);
    rows.addRow(ScaleFormQ(caption), edit);
    return edit;
}
void EnableChildren(QWidget& box, bool enable) {
    for (QWidget* child : box.findChildren<QWidget*>()) child->setEnabled(enable);
}
}  // namespace

class TScaleForm::TQuiet {
public:
    explicit TQuiet(TScaleForm& form) : FForm(form), FWas(form.FQuiet) { form.FQuiet = true; }
    ~TQuiet() { FForm.FQuiet = FWas; }
    TQuiet(const TQuiet&) = delete;
    TQuiet& operator=(const TQuiet&) = delete;

private:
    TScaleForm& FForm;
    bool FWas;
};

TScaleForm::TScaleForm(QWidget* owner, QWidget& parent, TTag& tag, bool readOnly)
    : TEmbeddedForm(owner, parent), FTag(tag) {
    setObjectName("ScaleForm");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    PageControl = ScaleFormNamed(new QTabWidget(this), "PageControl");
    column->addWidget(PageControl);

    auto* scalePage = ScaleFormNamed(new QWidget(PageControl), "ScaleSheet");
    PageControl->addTab(scalePage, ScaleFormQ(ScaleFormTexts::ScalePage));
    auto* scale = new QVBoxLayout(scalePage);
    EnableScaleBox =
        ScaleFormNamed(new QCheckBox(ScaleFormQ(ScaleFormTexts::EnableScale), scalePage), "EnableScaleBox");
    scale->addWidget(EnableScaleBox);
    auto* ranges = new QHBoxLayout;
    RawGroupBox =
        ScaleFormNamed(new QGroupBox(ScaleFormQ(ScaleFormTexts::RawGroup), scalePage), "RawGroupBox");
    auto* raw = new QFormLayout(RawGroupBox);
    MinRawEdit = FormEdit(*RawGroupBox, *raw, "MinRawEdit", ScaleFormTexts::Min);
    MaxRawEdit = FormEdit(*RawGroupBox, *raw, "MaxRawEdit", ScaleFormTexts::Max);
    EuGroupBox = ScaleFormNamed(new QGroupBox(ScaleFormQ(ScaleFormTexts::EuGroup), scalePage), "EuGroupBox");
    auto* eu = new QFormLayout(EuGroupBox);
    MinEuEdit = FormEdit(*EuGroupBox, *eu, "MinEuEdit", ScaleFormTexts::Min);
    MaxEuEdit = FormEdit(*EuGroupBox, *eu, "MaxEuEdit", ScaleFormTexts::Max);
    ranges->addWidget(RawGroupBox);
    ranges->addWidget(EuGroupBox);
    scale->addLayout(ranges);
    InverseCheckBox =
        ScaleFormNamed(new QCheckBox(ScaleFormQ(ScaleFormTexts::Inverse), scalePage), "InverseCheckBox");
    InverseCheckBox->setToolTip(ScaleFormQ(ScaleFormTexts::InverseHint));
    scale->addWidget(InverseCheckBox);
    scale->addStretch();

    auto* limitsPage = ScaleFormNamed(new QWidget(PageControl), "LimitsSheet");
    PageControl->addTab(limitsPage, ScaleFormQ(ScaleFormTexts::LimitsPage));
    auto* limits = new QVBoxLayout(limitsPage);
    BoundsCheckBox =
        ScaleFormNamed(new QCheckBox(ScaleFormQ(ScaleFormTexts::EnableBounds), limitsPage), "BoundsCheckBox");
    limits->addWidget(BoundsCheckBox);
    auto* boxes = new QHBoxLayout;
    MethodGroupBox =
        ScaleFormNamed(new QGroupBox(ScaleFormQ(ScaleFormTexts::MethodGroup), limitsPage), "MethodGroupBox");
    auto* method = new QVBoxLayout(MethodGroupBox);
    BoundsValueRadio = ScaleFormNamed(
        new QRadioButton(ScaleFormQ(ScaleFormTexts::BoundsValue), MethodGroupBox), "BoundsValueRadio");
    LastValueRadio = ScaleFormNamed(new QRadioButton(ScaleFormQ(ScaleFormTexts::LastValue), MethodGroupBox),
                                    "LastValueRadio");
    method->addWidget(BoundsValueRadio);
    method->addWidget(LastValueRadio);
    method->addStretch();
    LimitGroupBox =
        ScaleFormNamed(new QGroupBox(ScaleFormQ(ScaleFormTexts::LimitGroup), limitsPage), "LimitGroupBox");
    auto* limit = new QFormLayout(LimitGroupBox);
    ScaleSourceRadio = ScaleFormNamed(
        new QRadioButton(ScaleFormQ(ScaleFormTexts::ScaleSource), LimitGroupBox), "ScaleSourceRadio");
    ManualSourceRadio = ScaleFormNamed(
        new QRadioButton(ScaleFormQ(ScaleFormTexts::ManualSource), LimitGroupBox), "ManualSourceRadio");
    limit->addRow(ScaleSourceRadio);
    limit->addRow(ManualSourceRadio);
    MinLimitEdit = FormEdit(*LimitGroupBox, *limit, "MinLimitEdit", ScaleFormTexts::MinLimit);
    MaxLimitEdit = FormEdit(*LimitGroupBox, *limit, "MaxLimitEdit", ScaleFormTexts::MaxLimit);
    boxes->addWidget(MethodGroupBox);
    boxes->addWidget(LimitGroupBox, 1);
    limits->addLayout(boxes);
    auto* time = new QFormLayout;
    LimitTimeEdit = ScaleFormNamed(new QLineEdit(limitsPage), "LimitTimeEdit");
    time->addRow(ScaleFormQ(ScaleFormTexts::LimitTime), LimitTimeEdit);
    limits->addLayout(time);
    limits->addStretch();

    connect(EnableScaleBox, &QCheckBox::toggled, this, [this] { EnableScaleBoxClick(); });
    const auto number = [this](QLineEdit* edit, TVariant TTagScale::*field) {
        connect(edit, &QLineEdit::textChanged, this, [this, edit, field] {
            ValueFromEdit(*edit, [field](TTagScale& s, double value) { s.*field = TVariant(value); });
        });
    };
    number(MinRawEdit, &TTagScale::FMinRaw);
    number(MaxRawEdit, &TTagScale::FMaxRaw);
    number(MinLimitEdit, &TTagScale::FResultMin);
    number(MaxLimitEdit, &TTagScale::FResultMax);
    connect(MinEuEdit, &QLineEdit::textChanged, this, [this] { EuEditChange(*MinEuEdit, false); });
    connect(MaxEuEdit, &QLineEdit::textChanged, this, [this] { EuEditChange(*MaxEuEdit, true); });
    connect(InverseCheckBox, &QCheckBox::toggled, this, [this](bool checked) {
        if (!FQuiet) FTag.FEnableInverse = checked;
    });
    connect(BoundsCheckBox, &QCheckBox::toggled, this, [this] { BoundsCheckBoxClick(); });
    const auto limitType = [this](QRadioButton* radio, TLimitType type) {
        connect(radio, &QRadioButton::toggled, this, [this, type](bool checked) {
            if (!FQuiet && checked) ChangeScale([type](TTagScale& s) { s.FLimitType = type; });
        });
    };
    limitType(BoundsValueRadio, TLimitType::ltBounds);
    limitType(LastValueRadio, TLimitType::ltLastValue);
    connect(ScaleSourceRadio, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) ScaleSourceClick();
    });
    connect(ManualSourceRadio, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked) ManualSourceClick();
    });
    connect(LimitTimeEdit, &QLineEdit::textChanged, this, [this] { LimitTimeEditChange(); });

    FTag.SetOnDataTypeChange([this](TTag*) { TagTypeChangeEvent(); });
    SetReadOnly(readOnly);
}

TScaleForm::~TScaleForm() {
    FTag.SetOnDataTypeChange({});
}

void TScaleForm::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) ShowSettings();
    TEmbeddedForm::showEvent(event);
}

void TScaleForm::ChangeScale(const std::function<void(TTagScale&)>& change) {
    FTag.ChangeScale(change);
}

void TScaleForm::ValueFromEdit(QLineEdit& edit, const std::function<void(TTagScale&, double)>& store) {
    if (FQuiet) return;
    MarkValid(edit);
    try {
        const double value = StrToFloat(edit.text().toStdString());
        ChangeScale([&](TTagScale& s) { store(s, value); });
    } catch (const Exception& e) {
        MarkInvalid(edit, e.Message());
    }
}

void TScaleForm::EnableScaleControls() {
    const bool enable = FTag.FEnableScale && !FReadOnly;
    EnableChildren(*RawGroupBox, enable);
    EnableChildren(*EuGroupBox, enable);
}

void TScaleForm::EnableLimitElements(bool enable) {
    enable = enable && !FReadOnly;
    EnableChildren(*MethodGroupBox, enable);
    EnableChildren(*LimitGroupBox, enable);
    LimitTimeEdit->setEnabled(enable);
    if (!enable) return;
    ScaleSourceRadio->setEnabled(FTag.FEnableScale);
    if (!FTag.FEnableScale) {
        ManualSourceRadio->setChecked(true);
        ChangeScale([](TTagScale& s) { s.FLimitSource = TLimitSource::lsManual; });
    }
    const bool manual = FTag.Scale().FLimitSource == TLimitSource::lsManual;
    MinLimitEdit->setEnabled(manual);
    MaxLimitEdit->setEnabled(manual);
}

void TScaleForm::ShowLimits() {
    const TTagScale& scale = FTag.Scale();
    BoundsCheckBox->setChecked(scale.FEnableBounds);
    (scale.FLimitType == TLimitType::ltBounds ? BoundsValueRadio : LastValueRadio)->setChecked(true);
    (scale.FLimitSource == TLimitSource::lsScale ? ScaleSourceRadio : ManualSourceRadio)->setChecked(true);
    MinLimitEdit->setText(ScaleFormText(scale.FResultMin));
    MaxLimitEdit->setText(ScaleFormText(scale.FResultMax));
    MarkValid(*MinLimitEdit);
    MarkValid(*MaxLimitEdit);
    LimitTimeEdit->setText(QString::number(scale.FBoundsTime));
    MarkValid(*LimitTimeEdit);
    EnableLimitElements(FTag.Scale().FEnableBounds);
}

void TScaleForm::ShowSettings() {
    const TQuiet quiet(*this);
    const TTagScale& scale = FTag.Scale();
    EnableScaleBox->setChecked(FTag.FEnableScale);
    const std::pair<QLineEdit*, const TVariant*> ranges[] = {{MinRawEdit, &scale.FMinRaw},
                                                             {MaxRawEdit, &scale.FMaxRaw},
                                                             {MinEuEdit, &scale.FMinEu},
                                                             {MaxEuEdit, &scale.FMaxEu}};
    for (const auto& [edit, value] : ranges) {
        edit->setText(ScaleFormText(*value));
        MarkValid(*edit);
    }
    EnableScaleControls();
    ShowLimits();
    InverseCheckBox->setChecked(FTag.FEnableInverse);
    InverseCheckBox->setEnabled(FTag.GetVarType() == varBoolean && !FReadOnly);
}

void TScaleForm::SetReadOnly(bool readOnly) {
    FReadOnly = readOnly;
    if (!readOnly) return;
    EnableScaleBox->setEnabled(false);
    BoundsCheckBox->setEnabled(false);
    EnableScaleControls();
    EnableLimitElements(false);
    InverseCheckBox->setEnabled(false);
}

void TScaleForm::TagTypeChangeEvent() {
    const TQuiet quiet(*this);
    const TVarType type = FTag.GetVarType();
    if (IsTextLike(type) || type == varBoolean) {
        FTag.FEnableScale = false;
        ChangeScale([](TTagScale& s) { s.FEnableBounds = false; });
        EnableScaleBox->setChecked(false);
        BoundsCheckBox->setChecked(false);
        FAvailable = false;
    } else {
        FAvailable = true;
    }
    if (type != varBoolean) InverseCheckBox->setChecked(false);
    InverseCheckBox->setEnabled(type == varBoolean && !FReadOnly);
    EnableScaleBox->setEnabled(FAvailable && !FReadOnly);
    BoundsCheckBox->setEnabled(FAvailable && !FReadOnly);
    EnableScaleControls();
    EnableLimitElements(FTag.Scale().FEnableBounds);
}

void TScaleForm::EnableScaleBoxClick() {
    if (FQuiet) return;
    FTag.FEnableScale = EnableScaleBox->isChecked();
    const TQuiet quiet(*this);
    EnableScaleControls();
    EnableLimitElements(FTag.Scale().FEnableBounds);
}

void TScaleForm::EuEditChange(QLineEdit& edit, bool max) {
    ValueFromEdit(edit, [max](TTagScale& s, double value) { (max ? s.FMaxEu : s.FMinEu) = TVariant(value); });
    if (FQuiet) return;
    const TTagScale& scale = FTag.Scale();
    if (!scale.FEnableBounds || scale.FLimitSource != TLimitSource::lsScale) return;
    ChangeScale([max](TTagScale& s) { (max ? s.FResultMax : s.FResultMin) = max ? s.FMaxEu : s.FMinEu; });
    const TQuiet quiet(*this);
    ShowLimits();
}

void TScaleForm::BoundsCheckBoxClick() {
    if (FQuiet) return;
    const bool checked = BoundsCheckBox->isChecked();
    ChangeScale([checked](TTagScale& s) { s.FEnableBounds = checked; });
    const TQuiet quiet(*this);
    EnableLimitElements(checked);
}

void TScaleForm::ScaleSourceClick() {
    if (FQuiet) return;
    const TQuiet quiet(*this);
    ChangeScale([](TTagScale& s) {
        s.FLimitSource = TLimitSource::lsScale;
        s.FResultMin = s.FMinEu;
        s.FResultMax = s.FMaxEu;
    });
    ShowLimits();
}

void TScaleForm::ManualSourceClick() {
    if (FQuiet) return;
    ChangeScale([](TTagScale& s) { s.FLimitSource = TLimitSource::lsManual; });
    const TQuiet quiet(*this);
    EnableLimitElements(FTag.Scale().FEnableBounds);
}

void TScaleForm::LimitTimeEditChange() {
    if (FQuiet) return;
    long long value = 0;
    if (TryStrToInt64(LimitTimeEdit->text().toStdString(), value) && value >= 0 &&
        value <= std::numeric_limits<std::uint32_t>::max()) {
        MarkValid(*LimitTimeEdit);
        ChangeScale([value](TTagScale& s) { s.FBoundsTime = static_cast<std::uint32_t>(value); });
    } else {
        MarkInvalid(*LimitTimeEdit, "");
    }
}

}  // namespace orvik
