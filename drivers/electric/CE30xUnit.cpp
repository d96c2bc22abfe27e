#include "drivers/electric/CE30xUnit.h"

#include <cmath>
#include <cstdlib>

#include "core/Config.h"
#include "core/DeviceTypes.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"

namespace orvik {

using namespace IEC61107;
using namespace IEC61107Blocks;
using namespace CE30xUnit;

namespace {
// The catalogue of the CE303, transcribed once from the meter's command list.
constexpr const char* GroupInfo = "Информация";
constexpr const char* GroupDateTime = "Дата и время";
constexpr const char* GroupNetwork = "Параметры сети";

struct TSingleParam {
    const char* Command;
    const char* Name;
    TVarType Type;
    const char* Description;  // null: the name
};

constexpr TSingleParam InformationParams[] = {
    {"SNUMB", "Технологический номер", varOleStr, nullptr},
    {"IDENT", "Тип", varOleStr, "Тип счётчика"},
    {"MODEL", "Модель", varWord, "Модель счётчика"},
    {"COMPL", "Расширенная модель", varWord, "Расширенная модель счётчика"},
    {"ID_FW", "Идентификатор ПО", varOleStr, "Идентификатор ПО счётчика"},
    {"SCSD_", "Технологическая версия", varOleStr, nullptr},
};

struct TArrayCommand {
    const char* Command;
    std::vector<const char*> Names;  // by index from 0; one name alone has index -1
};

const std::vector<TArrayCommand>& NetworkCommands() {
    static const std::vector<TArrayCommand> commands = {
        {"POWEP", {"Мощность активная потребленная", "Мощность активная отпущеная"}},
        {"POWPP", {"Мощность активная фаза A", "Мощность активная фаза B", "Мощность активная фаза C"}},
        {"POWEQ", {"Мощность реактивная потребленная", "Мощность реактивная отпущеная"}},
        {"POWPQ", {"Мощность реактивная фаза A", "Мощность реактивная фаза B", "Мощность реактивная фаза C"}},
        {"VOLTA", {"Напряжение фаза A", "Напряжение фаза B", "Напряжение фаза C"}},
        {"CORUU",
         {"Угол между напряжениями фазы A и B", "Угол между напряжениями фазы B и C",
          "Угол между напряжениями фазы C и A"}},
        {"CURRE", {"Сила тока фаза A", "Сила тока фаза B", "Сила тока фаза C"}},
        {"FREQU", {"Частота"}},
        {"COS_f",
         {"Коэффициент активной мощности", "Коэффициент активной мощности фаза A",
          "Коэффициент активной мощности фаза B", "Коэффициент активной мощности фаза C"}},
        {"CORIU",
         {"Угол между векторами тока и напр фаза A", "Угол между векторами тока и напр фаза B",
          "Угол между векторами тока и напр фаза C"}},
        {"TAN_f",
         {"Коэффициент мощности tan", "Коэффициент мощности tan фаза A", "Коэффициент мощности tan фаза B",
          "Коэффициент мощности tan фаза C"}},
        {"VNULL", {"Напряжение нулевого провода"}},
    };
    return commands;
}

enum TEnergyBlockKind { ekPlain, ekPrevMonth, ekPrevDay };

struct TEnergyGroup {
    const char* Name;
    TEnergyBlockKind Kind;
    const char* Commands[4];
};

constexpr TEnergyGroup EnergyGroups[] = {
    {"Энергия нарастающим итогом", ekPlain, {"ET0PE", "ET0PI", "ET0QE", "ET0QI"}},
    {"Энергия нар-й итог на конец пред-го месяц", ekPrevMonth, {"ENMPE", "ENMPI", "ENMQE", "ENMQI"}},
    {"Энергия нар-й итог на конец пред-х суток", ekPrevDay, {"ENDPE", "ENDPI", "ENDQE", "ENDQI"}},
    {"Энергия за текущий месяц", ekPlain, {"ECMPE", "ECMPI", "ECMQE", "ECMQI"}},
    {"Энергия за текущие сутки", ekPlain, {"ECDPE", "ECDPI", "ECDQE", "ECDQI"}},
    {"Энергия за предыдущий месяц", ekPrevMonth, {"EAMPE", "EAMPI", "EAMQE", "EAMQI"}},
    {"Энергия за предыдущие сутки", ekPrevDay, {"EADPE", "EADPI", "EADQE", "EADQI"}},
};

// By the command's last two letters: PE, PI, QE, QI.
constexpr const char* CE30xEnergyKinds[4] = {"Активная потребленная", "Активная отпущенная",
                                             "Реактивная потребленная", "Реактивная отпущенная"};

constexpr const char* WeekDays[7] = {"Понедельник", "Вторник", "Среда",      "Четверг",
                                     "Пятница",     "Суббота", "Воскресенье"};

std::int32_t IndexOf(const TTag* tag) {
    const auto* param = static_cast<const TIEC61107Tag*>(tag)->FParam;
    return param ? param->FParamIndex : -1;
}

void SetTag(TTag* tag, const TVariant& value, std::uint16_t quality) {
    tag->SetValue(value);
    tag->SetQuality(quality);
}

void CE30xSetNull(TTag* tag) {
    try {
        SetTag(tag, TVariant::Null(), OPC_QUALITY_UNCERTAIN);
    } catch (const std::exception&) {
    }
}

// Each tag of the block through the decoder; an exception leaves that tag Null at 64.
template <typename F>
void CE30xForEachTag(TIEC61107Block& block, F&& decode) {
    for (std::size_t i = 0; i < block.GetTags().GetCount(); ++i) {
        TTag* tag = block.GetTags().GetItem(static_cast<long>(i));
        try {
            decode(tag);
        } catch (const std::exception&) {
            CE30xSetNull(tag);
        }
    }
}

int FieldNumber(const std::string& text) {
    return static_cast<int>(StrToInt(text));
}
}  // namespace

TCE303Clock& CE303Clock() {
    static TCE303Clock clock;
    return clock;
}

TDateTime CE303Now() {
    const TCE303Clock& clock = CE303Clock();
    return clock ? clock() : TDateTime::Now();
}

// ---- decoders ----

TDataProcessMethod ProcessTRSUMMethod() {
    return [](TIEC61107Block& block, const std::vector<std::string>& lines) {
        std::string name, value;
        if (!TIEC61107Helper::CheckAndExtractSingleParam(lines, block, name, value)) return;
        CE30xForEachTag(block, [&](TTag* tag) { SetTag(tag, TVariant(value != "0"), OPC_QUALITY_GOOD); });
    };
}

TDataProcessMethod ProcessDateMethod() {
    return [](TIEC61107Block& block, const std::vector<std::string>& lines) {
        std::string name, value;
        if (!TIEC61107Helper::CheckAndExtractSingleParam(lines, block, name, value)) return;
        const std::vector<std::string> fields = SplitString(value, ".");
        CE30xForEachTag(block, [&](TTag* tag) {
            const std::int32_t index = IndexOf(tag);
            if (index == -1) {
                if (fields.size() != 4) return CE30xSetNull(tag);
                SetTag(tag,
                       TVariant(TDateTime::Encode(2000 + FieldNumber(fields[3]), FieldNumber(fields[2]),
                                                  FieldNumber(fields[1]))),
                       OPC_QUALITY_GOOD);
                return;
            }
            if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return CE30xSetNull(tag);
            switch (index) {
                case 0: {
                    const int day = FieldNumber(fields[0]);
                    if (day >= 1 && day <= 7) tag->SetValue(TVariant(WeekDays[day - 1]));
                    tag->SetQuality(OPC_QUALITY_GOOD);
                    break;
                }
                case 3:
                    SetTag(tag, TVariant(2000 + FieldNumber(fields[3])), OPC_QUALITY_GOOD);
                    break;
                default:
                    SetTag(tag, TVariant(fields[static_cast<std::size_t>(index)]), OPC_QUALITY_GOOD);
                    break;
            }
        });
    };
}

TDataProcessMethod ProcessTimeMethod() {
    return [](TIEC61107Block& block, const std::vector<std::string>& lines) {
        std::string name, value;
        if (!TIEC61107Helper::CheckAndExtractSingleParam(lines, block, name, value)) return;
        const std::vector<std::string> fields = SplitString(value, ":");
        CE30xForEachTag(block, [&](TTag* tag) {
            const std::int32_t index = IndexOf(tag);
            if (index == -1) return SetTag(tag, TVariant(value), OPC_QUALITY_GOOD);
            if (index < 0 || static_cast<std::size_t>(index) >= fields.size()) return CE30xSetNull(tag);
            SetTag(tag, TVariant(fields[static_cast<std::size_t>(index)]), OPC_QUALITY_GOOD);
        });
    };
}

// ---- dated reads ----

void TReadMonthDataBlock::PrepareBuffer(unsigned month, unsigned year) {
    SetRequest(
        TIEC61107Helper::MakeCommandFrame("R1", FCommand + fmt::sprintf("(%2u.%2u)", month, year - 2000)));
}

void TReadPrevMonthBlock::PrepareReadBuffer() {
    const TDateTimeParts now = CE303Now().Decode();
    const bool january = now.Month == 1;
    PrepareBuffer(january ? 12 : now.Month - 1, january ? now.Year - 1 : now.Year);
}

void TReadDayDataBlock::PrepareBuffer(unsigned day, unsigned month, unsigned year) {
    SetRequest(TIEC61107Helper::MakeCommandFrame(
        "R1", FCommand + fmt::sprintf("(%2u.%2u.%2u)", day, month, year - 2000)));
}

void TReadPrevDayBlock::PrepareReadBuffer() {
    const TDateTimeParts day = TDateTime(CE303Now().Value() - 1.0).Decode();
    PrepareBuffer(day.Day, day.Month, day.Year);
}

// ---- clock correction ----

TCorrectTimeBlock::TCorrectTimeBlock(TCE303Device* device) : TReadWriteBlock(device), FOwner(device) {
    FCommand = "TIME_";
    FDataProcess = [this](TIEC61107Block& block, const std::vector<std::string>& lines) {
        std::string name, value;
        FDiffTime = NoDiff;
        if (!TIEC61107Helper::CheckAndExtractSingleParam(lines, block, name, value)) return;
        TDateTime meter;
        if (!TryStrToDateTime(value, meter)) return;
        const double computerDay = CE303Now().TimePart();
        const double meterDay = meter.TimePart();
        // Whole milliseconds first, so a difference of exactly n seconds stays n.
        const auto ms = static_cast<std::int64_t>(std::llround((computerDay - meterDay) * MSecsPerDay));
        FDiffTime = ms / 1000;
    };
}

std::uint32_t TCorrectTimeBlock::GetWriteBuffSize() const {
    return FCurrentStep == stepCorrect ? static_cast<std::uint32_t>(FCorrectBuff.size())
                                       : TBlock::GetWriteBuffSize();
}

std::size_t TCorrectTimeBlock::GetWriteBuff(std::span<std::uint8_t> data) const {
    if (FCurrentStep != stepCorrect) return TBlock::GetWriteBuff(data);
    const std::size_t n = std::min(data.size(), FCorrectBuff.size());
    std::copy_n(FCorrectBuff.begin(), n, data.begin());
    return n;
}

std::span<const std::uint8_t> TCorrectTimeBlock::GetWriteBuffPointer() const {
    return FCurrentStep == stepCorrect ? std::span<const std::uint8_t>(FCorrectBuff)
                                       : TBlock::GetWriteBuffPointer();
}

void TCorrectTimeBlock::PrepareCorrectBuffer() {
    FCorrectBuff = TIEC61107Helper::MakeCommandFrame("W1", fmt::sprintf("CTIME(%d)", FDiffTime));
}

void TCorrectTimeBlock::SetStatusMessage(const std::string& text) {
    if (FOwner) FOwner->SetCorrectionStatus(text);
}

std::uint8_t TCorrectTimeBlock::ProcessIncomingData(std::span<const std::uint8_t> data,
                                                    std::uint16_t& quality) {
    if (FCurrentStep == stepCorrect) return ProcessCorrectTimeReply(data, quality);
    const std::uint8_t result = TReadWriteBlock::ProcessIncomingData(data, quality);
    if (result != ResultDone) return result;
    std::int64_t diff = FDiffTime;
    if (std::llabs(diff) >= NoDiff) {
        SetStatusMessage(CE303Texts::NoDifference);
        FCorrectBuff.clear();
        return ResultBad;
    }
    const std::int64_t limit = FOwner ? FOwner->FMaxCorrection : TCE303Device::DefaultMaxCorrection;
    if (std::llabs(diff) > limit) {
        if (std::llabs(diff) > 3600) {
            SetStatusMessage(CE303Texts::OverHour);
            FCorrectBuff.clear();
            return ResultBad;
        }
        SetStatusMessage(fmt::sprintf(CE303Texts::OverLimit, static_cast<unsigned>(limit)));
        diff = diff > 0 ? limit : -limit;
    }
    FDiffTime = diff;
    PrepareCorrectBuffer();
    FCurrentStep = stepCorrect;
    return ResultNextStep;
}

std::uint8_t TCorrectTimeBlock::ProcessCorrectTimeReply(std::span<const std::uint8_t> data,
                                                        std::uint16_t& quality) {
    quality = OPC_QUALITY_DEVICE_FAILURE;
    if (data.size() == 1 && data[0] == ACK) {
        SetStatusMessage(CE303Texts::Corrected);
        quality = OPC_QUALITY_GOOD;
        FCurrentStep = stepRead;
        return ResultDone;
    }
    if (data.size() == 1 && data[0] == NAK) {
        SetStatusMessage(CE303Texts::Refused);
        Reset();
        return ResultRefused;
    }
    if (FTryCounter >= FTryCount) FCurrentStep = stepRead;
    return ResultBad;
}

// ---- device ----

std::unique_ptr<TDevice> TCE303Device::CloneSelf() const {
    return CloneDevice(*this);
}

void TCE303Device::SpecificInit() {
    TIEC61107Device::SpecificInit();
    FDeviceType = dtCE303;
    FMaxCorrection = DefaultMaxCorrection;
    FWasCorrection = false;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
}

void TCE303Device::PrepareInternalBlocks() {
    TIEC61107Device::PrepareInternalBlocks();
    FCorrectTimeBlock = AddInternalBlock(std::make_unique<TCorrectTimeBlock>(this));
}

void TCE303Device::GenerateParams() {
    GenerateInformationParams();
    GenerateDateTimeParams();
    GenerateQualityParams();
    GenerateCalcGroupParams();
}

void TCE303Device::GenerateInformationParams() {
    for (const TSingleParam& p : InformationParams) {
        TReadWriteBlock* block = CreateReadWriteBlock(p.Command);
        block->FDataProcess = ProcessSimpleStringMethod();
        CreateParam(p.Name, GroupInfo, p.Description ? p.Description : p.Name, p.Type, true, -1)->FBlock =
            block;
    }
}

void TCE303Device::GenerateDateTimeParams() {
    struct TField {
        const char* Name;
        std::int32_t Index;
        TVarType Type;
    };
    auto add = [&](const char* command, TDataProcessMethod decoder, std::initializer_list<TField> fields,
                   const char* description = nullptr) {
        TReadWriteBlock* block = CreateReadWriteBlock(command);
        block->FDataProcess = std::move(decoder);
        for (const TField& f : fields)
            CreateParam(f.Name, GroupDateTime, description ? description : f.Name, f.Type, true, f.Index)
                ->FBlock = block;
    };
    add("TRSUM", ProcessTRSUMMethod(), {{"Переход на зимнее или летнее время", -1, varBoolean}});
    add("DATE_", ProcessDateMethod(),
        {{"День недели", 0, varOleStr},
         {"Число", 1, varByte},
         {"Месяц", 2, varByte},
         {"Год", 3, varWord},
         {"Дата", -1, varDate}});
    add("TIME_", ProcessTimeMethod(),
        {{"Час", 0, varByte}, {"Минута", 1, varByte}, {"Секунда", 2, varByte}, {"Время", -1, varDate}});
    add("Y_CAL", ProcessSimpleStringMethod(), {{"Коэффициент коррекции", -1, varInteger}},
        "Коэффициент коррекции хода часов");
}

void TCE303Device::GenerateQualityParams() {
    for (const TArrayCommand& c : NetworkCommands()) {
        TReadWriteBlock* block = CreateReadWriteBlock(c.Command);
        block->FDataProcess = ProcessArrayMethod();
        const bool single = c.Names.size() == 1;
        for (std::size_t i = 0; i < c.Names.size(); ++i)
            CreateParam(c.Names[i], GroupNetwork, c.Names[i], varDouble, true,
                        single ? -1 : static_cast<std::int32_t>(i))
                ->FBlock = block;
    }
}

void TCE303Device::GenerateCalcGroupParams() {
    for (const TEnergyGroup& g : EnergyGroups) GenerateEnergyParams(g.Name, g.Commands, g.Kind);
}

void TCE303Device::GenerateEnergyParams(const std::string& group, const char* const commands[4],
                                        int blockKind) {
    for (int k = 0; k < 4; ++k) {
        TReadWriteBlock* block = blockKind == ekPrevMonth ? CreatePrevMonthReadBlock(commands[k])
                                 : blockKind == ekPrevDay ? CreatePrevDayReadBlock(commands[k])
                                                          : CreateReadWriteBlock(commands[k]);
        block->FDataProcess = ProcessArrayMethod();
        const std::string sum = fmt::sprintf("%s (Сумма)", CE30xEnergyKinds[k]);
        CreateParam(sum, group, sum, varDouble, true, 0)->FBlock = block;
        for (int tariff = 1; tariff <= 5; ++tariff) {
            const std::string name = fmt::sprintf("%s (Тариф %d)", CE30xEnergyKinds[k], tariff);
            CreateParam(name, group, name, varDouble, true, tariff)->FBlock = block;
        }
    }
}

TReadWriteBlock* TCE303Device::CreatePrevDayReadBlock(const std::string& command) {
    auto block = std::make_unique<TReadPrevDayBlock>(this);
    block->FCommand = command;
    block->FDataProcess = ProcessArrayMethod();
    TReadWriteBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

TReadWriteBlock* TCE303Device::CreatePrevMonthReadBlock(const std::string& command) {
    auto block = std::make_unique<TReadPrevMonthBlock>(this);
    block->FCommand = command;
    block->FDataProcess = ProcessArrayMethod();
    TReadWriteBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

void TCE303Device::PrepareSystemTagsTimeCorrection() {
    auto owned = std::make_unique<TGroup>(true);
    owned->SetName(CE303Texts::CorrectionGroup);
    owned->SetParent(FSystemGroup);
    TGroup* group = owned.get();
    FSystemGroups.Add(std::move(owned));
    FCorrCmd = CreateSystemTag("Correct", CE303Texts::CorrectTagDesc, nullptr, group, TTagAccessType::atFull,
                               TVariant(false), varBoolean);
    FCorrStatus = CreateSystemTag("Status", CE303Texts::StatusTagDesc, nullptr, group, TTagAccessType::atRead,
                                  TVariant(std::string()), varOleStr);
    FAutoCorrectTimeTag = CreateSystemTag("Auto", CE303Texts::AutoTagDesc, nullptr, group,
                                          TTagAccessType::atFull, TVariant(false), varBoolean);
}

void TCE303Device::InitSystemTagsState() {
    TIEC61107Device::InitSystemTagsState();
    if (FAutoCorrectTimeTag) FAutoCorrectTimeTag->InitValues(TVariant(FAutoCorrectTime));
}

void TCE303Device::Start(bool manual) {
    TIEC61107Device::Start(manual);
    FCorrCmdFlag = false;
    FLastCorrCheckTime = NowAsSignedInt64();
    if (FCorrectTimeBlock) FCorrectTimeBlock->Reset();
}

void TCE303Device::SetCorrectionStatus(const std::string& text) {
    if (FCorrStatus) FCorrStatus->SetValue(TVariant(text));
    MessageString(text);
}

void TCE303Device::ProcessSystemTag(TTag* tag) {
    if (tag == FAutoCorrectTimeTag) {
        const TVariant written = tag->GetWriteValue();
        if (!written.IsNull()) tag->SetValue(written);
        tag->UpdateEventProc(tag->GetValue());
    } else if (tag == FCorrCmd) {
        const TVariant written = tag->GetWriteValue();
        tag->SetValue(written.IsNull() ? TVariant(false) : written);
        tag->UpdateEventProc(TVariant(false));
        bool on = false;
        try {
            const TVariant v = tag->GetValue();
            on = !v.IsNull() && v.AsBool();
        } catch (const std::exception&) {
        }
        if (on) {
            MessageString(CE303Texts::OPCCorrection);
            FCorrCmdFlag = true;
            MarkSystemTagsDue();  // the command reads true for one pass
        }
    } else {
        TIEC61107Device::ProcessSystemTag(tag);
    }
}

bool TCE303Device::EnablePollStart() {
    return FCorrCmdFlag || TIEC61107Device::EnablePollStart();
}

void TCE303Device::CheckCorrectionFlags() {
    bool autoOn = false;
    try {
        const TVariant v = FAutoCorrectTimeTag ? FAutoCorrectTimeTag->GetValue() : TVariant::Null();
        autoOn = !v.IsNull() && v.AsBool();
    } catch (const std::exception&) {
    }
    const std::int64_t now = NowAsSignedInt64();
    if (autoOn && now - FLastCorrCheckTime >= CorrectionCheckPeriod) {
        FLastCorrCheckTime = now;
        const TDateTimeParts local = CE303Now().Decode();
        if (local.Hour != FHourCorr || local.Minute != FMinCorr) {
            FWasCorrection = false;
        } else if (!FWasCorrection) {
            MessageString(CE303Texts::AutoCorrection);
            FCorrCmdFlag = true;
            FWasCorrection = true;
        }
    }
    if (FCorrCmdFlag && FCurrentState == psPoll) {
        FCurrentState = psCorrTime;
        FCorrCmdFlag = false;
    }
}

TBlock* TCE303Device::SelectReadBlock() {
    CheckCorrectionFlags();
    return TIEC61107Device::SelectReadBlock();
}

// ---- settings ----

const TSettingsTable<TDevice>& TCE303Device::Settings() {
    using R = TSettingRows<TDevice, TCE303Device>;
    static const R::TTable table =
        R::Table(&TIEC61107Device::Settings(),
                 {
                     R::Bool("autocorrectime", R::Field<&TCE303Device::FAutoCorrectTime>(), false),
                     R::Int("correcthour", R::Field<&TCE303Device::FHourCorr>(), 0).Range(0, 0xFF),
                     R::Int("correctminute", R::Field<&TCE303Device::FMinCorr>(), 0).Range(0, 0xFF),
                     R::Int("maxcorrect", R::Field<&TCE303Device::FMaxCorrection>(), DefaultMaxCorrection)
                         .Range(1, DefaultMaxCorrection),
                 });
    return table;
}

void TCE303Device::SaveSettings(INode& writer) {
    TIEC61107Device::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TCE303Device::LoadSettings(const TXmlNode& node) {
    TIEC61107Device::LoadSettings(node);
    Settings().Load(this, node);
}

void RegisterCE303() {
    RegisterDeviceCreator(dtCE303, [] { return std::make_unique<TCE303Device>(); });
}

}  // namespace orvik
