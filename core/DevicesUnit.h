#pragma once
// The device: identity, two channel slots, groups, tags, blocks, write tasks, history operations,
// the exchange tasks it hands to channels, its system tags, and the queue step the processing
// thread runs on it every cycle. Drivers specialise it through the virtual operations.
// TDevice's queue step is implemented in core/DeviceQueueUnit.cpp.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channels/Channel.h"
#include "core/Blocks.h"
#include "core/ChannelTaskUnit.h"
#include "core/DeviceTypes.h"
#include "core/GroupUnit.h"
#include "core/HistoryUnit.h"
#include "core/MQTTTypes.h"
#include "core/NameRules.h"
#include "core/SettingsTable.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "core/WriteTaskUnit.h"
#include "foundation/AuxilClasses.h"
#include "foundation/ListUnit.h"
#include "foundation/ObjectIdentity.h"

namespace orvik {

class TChannel;
class TDevice;

enum TChannelSwitch : std::uint8_t { csManual = 0, csAuto = 1, csAutoBack = 2 };

// What a device needs of the configuration that holds it; the configuration sets these when it
// takes its devices (tests set their own). Each may be empty.
struct TDeviceEnvironment {
    std::function<TChannel*(const TGuid& guid)> FindChannelByGuid;
    std::function<TChannel*(const std::string& name)> FindChannelByName;
    // The serial settings of a serial channel (null for other kinds).
    std::function<TComPortSettings*(TChannel* channel)> SerialSettings;
    // One more step of the load/save progress.
    std::function<void()> UpdateProgress;
    // The run's index of all tags.
    std::function<TTagsList*()> GlobalTagsList;
    // Whether a broker with that GUID exists.
    std::function<bool(const TGuid& guid)> BrokerExists;
};
TDeviceEnvironment& DeviceEnvironment();

// Device message texts.
namespace DeviceTexts {
inline constexpr const char* Message = "Устройство \"%s\": %s.";
inline constexpr const char* Error = "Ошибка в устройстве \"%s\": %s";
inline constexpr const char* NoAnswer = "Не отвечает";
inline constexpr const char* Connected = "Есть связь";
inline constexpr const char* ChannelChange = "Смена канала связи";
inline constexpr const char* SystemTagError = "Ошибка обработки системного тега \"%s\" - %s";
// Descriptions of the system tags of a device and of its blocks.
inline constexpr const char* EnableTagDesc = "Флаг разрешающий опрос устройства";
inline constexpr const char* PollTagDesc = "Команда принудительного опроса устройства";
inline constexpr const char* ConnectedTagDesc = "Наличие связи с устройством";
inline constexpr const char* MainConnectedTagDesc = "Наличие связи с устройством по основному каналу";
inline constexpr const char* ResConnectedTagDesc = "Наличие связи с устройством по резервному каналу";
inline constexpr const char* CurrChannelTagDesc = "Текущий используемый канал связи";
inline constexpr const char* ChangeChannelTagDesc = "Команда переключения канала связи";
inline constexpr const char* SentPacketsTagDesc = "Количество отправленных пакетов";
inline constexpr const char* ReceivedPacketsTagDesc = "Количество принятых пакетов";
inline constexpr const char* BadPacketsTagDesc = "Нераспознанные пакеты";
inline constexpr const char* GoodPacketsTagDesc = "Пакеты с достоверной информацией";
inline constexpr const char* ResetTagDesc = "Команда сброса статистики";
inline constexpr const char* DescriptionTagDesc = "Описание устройства";
inline constexpr const char* IDTagDesc = "Сетевой номер устройства";
inline constexpr const char* BlockEnableTagDesc = "Тег разрешающий блоку опрос";
inline constexpr const char* BlockTryCountTagDesc = "Максимальное количестов разрешенных ошибок подряд";
inline constexpr const char* BlockTryCounterTagDesc = "Текущее количество ошибок подряд";
inline constexpr const char* BlockTryDelayTagDesc = "Пауза после возникновения ошибки, мс";
inline constexpr const char* BlockPeriodTagDesc = "Период опроса, мс";
inline constexpr const char* BlockResPeriodTagDesc = "Период опроса резервного канала, мс";
// Connection state shown in the device list.
inline constexpr const char* ConnectionDisabled = "откл.";
inline constexpr const char* ConnectionYes = "есть";
inline constexpr const char* ConnectionNo = "нет";
// Name of a device whose configuration gives none.
inline constexpr const char* DefaultName = "Устройство";
// A device element refused at load: the bound, then the name's length, in bytes.
inline constexpr const char* NameTooLong = NameRulesTexts::DeviceTooLong;
// Ends a name cut for a log line.
inline constexpr const char* NameCut = "…";
// A tag read from a file without its group: the tag (after the group it gave, if any), then the group
// it went into.
inline constexpr const char* TagWithoutGroup = "тег \"%s\" без группы загружен в группу \"%s\"";
inline constexpr const char* TagGroupMissing =
    "группа \"%s\" тега \"%s\" не найдена, тег загружен в группу \"%s\"";
}  // namespace DeviceTexts

// A device's name is copied into the full name of each of its tags: one longer than this is refused
// at load (NameRules).
inline constexpr std::size_t MaxDeviceNameBytes = MaxNameBytes;
// The name as a log line shows it: a name over the bound is cut to its first characters and "…".
std::string NameForLog(const std::string& name);

// The devices of a running processing thread that asked for a step (TDevice::WantStep) since the
// thread last took them. Any thread asks; the processing thread joins its devices, takes and lets go.
class TStepRequests {
public:
    // The devices join, each with a step asked for.
    void Join(const std::vector<TDevice*>& devices);
    // The devices ask no more; what they asked is dropped.
    void Leave(const std::vector<TDevice*>& devices);
    // A step a device needs at a tick and not before (TDevice::WantStepUnhurried).
    struct TDue {
        TDevice* Device;
        std::int64_t At;
    };
    // The asking devices, in the order they asked, into taken (cleared first); each asks anew from
    // here on. The due ticks noted since, in the order noted, into due (cleared first).
    void Take(std::vector<TDevice*>& taken, std::vector<TDue>& due);

private:
    friend class TDevice;
    std::vector<TDevice*> FAsked;
    std::vector<TDue> FDue;
};

class TDevice : public TTagOwner, public ITaskWaiter {
public:
    enum TPermisions : std::uint32_t {
        ENABLE_IMPEXP = 1u << 0,
        ENABLE_EDIT_DEVICE = 1u << 1,
        ENABLE_ADD_TAGSGROUP = 1u << 2,
        DISABLE_SAVE_DEVICE = 1u << 3,
        HIDDEN_DEVICE = 1u << 4,
        ENABLE_POLL_SWITCH = 1u << 5,
        CHANGE_TAGS_GROUP_SETTINGS = 1u << 6,
        ADD_EMPTY_GROUP = 1u << 7,
    };
    static constexpr std::uint32_t DefaultMaxReceiveSize = 32768;
    static constexpr std::uint32_t SecondChannelPeriod = 60000;

