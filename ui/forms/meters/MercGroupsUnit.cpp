/*
 * Lets the user choose one catalogue group of a device. ParamsGroupNames finds the device's kind
 * by trying casts in turn and takes that kind's group list. SetDevice fills the combo box from it,
 * and GetGroupName reads the choice back from the box itself, so call SetDevice before showing the
 * dialog and GetGroupName before the next SetDevice.
 */
#include "ui/forms/meters/MercGroupsUnit.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/DeviceWithParams.h"
#include "drivers/electric/ElectricCounter.h"
#include "drivers/electric/IEC61107Unit.h"
#include "drivers/electric/Mercury200.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/heat/Vkt7Device.h"
#include "drivers/wake/WAKEDevice.h"

namespace orvik {

namespace {
QString MercGroupsQ(const char* text) {
    return QString::fromUtf8(text);
}
// True means the cast matched, even when that kind returns an empty list; on a mismatch groups is
// left untouched.
template <class TKind>
bool GroupsOf(const TDevice& device, std::vector<std::string>& groups) {
    const auto* kind = dynamic_cast<const TKind*>(&device);
    if (kind) groups = kind->GetParamsGroups();
    return kind != nullptr;
}
}  // namespace

std::vector<std::string> ParamsGroupNames(const TDevice& device) {
    std::vector<std::string> groups;
    // The || chain serves only for its short circuit: the first matching kind fills groups and the
    // later casts are skipped. Order therefore decides for a device that matches more than one of
    // these types.
    GroupsOf<TElectricCounter>(device, groups) || GroupsOf<TParamsDevice>(device, groups) ||
        GroupsOf<TPulsarModbusCounter>(device, groups) || GroupsOf<TVKT7Device>(device, groups) ||
        GroupsOf<TMercury20x>(device, groups) || GroupsOf<TWAKEDevice>(device, groups) ||
        GroupsOf<TIEC61107Device>(device, groups);
    return groups;
}

TGroupsListForm::TGroupsListForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("GroupsListForm");
    setWindowTitle(MercGroupsQ(GroupsListTexts::Caption));
    auto* column = new QVBoxLayout(this);
    auto* label = new QLabel(MercGroupsQ(GroupsListTexts::GroupsLabel), this);
    GroupsBox = new QComboBox(this);
    GroupsBox->setObjectName("GroupsBox");
    GroupsBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    GroupsBox->setMinimumWidth(label->sizeHint().width() * 2);
    label->setBuddy(GroupsBox);
    column->addWidget(label);
    column->addWidget(GroupsBox);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    Button1 = new QPushButton(MercGroupsQ(GroupsListTexts::Ok), this);
    Button1->setObjectName("Button1");
    Button1->setDefault(true);
    Button2 = new QPushButton(MercGroupsQ(GroupsListTexts::Cancel), this);
    Button2->setObjectName("Button2");
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    column->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, [this] { accept(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Cancel(); });
}

void TGroupsListForm::SetDevice(TDevice* device) {
    FDevice = device;
    // Cleared before the null check, so a null device leaves an empty list rather than the
    // previous device's groups.
    GroupsBox->clear();
    if (!device) return;
    for (const std::string& name : ParamsGroupNames(*device))
        GroupsBox->addItem(QString::fromStdString(name));
    if (GroupsBox->count() > 0) GroupsBox->setCurrentIndex(0);
}

std::string TGroupsListForm::GetGroupName() const {
    return GroupsBox->currentText().toStdString();
}

}  // namespace orvik
