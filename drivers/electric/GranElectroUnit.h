/*
 * Declares a polled device for two electricity meter models, built from blocks that pair a request
 * with the function decoding its answer. The device moves FCurrentStep from the version through
 * the ratios to stOther, and ordinary tag blocks wait for that because their scaling and even
 * their availability depend on what was read. The common base holds the sequence, the answer
 * checks and the clock correction. The two concrete classes supply their own current values and
 * tariff count, and the second also chooses the ratio codes by firmware. A set command goes
 * through two write blocks, the password first and the time after it.
 */
#pragma once
// The Gran-Electro meters СС-101 and СС-301: a fixed parameter catalogue read block by block, after
// a start sequence (firmware version, Kpr and Ke, KU, KI) that runs again after every loss of the
// meter; energies are scaled by those factors. The meter's clock is corrected, synchronised or set
// through the "Time Correction" system tags, by hand or daily at a configured time.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/DeviceWithParams.h"
#include "drivers/electric/GranProtoUnit.h"

namespace orvik {

namespace GranElectroTexts {
inline constexpr const char* Gran101Type = "СС-101";
inline constexpr const char* Gran301Type = "СС-301";
inline constexpr const char* BadDataSize = "%s: некорректный пакет c информацией";
// Takes six unsigned values in the order day, month, year, hour, minute, second, for example
// 31.02.2024 12:00:00. Arguments passed in another order would still print without an error.
inline constexpr const char* BadSetDate =
    "Ошибка установки времени прибора: Заданы некорректные дата и время %.2u.%.2u.%.4u %.2u:%.2u:%.2u";
// The refusal texts take the meter's decoded error as their argument, while the success texts take
// none and can be used as they stand.
inline constexpr const char* PasswordRefused = "Отказ при отключении защиты: %s";
inline constexpr const char* PasswordAccepted = "Защита успешно отключена";
inline constexpr const char* CorrectRefused = "Отказ при выполнении коррекции времени: %s";
inline constexpr const char* CorrectDone = "Коррекция времени выполнена успешно";
inline constexpr const char* SynchRefused = "Отказ при выполнении cинхронизации времени: %s";
inline constexpr const char* SynchDone = "Синхронизация времени выполнена успешно";
inline constexpr const char* SetRefused = "Отказ при выполнении установки времени: %s";
inline constexpr const char* SetDone = "Установка времени выполнена успешно";
// The three Gated texts form one batch: the header, one line per excluded tag, then the footer
// with the required and the current version, such as 6.00 and 5.10.
inline constexpr const char* GatedHeader = "Устройство \"%s\": Следующие параметры исключены из опроса:";
inline constexpr const char* GatedTag = "Устройство \"%s\": %s;";
inline constexpr const char* GatedFooter =
    "Устройство \"%s\": т.к. требуется версия ПО не ниже %.2f, текущая версия: %.2f.";
inline constexpr const char* LineVoltageExcluded =
    "Тег \"%s\" исключен из опроса: прибор не различает запрос линейных и фазных напряжений";
// System tags.
inline constexpr const char* CorrectionGroup = "Time Correction";
inline constexpr const char* SecondTag = "Second";
inline constexpr const char* SecondDesc = "Секунда для коррекции времени счетчика";
inline constexpr const char* MinuteTag = "Minute";
inline constexpr const char* MinuteDesc = "Минута для коррекции времени счетчика";
inline constexpr const char* HourTag = "Hour";
inline constexpr const char* HourDesc = "Час для коррекции времени счетчика";
inline constexpr const char* DayTag = "Day";
inline constexpr const char* DayDesc = "День для коррекции времени счетчика";
inline constexpr const char* MonthTag = "Month";
inline constexpr const char* MonthDesc = "Месяц для коррекции времени счетчика";
inline constexpr const char* YearTag = "Year";
inline constexpr const char* YearDesc = "Год для коррекции времени счетчика";
// The values a client writes here are those of TCorrectionMode, so the enumeration, this
// description and the tag must change together.
inline constexpr const char* CorrectCmdTag = "CorrectCmd";
inline constexpr const char* CorrectCmdDesc =
    "Команда коррекции времени счетчика: 0 - выключено; 1 - корректировка времени; 2 - синхронизация "
    "времени; 3 - установка времени";
inline constexpr const char* StatusTag = "Status";
inline constexpr const char* StatusDesc = "Результат по крайней коррекции времени";
// The description offers no mode 3: an automatic correction has no date typed in by a user, which
// a set command needs.
inline constexpr const char* AutoCorrectTag = "AutoCorrectMode";
inline constexpr const char* AutoCorrectDesc =
    "Режим автоматическая коррекция времени: 0 - выключено; 1 - корректировка времени; 2 - синхронизация "
    "времени.";
}  // namespace GranElectroTexts

// Declared ahead because a block's MakeRequest takes the device, while the device class below is
// itself built on the blocks.
class TGranElectro;

// One request to the meter together with the decoder of its answer. Several parameters can share a
// block, each finding its own bytes in the answer by its index, so one exchange serves them all.
class TGranBlock : public DeviceWithParams::TParamBlock {
public:
    using TResponse = TGranResponse;
    // Decodes a valid answer; the quality.
    using TCommandFunction = std::function<std::uint16_t(TGranBlock* block, TResponse& response)>;
    // Runs on an invalid answer.
    using TFailFunction = std::function<void(TGranBlock* block, TResponse& response)>;

