#pragma once
// The dialog that reads a USPD's configuration on a reader thread and shows its meters, groups and
// channels as a tree with check boxes; "Добавить" writes each ticked item's Selected flag into the
// device's model, for the command that makes groups and tags of them.
#include <map>
#include <memory>
#include <string>

#include "ui/base/ModalForm.h"

class QGroupBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvik {

class TUPIDevice;
class TUpiCountersReader;
class TUpiItem;

namespace UpiReadCountersTexts {
inline constexpr const char* Caption = "Счетчики";
inline constexpr const char* SelectedChannels = "Выбранные каналы";
inline constexpr const char* NumberColumn = "№";
inline constexpr const char* ChannelColumn = "Канал";
inline constexpr const char* DeviceColumn = "Устройство";
inline constexpr const char* Update = "Обновить";
inline constexpr const char* Stop = "Остановить";
inline constexpr const char* Add = "Добавить";
inline constexpr const char* RootSerial = "%s (%u)";
inline constexpr const char* RootObject = " - ";
inline constexpr const char* Meter = "%s №%u (%u)";
inline constexpr const char* ChannelDevice = "%s (%u)";
}  // namespace UpiReadCountersTexts

class TUpiReadCountersForm : public TModalForm {
public:
    static constexpr int TimerInterval = 100;  // ms

    // The form for the device (not owned); a device without a model gets an empty one.
    TUpiReadCountersForm(QWidget* owner, TUPIDevice& device);
    // A reader still running is stopped and waited for.
    ~TUpiReadCountersForm() override;

    // A run start closes the dialog: the reader stops first.
    void ForceClose() override;
    bool GetReading() const { return FReader != nullptr; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FitTreeToRows();
    void ShowCounters();
    void ShowSelectedChannels();
    void UpdateDevicesButtonClick();
    void AddButtonClick();
    void Timer1Timer();
    void DeleteReader();
    void CheckStateChanged(QTreeWidgetItem* node, int column);

    TUPIDevice& FDevice;
    std::unique_ptr<TUpiCountersReader> FReader;
    // The reader's latest state text, shown at the next tick (the reader may post many at once).
    std::string FStateText;
    bool FStateChanged = false;
    bool FFitted = false;
    std::map<QTreeWidgetItem*, TUpiItem*> FItems;
    QTreeWidget* DevicesTreeView;
    QGroupBox* SelectedChannelsGroupBox;
    QTreeWidget* SelectedChannelsListView;
    QPushButton* UpdateDevicesButton;
    QPushButton* AddButton;
    QStatusBar* StatusBar1;
    QLabel* FStatePanel;
    QTimer* Timer1;
};

}  // namespace orvik
