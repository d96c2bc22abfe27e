#pragma once
// The forms of the device kinds that read this computer or nothing at all: the simulation device and
// its tags, the computer information device and its tags, and the service control device.
#include <memory>

#include "sources/NetworkPerf.h"
#include "sources/SysInfo.h"
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"
#include "ui/forms/common/TagFormUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QTabWidget;

namespace orvik {

class TSysInfoParam;

class TSimulationDeviceForm : public TTableDeviceForm {
public:
    explicit TSimulationDeviceForm(QWidget* owner);
};

// A simulation tag's name, description, value type and forced update. The working tag is a plain
// simple tag; the device's own tags take its settings through Assign.
class TSimulationTagEditForm : public TTableTagForm {
public:
    TSimulationTagEditForm(QWidget* owner, TDevice& device, bool newTag);

protected:
    void PrimaryInit() override;
    // What the MQTT page offers follows the tag's type.
    void FieldChanged(const TTagFieldRow& row) override;
};

class TSysInfoDeviceForm : public TTableDeviceForm {
public:
    explicit TSysInfoDeviceForm(QWidget* owner);
};

// The catalogue tag form with the drive or adapter a parameter needs and the unit of byte counts.
class TSysInfoTagForm : public TCatalogueTagForm {
public:
    TSysInfoTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;

private:
    // The parameter the working tag is bound to; none when unbound.
    const TSysInfoParam* BoundParam() const;
    // The drive or adapter row and the unit row, as the bound parameter wants them.
    void ShowParamControls();
    void FillDiskList();
    void FillNetList();
    void DiskBoxChange();
    void UnitTypeComboBoxChange(int index);

    QLabel* DiskNameLabel;
    QComboBox* DiskBox;
    QLabel* UnitTypeLabel;
    QComboBox* UnitTypeComboBox;
    TDiskList FDiskList;            // read once, with the form
    TNetworkAdapterList FAdapters;  // read again at every showing
};

// The service watched, its poll period, name and description. The services offered are read again
// at every showing; a failed reading keeps the ones the box has and shows why under it.
class TServiceDeviceForm : public TTableDeviceForm {
public:
    explicit TServiceDeviceForm(QWidget* owner);

    void ShowSettings() override;

private:
    void GetServicesList();

    QLabel* FUnreadLabel = nullptr;
};

// Registers the five forms for their device types; repeated calls register once.
void RegisterSystemForms();

}  // namespace orvik
