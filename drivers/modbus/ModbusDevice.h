#pragma once
// The Modbus master device: polls one slave over Modbus RTU (serial, or RTU frames over a TCP
// socket) or Modbus TCP, block by block through the run's task pool, decodes answers into its
// register image and from there into its tags, writes before it reads, and probes the reserve
// channel. The framing lives in the Modbus codec; the answer checks are free functions over bytes,
// shared with the drivers built on this device.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/DeviceImportCSVUnit.h"
#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusBlocksUnit.h"
#include "drivers/modbus/ModbusRegister.h"
#include "drivers/modbus/ModbusSpace.h"
#include "drivers/modbus/ModbusTasksPool.h"

namespace orvik {

namespace ModbusDeviceTexts {
// The framing's own texts, reported by the device as they are.
inline constexpr const char* CRCMismatch = ModbusFrameTexts::CRCMismatch;
inline constexpr const char* TCPIdMismatch = ModbusFrameTexts::TCPIdMismatch;
inline constexpr const char* PacketTooSmall = ModbusFrameTexts::PacketTooSmall;
inline constexpr const char* TCPLengthMismatch = ModbusFrameTexts::TCPLengthMismatch;
inline constexpr const char* OtherUnit = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* ExceptionReply = "Устройство ответило кодом ошибки \"%s\"";
inline constexpr const char* FunctionMismatch = "Несовпадение команд в запросе и ответе!";
inline constexpr const char* BitCountMismatch = "Несовпадение количества бит в ответе.";
inline constexpr const char* RegCountMismatch = "Несовпадение количества регистров в ответе.";
inline constexpr const char* BlockAddFailed = "Не удалось добавить блок опроса \"%s\", ошибка: %s";
inline constexpr const char* BlockTagFailed = "Не удалось обновить тег блока - ";
inline constexpr const char* TagErrorStart = "Ошибка в устройстве \"";
inline constexpr const char* TagErrorMiddle = "\", Тег - \"";
inline constexpr const char* TagErrorEnd = "\":";
inline constexpr const char* ModbusErrorTag = "Modbus Error";
inline constexpr const char* ModbusErrorTagDescription = "Код ошибки по Modbus";
inline constexpr const char* LimitClamped = "значение %lld ключа \"%s\" вне диапазона 1..%d, принято %d";
inline constexpr const char* BlocksCSVColumns = ";startreg;endreg;count;cmd;fixed";
inline constexpr const char* TagsCSVHeader =
    "name;type;group;desc;access;pollonce;addr;baddr;size;format;space;waddr;wbaddr;enbits;bitfirst;bitlast;"
    "splitaddr";
}  // namespace ModbusDeviceTexts

// ---- answers (sans I/O; the framing is in Modbus.h) ----

inline constexpr std::size_t ModbusMaxAnswer = 512;     // receive limit of one answer
inline constexpr std::size_t ModbusTempBuffSize = 500;  // work buffer of read requests

// The verdict on a packet (as GetModbusPacket finds it) for the block that asked.
struct TModbusAnswerCheck {
    bool Good = false;
    std::uint16_t Quality = 24;
    const char* Message = nullptr;   // a ModbusDeviceTexts text, or ExceptionReply to format with the code
    std::uint8_t ExceptionCode = 0;  // exception replies only
    bool EndTries = false;           // an exception reply ends the block's tries
};
TModbusAnswerCheck CheckModbusPacket(std::span<const std::uint8_t> packet, std::uint8_t unit,
                                     std::uint8_t function, std::uint16_t count);

// What of a tag's own settings a value read honours: the bit range of a UInt16 and the Unix-time
// flag of a date-time, or neither (devices with Enron addressing read words whole and dates as day
// counts).
enum class TModbusTagReading : std::uint8_t { Full, Plain };
// A tag's value out of the register image at the given register, by its type and format (raises on
// a bad range).
TVariant ReadModbusTagValue(const TModbusSpace& image, const TModbusRegister& tag, std::uint16_t address,
                            TModbusTagReading reading);
// The same at the tag's own register, with all its settings.
inline TVariant ReadModbusTagValue(const TModbusSpace& image, const TModbusRegister& tag) {
    return ReadModbusTagValue(image, tag, tag.FAddr, TModbusTagReading::Full);
}

// ---- the device ----

class TModbusDevice : public TImportCSVDevice, public IModbusTagOwner {
public:
    TModbusDevice() = default;
    ~TModbusDevice() override;

    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    std::unique_ptr<TTag> CreateTag() override;
    std::unique_ptr<TBlock> CreateBlock() override;
    void AddTag(TTag* tag) override;
    void RemoveTag(TTag* tag) override;
    // Safe from any thread: the tag is handed to the processing thread, which takes it at its next
    // step when the device can write (channels up, and not disconnected while it has read blocks).
    void AddWriteTag(TTag* tag) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void Stop() override;
    bool ProcessQueue() override;
    // A plain Modbus device is stepped only when due; the kinds built on it keep their per-cycle step
    // (their sequences run on it).
    bool GetStepsWhenDue() override;
    std::int64_t NextStepTime(std::int64_t now) override;
    void PrepareBlocksTags() override;
    void MakeBlockTags(TBlock* block, TGroup* group) override;
    void ReportBlockTagError(const TTag& tag, const std::exception& error) override;
    bool GetHexAddress() const override { return FHexAddress; }
    std::string MakeBlocksHeader() override;
    std::string MakeTagMainSettingsHeaderForCSV() override;