    // Two phases: construct, then Init() (from the factory), which runs the virtual set-up
    // (PrepareHistoricalTags, SpecificInit, MakeSystemTags) so that drivers' versions take effect.
    TDevice();
    virtual void Init();
    ~TDevice() override;
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;
    // Unique in the process: tells this device from one made later at its freed address.
    std::uint64_t GetIdentity() const { return FIdentity; }

    std::string GetOwnerFullName() const override { return GetFullName(); }

    // ---- identity and settings ----
    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    const std::string& GetDescription() const { return FDescription; }
    void SetDescription(const std::string& value) { FDescription = value; }
    std::string GetFullName() const;
    TDeviceGroup* GetOwner() const { return FOwner; }
    void SetOwner(TDeviceGroup* value) { FOwner = value; }
    TDeviceType GetDeviceType() const { return FDeviceType; }
    bool HasPermission(std::uint32_t flag) const { return (FPermissions & flag) != 0; }
    bool GetEnableExport() const { return HasPermission(ENABLE_IMPEXP); }
    bool GetEnableImport() const { return HasPermission(ENABLE_IMPEXP); }
    bool GetEnableEditDevice() const { return HasPermission(ENABLE_EDIT_DEVICE); }
    bool GetEnableAddTagsGroup() const { return HasPermission(ENABLE_ADD_TAGSGROUP); }
    bool GetDisableSaveSettings() const { return HasPermission(DISABLE_SAVE_DEVICE); }
    bool GetHidden() const { return HasPermission(HIDDEN_DEVICE); }
    bool GetEnableSwitchPoll() const { return HasPermission(ENABLE_POLL_SWITCH); }
    bool GetEnableChangeTagsGroupSettings() const { return HasPermission(CHANGE_TAGS_GROUP_SETTINGS); }
    bool GetAddEmptyGroup() const { return HasPermission(ADD_EMPTY_GROUP); }