    TGranBlock(std::uint8_t command, std::uint8_t code, TCommandFunction function, std::uint8_t offset = 0,
               std::uint8_t tariff = 0, std::uint8_t correction = 0);
    // Builds the whole frame for the given device. For address 1 the version block gives 01 03 14
    // 00 00 00 and then two CRC bytes, 3A 40. An empty result means that nothing is to be sent.
    virtual std::vector<std::uint8_t> MakeRequest(TGranElectro& device);

    // These are not constant: the same block can be given another code after construction, which
    // matters for KU and KI, whose code depends on the firmware.
    std::uint8_t FCommand, FCode, FOffset, FTariff, FCorrection;
    TCommandFunction FCmdFunction;
    // The constructor has no argument for this one. Calling an empty std::function throws
    // std::bad_function_call, so test it before the call.
    TFailFunction FFailFunction;
    // The lowest firmware that knows this request. With 6.00 here and a meter reporting 5.10, the
    // block is left out of the poll and its tags are listed in the log.
    double FMinVersion = 0;  // 0: any firmware
    bool FMandatory = false;
};

// Read at every start whether or not a tag needs it.
class TMandatoryGranBlock : public TGranBlock {
public:
    // Takes no offset, tariff or correction: the start blocks are identified by command and code
    // alone.
    TMandatoryGranBlock(std::uint8_t command, std::uint8_t code, TCommandFunction function);
    void CheckPollOnce() override;
};

// The first request after a start or a loss. Its answer is text, for example the bytes 33 2E 32 34
// for "3.24", and the sequence stays at this step until that text can be read as a number.
class TVersionGranBlock : public TMandatoryGranBlock {
public:
    explicit TVersionGranBlock(TCommandFunction function)
        : TMandatoryGranBlock(GranCmdRead, GranCodeVersion, std::move(function)) {}
};
// One answer brings two values, Kpr in the first four data bytes and Ke from byte 4. E8 03 00 00
// 0A 00 00 00 gives Kpr 1000 and Ke 10.
class TKprGranBlock : public TMandatoryGranBlock {
public:
    explicit TKprGranBlock(TCommandFunction function)
        : TMandatoryGranBlock(GranCmdRead, GranCodeKpr, std::move(function)) {}
};
// Created with the integer code. TGran301 asks under the float code instead from
// FloatRatiosVersion on: request code 1A becomes 33.
class TKuGranBlock : public TMandatoryGranBlock {
public:
    explicit TKuGranBlock(TCommandFunction function)
        : TMandatoryGranBlock(GranCmdRead, GranCodeKu, std::move(function)) {}
};
// Follows the same rule as the KU block, with request code 19 for the integer and 32 for the
// float.
class TKiGranBlock : public TMandatoryGranBlock {
public:
    explicit TKiGranBlock(TCommandFunction function)
        : TMandatoryGranBlock(GranCmdRead, GranCodeKi, std::move(function)) {}
};

// Other meter units have write blocks of these names.
namespace GranElectroUnit {

// Carries all three kinds of time command. The byte after the code is the correction mode less
// one: correct sends 00, synchronise 01, set 02. Synchronise ends there with the CRC, six bytes in
// all, while the other two add six bytes of date and time and come to twelve.
class TCorrectTimeBlock : public TGranBlock {
public:
    explicit TCorrectTimeBlock(TCommandFunction function);
    // Empty when there is nothing to send (no mode, or a set date that is no date).
    std::vector<std::uint8_t> MakeRequest(TGranElectro& device) override;
};

// Lifts the meter's write protection. It goes out ahead of a set command only; correcting and
// synchronising are sent without it.
class TPasswordBlock : public TGranBlock {
public:
    explicit TPasswordBlock(TCommandFunction function);
    // The password goes into the frame as its characters, so one of eight characters makes
    // fourteen bytes with the four leading bytes and the CRC.
    std::vector<std::uint8_t> MakeRequest(TGranElectro& device) override;
};

}  // namespace GranElectroUnit

// The part common to both models: settings, start sequence, answer checks, catalogue building and
// clock correction. Derived classes must supply the tariff count and the current values.
class TGranElectro : public TParamsDevice {
public:
    using TResponse = TGranResponse;
    using TCommandFunction = TGranBlock::TCommandFunction;
    using TFailFunction = TGranBlock::TFailFunction;
    // Listed in the order in which the meter is asked. A step is left only after a usable answer,
    // so a refused or unreadable version keeps the device at stVers.
    enum TCurrentStep { stVers, stKpr, stKu, stKi, stOther };
    // The numbers are the values of the "CorrectCmd" tag and are also kept in the settings as the
    // automatic mode, so renumbering them would change the meaning of saved configurations.
    enum TCorrectionMode : std::uint8_t { cmNone = 0, cmdCorrect = 1, cmSynch = 2, cmSet = 3 };

    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    // The password is written encrypted into the "psw" attribute, never as plain text.
    void SaveSettings(INode& writer) override;
    // Missing keys leave the defaults in place, for example address 1.
    void LoadSettings(const TXmlNode& node) override;
    void GetDeviceID(TVariant& value) override { value = TVariant(FID); }
    // Takes over a client's write. A value out of range is dropped and the tag keeps its old one:
    // hour 24 written over 12 leaves 12.
    void ProcessSystemTag(TTag* tag) override;
    // Counts the tariffs without the total. The catalogue makes one more set of energy rows,
    // tariff 0, so 4 here means five sets.
    virtual int GetTariffsCount() const = 0;