    bool GetRTUOverIP(int index) const { return FRTUOverIP[index & 1]; }
    void SetRTUOverIP(int index, bool value) { FRTUOverIP[index & 1] = value; }
    std::uint32_t GetPeriod(int index) const { return FDefPeriod[index & 1]; }
    void SetPeriod(int index, std::uint32_t value) { FDefPeriod[index & 1] = value; }
    // The framing the channel carries: RTU on a serial line and on a TCP channel set to carry RTU
    // frames, Modbus TCP otherwise.
    const TModbusFraming& GetFraming(int index);
    const TModbusFraming& GetFraming() { return GetFraming(FCurrChannel); }
    // The transaction id of the next request on the channel: the process's next Modbus TCP id, kept
    // as the one its answer must carry; 0 for a framing without ids.
    std::uint16_t NextTransactionID(const TModbusFraming& framing, int index);
    long FindTagByName(const std::string& name, const TGroup* group) const;
    virtual TModbusRegister* FindTagByAddr(std::uint16_t address, TModbusSpaceType space);
    bool IsConnected(TBlock* block);
    void SetBlockDefaultSettings(TBlock& block) const;
    void SetDeviceDefaultSettingsFromBlock(const TBlock& block);
    void SetPacketError(const char* message);
    void SetPacketError(const std::string& message);
    TModbusSpace& GetModbusSpace() { return *FModbusSpace; }
    // The unit id requests carry: the ID tag's current value.
    std::uint8_t GetUnitID();

    virtual void GenerateWriteBlocksList();
    virtual void UpdateTags(TBlock* block);
    virtual void ProcessExceedTryCounter(TBlock* block, std::uint16_t quality);
    virtual void PrepareBlocks();
    // Devices that build their read blocks at start keep them out of the configuration.
    virtual bool SavesReadBlocks() const { return true; }

    // Settings and state, named as the system names them.
    std::uint32_t FDefTryDelay = 10000;
    std::uint16_t FMaxRegsCount = 125;
    std::uint16_t FMaxCoilsCount = 2000;
    std::uint16_t FRegsBreak = 1;
    std::uint16_t FBitsBreak = 1;
    std::array<std::uint32_t, 2> FDefPeriod{1000, 1000};
    std::uint32_t FDefTryCount = 3;
    bool FDefEnableOPC = false;
    bool FDefEnable = true;
    bool FStarting = false;
    bool FUse05Cmd = true;
    bool FUse06Cmd = true;
    bool FHexAddress = false;
    bool FIgnoreModbusTCPLength = false;
    std::uint8_t FID = 1;
    std::array<bool, 2> FRTUOverIP{false, false};
    int FWriteIndex = 0;
    std::array<std::uint16_t, 2> FMTPCId{0, 0};

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitVariablesOnStart() override;
    void ProcessEnableTag() override;
    void PrepareWriteBlocks() override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;

    void ProcessBlockDataFromCSV(const std::vector<std::string>& fields,
                                 const std::vector<std::string>& values, bool& error) override;
    void ProcessBlocksInfo() override;
    void PostProcessDataFromCSV() override;
    TImportResult ImportFromCSVInternal(TCSVTextFile& file) override;
    void TakeImportedSettings(TImportCSVDevice& source) override;

