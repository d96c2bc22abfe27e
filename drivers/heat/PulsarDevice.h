#pragma once
// Meters of the Pulsar family in their own protocol: the pulse counter, the V4 and SANEXT mono RM
// heat meters and the water counter. One device base owns the catalogue built in code (the clock
// group first, then the model's rows), groups it into request blocks and binds the user's tags to
// rows by full name at every start.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/DeviceWithParams.h"
#include "drivers/heat/PulsarFrames.h"

namespace orvik {

namespace PulsarDeviceTexts {
inline constexpr const char* SWriteNotSupported = "Запись в тег \"%s\" не поддерживается";
inline constexpr const char* SWriteBeforeRead =
    "Запись в тег \"%s\" отклонена: данные ещё не прочитаны из прибора";
inline constexpr const char* PulseCounterName = "Счётчик импульсов Пульсар";
inline constexpr const char* V4Name = "Теплосчётчик Пульсар V4";
inline constexpr const char* SanextName = "Теплосчётчик SANEXT mono RM";
inline constexpr const char* WaterCounterName = "Счётчик воды Пульсар";
inline constexpr const char* GroupClock = "Системное время";
inline constexpr const char* GroupCurrent = "Текущие значения";
inline constexpr const char* GroupAverage = "Средние значения";
inline constexpr const char* GroupWeights = "Веса импульсов";
inline constexpr const char* GroupSettings = "Настроечные параметры и диагностика";
inline constexpr const char* Channel = "Канал №%d";
inline constexpr const char* DateTime = "Дата и время";
}  // namespace PulsarDeviceTexts

class TPulsarBlock : public DeviceWithParams::TParamBlock {
public:
    std::uint8_t FCmd = 0;
    std::uint8_t FSubCmd = 0;
    std::uint16_t FPacketID = 0;  // of the first sending; repeats carry it again
};

class TPulsarParam : public DeviceWithParams::TParam {
public:
    TPulsarParam(int index, std::string intName, std::string groupName, std::string description,
                 std::uint16_t type, bool enableCorrection, bool readOnly)
        : TParam(std::move(intName), std::move(groupName), std::move(description), readOnly, type, index,
                 false),
          FEnableCorrection(enableCorrection) {}
    TPulsarBlock* ReadBlock() const { return static_cast<TPulsarBlock*>(FReadBlock); }
    TPulsarBlock* WriteBlock() const { return static_cast<TPulsarBlock*>(FWriteBlock); }
    bool FEnableCorrection = false;
};

class TPulsarTag : public DeviceWithParams::TParamTag {
public:
    const TPulsarParam* Param() const { return static_cast<const TPulsarParam*>(FParam); }
    void Assign(const TTag& source) override;
    std::unique_ptr<TTag> CloneSelf() const override;
    void LoadSettings(const TXmlNode& node) override;
    void SaveSettings(INode& node) override;
    std::string GetCorrectValueAsString() const;
    // The value converted to the tag's type; 0 of that type when it does not convert.
    void SetCorrectValue(const TVariant& value);

    TPulsarBlock* FBlock = nullptr;  // the read block of this run; cleared when the catalogue is rebuilt
    TVariant FCorrectValue{0};
};

class TPulsarDevice : public TParamsDevice {
public:
    static constexpr std::uint32_t DefaultTryDelay = 1000;
    static constexpr std::int64_t LoadedID = 1;

    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TPulsarTag>(); }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceID(TVariant& value) override { value = TVariant(FID); }
    void GetIDString(std::string& text) override { text = std::to_string(FID); }
    void Stop() override;

    TPulsarParam* FindPulsarParam(const std::string& fullName) const {
        return static_cast<TPulsarParam*>(FindParam(fullName));
    }
    TPulsarAddress GetAddress();

    std::uint32_t FID = 0;                 // the serial number, all 32 bits of it
    std::array<std::uint8_t, 6> FClock{};  // year - 2000, month, day, hour, minute, second
    // Where packet identifiers come from; the process-wide counter shared with Modbus TCP.
    std::function<std::uint16_t()> FNextPacketID;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitVariablesOnStart() override;
    void InitBlocksOnStart() override;
    void GenerateParams() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override;
    void PrepareWriteBlocks() override;
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    void ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) override;
    bool ProcessCheckSecondChannelData(int index) override;
    void ProcessEnableTag() override;

    // Value lists of functions 1 and 62: the model's entry size.
    virtual std::uint16_t CmdReadCurrentValue(TPulsarBlock* block, std::span<const std::uint8_t> data) = 0;
    virtual std::uint16_t CmdReadSettings(TPulsarBlock* block, std::span<const std::uint8_t> data);
    std::uint16_t CmdReadValues(TPulsarBlock* block, std::span<const std::uint8_t> data,
                                std::size_t entrySize, bool doubleFromSingle = false);
    std::uint16_t CmdReadCurrentTime(TPulsarBlock* block, std::span<const std::uint8_t> data);

    void AddParamGroup(const std::string& name);
    TPulsarBlock* CreateBlockByParams(std::uint8_t cmd, std::uint8_t subCmd, bool writeable);
    TPulsarParam* CreateParam(int index, const std::string& intName, const std::string& groupName,
                              TPulsarBlock* readBlock, TPulsarBlock* writeBlock, std::uint16_t dataType,
                              const std::string& description, bool enableCorrection, bool readOnly);
    // The block of that function and sub-function, made on first use.
    TPulsarBlock* Block(std::uint8_t cmd, std::uint8_t subCmd = 0);

private:
    // Puts one clock tag's written value into the clock record; false when it cannot.
    bool PutClockValue(const TPulsarParam& param, const TVariant& value);

    bool FClockRead = false;  // FClock holds a reading of this run
    bool FAnswerValid = false;
};

class TPulsarPulseCounter : public TPulsarDevice {
public:
    static constexpr std::uint8_t DefaultCounterType = 16;
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = PulsarDeviceTexts::PulseCounterName; }
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void Assign(const TDevice& source) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    // Rebinds the tags to the current catalogue; tags whose row is gone are deleted.
    void BindParams();

    std::uint8_t FCounterType = DefaultCounterType;

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    std::uint16_t CmdReadCurrentValue(TPulsarBlock* block, std::span<const std::uint8_t> data) override {
        return CmdReadValues(block, data, 8);
    }
};

class TPulsarV4 : public TPulsarDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = PulsarDeviceTexts::V4Name; }

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    // The heat meter rows; the V4 adds its pulse inputs and working time.
    void GenerateHeatParams(bool v4);
    std::uint16_t CmdReadCurrentValue(TPulsarBlock* block, std::span<const std::uint8_t> data) override {
        return CmdReadValues(block, data, 4);
    }
};

class TSanextMonoRM : public TPulsarV4 {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = PulsarDeviceTexts::SanextName; }

protected:
    void SpecificInit() override;
    void GenerateParams() override;
};

class TPulsarWaterCounter : public TPulsarDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = PulsarDeviceTexts::WaterCounterName; }

protected:
    void SpecificInit() override;
    void GenerateParams() override;
    std::uint16_t CmdReadCurrentValue(TPulsarBlock* block, std::span<const std::uint8_t> data) override {
        return CmdReadValues(block, data, 4);
    }
    std::uint16_t CmdReadSettings(TPulsarBlock* block, std::span<const std::uint8_t> data) override;
};

void RegisterPulsar();

}  // namespace orvik
