#pragma once
// The service control device: one systemd service of this computer watched through tags, and
// started, stopped or restarted by clients' writes. It has no channel: its queue step asks systemd
// for the state at a fixed period, and each command runs on a thread of its own so that the
// processing thread never waits for a service to change state.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "foundation/ThreadUnit.h"

namespace orvik {

namespace ServiceDeviceTexts {
inline constexpr const char* TypeText = "Управление системной службой";
inline constexpr const char* GroupName = "Service";
inline constexpr const char* NameDesc = "Тег с именем службы";
inline constexpr const char* StateDesc = "Тег показывающий состояние службы: запущена или остановлена";
inline constexpr const char* RunDesc = "Тег управления службой: запуск";
inline constexpr const char* StopDesc = "Тег управления службой: останов";
inline constexpr const char* RestartDesc = "Тег управления службой: перезапуск";
inline constexpr const char* ErrorDesc = "Тег с сообщенией об ошибке, возникшей при работе со службой";
inline constexpr const char* CmdErrorDesc = "Тег показывающий ошибку, возникшую при выполнении команды";
inline constexpr const char* Stopping = "Останов службы %s";
inline constexpr const char* Starting = "Запуск службы %s";
inline constexpr const char* CommandError = "%s: %s";
inline constexpr const char* InvalidName = "Недопустимое имя службы \"%s\"";
inline constexpr const char* PendingTooLong = "Служба %s не вышла из состояния ожидания за %d с";
}  // namespace ServiceDeviceTexts

namespace ServiceDeviceTags {
inline constexpr const char* Name = "Name";
inline constexpr const char* State = "State";
inline constexpr const char* Run = "Run";
inline constexpr const char* Stop = "Stop";
inline constexpr const char* Restart = "Restart";
inline constexpr const char* Error = "Error";
inline constexpr const char* CmdError = "CmdError";
}  // namespace ServiceDeviceTags

namespace ServiceDeviceKeys {
inline constexpr const char* ServiceName = "servicename";
inline constexpr const char* Period = "period";
}  // namespace ServiceDeviceKeys

// systemd's unit name for a configured service name: ".service" added to a name without a unit
// suffix. False for a name that cannot be a service unit (another unit type, a character systemd
// does not allow in unit names, longer than 255), which is then never sent anywhere.
bool ServiceUnitName(const std::string& configured, std::string& unit);

// Whether systemd's ActiveState counts as running, and as a change still under way.
bool ServiceRunning(const std::string& activeState);
bool ServicePending(const std::string& activeState);

// A command's set of steps: Run is start, Stop is stop, Restart both (stop first).
enum TServiceCmd : std::uint8_t { scStart = 1, scStop = 2 };

class TServiceThread;

class TServiceDevice : public TDevice {
public:
    static constexpr std::uint32_t DefaultPeriod = 60000;
    // How long a command waits for a unit that gives no time-outs of its own to leave a pending
    // state; a unit that gives them waits its own time-out plus PendingMargin. Tests shorten it.
    static inline std::atomic<std::int64_t> PendingLimitMs{300000};
    static constexpr std::int64_t PendingMarginMs = 10000;
    static constexpr std::chrono::milliseconds PendingTick{50};

    TServiceDevice() = default;
    ~TServiceDevice() override;

    void Assign(const TDevice& source) override;
    std::unique_ptr<TDevice> CloneSelf() const override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    std::unique_ptr<TTag> CreateTag() override;
    void GetDeviceTypeString(std::string& text) override { text = ServiceDeviceTexts::TypeText; }
    // No channel to wait for: clients' writes always reach the queue step.
    bool ChannelsConnected() override { return true; }
    void Start(bool manual) override;
    // Ends waiting commands at their next tick and waits for them.
    void Stop() override;
    bool ProcessQueue() override;
    void ProcessPollTag() override;
    void SetErrorForTagWriteOperation(TTag* tag, HRESULT result) override;

    const std::string& GetServiceName() const { return FServiceName; }
    void SetServiceName(const std::string& value) { FServiceName = value; }
    std::uint32_t GetPeriod() const { return FPeriod; }
    void SetPeriod(std::uint32_t value) { FPeriod = value; }
    TTag* GetServiceTag(std::size_t position) const;
    // Commands started and not yet reaped (tests).
    std::size_t GetCommandsCount() const { return FThreads.size(); }

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitVariablesOnStart() override {}
    void InitTags(bool manual) override;
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    bool EnableReadData() override { return false; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}

private:
    friend class TServiceThread;

    void CreateServiceTags(TGroup* group);
    void StartService(std::uint8_t cmd);
    void QueryState();
    void ReapCommands(bool all);
    // The command's error: logged and shown in CmdError (empty clears it).
    void SetErrorMessage(const std::string& text);

    std::string FServiceName;
    std::uint32_t FPeriod = DefaultPeriod;
    std::atomic<std::int64_t> FLastPollTime{0};
    // Held by a running command; the state query only tries it.
    TCriticalSection FCriticalSection;
    std::atomic<bool> FStopping{false};
    std::vector<std::unique_ptr<TServiceThread>> FThreads;
    // Commands take the section in the order they were written: Run then Stop leaves it stopped.
    std::mutex FTurnLock;
    std::condition_variable FTurn;
    std::uint64_t FNextTicket = 0, FServing = 0;
    TTag* FServiceNameTag = nullptr;
    TTag* FServiceStateTag = nullptr;
    TTag* FServiceRunTag = nullptr;
    TTag* FServiceStopTag = nullptr;
    TTag* FServiceRestartTag = nullptr;
    TTag* FErrorTag = nullptr;
    TTag* FCmdErrorTag = nullptr;
};

// One Run, Stop or Restart, holding the device's section for its whole run.
class TServiceThread : public TThreadEx {
public:
    TServiceThread(TServiceDevice& device, std::uint8_t cmd, std::uint64_t ticket);
    ~TServiceThread() override;

protected:
    void Execute() override;

private:
    TServiceDevice& FDevice;
    const std::uint8_t FCmd;
    const std::uint64_t FTicket;
};

void RegisterServiceDevice();

}  // namespace orvik