    // The set-command date of the correction tags, plus the seconds since the command was taken;
    // false when the tags hold no date.
    bool GetSetTime(TGranClock& clock);
    TCorrectionMode GetCorrectionMode() const { return FCorrCmdMode; }
    TCurrentStep GetCurrentStep() const { return FCurrentStep; }
    TGranBlock* GetVersionBlock() const { return FVersionBlock; }
    TGranBlock* GetKiBlock() const { return FKiBlock; }
    TGranBlock* GetKuBlock() const { return FKuBlock; }
    TGranBlock* GetWriteTimeBlock() const { return FWriteTimeBlock; }
    TGranBlock* GetPasswordBlock() const { return FPasswordBlock; }

    // A new device and an empty "psw" take the application setting "granpassw" (the meters' factory
    // password unless the installation's settings file, which carries the key, says otherwise).
    std::string FPassword;
    // All four are zero until the start sequence has filled them, and energies computed before
    // that would be scaled by zeros.
    double FKe = 0, FKI = 0, FKU = 0, FVersion = 0;
    // The meter's address, the first byte of a request.
    std::uint8_t FID = 1;
    std::uint8_t FHourCorr = 0, FMinCorr = 0, FSecondCorr = 0;
    bool FFloatKiKu = false;
    TCorrectionMode FAutoCorrectTimeMode = cmNone;

protected:
    // ---- the device ----
    void SpecificInit() override;
    void MakeSystemTags() override;
    void InitSystemTagsState() override;
    void InitVariablesOnStart() override;
    void InitBlocksOnStart() override;
    void ClearOnChannelsDisconnect() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    TBlock* SelectReadBlock() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override;
    // Returns the quality for the block. A frame under six bytes counts as a communication
    // failure, while a sound frame with the wrong amount of data counts as a device failure.
    std::uint16_t ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) override;
    void ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) override;
    bool EnableBlockConditions(TBlock* block) override;
    void UpdateTags(TBlock* block) override;
    void GenerateParams() override;

    // ---- the start sequence ----
    virtual std::uint16_t ProcessVersionData(TGranBlock* block, TResponse& response);
    std::uint16_t ProcessKprData(TGranBlock* block, TResponse& response);
    std::uint16_t ProcessKuData(TGranBlock* block, TResponse& response);
    std::uint16_t ProcessKiData(TGranBlock* block, TResponse& response);

    // ---- answers ----
    void CheckPacket(TGranBlock* block, std::span<const std::uint8_t> packet, TResponse& response,
                     std::uint16_t& quality);
    // Compares the data with the size the block expects. A version answer holding three characters
    // instead of four fails here, although its CRC is right.
    std::uint16_t CheckInDataSize(TGranBlock* block, const TResponse& response, std::size_t size);
    void SetBlockValue(TBlock* block, const TVariant& value);

    // ---- the catalogue ----
    virtual void GenerateCurrentValuesGroupParams() = 0;
    // For numbers the index is the byte position in the block's data: Ke is a word at 4, and the
    // reverse reactive energy is at 12, the last of four registers. A null write block makes a
    // parameter that cannot be written.
    TParam* CreateParam(const std::string& name, const std::string& group, const std::string& description,
                        TVarType type, int index, bool readOnly, TGranBlock* readBlock, bool pollOnce,
                        TGranBlock* writeBlock = nullptr);
    // Takes over the block and hands back a plain pointer for parameters and fields to refer to.
    // Holders of that pointer must not delete it.
    TGranBlock* AddReadBlock(std::unique_ptr<TGranBlock> block);
    // The size is the number of data bytes expected, without the frame around them.
    TGranBlock* CreateReadMixedDataBlock(std::uint8_t command, std::uint8_t code, std::size_t size);
    TGranBlock* CreateReadSingleBlock(std::uint8_t command, std::uint8_t code) {
        return CreateReadMixedDataBlock(command, code, 4);
    }
    TGranBlock* CreateReadWordBlock(std::uint8_t command, std::uint8_t code) {
        return CreateReadMixedDataBlock(command, code, 2);
    }
    TGranBlock* CreateReadByteBlock(std::uint8_t command, std::uint8_t code) {
        return CreateReadMixedDataBlock(command, code, 1);
    }
    TGranBlock* CreateReadStringBlock(std::uint8_t code, std::size_t size);
    TGranBlock* CreateReadDateTimeBlock();
    TGranBlock* CreateReadManufactureDateBlock();
    // One block covers one energy group and one tariff and brings four registers of four bytes, so
    // the four rows of a tariff cost a single exchange.
    TGranBlock* CreateReadEnergyDataBlock(std::uint8_t code, std::uint8_t offset, std::uint8_t tariff);
    TGranBlock* CreateReadVersionBlock();
    TGranBlock* CreateKprBlock();
    TGranBlock* CreateKuBlock();
    TGranBlock* CreateKiBlock();
    TGranBlock* CreateWriteDateTimeBlock();
    TGranBlock* CreatePasswordBlock();
    void GenerateConstantsGroupParams();
    // Makes 13 groups of (tariffs + 1) x 4 rows: 260 with four tariffs, 468 with eight.
    void GenerateEnergyValuesGroupParams();
    void GenerateDateTimeGroupParams();

    // ---- time correction ----
    bool IsNeedCorrection();
    // A set command is checked against the date tags at once. If they hold no real date, the
    // reason goes into "Status", "CorrectCmd" returns to 0 and nothing is sent.
    void ProcessCorrectCmdTag(TTag* tag);
    // Puts the text into "Status" and logs it.
    void SetCorrectionStatus(const std::string& text);
    // Mode cmNone, "CorrectCmd" 0.
    void EndCorrection();
    // The status byte decides: 00 clears the way for the time block, anything like 04 ends the
    // command with the refusal text, and the time is not sent.
    std::uint16_t ProcessPasswordData(TGranBlock* block, TResponse& response);
    std::uint16_t ProcessWriteTimeData(TGranBlock* block, TResponse& response);
    // Handles an error answer to a write, recognised by the high bit of the command byte: 01 90 20
    // 05 refuses command 10. The command is ended, not repeated.
    void ProcessWriteFail(TGranBlock* block, TResponse& response);

    std::int64_t FCorrectionStamp = 0;
    std::int64_t FCorrectionCmdStamp = 0;
    TCurrentStep FCurrentStep = stVers;
    bool FWasCorrection = false;
    // These point at blocks the device already owns and are null until the catalogue has been
    // generated.
    TGranBlock* FVersionBlock = nullptr;
    TGranBlock* FKprBlock = nullptr;
    TGranBlock* FKiBlock = nullptr;
    TGranBlock* FKuBlock = nullptr;
    TGranBlock* FTimeBlock = nullptr;
    TGranBlock* FWriteTimeBlock = nullptr;
    TGranBlock* FPasswordBlock = nullptr;
    // Null until the system tags have been made.
    TSystemTag* FCorrYear = nullptr;
    TSystemTag* FCorrMonth = nullptr;
    TSystemTag* FCorrDay = nullptr;
    TSystemTag* FCorrHour = nullptr;
    TSystemTag* FCorrMin = nullptr;
    TSystemTag* FCorrSecond = nullptr;
    // The command now being carried out, cmNone when idle. The time block reads it while building
    // its request, so clearing it early leaves that block with nothing to send.
    TCorrectionMode FCorrCmdMode = cmNone;
    TSystemTag* FCorrCmd = nullptr;
    TSystemTag* FCorrStatus = nullptr;
    TSystemTag* FAutoCorrectTimeModeTag = nullptr;
    TGroup* FCorrectionGroup = nullptr;
};

