#pragma once
// The I-7000 module families: analog inputs (I-7017), digital inputs with counters (I-7041),
// digital outputs (I-7043), inputs and outputs with counters (I-7050) and the I-7012. Each fixes
// its groups, tags and read blocks, the command of every block and how its reply reads.
#include <cstdint>
#include <memory>
#include <string>

#include "drivers/dcon/DCONDevice.h"

namespace orvik {

// What a DCON block asks (FCmd).
enum TDCONCommand : std::uint16_t {
    dcmdAnalogRead = 0,
    dcmdStatusRead = 1,
    dcmdCounterRead = 2,
    dcmdCounterClear = 3,
    dcmdOutputsRead = 4,
    dcmdOutputsWrite = 5,
    dcmdI7012Status = 9,
    dcmdI7012CounterRead = 10,
    dcmdI7012CounterClear = 11,
    dcmdI7012OutputsWrite = 12,
};

namespace DCONModuleTexts {
inline constexpr const char* AnalogInput = "Аналоговый вход";
inline constexpr const char* AnalogInputN = "Аналоговый вход №";
inline constexpr const char* DigitalInput = "Дискретный вход";
inline constexpr const char* DigitalInputN = "Дискретный вход №";
inline constexpr const char* DigitalOutputN = "Дискретный выход №";
inline constexpr const char* Counter = "Счетчик";
inline constexpr const char* CounterN = "Счетчик №";
}  // namespace DCONModuleTexts

enum TI7017Type : std::uint8_t { I7017CRF = 0, I7017Z10 = 1, I7017Z20 = 2 };
enum TI7041Type : std::uint8_t { tI7041 = 0, tI7053 = 1, tI7052 = 2 };
enum TI7043Type : std::uint8_t { tI7042 = 0, tI7043 = 1 };
enum TI7050Type : std::uint8_t { tI7044 = 0, tI7050 = 1, tI7055 = 2 };

int I7017InputsCount(TI7017Type type);
int I7041InputsCount(TI7041Type type);
int I7043OutputsCount(TI7043Type type);
int I7050InputsCount(TI7050Type type);

class TI7017Device : public TDCONDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = "I7017"; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GenerateConfig();

    TI7017Type FI7017 = I7017CRF;

protected:
    void SpecificInit() override;
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override;
    std::string PrepareWriteCmd(TDCONBlock*) override { return {}; }
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;

private:
    void PrepareTags();
};

// The modules whose every input has a counter: a DI and a COUNTER tag per input, read by a status
// block and then one counter block per input; a counter tag written clears that counter.
class TDCONCounterModule : public TDCONDevice {
protected:
    // firstCounter: the position of the first counter tag (the tags before the inputs come first).
    explicit TDCONCounterModule(long firstCounter) : FFirstCounter(firstCounter) {}

    // What each module builds from its type.
    virtual void GenerateConfig() = 0;
    virtual void PrepareTags() = 0;
    virtual void PrepareBlocks() = 0;
    // After the module type was taken from a module of the same class: its blocks and tags.
    void CopyModule(const TDevice& source);
    // After the module type was set: groups, tags and blocks made in code, then their settings.
    void LoadModule(const TXmlNode& node);

    void AppendInput(int number);
    void PrepareCounterBlocks(const std::string& statusName, int inputs);
    std::string CounterReadCmd(TDCONBlock* block);
    std::string CounterClearCmd(TDCONBlock* block);
    // The counter tag a counter block reads; null when the block or the tag is missing.
    TTag* CounterTag(TDCONBlock* block);
    // The status bits go, lowest first, to the tags isStatus picks, in tag order.
    void SetStatusBits(std::uint16_t mask, bool (*isStatus)(const TTag*));
    // A counter block marks its own counter tag; the status block the tags isStatus picks.
    void SetCounterModuleQuality(TBlock* block, std::uint16_t quality, bool (*isStatus)(const TTag*));
    // Every tag still waiting to be written is a counter to clear.
    void QueueCounterClears();

private:
    long FFirstCounter;
};

class TI7041Device : public TDCONCounterModule {
public:
    TI7041Device() : TDCONCounterModule(1) {}
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = "I7041"; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void SetDeviceType(TI7041Type value);
    TI7041Type GetModuleType() const { return FI7041; }

protected:
    void SpecificInit() override;
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override { return CounterReadCmd(block); }
    std::string PrepareWriteCmd(TDCONBlock* block) override;
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;
    void PrepareWriteBlocks() override;

private:
    void GenerateConfig() override;
    void PrepareTags() override;
    void PrepareBlocks() override;

    TI7041Type FI7041 = tI7041;
};

class TI7043Device : public TDCONDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = "I7043"; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void SetDeviceType(TI7043Type value);
    TI7043Type GetModuleType() const { return FI7043; }

    std::uint16_t FDOState = 0;  // the outputs as last read or confirmed
    std::uint16_t FDO = 0;       // the outputs being written

protected:
    void SpecificInit() override;
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override;
    std::string PrepareWriteCmd(TDCONBlock* block) override;
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;
    void PrepareWriteBlocks() override;

private:
    void GenerateConfig();
    void PrepareTags();
    void PrepareBlocks();
    void SetDOState();

    TI7043Type FI7043 = tI7043;
    bool FOutputsRead = false;  // a write starts from the outputs read in this run
};

class TI7050Device : public TDCONCounterModule {
public:
    TI7050Device() : TDCONCounterModule(OutputsCount + 1) {}
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = "I7055"; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void Start(bool manual) override;
    void SetDeviceType(TI7050Type value);
    TI7050Type GetModuleType() const { return FI7050; }

    std::uint16_t FDI = 0;  // low byte the outputs, high byte the inputs
    std::uint8_t FDO = 0;   // the outputs being written

protected:
    void SpecificInit() override;
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override { return CounterReadCmd(block); }
    std::string PrepareWriteCmd(TDCONBlock* block) override;
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;
    void PrepareWriteBlocks() override;

private:
    static constexpr int OutputsCount = 8;
    void GenerateConfig() override;
    void PrepareTags() override;
    void PrepareBlocks() override;
    void SetDISate();

    TI7050Type FI7050 = tI7044;
    bool FOutputsRead = false;
};

class TI7012Device : public TDCONDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    void GetDeviceTypeString(std::string& text) override { text = "I7012"; }
    void Start(bool manual) override;

    std::uint8_t FDOState = 0;  // confirmed outputs
    std::uint8_t FDOWrite = 0;  // outputs being written

protected:
    void SpecificInit() override;
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override;
    std::string PrepareWriteCmd(TDCONBlock* block) override;
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;
    void PrepareWriteBlocks() override;

private:
    void GenerateConfig();
    void PrepareTags();
    void PrepareBlocks();
    void SetDOState();

    TBlock* FAIBlock = nullptr;
    TBlock* FDIDOBlock = nullptr;
    TBlock* FCounterBlock = nullptr;
    bool FOutputsRead = false;
};

// Registers the five module classes with the configuration's device factory.
void RegisterDCON();

}  // namespace orvik
