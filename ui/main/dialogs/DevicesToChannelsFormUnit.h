#pragma once
// The window of devices by channel: the configuration's channels on the left, the devices that use
// the selected one on the right. Made once with the main window and shown without a modal loop, as
// the program's dialogs are placed (centred on the main window) and closed (Esc, the close box); the
// main window tells it of changed channels and devices, shown or not.
#include "ui/base/ModalForm.h"

#include <functional>

#include "foundation/AuxilClasses.h"

class QSplitter;
class QTableWidget;

namespace orvik {

class TChannel;
class TDevice;

namespace DevicesToChannelsFormTexts {
inline constexpr const char* Caption = "Устройства по каналам";
inline constexpr const char* NameColumn = "Название";
inline constexpr const char* AddressColumn = "IP адрес (COM)";
inline constexpr const char* PortColumn = "Порт";
inline constexpr const char* DeviceColumn = "Устройство";
inline constexpr const char* TypeColumn = "Тип";
inline constexpr const char* DescriptionColumn = "Описание";
inline constexpr const char* FullNameColumn = "FullName";
}  // namespace DevicesToChannelsFormTexts

class TDevicesToChannelsBindsForm : public TModalForm {
public:
    explicit TDevicesToChannelsBindsForm(QWidget* owner = nullptr);

    // The channel list is built again; the selected channel stays selected while it exists.
    void ChannelsUpdated();
    // The device list is filled again for the selected channel row (empty without one).
    void DevicesUpdated();
    // A device row's double click.
    std::function<void(TDevice*)> OnShowDevice;

private:
    void ChannelsViewClick();
    void FillDevices(TChannel* channel);
    void SelectedChannelRowChanged();
    TChannel* ChannelOfRow(int row) const;
    void Sort();

    TGuid FSelectedChannel;
    bool FDescOrder = false;
    int FEditColIndex = 0;
    QTableWidget* ChannelsView;
    QSplitter* Splitter1;
    QTableWidget* DevicesListView;
};

}  // namespace orvik