    // Copies the settings of every class level both devices share (the stored-settings tables) and
    // the base's own state; a kind overrides it only for state no table holds.
    virtual void Assign(const TDevice& source);
    virtual std::unique_ptr<TDevice> CloneSelf() const = 0;
    // The base's stored settings; each kind that stores settings of its own has a table whose
    // parent is its base's, hides this with its own Settings() and returns it from GetSettingsTable.
    static const TSettingsTable<TDevice>& Settings();
    virtual const TSettingsTable<TDevice>& GetSettingsTable() const { return Settings(); }
    virtual void SaveSettings(INode& writer);
    virtual void LoadSettings(const TXmlNode& node);
    virtual void SavePollSettings(INode& writer);
    virtual void LoadPollSettings(const TXmlNode& node);
    virtual void ClearSettings();
    virtual void GetIDString(std::string& text) { text.clear(); }
    virtual void GetDeviceTypeString(std::string& text);
    void SetConfigDeviceType(INode& writer);
    void LoadSystemTagsSettings(const TXmlNode& node);
    void SaveSystemTagsSettings(INode& writer);

    // ---- channels ----
    // The bound channel of a slot, looked up by its identity (null when it is gone).
    TChannel* GetChannel(int index) const;
    void SetChannel(int index, TChannel* channel);
    const TGuid& GetChannelsGuid(int index) const { return FChannelsGuid[index & 1]; }
    bool GetChannelUse(int index) const { return FUseChannelSettings[index & 1]; }
    void SetChannelUse(int index, bool value) { FUseChannelSettings[index & 1] = value; }
    std::string GetChannelName(int index) const;
    virtual void GetChannel1Name(std::string& text) { text = GetChannelName(0); }
    std::string GetChannel2Name() const { return GetChannelName(1); }
    std::string GetActiveChannelName() const { return GetChannelName(FCurrChannel); }
    // Serial settings of a slot for its exchanges (null without a serial channel).
    const TComPortSettings* GetConnSettings(int index);
    TComPortSettings& GetOwnConnSettings(int index) { return FConnSett[index & 1]; }
    virtual void AssignChannels();
    virtual TChanConnectState GetChannelState(int index);
    // The GUID text of the remote OPC server connection the device reads through; empty for
    // devices that use none.
    virtual std::string GetOPCServerID() const { return {}; }
    virtual bool ChannelsConnected();
    int GetCurrChannel() const { return FCurrChannel; }

