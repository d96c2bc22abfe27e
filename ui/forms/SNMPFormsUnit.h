#pragma once
// The forms of the SNMP device, both written on OK: the device's table form (identity, channels, the
// failure rules and the OIDs per request, each number checked as it is typed) and the tag form, whose
// ASN.1 type and decoding fix the tag's value type at once while the rest waits for OK.
#include "ui/forms/TableDeviceFormUnit.h"
#include "ui/forms/TagFormUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTabWidget;

namespace orvik {

class TSNMPTag;

class TSNMPDeviceForm : public TTableDeviceForm {
public:
    explicit TSNMPDeviceForm(QWidget* owner);

    void ShowSettings() override;

private:
    // Marks a number edit that holds no number of zero or more; writes nothing.
    void ParamsCountEditChange(QLineEdit& edit);
};

class TSNMPTagForm : public TTagForm {
public:
    TSNMPTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;
    // The name check, then the OID, the periods, access, description and the OPC flag; a period that
    // is no number of zero or more keeps the form open.
    bool ProcessOkButtonClick() override;

protected:
    QWidget* GetMQTTFormParent() override { return MQTTSheet; }
    QWidget* GetScaleFormParent() override { return ScaleSheet; }
    void PrimaryInit() override;

private:
    TSNMPTag& Tag() const;
    void FillDecodeBox();
    // The type of the selected item, then the value type of type and decoding.
    void ProcessDataType();
    void EnablePeriodBoxes();
    // The period of the edit on OK: stored, or the edit marked and false.
    bool ReadPeriod(QLineEdit& edit, int index);

    void DataTypeBoxChange(int item);
    void DecodeBoxChange(int item);
    void PeriodEditChange(QLineEdit& edit);
    void PollOnceCheckBoxClick(bool checked);

    // Handlers do nothing while the form fills its own controls.
    bool FQuiet = false;

    QTabWidget* PageControl1;
    QWidget* SettingsSheet;
    QWidget* ScaleSheet;
    QWidget* MQTTSheet;
    QLineEdit* TagNameEdit;
    QLineEdit* OIDEdit;
    QComboBox* DataTypeBox;
    QLabel* DecodeBoxLabel;
    QComboBox* DecodeBox;
    QLineEdit* PeriodEdit;
    QLineEdit* ResPeriodEdit;
    QComboBox* AccessBox;
    QPlainTextEdit* DescrMemo;
    QCheckBox* OPCUpdateCheckBox;
    QCheckBox* PollOnceCheckBox;
};

// Registers both forms for the SNMP device; repeated calls register once.
void RegisterSNMPForms();

}  // namespace orvik
