#pragma once
// The USPD configuration reader: a worker thread that asks a concentrator, over its own port or
// connection on the device's main channel, for its information, meter types, meters and measuring
// channels, and fills the device's configuration model with them. Building the requests and taking
// the records out of the answers are pure functions over bytes; the thread does the I/O.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drivers/electric/UPIDeviceUnit.h"
#include "foundation/LogsClasses.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

class TChannelExchange;

namespace UpiCounterTexts {
inline constexpr const char* ReaderStart = "Запуск процедуры чтения конфигурации";
inline constexpr const char* ReaderEnd = "Процедура чтения конфигурации завершена";
inline constexpr const char* StateLog = "УСПД \"%s\": %s";
inline constexpr const char* ErrorLog = "Ошибка чтения конфигурации УСПД \"%s\": %s";
inline constexpr const char* StepError = "Ошибка при чтении конфигурации: %s";
inline constexpr const char* NoLink = "Нет связи с устройством";
inline constexpr const char* ConnectError =
    "Ошибка чтения конфигурации устройства \"%s\": Нет связи с устройством";
inline constexpr const char* WriteError = "Обрыв связи с устройством";
inline constexpr const char* SerialNoAnswer = "TModbusArchiveRTU.SendRecieve Обрыв связи с устройством";
inline constexpr const char* ReadBytes = "self.FTCPClient.IOHandler.ReadBytes: %d";
inline constexpr const char* ReadingInfo = "Чтение информации об УСПД";
inline constexpr const char* DevicesCount = "Количество устройств: %d";
inline constexpr const char* WrongInfoSize = "Получено %d, ожидается %d байт";
inline constexpr const char* ReadingTypes = "Получение списка типов счетчиков";
inline constexpr const char* TypesProgress = "Получение списка типов счетчиков, прочитано %d из %d";
inline constexpr const char* ReadingMeters = "Чтение настроек счетчиков";
inline constexpr const char* AddingMeter = "Добавление счетчика %s(%u)";
inline constexpr const char* UnknownType = "Неизвестный тип счетчика, Id=%u";
inline constexpr const char* MetersProgress = "Чтение настроек счетчиков, прочитано %d из %u";
inline constexpr const char* ReadingChannels = "Чтение настроек каналов";
inline constexpr const char* ChannelsProgress = "Чтение настроек каналов, прочитано %d из %u";
// Ours: the reader needs a main channel that is a serial port or a TCP client.
inline constexpr const char* NoChannel = "Основной канал устройства не является COM портом или TCP клиентом";
inline constexpr const char* TrafficRecord = "%s;%u;%s";
inline constexpr const char* TrafficSend = "SEND";
inline constexpr const char* TrafficReceive = "REC";
inline constexpr const char* CurrentGroup = "Мгновенные значения";
inline constexpr const char* SumName = " (сумма)";
inline constexpr const char* TariffName = "%s (%u)";
inline constexpr const char* UnknownParam = "Неизвестный параметр №%u";
// Current values: parameter j + 1 is named by row j.
inline constexpr const char* ParamNames[23] = {
    "Активная мощность (фаза 1)",
    "Активная мощность (фаза 2)",
    "Активная мощность (фаза 3)",
    "Активная мощность (Сумма)",
    "Реактивная мощность (фаза 1)",
    "Реактивная мощность (фаза 2)",
    "Реактивная мощность (фаза 3)",
    "Реактивная мощность (Сумма)",
    "Полная мощность (фаза 1)",
    "Полная мощность (фаза 2)",
    "Полная мощность (фаза 3)",
    "Полная мощность (Сумма)",
    "Косинус (фаза 1)",
    "Косинус (фаза 2)",
    "Косинус (фаза 3)",
    "Косинус (Сумма)",
    "Напряжение (фаза 1)",
    "Напряжение (фаза 2)",
    "Напряжение (фаза 3)",
    "Ток (фаза 1)",
    "Ток (фаза 2)",
    "Ток (фаза 3)",
    "Частота",
};
}  // namespace UpiCounterTexts

// The counter groups every measuring channel gets, in this order.
struct TUpiCounterGroupDef {
    const char* Name;
    std::uint16_t Command;
    std::int32_t Index;
};
inline constexpr TUpiCounterGroupDef UpiCounterGroups[7] = {
    {"Текущие сутки", UPIFuncDayCounters, 0},
    {"Предыдущие сутки", UPIFuncDayCounters, 1},
    {"Текущий месяц", UPIFuncMonthCounters, 0},
    {"Предыдущий месяц", UPIFuncMonthCounters, 1},
    {"Начало текущего месяца", UPIFuncMonthStartCounters, 0},
    {"Начало предыдущего месяца", UPIFuncMonthStartCounters, 1},
    {"От сброса", UPIFuncFromResetCounters, 0},
};

inline constexpr std::size_t UpiInfoAnswerSize = 98;
inline constexpr std::size_t UpiTypeRecordSize = 18;
inline constexpr std::size_t UpiMeterRecordSize = 64;
inline constexpr std::size_t UpiChannelRecordSize = 52;
inline constexpr std::uint16_t UpiTypesPerRequest = 50;
inline constexpr std::uint16_t UpiMetersPerRequest = 20;
inline constexpr std::uint16_t UpiChannelsPerRequest = 20;

