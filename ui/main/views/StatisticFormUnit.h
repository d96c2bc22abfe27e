#pragma once
// The statistics window: devices, channels and tags of the configuration, the program's start and
// running time and the connected OPC clients, refreshed every second while it is shown. Made once
// with the main window and shown without a modal loop.
#include <chrono>
#include <functional>

#include "foundation/DateTimeUnit.h"
#include "ui/base/ModalForm.h"

class QLabel;
class QTimer;

namespace orvik {

namespace StatisticFormTexts {
inline constexpr const char* Caption = "Статистика";
inline constexpr const char* Devices = "Количество устройств: %u";
inline constexpr const char* Channels = "Количество каналов: %u";
inline constexpr const char* Tags = "Количество тегов (включая системные): %u";
inline constexpr const char* StartTime = "Время запуска: %s";
inline constexpr const char* WorkTime = "Время работы: %s";
inline constexpr const char* OPCClients = "Количество подключенных OPC DA/HDA клиентов: %d";
inline constexpr const char* OPCUAClients = "Количество подключенных OPC UA клиентов: %d";
}  // namespace StatisticFormTexts

class TStatisticForm : public TModalForm {
public:
    // The UTC clock the running time is counted on (a test gives its own).
    using TClock = std::function<std::chrono::system_clock::time_point()>;
    explicit TStatisticForm(QWidget* owner = nullptr, TClock clock = {});

    // Every label from the configuration, the clock and the client counts.
    void UpdateLabels();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    TClock FClock;
    TDateTime FAppStartTime;
    std::chrono::system_clock::time_point FStartWorkTime;
    QLabel* DevicesCountLabel;
    QLabel* ChannelsCountLabel;
    QLabel* TagsCountLabel;
    QLabel* StartTimeLabel;
    QLabel* WorkTimeLabel;
    QLabel* OPCClientsCountLabel;
    QLabel* OPCUAClientsCountLabel;
    QTimer* UpdateTimer;
};

}  // namespace orvik