// The model with four tariffs. It keeps the base handling of the version, so its ratios are read
// as integers whatever firmware answers.
class TGran101 : public TGranElectro {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = GranElectroTexts::Gran101Type; }
    int GetTariffsCount() const override { return 4; }

protected:
    void SpecificInit() override;
    void GenerateCurrentValuesGroupParams() override;
};

// The model with eight tariffs and the larger set of current values. It differs from the base in
// the ratio codes and in a block that stays in the catalogue without being polled.
class TGran301 : public TGranElectro {
public:
    // From this firmware on the ratios are floats under their own codes.
    static constexpr double FloatRatiosVersion = 3.24;

    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = GranElectroTexts::Gran301Type; }
    int GetTariffsCount() const override { return 8; }
    // The line-voltage block: kept for the catalogue, never read.
    TGranBlock* GetLineVoltageBlock() const { return FLineVoltageBlock; }

protected:
    void SpecificInit() override;
    void GenerateCurrentValuesGroupParams() override;
    void InitBlocksOnStart() override;
    void UpdateTags(TBlock* block) override;
    bool EnableBlockConditions(TBlock* block) override;
    // Overridden to choose the ratio codes before KU and KI are asked. Version 3.23 still gets the
    // integer codes 1A and 19, while 3.24 itself already gets 33 and 32.
    std::uint16_t ProcessVersionData(TGranBlock* block, TResponse& response) override;

private:
    // Shares its request code with the phase-voltage block, so its answer would hold phase
    // voltages. Reading it would put wrong numbers into the line-voltage tags.
    TGranBlock* FLineVoltageBlock = nullptr;
};

void RegisterGranElectro();

}  // namespace orvik
