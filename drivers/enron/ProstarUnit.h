#pragma once
// The PR6100 frequency drive over Modbus: tags bound to the drive's parameter table, each read with
// its own one-register request, and two control tags that make the run/stop and frequency command.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drivers/enron/ProstarParams.h"
#include "drivers/modbus/ModbusDevice.h"

namespace orvik {

namespace ProstarTexts {
inline constexpr const char* TypeName = "Prostar PR6100";
inline constexpr const char* ControlGroup = "Control";
inline constexpr const char* StartTag = "Start/Stop";
inline constexpr const char* StartTagDesc = "Команда запуска";
inline constexpr const char* FreqTag = "Freq";
inline constexpr const char* FreqTagDesc = "Уставка частоты, гц";
inline constexpr const char* ParamLine = "%s (%s)";
// Writes the drive cannot take.
inline constexpr const char* ReadOnlyParam = "Запись в тег \"%s\" невозможна: параметр только для чтения";
inline constexpr const char* ValueOutOfRange =
    "Запись в тег \"%s\" невозможна: значение %s вне допустимого диапазона";
inline constexpr const char* FreqOutOfRange = "Уставка частоты %s Гц вне допустимого диапазона 0..655,35 Гц";
}  // namespace ProstarTexts

class TProstarTag : public TModbusRegister {
public:
    TProstarTag();
    std::unique_ptr<TTag> CloneSelf() const override;
    std::string FullAddrToString() const override;
};

class TProstarPR6100 : public TModbusDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void GetDeviceTypeString(std::string& text) override { text = ProstarTexts::TypeName; }
    void AddTag(TTag* tag) override;
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void Stop() override;
    void PrepareBlocks() override {}
    void GenerateWriteBlocksList() override;
    void ProcessSystemTags() override;
    void ProcessSystemTag(TTag* tag) override;
    bool SavesReadBlocks() const override { return false; }

    std::size_t GetParamsCount() const { return ProstarParams().size(); }
    const TProstarParam* GetParam(std::size_t index) const {
        return index < ProstarParams().size() ? &ProstarParams()[index] : nullptr;
    }
    const TProstarParam* FindParam(std::uint16_t address) const { return FindProstarParam(address); }
    // "name (description)" per entry of the group, with its entry.
    std::vector<std::pair<std::string, const TProstarParam*>> GetParamsList(const std::string& group) const;
    const std::vector<std::string>& GetGroupsList() const { return ProstarGroups(); }
    TSystemTag* GetStartTag() const { return FStartTag; }
    TSystemTag* GetFreqTag() const { return FFreqTag; }

    std::uint32_t FTryDelay = 1000;
    std::uint32_t FTryCount = 3;

protected:
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitBlocksOnStart() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) override;

private:
    void PrepareReadBlocks();
    void PrepareTemporaryBlocks(const std::vector<TModbusRegister*>& tags, bool write);
    void GenerateCmdBlock();
    void MakeCmdBlock();

    bool FStartFlag = false, FOldStartFlag = false;
    double FFreq = 0, FOldFreq = 0;
    TSystemTag* FStartTag = nullptr;
    TSystemTag* FFreqTag = nullptr;
    TGroup* FControlGroup = nullptr;
};

void RegisterProstarPR6100();

}  // namespace orvik
