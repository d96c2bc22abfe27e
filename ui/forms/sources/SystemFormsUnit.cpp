/*
 * Puts the simulation, computer information and service control forms on top of the table and
 * catalogue forms, adding what a field table can't express. The computer information tag form has
 * one box for drives and adapters and a unit row, and ShowParamControls sets both up again from
 * the bound parameter at each showing and each choice. The service form reads the service list
 * before the base shows the device's values. Boxes are refilled with their signals blocked,
 * because their change handlers write to the tag or device being edited.
 */
#include "ui/forms/sources/SystemFormsUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include <string>
#include <string_view>
#include <vector>

#include "core/DeviceWithParams.h"
#include "core/TagsUnit.h"
#include "sources/SysInfoDeviceUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/forms/common/FormPages.h"
#include "ui/forms/sources/SystemFormTables.h"

namespace orvik {

using forms::Q;

// ---- simulation ----

TSimulationDeviceForm::TSimulationDeviceForm(QWidget* owner)
    : TTableDeviceForm(owner, SimulationDeviceFormTable()) {
    setObjectName("SimulationDeviceForm");
}

TSimulationTagEditForm::TSimulationTagEditForm(QWidget* owner, TDevice& device, bool newTag)
    : TTableTagForm(owner, device, newTag, SimulationTagFormTable(), "PageControl1") {
    setObjectName("SimulationTagEditForm");
    forms::KeepRowsAtTop(FindContainer("SettingsSheet"));
    auto* types = findChild<QComboBox*>(SimulationTypeBoxName);
    // What a fresh form shows before any tag chose a type.
    types->setCurrentIndex(SimulationInitialType);
    // The table form names a row's label after its control with "Label" added. After this renaming
    // the label is found as Label1 alone.
    findChild<QLabel*>(QString::fromUtf8(SimulationTypeBoxName) + "Label")->setObjectName("Label1");
}

void TSimulationTagEditForm::PrimaryInit() {
    SetTag(std::make_unique<TSimpleTag>());
}

void TSimulationTagEditForm::FieldChanged(const TTagFieldRow& row) {
    // The MQTT page depends on the value type: with a text payload it offers decimals for Double
    // but not for DateTime. Other rows don't affect it.
    if (std::string_view(row.Name) == SimulationTypeBoxName) RefillMQTTPanel();
}

// ---- computer information ----

TSysInfoDeviceForm::TSysInfoDeviceForm(QWidget* owner) : TTableDeviceForm(owner, SysInfoDeviceFormTable()) {
    setObjectName("SysInfoDeviceForm");
}

namespace {
TCatalogueTagPolicy SysInfoPolicy() {
    TCatalogueTagPolicy p;
    // The tag's type and access are its parameter's again at every showing.
    p.RebindOnShow = true;
    // A tag whose parameter is gone takes the first parameter's name and description.
    p.MissingBindsAsNew = true;
    p.GroupHint = false;
    p.GroupsLabelName = "GroupNameLabel";
    p.GroupsBoxName = "GroupsComboBox";
    return p;
}
}  // namespace

TSysInfoTagForm::TSysInfoTagForm(QWidget* owner, TDevice& device, bool newTag)
    : TCatalogueTagForm(owner, device, newTag, SysInfoPolicy()) {
    setObjectName("SysInfoTagForm");
    // The new widgets have no parent yet; inserting them as rows below gives them one, which then
    // owns them.
    DiskBox = new QComboBox;
    DiskBox->setObjectName("DiskBox");
    // Typed text goes to the tag without becoming an item of the list.
    DiskBox->setInsertPolicy(QComboBox::NoInsert);
    DiskNameLabel = new QLabel(Q(SystemFormTexts::Disk));
    DiskNameLabel->setObjectName("DiskNameLabel");
    DiskNameLabel->setBuddy(DiskBox);
    UnitTypeComboBox = new QComboBox;
    UnitTypeComboBox->setObjectName("UnitTypeComboBox");
    for (const TSysInfoUnitItem& item : SysInfoUnits) UnitTypeComboBox->addItem(Q(item.Caption));
    UnitTypeLabel = new QLabel(Q(SystemFormTexts::Unit));
    UnitTypeLabel->setObjectName("UnitTypeLabel");
    UnitTypeLabel->setBuddy(UnitTypeComboBox);
    // Below the parameter, whose choice they follow.
    QFormLayout& rows = SettingsRows();
    // getWidgetPosition writes the parameter's row here: if that is 2, the drive row becomes 3 and
    // the unit row 4.
    int paramRow = 0;
    QFormLayout::ItemRole role{};
    rows.getWidgetPosition(ParamsBox, &paramRow, &role);
    rows.insertRow(paramRow + 1, DiskNameLabel, DiskBox);
    rows.insertRow(paramRow + 2, UnitTypeLabel, UnitTypeComboBox);
    // One period and no access choice here: the parameter decides the access.
    rows.setRowVisible(AccessBox, false);
    rows.setRowVisible(ResPeriodEdit, false);

    // Two signals, since the box is editable for drives and not for adapters: typing raises
    // editTextChanged, while a pick from the plain list raises activated. A pick in the editable
    // box can raise both, which stores the same text twice.
    connect(DiskBox, &QComboBox::editTextChanged, this, [this] { DiskBoxChange(); });
    connect(DiskBox, &QComboBox::activated, this, [this] { DiskBoxChange(); });
    connect(UnitTypeComboBox, &QComboBox::activated, this, &TSysInfoTagForm::UnitTypeComboBoxChange);
    // After the base's handlers have bound the parameter chosen.
    connect(GroupsBox, &QComboBox::activated, this, [this] { ShowParamControls(); });
    connect(ParamsBox, &QComboBox::activated, this, [this] { ShowParamControls(); });
}

// Looks the parameter up by the tag's internal name at each call and keeps no copy, so a new
// binding is seen at once. The result is null when the tag or device is of another class, or when
// the name finds no computer information parameter.
const TSysInfoParam* TSysInfoTagForm::BoundParam() const {
    const auto* tag = dynamic_cast<const DeviceWithParams::TParamTag*>(&GetTag());
    auto* device = dynamic_cast<TParamsDevice*>(&GetDevice());
    if (!tag || !device) return nullptr;
    return dynamic_cast<const TSysInfoParam*>(device->FindParam(tag->FIntName));
}

void TSysInfoTagForm::ShowSettings() {
    // Read before the base shows the tag, so that FillNetList works on the current adapters.
    FAdapters = TNetworkPerfMonitor::GetNetworkAdapters();
    TCatalogueTagForm::ShowSettings();
    ShowParamControls();
}

void TSysInfoTagForm::FillDiskList() {
    // Clearing also empties the text shown, so the caller has to put the tag's drive back
    // afterwards.
    DiskBox->clear();
    for (int i = 0; i < FDiskList.Count(); ++i) DiskBox->addItem(Q(FDiskList.Items(i).GetDriveLetter()));
}

void TSysInfoTagForm::FillNetList() {
    DiskBox->clear();
    for (const auto& adapter : FAdapters) DiskBox->addItem(Q(adapter->GetAdapterName()));
}

void TSysInfoTagForm::ShowParamControls() {
    const TSysInfoParam* param = BoundParam();
    // A reference cast throws std::bad_cast for a tag of another class, so this form can't be used
    // with one.
    auto& tag = dynamic_cast<TSysInfoTag&>(GetTag());
    const TSysInfoType kind = param ? param->FInfoType : itNone;
    {
        // Without the blocker, clearing and filling the box would reach DiskBoxChange, which would
        // overwrite FDiskChar before it is shown.
        const QSignalBlocker quiet(DiskBox);
        if (kind == itDiskInfo) {
            DiskNameLabel->setText(Q(SystemFormTexts::Disk));
            DiskBox->setEditable(true);
            FillDiskList();
            // Shown as stored, a drive that is not mounted now included.
            DiskBox->setEditText(Q(tag.FDiskChar));
        } else if (kind == itNetInfo) {
            DiskNameLabel->setText(Q(SystemFormTexts::NetAdapter));
            DiskBox->setEditable(false);
            FillNetList();
            // An adapter that is gone selects none, and the tag keeps its name.
            DiskBox->setCurrentIndex(DiskBox->findText(Q(tag.FDiskChar), Qt::MatchExactly));
        }
        SettingsRows().setRowVisible(DiskBox, kind != itNone);
    }
    // Evaluated at every parameter change, so a parameter with a unit choice always shows it.
    const bool unit = param && param->FValueUnit;
    SettingsRows().setRowVisible(UnitTypeComboBox, unit);
    if (unit) {
        const QSignalBlocker quiet(UnitTypeComboBox);
        UnitTypeComboBox->setCurrentIndex(SysInfoUnitIndex(tag.FValueUnit));
    }
    DiskBox->setEnabled(!GetReadOnly());
    UnitTypeComboBox->setEnabled(!GetReadOnly());
}

void TSysInfoTagForm::DiskBoxChange() {
    auto& tag = dynamic_cast<TSysInfoTag&>(GetTag());
    // The text is stored, not the index, so a typed drive that is not in the list is kept as well.
    tag.FDiskChar = DiskBox->currentText().toStdString();
}

void TSysInfoTagForm::UnitTypeComboBoxChange(int index) {
    // Guards the array access; an index outside the list leaves the stored unit as it is.
    if (index < 0 || index >= static_cast<int>(SysInfoUnits.size())) return;
    dynamic_cast<TSysInfoTag&>(GetTag()).FValueUnit = SysInfoUnits[static_cast<std::size_t>(index)].Unit;
}

// ---- service control ----

TServiceDeviceForm::TServiceDeviceForm(QWidget* owner) : TTableDeviceForm(owner, ServiceDeviceFormTable()) {
    setObjectName("ServiceDeviceForm");
    // Under the box whose list it explains, the whole row wide.
    auto* box = findChild<QComboBox*>("ServiceEdit");
    // The label goes into the same layout as the box, so its row follows from the box's position.
    auto* rows = qobject_cast<QFormLayout*>(box->parentWidget()->layout());
    int row = 0;
    QFormLayout::ItemRole role{};
    rows->getWidgetPosition(box, &row, &role);
    FUnreadLabel = new QLabel;
    FUnreadLabel->setObjectName("ServicesUnreadLabel");
    FUnreadLabel->setWordWrap(true);
    rows->insertRow(row + 1, FUnreadLabel);
    rows->setRowVisible(FUnreadLabel, false);
}

void TServiceDeviceForm::GetServicesList() {
    auto* box = findChild<QComboBox*>("ServiceEdit");
    std::vector<std::string> names;
    std::string why;
    const bool read = ReadServiceNames(names, &why);
    // An empty box says why it offers nothing; one that keeps an earlier list says it is not fresh.
    FUnreadLabel->setText(Q(why));
    // Set before the early return, so a successful reading hides the reason a failed one left.
    qobject_cast<QFormLayout*>(box->parentWidget()->layout())->setRowVisible(FUnreadLabel, !read);
    if (!read) return;
    // The box is bound to the device and applied at once; unblocked, the refill would be stored as
    // the service name.
    const QSignalBlocker quiet(box);
    box->clear();
    for (const std::string& name : names) box->addItem(Q(name));
}

void TServiceDeviceForm::ShowSettings() {
    // The list comes first: filling an empty box selects its first item, and the base then puts
    // the device's own service name back.
    GetServicesList();
    TTableDeviceForm::ShowSettings();
}

// ---- registration ----

void RegisterSystemForms() {
    // Five creators for three device types: the service device gets no tag form here.
    static const bool registered = [] {
        TDeviceForm::AddFormCreator(dtSimulation, TDeviceForm::FormCreator<TSimulationDeviceForm>());
        TTagForm::AddFormCreator(dtSimulation, TTagForm::FormCreator<TSimulationTagEditForm>());
        TDeviceForm::AddFormCreator(dtSysInfo, TDeviceForm::FormCreator<TSysInfoDeviceForm>());
        TTagForm::AddFormCreator(dtSysInfo, TTagForm::FormCreator<TSysInfoTagForm>());
        TDeviceForm::AddFormCreator(dtService, TDeviceForm::FormCreator<TServiceDeviceForm>());
        return true;
    }();
    (void)registered;
}

}  // namespace orvik
