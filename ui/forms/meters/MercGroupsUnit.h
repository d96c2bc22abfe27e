#pragma once
// The dialog that picks one parameter group of a device's catalogue, for the commands that add a
// group with its parameters.
#include <string>
#include <vector>

#include "ui/base/ModalForm.h"

class QComboBox;
class QPushButton;

namespace orvik {

class TDevice;

namespace GroupsListTexts {
inline constexpr const char* Caption = "Добавление группы";
inline constexpr const char* GroupsLabel = "Группа с параметрами";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace GroupsListTexts

// The catalogue group names of a device of a kind with a parameter catalogue, in catalogue order;
// empty for any other device.
std::vector<std::string> ParamsGroupNames(const TDevice& device);

class TGroupsListForm : public TModalForm {
public:
    explicit TGroupsListForm(QWidget* owner);

    // Fills GroupsBox with the device's catalogue groups, the first selected (empty for a device
    // without a catalogue). The device is not owned.
    void SetDevice(TDevice* device);
    TDevice* GetDevice() const { return FDevice; }
    // The chosen group's name (empty when none).
    std::string GetGroupName() const;

private:
    TDevice* FDevice = nullptr;
    QComboBox* GroupsBox;
    QPushButton* Button1;
    QPushButton* Button2;
};

}  // namespace orvik