    // ---- tags and groups ----
    TTagsList& GetTags() { return FTags; }
    TTagsList& GetSystemTags() { return FSystemTags; }
    TTagsList& GetHistoryTags() { return FHistoryTags; }
    TTagsList& GetBlocksTags() { return FBlocksTags; }
    TGroupList& GetGroups() { return *FGroups; }
    TGroupList& GetSystemGroups() { return FSystemGroups; }
    TGroup* GetSystemGroup() const { return FSystemGroup; }
    TBlocksList& GetReadBlocks() { return FReadBlocks; }
    TBlocksList& GetWriteBlocks() { return FWriteBlocks; }
    virtual std::unique_ptr<TTag> CreateTag() = 0;
    virtual std::unique_ptr<TBlock> CreateBlock() { return nullptr; }
    virtual void AddTag(TTag* tag);  // owned by the device from here on
    virtual void RemoveTag(TTag* tag);
    virtual void AddWriteTag(TTag* tag) { FWriteTags.Add(tag); }
    virtual std::unique_ptr<TGroup> CreateGroup(TGroup* parent);
    virtual std::unique_ptr<TGroupList> CreateGroupsList(bool ownsObjects);
    // The group a tag read from a file goes into, by the full name its element gives (empty when it
    // gives none). Never null, so no tag is dropped: where no group has that name, a nameless step
    // reads as the name a nameless group loads under (GroupDefaultName), and failing that the tag goes
    // into the top group of that name, made if need be; the device logs the tag and its group.
    TGroup* GroupOfLoadedTag(const std::string& groupName, const std::string& tagName);
    void GetTagsByGroup(TGroup* group, std::vector<TTag*>& tags);
    std::size_t GetTagsCountByGroup(TGroup* group);
    void RemoveGroup(TGroup* group);
    void RemoveAllGroups();
    void RemoveBlocksTags();
    // With stopCheck (the load's rebuild) a stop asked for meanwhile ends it between tags (raises).
    virtual void UpdateTagsNames(bool stopCheck = false);
    void UpdateMQTTTopicNames();
    virtual void UpdateGlobalTagsList();
    std::size_t GetAllTagsCount() const;
    std::size_t GetUserTagsCount() const;
    std::size_t GetMQTTTagsCount() const;
    virtual void AddItemFromOPC(TTag* tag);
    virtual void RemoveItemFromOPC(TTag* tag);
    virtual int GetOPCDATagsCount() { return 0; }

    // System tags: the default value is the initial value, quality 192, owned by the device.
    TSystemTag* CreateSystemTag(const std::string& name, const std::string& description, TTagsList* list,
                                TGroup* group, TTagAccessType access, const TVariant& initialValue,
                                TVarType type);
    TSystemTag* MakeIDTag(TVarType type);
    // The ID tag's value as a number, so a client can readdress the device at run time; none while
    // the tag is missing, empty or not a number (requests then use the configured address).
    std::optional<std::uint64_t> GetIDTagNumber();
    TSystemTag* GetIDTag() const { return FIDTag; }
    TSystemTag* GetConnectedTag() const { return FConnectedTag; }
    TSystemTag* GetEnableTag() const { return FEnableTag; }
    TSystemTag* GetPollTag() const { return FPollTag; }
    TSystemTag* GetSentTag() const { return FSentTag; }
    TSystemTag* GetRecTag() const { return FRecTag; }
    TSystemTag* GetBadTag() const { return FBadTag; }
    TSystemTag* GetGoodTag() const { return FGoodTag; }
    // The good-answer counter; 0 without the tag or a number in it. Drivers compare it across an
    // answer to tell a good one from tries used up, whatever state the block is left in.
    std::uint64_t GetGoodPacketsCount() const {
        try {
            return FGoodTag ? FGoodTag->GetValue().AsUInt64() : 0;
        } catch (const std::exception&) {
            return 0;
        }
    }
    TSystemTag* GetChannNumTag() const { return FChannNumTag; }
    // Adds n to a counter tag (SentPackets ...).
    static void IncCounter(TSystemTag* tag, std::uint32_t n = 1);
    virtual void PrepareBlocksTags();
    virtual void MakeBlockTags(TBlock* block, TGroup* group);
    // The pass over the system tags: clients' writes taken, changes reported. Done when one of
    // them changed since the last, and then it visits only those that changed (in the list's order);
    // it visits them all after a command asked for it (MarkSystemTagsDue) and once in every
    // SystemTagsRefreshPasses calls (so what no tag reports by itself, such as a block's error
    // count, still shows at that pace). Block tags likewise, but TryCounter (its block moves it) on
    // every pass.
    virtual void ProcessSystemTags();
    static constexpr std::uint32_t SystemTagsRefreshPasses = 100;  // about a second at the idle pace
    void SystemTagChanged(TSystemTag& tag) override;
    // Passes over the system tags done so far, and the tags they visited (tests).
    std::uint64_t GetSystemTagsWalks() const { return FSystemTagsWalks; }
    std::uint64_t GetSystemTagsVisits() const { return FSystemTagsVisits; }
    virtual void ProcessSystemTag(TTag* tag);
    virtual void ProcessPollTag();
    virtual void ProcessEnableTag();
    // Applies the written block-settings tags ("Enable", "TryCount", ...) to their blocks and
    // publishes "TryCounter".
    virtual void ProcessBlocksTags();
    // Logs a block-settings tag that could not be applied; the walk goes on with the next tag.
    virtual void ReportBlockTagError(const TTag& tag, const std::exception& error);