    // What block building needs of this device.
    TModbusBlocksContext MakeBlocksContext();
    std::vector<TModbusRegister*> ModbusTags() const;
    // Failure of an answer: retried, or the tries are over.
    void ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality);
    // The same, whether or not the block is switched on: the same request again while tries are left.
    void RepeatOrGiveUp(TBlock* block, std::uint16_t quality);
    // The block the finished task answered, taken off the task; null when nobody waits for it now.
    TModbusBlock* TakeAnsweredBlock();
    // A one-job block answered: a write reports success, and the block leaves its list.
    void RetireTemporaryBlock(TBlock* block);
    // A pre-read answered: its tags go back to the write list, and the block leaves the write blocks.
    void WriteAfterPreRead(TModbusBlock* block);
    // The close of a good answer: the block's tags good, the channel up, a one-job block retired.
    void FinishGoodAnswer(TBlock* block);
    // Hands a prepared task to the pool (or straight to the channel outside a run).
    void SendTask(TModbusTask* task, int channelIndex);
    // Loads a request frame into the task and sends it; the answer's length rule follows the framing.
    void SendFrame(TModbusTask* task, std::span<const std::uint8_t> frame, const TModbusFraming& framing,
                   bool ignoreTCPLength, TBlock* block, bool writeable, int channelIndex);
    // Sends the block's read request for that register range over the channel.
    void SendReadRequest(TModbusTask* task, TModbusBlock* block, std::uint16_t address,
                         std::uint16_t quantity, int channelIndex);
    // A write request from the framing and transaction id of the current channel.
    using TWriteFrameMaker =
        std::function<std::vector<std::uint8_t>(const TModbusFraming& framing, std::uint16_t tcpId)>;
    // Sends the write block's request over the current channel; a block no request can carry is not
    // sent, its tags learn it and it leaves the write blocks.
    void SendWriteRequest(TModbusTask* task, TModbusBlock* block, const TWriteFrameMaker& makeFrame);
    void SetBlockModbusError(TModbusBlock* block, std::uint8_t code);
    // The end of a temporary write block's tries for kinds whose failed write tells only its tags'
    // write results: refused or unanswered, and the block leaves; a switch of line is asked as for any
    // block.
    void DropFailedTemporaryWrite(TBlock* block, std::uint16_t quality);
    // What became of a write block given up on: refused by the device, or no usable answer.
    static TWriteOutcome FailedWriteOutcome(const TBlock* block);
    // The image and tags of a block whose read range takes a quality.
    void SetBlockRangeQuality(TBlock* block, std::uint16_t quality);
    // Once per loss of the channels: the image and every read block not connected and polled again
    // from the start (the blocks' last poll time cleared too when clearPollTime), the tags updated.
    void MarkChannelsLost(bool clearPollTime);
    // Polling switched off: the image and every read block uncertain and polled again from the start,
    // the tags updated, both channels not connected, temporary blocks and write tasks dropped.
    void MarkPollingOff();
    // A lost link: the read blocks polled once get the communication-failure quality and are polled
    // again (their last poll time cleared too when clearPollTime). The blocks, for their tags to
    // show it.
    std::vector<TBlock*> MarkPolledOnceBlocksLost(bool clearPollTime);
    // Block-settings tags the common step does not know: "Modbus Error", and a read block switched
    // off while the device is connected.
    void ProcessModbusBlocksTags();
    void TakeManualWriteTags();

    std::unique_ptr<TModbusSpace> FModbusSpace = std::make_unique<TModbusSpace>();
    std::array<std::uint8_t, ModbusTempBuffSize> FTempBuff{};
    std::array<std::uint8_t, ModbusMaxAnswer> FAnswer{};

private:
    // The image and every read block take the quality; each block loses its polled-once mark, and
    // its last poll time when clearPollTime.
    void SetAllReadBlocksQuality(std::uint16_t quality, bool clearPollTime);
    // Says in the log which block size limits the file gave beyond the protocol's.
    void ReportClampedLimits(const TXmlNode& node);

    bool FBulkTagChange = false;  // tags arrive one by one: blocks are built once at the end
    std::unordered_map<const TBlock*, TSystemTag*> FModbusErrorTags;
    std::mutex FManualWriteLock;
    std::vector<TTag*> FManualWriteTags;  // handed in by AddWriteTag, taken by the processing thread
};

// Puts the device into the configuration's factory.
void RegisterModbusDevice();

}  // namespace orvik
