#pragma once
// The I-7000 module families: analog inputs (I-7017), digital inputs with counters (I-7041),
// digital outputs (I-7043), inputs and outputs with counters (I-7050) and the I-7012. Each fixes
// its groups, tags and read blocks, the command of every block and how its reply reads.
#include <cstdint>
#include <memory>
#include <string>

#include "drivers/dcon/DCONDevice.h"
#include "foundation/XmlUnit.h"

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

// The module classes of several models (TModel, DefaultModel to LastModel) of a device type:
// the model goes with the copy, is saved as "moduletype" and loaded before the module, which is
// built for it (SetDeviceType of the class rebuilds it when the model changes on a live module).
template <class TSelf, class TBase, TDeviceType Type, typename TModel, TModel DefaultModel, TModel LastModel>
class TDCONModelModule : public TBase {
public:
    using TBase::TBase;
    std::unique_ptr<TDevice> CloneSelf() const override {
        return CloneDevice(static_cast<const TSelf&>(*this));
    }
    void Assign(const TDevice& source) override {
        TBase::Assign(source);
        // The source is a module of this class when its table chain holds this level.
        if (source.GetSettingsTable().Includes(Settings())) this->CopyModule(source);
    }
    static const TSettingsTable<TDevice>& Settings() {
        using R = TSettingRows<TDevice, TDCONModelModule>;
        static const typename R::TTable table =
            R::Table(&TBase::Settings(),
                     {
                         R::Int("moduletype", R::template Field<&TDCONModelModule::FModel>(), DefaultModel)
                             .Range(0, LastModel),
                     });
        return table;
    }
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& writer) override {
        TBase::SaveSettings(writer);
        Settings().Save(this, writer);
    }
    void LoadSettings(const TXmlNode& node) override {
        Settings().Load(this, node);
        this->LoadModule(node);
    }
    TModel GetModuleType() const { return FModel; }

protected:
    void SpecificInit() override {
        TBase::SpecificInit();
        this->FDeviceType = Type;
        this->FID = 1;
        FModel = DefaultModel;
        this->GenerateConfig();
        this->PrepareBlocks();
    }

    TModel FModel = DefaultModel;
};

class TI7017Device : public TDCONDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void Assign(const TDevice& source) override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void GetDeviceTypeString(std::string& text) override { text = "I7017"; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void GenerateConfig() override;

    TI7017Type FI7017 = I7017CRF;

protected:
    void SpecificInit() override;
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override;
    std::string PrepareWriteCmd(TDCONBlock*) override { return {}; }
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;

private:
    void PrepareTags() override;
};

// The modules whose every input has a counter: a DI and a COUNTER tag per input, read by a status
// block and then one counter block per input; a counter tag written clears that counter.
class TDCONCounterModule : public TDCONDevice {
protected:
    // firstCounter: the position of the first counter tag (the tags before the inputs come first).
    explicit TDCONCounterModule(long firstCounter) : FFirstCounter(firstCounter) {}

    // The blocks are made anew first: the model may differ. Tags keep the source's groups.
    void CopyModule(const TDevice& source) override;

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

class TI7041Device
    : public TDCONModelModule<TI7041Device, TDCONCounterModule, dtI7041, TI7041Type, tI7041, tI7052> {
public:
    TI7041Device() : TDCONModelModule(1) {}
    void GetDeviceTypeString(std::string& text) override { text = "I7041"; }
    void SetDeviceType(TI7041Type value);

protected:
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override { return CounterReadCmd(block); }
    std::string PrepareWriteCmd(TDCONBlock* block) override;
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;
    void PrepareWriteBlocks() override;

private:
    void GenerateConfig() override;
    void PrepareTags() override;
    void PrepareBlocks() override;
};

class TI7043Device : public TDCONModelModule<TI7043Device, TDCONDevice, dtI7043, TI7043Type, tI7043, tI7043> {
public:
    void GetDeviceTypeString(std::string& text) override { text = "I7043"; }
    void Start(bool manual) override;
    void SetDeviceType(TI7043Type value);

    std::uint16_t FDOState = 0;  // the outputs as last read or confirmed
    std::uint16_t FDO = 0;       // the outputs being written

protected:
    bool ProcessData(TDCONBlock* block, const std::string& reply, std::uint16_t& quality) override;
    std::string PrepareReadCmd(TDCONBlock* block) override;
    std::string PrepareWriteCmd(TDCONBlock* block) override;
    void SetTagsQuality(TBlock* block, std::uint16_t quality) override;
    void PrepareWriteBlocks() override;

private:
    void GenerateConfig() override;
    void PrepareTags() override;
    void PrepareBlocks() override;
    void SetDOState();

    bool FOutputsRead = false;  // a write starts from the outputs read in this run
};

class TI7050Device
    : public TDCONModelModule<TI7050Device, TDCONCounterModule, dtI7050, TI7050Type, tI7044, tI7055> {
public:
    TI7050Device() : TDCONModelModule(OutputsCount + 1) {}
    void GetDeviceTypeString(std::string& text) override { text = "I7055"; }
    void Start(bool manual) override;
    void SetDeviceType(TI7050Type value);

    std::uint16_t FDI = 0;  // low byte the outputs, high byte the inputs
    std::uint8_t FDO = 0;   // the outputs being written

protected:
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
    void GenerateConfig() override;
    void PrepareTags() override;
    void PrepareBlocks() override;
    void SetDOState();

    TBlock* FAIBlock = nullptr;
    TBlock* FDIDOBlock = nullptr;
    TBlock* FCounterBlock = nullptr;
    bool FOutputsRead = false;
};

// Registers the five module classes with the configuration's device factory.
void RegisterDCON();

}  // namespace orvik