    // ---- state ----
    bool EnableOnStart();
    bool GetPoll();
    void SetPoll(bool value);
    bool GetEnableUpdatePoll() const { return FPollTag != nullptr; }
    std::string GetConnectionString();
    // A list column's text by its property name ("Name", "IDString", …); none for a name the device
    // has not.
    virtual std::optional<std::string> GetPropertyText(std::string_view name);
    void SetAllPollFlag();
    virtual bool GetConnected();
    virtual void SetConnectionsState(int index, bool value);
    virtual bool GetExclusiveAccessFlag() { return false; }
    bool GetEnablePoll() const { return FEnablePoll; }
    void SetEnablePoll(bool value) { FEnablePoll = value; }
    TChannelSwitch GetChanelSwitch() const { return FChanelSwitch; }
    void SetChanelSwitch(TChannelSwitch value) { FChanelSwitch = value; }

    // ---- run ----
    virtual void Start(bool manual);
    virtual void Stop();
    // The queue step; true when the device's exchange is in flight at its end.
    virtual bool ProcessQueue();
    // After an error escaped a step: the exchange in hand is dropped and its block counted failed,
    // so the device is polled on as usual.
    void RecoverFromStepError();
    void ProcessExecuteTime();
    // The last ProcessExecuteTime's report given again as it was, for a device not stepped since:
    // only a step changes what it reports (whatever else would change it asks for one). Any thread.
    void ReportExecuteTimeAgain();
    // Tick (ms) at which the device next needs its current channel, BlockNeverDue when it does not:
    // by default the earliest due time of its blocks. A driver that runs its own sequence over
    // disabled blocks tells it here, or its channel is released as idle.
    virtual std::int64_t NextExecuteTime();
    TChannelTask* GetTask() const { return FTask.get(); }
    TChannelTask* GetCheckTask() const { return FCheckTask.get(); }

    // ---- the processing thread's schedule ----
    // True for a kind the processing thread may leave unstepped until it is due (NextStepTime) or
    // something comes for it (WantStep); a kind whose steps run a sequence of their own is stepped
    // every cycle.
    virtual bool GetStepsWhenDue() { return false; }
    // After a step: the tick (ms) of the next step the device needs by itself; now while work is in
    // hand, BlockNeverDue while only something coming (WantStep) can give it work.
    virtual std::int64_t NextStepTime(std::int64_t now);
    // Something came for the device's step (an answer, a client's write, a written system tag, its
    // channel's new state): a processing thread that schedules it steps it in its next cycle. Any
    // thread; a change the device's own step makes asks for nothing.
    void WantStep();
    // A step not needed before tick at, which lies past the processing thread's next cycle: the tick
    // is noted for that cycle without waking it, and the device is stepped only when it comes. Any
    // thread; a later step of the device sets its own tick.
    void WantStepUnhurried(std::int64_t at);
    // Asks for the step, or, while a TEndedHere lives on the thread, joins its list instead.
    void TaskEnded() override;
    // While one lives on a thread, the devices whose tasks that thread ends are listed, not asked for a
    // step: the thread that ended them steps them itself or asks for their steps.
    class TEndedHere {
    public:
        explicit TEndedHere(std::vector<TDevice*>& ended);
        TEndedHere(const TEndedHere&) = delete;
        TEndedHere& operator=(const TEndedHere&) = delete;
        ~TEndedHere();

