#pragma once
// The device catalogue: the modal chooser of the kind of device a user adds by hand. Its list is one
// table, in the order shown (unsorted); GetDeviceType runs it registered and answers the chosen kind.
#include <array>

#include "core/DeviceTypes.h"
#include "ui/base/ModalForm.h"

class QListWidget;
class QPushButton;

namespace orvik {

namespace SelectDeviceTexts {
inline constexpr const char* Caption = "Выбор устройства";
inline constexpr const char* Prompt = "Выберите устройство";
// Written with the Cyrillic letters О and К.
inline constexpr const char* Ok = "ОК";
inline constexpr const char* Cancel = "Отмена";
}  // namespace SelectDeviceTexts

struct TDeviceCatalogueRow {
    const char* Caption;
    TDeviceType Type;
};
inline constexpr std::size_t DeviceCatalogueSize = 60;
// The kinds offered, in the order shown.
const std::array<TDeviceCatalogueRow, DeviceCatalogueSize>& DeviceCatalogue();

class TSelectDeviceForm : public TModalForm {
public:
    explicit TSelectDeviceForm(QWidget* owner);
    ~TSelectDeviceForm() override;

    // The kind of the selected row; dtNone without one.
    TDeviceType GetSelectedDeviceType() const;
    // Appends one row.
    void AddDeviceType(const char* caption, TDeviceType type);
    // The whole catalogue, the first row selected.
    void FillDevicesList();

private:
    QListWidget* DevicesListBox;
    QPushButton* OkButton;
    QPushButton* CancelButton;
};

// The form open now (none when no catalogue is shown).
TSelectDeviceForm* SelectDeviceForm();
// Shows the catalogue registered; the chosen kind, dtNone on Cancel.
TDeviceType GetDeviceType(QWidget* owner);

}  // namespace orvik
