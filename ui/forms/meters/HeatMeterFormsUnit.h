#pragma once
// The device and tag forms of the heat and water meters: the Pulsar meters on their own protocol and
// over Modbus, the VKT-7, the Betar water meters and the SuperFlo-21B. The device forms are their
// tables (HeatMeterFormTables); the tag forms are catalogue tag forms with what each kind adds: the
// Pulsar correction, the VKT-7's MQTT refill after a binding, the Betar's one list of its first group.
#include "ui/forms/common/CatalogueTagFormUnit.h"
#include "ui/forms/common/TableDeviceFormUnit.h"

class QLineEdit;

namespace orvik {

namespace HeatMeterTagFormTexts {
inline constexpr const char* Correction = "Корректировка";
// Shown when the correction cannot be told as text.
inline constexpr const char* NoCorrection = "0";
}  // namespace HeatMeterTagFormTexts

// The V4, SANEXT mono RM and water counter, captioned by the type.
class TPulsarDeviceForm : public TTableDeviceForm {
public:
    explicit TPulsarDeviceForm(QWidget* owner);

protected:
    void PrimaryInit(TDeviceType type) override;
};

class TPulsarModbusDeviceForm : public TTableDeviceForm {
public:
    explicit TPulsarModbusDeviceForm(QWidget* owner);
};

class TVKT7DeviceForm : public TTableDeviceForm {
public:
    explicit TVKT7DeviceForm(QWidget* owner);

protected:
    QWidget* GetChannelsFormParent() override { return SelectChannelsPanel; }

private:
    QWidget* SelectChannelsPanel;
};

class TBetarDeviceForm : public TTableDeviceForm {
public:
    explicit TBetarDeviceForm(QWidget* owner);
};

class TSuperFlo21DeviceForm : public TTableDeviceForm {
public:
    explicit TSuperFlo21DeviceForm(QWidget* owner);

protected:
    void FieldChanged(const TFieldRow& row) override;
};

// The native Pulsar meters' tags, with the correction of the parameters that take one.
class TPulsarTagForm : public TCatalogueTagForm {
public:
    TPulsarTagForm(QWidget* owner, TDevice& device, bool newTag);
    void ShowSettings() override;

private:
    // Shown for a parameter that takes a correction, with the tag's correction.
    void ShowCorrection();
    void CorrectValueEditChange();

    QLineEdit* CorrectValueEdit;
};

class TModbusPulsarTagForm : public TCatalogueTagForm {
public:
    TModbusPulsarTagForm(QWidget* owner, TDevice& device, bool newTag);
};

class TVKT7TagForm : public TCatalogueTagForm {
public:
    TVKT7TagForm(QWidget* owner, TDevice& device, bool newTag);
};

// One list of the parameters of the device's first group; the tag is bound again at every showing.
class TBetarTagForm : public TCatalogueTagForm {
public:
    TBetarTagForm(QWidget* owner, TDevice& device, bool newTag);
    void ShowSettings() override;
};

class TSuperFlo21TagForm : public TCatalogueTagForm {
public:
    TSuperFlo21TagForm(QWidget* owner, TDevice& device, bool newTag);
};

// Registers the device and tag forms of the five kinds; repeated calls register once.
void RegisterHeatMeterForms();

}  // namespace orvik
