/*
 * Builds a tag form with a settings, a scale and an MQTT page and keeps the tag in step with the
 * settings page. Name, description and the update flag are passed on at each change, through
 * handlers that ask for the current tag at that moment. ShowSettings goes the other way, from tag
 * to controls, with their signals blocked so that a load is not taken for an edit. PrimaryInit
 * supplies a TSimpleTag, and RegisterSimpleTagForm ties the form to eight device types.
 */
#include "ui/forms/SimpleTagFormUnit.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/TagsUnit.h"

namespace orvik {

namespace {
QString SimpleTagFormQ(const char* text) {
    return QString::fromUtf8(text);
}

QWidget* SimpleTagFormPage(QTabWidget& pages, const char* name, const char* caption) {
    auto* page = new QWidget(&pages);
    page->setObjectName(name);
    pages.addTab(page, SimpleTagFormQ(caption));
    return page;
}

QLineEdit* LabelledEdit(QWidget& page, QVBoxLayout& column, const char* name, const char* caption) {
    auto* label = new QLabel(SimpleTagFormQ(caption), &page);
    auto* edit = new QLineEdit(&page);
    edit->setObjectName(name);
    label->setBuddy(edit);
    column.addWidget(label);
    column.addWidget(edit);
    return edit;
}
}  // namespace

TSimpleTagForm::TSimpleTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TTagForm(owner, device, newTag) {
    setObjectName("SimpleTagForm");
    PageControl = new QTabWidget(MainPanel);
    PageControl->setObjectName("PageControl");
    MainPanel->layout()->addWidget(PageControl);
    SettingsSheet = SimpleTagFormPage(*PageControl, "SettingsSheet", SimpleTagFormTexts::SettingsPage);
    ScaleSheet = SimpleTagFormPage(*PageControl, "ScaleSheet", SimpleTagFormTexts::ScalePage);
    MQTTSheet = SimpleTagFormPage(*PageControl, "MQTTSheet", SimpleTagFormTexts::MQTTPage);

    auto* column = new QVBoxLayout(SettingsSheet);
    TagNameEdit = LabelledEdit(*SettingsSheet, *column, "TagNameEdit", SimpleTagFormTexts::NameLabel);
    TagDescriptionEdit =
        LabelledEdit(*SettingsSheet, *column, "TagDescriptionEdit", SimpleTagFormTexts::DescriptionLabel);
    OPCUpdateCheckBox = new QCheckBox(SimpleTagFormQ(SimpleTagFormTexts::OPCUpdate), SettingsSheet);
    OPCUpdateCheckBox->setObjectName("OPCUpdateCheckBox");
    OPCUpdateCheckBox->setToolTip(SimpleTagFormQ(SimpleTagFormTexts::OPCUpdateHint));
    column->addWidget(OPCUpdateCheckBox);
    column->addStretch();
    // The least width of the name edit comes from the check box, whose size hint depends on its
    // caption, so the box must exist first.
    TagNameEdit->setMinimumWidth(OPCUpdateCheckBox->sizeHint().width());

    connect(TagNameEdit, &QLineEdit::textChanged, this, [this] { OnChangeTagName(*TagNameEdit); });
    connect(TagDescriptionEdit, &QLineEdit::textChanged, this,
            [this] { GetTag().SetDescription(TagDescriptionEdit->text().toStdString()); });
    connect(OPCUpdateCheckBox, &QCheckBox::toggled, this,
            [this](bool checked) { GetTag().FUpdateWithoutChanges = checked; });
}

void TSimpleTagForm::PrimaryInit() {
    SetTag(std::make_unique<TSimpleTag>());
}

void TSimpleTagForm::ShowSettings() {
    const QSignalBlocker name(TagNameEdit);
    const QSignalBlocker description(TagDescriptionEdit);
    const QSignalBlocker update(OPCUpdateCheckBox);
    TagNameEdit->setText(QString::fromStdString(GetTag().GetName()));
    TagDescriptionEdit->setText(QString::fromStdString(GetTag().GetDescription()));
    OPCUpdateCheckBox->setChecked(GetTag().FUpdateWithoutChanges);
}

// The base handles the form first; then the settings page locks or unlocks its own controls.
// findChildren searches the whole subtree, so the labels are greyed too, while the scale and MQTT
// pages are not touched here.
void TSimpleTagForm::SetReadOnly(bool readOnly) {
    TTagForm::SetReadOnly(readOnly);
    for (QWidget* control : SettingsSheet->findChildren<QWidget*>()) control->setEnabled(!readOnly);
}

void RegisterSimpleTagForm() {
    // A local static is initialised once, so the lambda runs on the first call and later calls add
    // no second creator.
    static const bool registered = [] {
        for (TDeviceType type : {dtI7017, dtI7041, dtI7043, dtI7050, dtI7012, dtIVTM7M, dtService, dtVSE})
            TTagForm::AddFormCreator(type, TTagForm::FormCreator<TSimpleTagForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