    private:
        std::vector<TDevice*>* FOuter;
    };
    // The step of a device is on this thread (null: none); set by the thread that steps it.
    static void SetSteppingDevice(const TDevice* device);
    // A system tag changed since the last pass over them.
    bool GetSystemTagsPending() const {
        return FSystemTagsChanges.load(std::memory_order_acquire) != FSystemTagsSeen;
    }
    // The processing thread's own marks (that thread only): the tick of the step it holds the device
    // for, and the cycle it was last stepped in.
    std::int64_t FStepAt = BlockNeverDue;
    std::uint64_t FStepCycle = 0;
    // Held around every step of a device the processing thread schedules: by that thread, or by the
    // TCP thread that took the device's answer and steps it on the spot (only when set to, and only
    // trying). Taken before the OPC write section and any tag, pool or channel lock.
    std::mutex FStepLock;
    std::atomic<bool> FStepsOnChannelThread{false};

    // ---- writes and history ----
    virtual std::unique_ptr<TDeviceWriteTask> CreateWriteTask(const std::atomic<bool>* cancelFlag);
    // The queue of clients' tasks (not owned) is read and changed only inside the OPC write section:
    // clients add on their threads while the device's step reads its first task. Each of these
    // takes the section (re-entrant) itself. The first task stays valid outside it: only the
    // device's own step or stop takes it off.
    void AddWriteTask(TDeviceWriteTask* task);
    std::size_t GetWriteTasksCount() const;
    TDeviceWriteTask* GetFirstWriteTask() const;
    virtual void SetErrorForTagWriteOperation(TTag* tag, HRESULT result);
    void SetErrorForBlockWriteOperation(TBlock* block, HRESULT result);
    void SetTagsValueAfterWrite(TBlock* block);
    void RemoveTemporaryBlocks();
    static void ClearBlocksList(TBlocksList& list);
    static void RemoveEmptyBlocks(TBlocksList& list);
    // Every queued write task ends, its results a plain failure (stop, polling off, the run's end).
    virtual void RemoveWriteTasks();
    virtual bool IsActiveWriteBlocks();
    void AddHistoryOperation(THistoryOperation* operation) {
        FHistOperations.Add(operation);
        WantStep();
    }
    // Takes a requester's operation off the queue (the caller holds the OPC write section).
    void RemoveHistoryOperation(THistoryOperation* operation) { FHistOperations.Remove(operation); }
    std::size_t GetHistoryOperationsCount() const { return FHistOperations.GetCount(); }
    TTagsList& GetWriteTags() { return FWriteTags; }

    // ---- logging ----
    std::string MessageString(const std::string& text);
    std::string ErrorMessage(const std::string& text);

    // Fields drivers and the other units use directly, named as the system names them.
    std::uint32_t FMaxReceiveSize = DefaultMaxReceiveSize;
    bool FChannelWasConnected = false;
    bool FAllTagsBad = false;
    bool FPollAfterWrite = false;
    bool FChangeChannel = false;
    int FBlockIndex = 0;
    std::string FMQTTBroker;
    TGuid FMQTTBrokerGuid{};
    bool FMQTTAutoConfig = false;
    TMQTTNamingRule FMQTTNaming = TMQTTNamingRule::mqttNameManual;
    std::int64_t FSecondChannelTime = 0;
    std::uint32_t FSecondChannelPeriod = SecondChannelPeriod;
    bool FSecondChannelFail = false;
    TBlock* FCheckBlock = nullptr;

protected:
    // ---- driver stages and hooks ----
    virtual void PrepareHistoricalTags() {}
    virtual void SpecificInit() = 0;
    virtual void MakeSystemTags();
    virtual TSystemTag* MakeEnableTag();
    virtual void InitSystemTagsState();
    virtual void InitDevice() {}
    virtual void InitBlocksOnStart();
    virtual void InitVariablesOnStart();
    virtual void InitTags(bool manual);
    virtual void InitChannelsOnStart();
    virtual void ProcessHistoryQueue() {}
    virtual void PrepareWriteBlocks();
    virtual void ProcessChannelSwitch();
    virtual bool ProcessChannelsDisconnectedState() = 0;
    virtual void ClearOnChannelsDisconnect();
    // Every queued write task ends with this outcome for each of its tags.
    void EndWriteTasks(TWriteOutcome outcome);
    virtual bool ProcessCheckSecondChannelData(int index) = 0;
    virtual TBlock* GetCheckSecondChannelBlock() = 0;
    virtual void ProcessIncomingData() = 0;
    virtual void ProcessWriteQueue() = 0;
    virtual bool EnableReadData();
    virtual TBlock* SelectReadBlock();
    virtual void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) = 0;
    virtual void SetBlockFailState(TBlock* block, std::uint16_t quality);
    virtual void CopyGroups(const TDevice& source);
    virtual void CopyChannels(const TDevice& source);

