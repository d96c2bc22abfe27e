#pragma once
// The forms of the Abak+ flow computer. The device form is its field table (every field written at
// once) plus the parameter base: the version the device uses, chosen among those on disk, and the
// download of the controller's own base in the background, with its progress on the button that
// stops it. The tag form binds a tag to an entry of the device's base, typed and checked as typed or
// chosen in the entry picker.
#include <cstdint>
#include <memory>

#include "drivers/heat/XParamsLoader.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QTimer;

namespace orvik {

class TAbakDevice;
class TAbakTag;

class TAbakDeviceForm : public TTableDeviceForm {
public:
    explicit TAbakDeviceForm(QWidget* owner);
    ~TAbakDeviceForm() override;

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;
    // A run start: the download is stopped and joined before the form ends.
    void ForceClose() override;

    // The controller's FTP port the download uses; a test points it at its own server.
    std::uint16_t FFtpPort = AbakFtpPort;
    bool Downloading() const { return FXparamsLoader != nullptr; }

    // The list's choice into the device's base version (no choice: the error box, and no closing).
    void BaseComboBoxChange();

protected:
    void PrimaryInit(TDeviceType type) override;
    TSelectChannelForm* CreateSelectChannelForm(bool readOnly) override;
    void FieldChanged(const TFieldRow& row) override;

private:
    TAbakDevice& Abak() const;
    void FillXparamsBox();
    void UpdateXparamsControl();
    // Starts a download, or stops the running one.
    void ReadBaseButtonClick();
    void StopDownload();
    void CheckTimerTimer();

    std::unique_ptr<TAbakXparamsLoader> FXparamsLoader;
    // Set while a download runs; cleared when it ends by itself, so only then is its end told.
    bool FManualStop = false;

    QLabel* Label1;
    QComboBox* BaseComboBox;
    QCheckBox* NotUseFTPBox;
    QPushButton* ReadBaseButton;
    QTimer* CheckTimer;
};

// The tag form's rows, over the working tag; the access list may change only for a writable entry.
const TTagFormTable& AbakTagFormTable();

class TAbakTagForm : public TTableTagForm {
public:
    TAbakTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    void PrimaryInit() override;

private:
    TAbakTag& Tag() const;
    // The typed entry looked up in the base and bound.
    void AbakTagTagEditChange();
    void SelectTagButtonClick();

    QLineEdit* AbakTagTagEdit;
    QPushButton* SelectTagButton;
    QLabel* AbakTagLabel;
};

// Registers both forms for the Abak+ type; repeated calls register once.
void RegisterAbakForms();

}  // namespace orvik