// The name of current-value parameter number (1 ..).
std::string UpiParamName(unsigned number);
// Records per list request for the longest answer: min((longest - 16) div recordSize, limit), at
// least 1.
std::uint16_t UpiListCount(std::uint32_t longestAnswer, std::size_t recordSize, std::uint16_t limit);
// The body of a list request: first entry (from 1) and count, big-endian.
std::vector<std::uint8_t> MakeUpiListBody(std::uint16_t first, std::uint16_t count);

// What the reader takes from a whole information answer frame.
struct TUspdInfoAnswer {
    std::string ObjectName;
    std::uint32_t Serial = 0;
    std::uint16_t ChannelsCount = 0;
    std::uint16_t Tariffs = 0;
    std::uint16_t MaxDevicesCount = 0;
    std::uint16_t DevicesCount = 0;
    std::uint16_t MaxPacketLength = 0;
};
// None unless the frame is 98 bytes.
std::optional<TUspdInfoAnswer> ParseUspdInfoAnswer(std::span<const std::uint8_t> frame);

struct TUpiTypeRecord {
    std::uint16_t Id = 0;
    std::string Name;
};
struct TUpiMeterRecord {
    std::uint16_t Number = 0;
    std::uint16_t Type = 0;
    std::uint32_t Serial = 0;
    std::uint16_t NetNum = 0;
    std::uint16_t ChannelsCount = 0;
    std::uint64_t Mask = 0;  // bit j: current parameter j + 1
};
struct TUpiChannelRecord {
    std::uint16_t Number = 0;
    std::uint16_t Meter = 0;
    std::string Name;
};
// The whole records of a list answer frame, (length - 16) div the record size of them from byte 6.
std::vector<TUpiTypeRecord> ParseUpiTypes(std::span<const std::uint8_t> frame);
std::vector<TUpiMeterRecord> ParseUpiMeters(std::span<const std::uint8_t> frame);
std::vector<TUpiChannelRecord> ParseUpiChannels(std::span<const std::uint8_t> frame);

// A meter of the model from its record, named after its type, with its current-value group.
std::unique_ptr<TUpiCounterUnit> MakeUpiCounter(const TUpiMeterRecord& record, const std::string& typeName);
// The counter groups of a measuring channel record: per group, the sum and each of the tariffs.
void AddUpiChannelRecord(TUpiCounterUnit& meter, const TUpiChannelRecord& record, unsigned tariffs);

class TUpiCountersReader : public TThreadEx {
public:
    enum TCurrStep { stepNone, stepInfo, stepTypesList, stepCounters, stepChannels };
    using TMessageEvent = std::function<void(const std::string& text)>;

    // The device's main channel names the traffic records' source, held for the reader's life.
    explicit TUpiCountersReader(TUPIDevice* device);
    ~TUpiCountersReader() override;

    // Clears the device's model and starts the thread.
    void Start();
    // Asked to stop, the reader ends before its next try.
    using TThreadEx::Terminate;
    // True once the thread body has finished.
    bool GetStopped() const { return FStopped.load(); }
    std::string GetMessageString() const;

    // Both run on the main thread, posted with a copy of the text: the reader never waits for them,
    // so an owner may wait for Stopped while it pumps. Set before Start.
    void SetOnReaderStateChange(TMessageEvent handler) { FOnReaderStateChange = std::move(handler); }
    void SetOnError(TMessageEvent handler) { FOnError = std::move(handler); }

protected:
    void Execute() override;

private:
    bool Connect();
    void Disconnect();
    // One request and its checked answer; false when no try brought a sound answer.
    bool SendRecieve(std::uint16_t func, std::span<const std::uint8_t> body,
                     std::vector<std::uint8_t>& answer);
    void ReadInfo();
    void ReadTypesList();
    void ReadCounters();
    void ReadChannels();

    void MakeMessageString(const std::string& text, bool notify);
    void MakeErrorString(const std::string& text);
    void UpdateError(const std::string& text);
    void SaveBuffToLog(std::span<const std::uint8_t> bytes, bool sent);
    void SetMessageString(const std::string& text);
    // Sleeps up to ms, or until asked to stop.
    void Pause(std::uint32_t ms);

    ILogsSourcePtr FBuffLogSource;
    std::string FSourceName;
    std::unique_ptr<TChannelExchange> FExchange;
    TUPIDevice* FDevice;  // not owned
    TMessageEvent FOnReaderStateChange;
    TMessageEvent FOnError;
    TCurrStep FCurrStep = stepNone;
    mutable std::mutex FMessageLock;
    std::string FMessageString;
    std::uint16_t FControlCode = 0;
    std::uint16_t FDevicesCount = 0;
    std::uint16_t FMaxDevicesCount = 0;
    std::uint16_t FChannelsCount = 0;
    std::uint16_t FMaxPackectLength = 0;
    std::uint16_t FMaxTarrifs = 0;
    bool FConnected = false;
    std::atomic<bool> FStopped{false};
};

}  // namespace orvik