    // Queue steps of the base.
    void ProcessChangeConnectedState();
    void CheckSecondChannel();
    int CheckSecondChannelState();
    TChanConnectState CheckChannelState(int index);
    bool IncomingDataPreCheck();
    void ProcessReadQueue();
    void NextChannel();
    // A block's last try failed: a communication failure marks the current channel down and, while a
    // channel is still up and switching is automatic, asks for the other one. True when it did: the
    // failure is then the switch's to handle.
    bool SwitchChannelOnFailure(std::uint16_t quality);
    // Hands a prepared task to the channel of a slot: the slot's serial settings, active, queued
    // on the read or write queue by the task's writeable flag. False without a channel.
    bool QueueTask(TChannelTask* task, int channelIndex);
    // Queues the exchange task for the block on the current channel with the request the task holds
    // (on a repeat the last try's, unchanged) and counts the send. False without a channel: nothing
    // is then in flight.
    bool QueueBlockTask(TBlock* block);
    // The answer stage of drivers that split it in two: handle (true for a good answer), then fail
    // for a bad answer, or for one whose handling raised, before that error goes on.
    void HandleAnswer(const std::function<bool()>& handle, const std::function<void()>& fail);
    // The channel-loss stage: true while a channel of the device is up. Otherwise, within the OPC
    // write section, lost runs on the first pass after the loss (the device shows it), then on every
    // pass the driver's cleanUp (when given) and ClearOnChannelsDisconnect; false.
    bool ProcessChannelsLoss(const std::function<void()>& lost, const std::function<void()>& cleanUp = {});
    // Every read block back to never polled: that quality, no last poll time.
    void ResetReadBlocks(std::uint16_t quality);
    // Null block: every tag of the device. A block's tags still without a value get uncertain
    // instead of good: good quality for a value never read would be a lie.
    void SetTagsQuality(std::uint16_t quality, TBlock* block);
    // The read block a block-settings tag belongs to; null when it is no longer one.
    TBlock* GetSettingTagBlock(const TTag* tag);
    // Sets on the block the setting a block-settings tag stands for ("Enable", "TryCount",
    // "TryDelay", "Period", "ResPeriod") from value; false for another name.
    static bool ApplyBlockSetting(TBlock& block, const std::string& name, const TVariant& value);
    // For drivers that take every block-settings tag on each pass: the tag takes its write value (a
    // Null or empty one is none) and the block the setting, but the one named keep (when given);
    // "TryCounter" reads the block's count back. True when the tag switched the block off.
    static bool TakeBlockSetting(TTag& tag, TBlock& block, const char* keep = nullptr);
    bool TaskInFlight() const { return FTask && FTask->GetActive(); }
    // After a slot's binding changed: the next GetChannel looks its channel up again.
    void ForgetFoundChannels();

    std::uint32_t FPermissions = 0;
    TDeviceType FDeviceType = dtNone;
    TDeviceGroup* FOwner = nullptr;
    std::string FName = "Устройство";
    std::string FDescription;
    bool FOldConnected = false;
    TTagsList FTags{true};
    TTagsList FSystemTags{true};
    TTagsList FHistoryTags{true};
    THistoryOperationsList FHistOperations{false};
    TTagsList FReadHistoryTags{false};
    TTagsList FBlocksTags{true};
    TTagsList FWriteTags{false};
    TObjList<TDeviceWriteTask> FWriteTasks{false};
    TSystemTag* FConnectedTag = nullptr;
    TSystemTag* FMainConnectedTag = nullptr;
    TSystemTag* FResConnectedTag = nullptr;
    TSystemTag* FChannNumTag = nullptr;
    TSystemTag* FChanChangeTag = nullptr;
    TSystemTag* FPollTag = nullptr;
    TSystemTag* FDescTag = nullptr;
    TSystemTag* FEnableTag = nullptr;
    TSystemTag* FIDTag = nullptr;
    TSystemTag* FSentTag = nullptr;
    TSystemTag* FRecTag = nullptr;
    TSystemTag* FBadTag = nullptr;
    TSystemTag* FGoodTag = nullptr;
    TSystemTag* FResetFlag = nullptr;
    int FCurrChannel = 0;
    std::array<bool, 2> FUseChannelSettings{true, true};
    std::array<TComPortSettings, 2> FConnSett;
    std::array<TGuid, 2> FChannelsGuid{};
    std::array<TChannel*, 2> FChannels{nullptr, nullptr};
    // The slots' channels as last found by identity, and the channel lists' change count they were
    // found at (0: not found yet). Any thread may find them; they are the same for all.
    mutable std::array<std::atomic<TChannel*>, 2> FFoundChannels{nullptr, nullptr};
    mutable std::atomic<std::uint64_t> FFoundChannelsCount{0};
    std::array<bool, 2> FConnected{false, false};
    TChannelSwitch FChanelSwitch = csManual;
    TGroup* FSystemGroup = nullptr;
    TGroupList FSystemGroups{true};
    TGroup* FBlocksGroup = nullptr;
    TBlocksList FReadBlocks{true};
    TBlocksList FWriteBlocks{true};
    std::unique_ptr<TGroupList> FGroups;
    std::unique_ptr<TChannelTask> FTask;
    std::unique_ptr<TChannelTask> FCheckTask;
    bool FEnablePoll = true;

    // The next ProcessSystemTags call visits every system tag.
    void MarkSystemTagsDue() {
        FSystemTagsAllDue.store(true, std::memory_order_relaxed);
        FSystemTagsChanges.fetch_add(1, std::memory_order_release);
    }

private:
    // A slot's own serial line settings, as rows of the base's table: a slot with a serial channel
    // and not taking that channel's settings holds its own (SavedOnlyWhen), loaded over the
    // channel's (KeepsHeld) and copied by CopyChannels as the slot's line in force (PartOfAWhole).
    bool HoldsOwnLine(int index) const;
    void StartOwnLineFromChannel(int index);
    template <int Slot>
    static TSettingRow UseChannelRow(const char* key);
    template <int Slot, auto Field>
    static TSettingRow OwnLineRow(const char* key);

    bool FInitialised = false;
    // Set while a step is asked for; FStepRequests is the processing thread's, under its lock.
    friend class TStepRequests;
    std::atomic<bool> FStepAsked{false};
    TStepRequests* FStepRequests = nullptr;
    // What the last ProcessExecuteTime told which channel: the current one's due time, the other's
    // probe time (no channel: nothing).
    struct TReportedExecuteTime {
        std::atomic<TChannel*> Channel{nullptr};
        std::atomic<std::int64_t> Time{0};
    };
    TReportedExecuteTime FReportedExecuteTimes[2];
    // Changes of the system tags (any thread), and the count the last walk started from.
    std::atomic<std::uint32_t> FSystemTagsChanges{1};
    std::atomic<bool> FSystemTagsAllDue{true};
    std::uint32_t FSystemTagsSeen = 0;
    std::uint32_t FSystemTagsPasses = 0;  // since the last pass that visited every tag
    std::uint64_t FSystemTagsWalks = 0;
    std::uint64_t FSystemTagsVisits = 0;
    const std::uint64_t FIdentity = NewObjectIdentity();
};

// CloneSelf of a kind: a new device of the same class, set up as the factory sets one up (Init
// builds what Assign then fills: system tags, groups list, the kind's own set-up), given every
// setting.
template <class T>
std::unique_ptr<TDevice> CloneDevice(const T& self) {
    auto clone = std::make_unique<T>();
    clone->Init();
    clone->Assign(self);
    return clone;
}

}  // namespace orvik
