/*
 * Drives a family of electricity meters on top of TElectricCounter: it builds the request of each
 * session step, checks and decodes the answers, and keeps the tags and blocks that decoding
 * depends on. CheckCRCAndID stores an accepted answer in FAnswer, and DecodePollAnswer then turns
 * the data into tag values. The meter constant, ratios and integration times live in permanent
 * tags; Scale reads them, while PollHeld and AuxilParamsReady hold work back until they have
 * values. EnableBlocks has to run once tags are attached to blocks, because it removes blocks left
 * empty.
 */
#include "drivers/electric/Set4tm.h"

#include <algorithm>

#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// FindSetModel uses the type's offset from SetFirstType as the index here, so the rows must follow
// the type numbers without gaps. The type SetFirstType + 2, for example, takes the third row.
constexpr TSetModelInfo Models[] = {
    {dtPSCh405, "ПСЧ-4ТМ.05", 4096},
    {dtPSCh405M, "ПСЧ-4ТМ.05М", 8192},
    {dtPSCh405D, "ПСЧ-4ТМ.05Д", 8192},
    {dtPSCh405MD, "ПСЧ-4ТМ.05МД", 8192},
    {dtPSCh405MK, "ПСЧ-4ТМ.05МК", 8192},
    {dtPSCh405MN, "ПСЧ-4ТМ.05МН", 8192},
    {dtSet4TM01, "СЭТ-4ТМ.01", 8192},
    {dtSet4TM02, "СЭТ-4ТМ.02", 8192},
    {dtSet4TM03, "СЭТ-4ТМ.03", 8192},
    {dtSet4TM02M, "СЭТ-4ТМ.02М", 8192},
    {dtSet4TM03M, "СЭТ-4ТМ.03М", 8192},
    {dtSeb1TM01, "СЭБ-1ТМ.01", 4096},
    {dtSeb1TM02, "СЭБ-1ТМ.02", 4096},
    {dtSeb1TM02D, "СЭБ-1ТМ.02Д", 8192},
    // The last letter is a Latin M, as the meter's own name is written.
    {dtSeb1TM02M, "СЭБ-1ТМ.02M", 8192},
    {dtSeb1TM03, "СЭБ-1ТМ.03", 8192},
};

// The session acts on these error codes by the family's numbers.
static_assert(SetErrorBadCommand == TElectricCounter::StatusBadCommand &&
              SetErrorSessionClosed == TElectricCounter::StatusSessionClosed);

// A null pointer counts as a tag without a value, so callers need no check of their own.
bool IsNull(TTag* tag) {
    return !tag || tag->GetValue().IsNull() || tag->GetValue().IsEmpty();
}
}  // namespace

const TSetModelInfo* FindSetModel(int type) {
    // Both ends of the range are tested before the subtraction, which keeps the index inside the
    // table for any int.
    if (type < SetFirstType || type > SetLastType) return nullptr;
    return &Models[type - SetFirstType];
}

// ---- construction and settings ----

TSetCounter::TSetCounter(TDeviceType type) {
    FDeviceType = type;
    if (const TSetModelInfo* model = FindSetModel(type)) FMaxRowsCount = model->Rows;
    // For the other models both scales keep the 0.0 they were declared with.
    if (type == dtSeb1TM02D) FKc = FCi = 10.0;
}

void TSetCounter::GetDeviceTypeString(std::string& text) {
    const TSetModelInfo* model = FindSetModel(Type());
    text = model ? model->Display : "";
}

void TSetCounter::SpecificInit() {
    // The inherited initialisation goes first, so the values set below replace whatever defaults
    // it leaves in the same fields.
    TElectricCounter::SpecificInit();
    FAllTagsBad = true;
    FTryCount = 3;
    FTryDelay = 1000;
    FTestPeriod = 20000;
    FMaxInSize = 93;
    FID = 1;
    FExtendedID = false;
    // A new meter takes the installation's passwords for it.
    FUserPassword = AppSettings().GetSetUserPassword();
    FAdminPassword = AppSettings().GetSetAdminPassword();
    FUseKoef = 1;
    FKi = FKu = 1.0;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    GenerateParams();
}

void TSetCounter::MakeSystemTags() {
    TElectricCounter::MakeSystemTags();
    MakeIDTag(varLongWord);
}

void TSetCounter::InitSystemTagsState() {
    TElectricCounter::InitSystemTagsState();
    // The ID tag starts from the configured number, so GetAddress gives the same address until the
    // tag takes another value.
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

const TSettingsTable<TDevice>& TSetCounter::Settings() {
    using R = TSettingRows<TDevice, TSetCounter>;
    // Built once, on the first call, and shared by all meters of the family; it extends the
    // inherited table. The quoted names are the keys used for both loading and saving, so renaming
    // one cuts it off from configurations already saved.
    static const R::TTable table =
        R::Table(&TElectricCounter::Settings(),
                 {
                     R::Int("id", R::Field<&TSetCounter::FID>(), 1).Clamped(0, 0xFFFFFFFF),
                     R::Bool("extid", R::Field<&TSetCounter::FExtendedID>(), false),
                     R::Secret("userpassw", R::Field<&TSetCounter::FUserPassword>()),
                     R::Secret("adminpassw", R::Field<&TSetCounter::FAdminPassword>()),
                     R::Int("usekoeftype", R::Field<&TSetCounter::FUseKoef>(), 1).Range(0, 0xFF),
                     R::Real("koefki", R::Field<&TSetCounter::FKi>(), 1.0),
                     R::Real("koefku", R::Field<&TSetCounter::FKu>(), 1.0),
                 });
    return table;
}

void TSetCounter::Assign(const TDevice& source) {
    TElectricCounter::Assign(source);
    // Copying the groups dropped the profile groups with their tags.
    PrepareHistoricalTags();
    // This test is what makes the cast valid: only a source whose settings table includes this one
    // is treated as a TSetCounter. Other sources get no further than the inherited copy.
    if (source.GetSettingsTable().Includes(Settings()))
        AssignVisibleTags(*this, static_cast<const TSetCounter&>(source).FTags);
}

void TSetCounter::LoadIndividualSettings(const TXmlNode& node) {
    Settings().Load(this, node);
}

void TSetCounter::SaveIndividualSettings(INode& writer) {
    Settings().Save(this, writer);
}

// The ID tag's number wins over the configured FID, which serves only when the tag gives none. The
// mask keeps the low 32 bits, so 0x100000005 would become 5.
std::uint32_t TSetCounter::GetAddress() {
    return static_cast<std::uint32_t>(GetIDTagNumber().value_or(FID) & 0xFFFFFFFF);
}

// ---- permanent tags and auxiliary blocks ----

void TSetCounter::GeneratePermanentTags() {
    // Each permanent tag gets the same name prefix, which places it among the meter's parameters.
    auto make = [&](TVarType type, const std::string& name) {
        TMercuryTag* tag = CreatePermanentTag(type);
        tag->FIntName = std::string("Параметры счетчика.") + name;
        return tag;
    };
    FATag = make(varDouble, "Постоянная счетчика, имп/кВт*ч");
    FKnTag = make(varDouble, "Коэффициент трансформации по напряжению");
    FKiTag = make(varDouble, "Коэффициент трансформации по току");
    static constexpr const char* ordinals[3] = {"1-го", "2-го", "3-го"};
    for (int k = 0; k < 3; ++k) {
        const std::string n = ordinals[k];
        FTiTag[k] = make(varByte, "Время интегрирования " + n + " массива профиля мощности, мин");
        FEnergyTime[k] = make(varDate, "Время начала среза " + n + " массива профиля мощности");
        FEnergyOffsetTag[k] = make(varWord, "Указатель " + n + " массива профиля мощности");
    }
    // A second tag for the first array's integration time, with the same name as FTiTag[0]. The
    // history check looks at FTiTag, whereas power thresholds use this one, and EnableBlocks
    // attaches it only when thresholds are polled.
    FTi0Tag = make(varByte, "Время интегрирования 1-го массива профиля мощности, мин");
}

void TSetCounter::InitPermanentTags() {
    for (std::size_t i = 0; i < FPermanentTags.GetCount(); ++i)
        InitPermanentTag(dynamic_cast<TMercuryTag*>(FPermanentTags.GetItem(static_cast<long>(i))));
    FEnergyOverflow.fill(false);
}

bool TSetCounter::AuxilParamsReady() {
    // An array number above 2 falls back to array 0, which keeps the index inside the
    // three-element arrays. Only the chosen array's time and pointer tags count, together with the
    // constant and both ratios.
    const std::uint8_t k = FArrNum < 3 ? FArrNum : 0;
    for (TTag* tag : {static_cast<TTag*>(FATag), static_cast<TTag*>(FKnTag), static_cast<TTag*>(FKiTag),
                      static_cast<TTag*>(FTiTag[k]), static_cast<TTag*>(FEnergyTime[k]),
                      static_cast<TTag*>(FEnergyOffsetTag[k])})
        if (IsNull(tag)) return false;
    return true;
}

// The constant and ratio blocks are switched whatever the index is. An index of 255 addresses all
// three arrays; 1 switches only the blocks of the second array.
void TSetCounter::EnableAuxilBlocks(bool enable, std::uint8_t index) {
    EnableAuxilParam(enable, FABlock, {FATag});
    EnableAuxilParam(enable, FKnKiBlock, {FKnTag, FKiTag});
    for (std::uint8_t k = 0; k < 3; ++k) {
        if (index != 255 && index != k) continue;
        EnableAuxilParam(enable, FTiBlock[k], {FTiTag[k]});
        EnableAuxilParam(enable, FEnergyOffestBlock[k], {FEnergyTime[k], FEnergyOffsetTag[k]});
    }
}

void TSetCounter::EnableBlocks(bool enable) {
    // Usage is taken before the permanent tags are added below, so those additions cannot make an
    // otherwise empty block look used.
    bool energyInUse = false, thresholdInUse = false;
    for (TBlock* b : FReadBlocks)
        if (auto* block = dynamic_cast<TMercuryBlock*>(b); block && !block->GetTags().GetIsEmpty()) {
            energyInUse = energyInUse || block->FEnergy;
            thresholdInUse = thresholdInUse || block->FPowerThreshHold;
        }
    // Besides receiving the values, these blocks now hold at least one tag each, so the loop below
    // does not delete them as empty and the member pointers to them stay usable.
    if (FABlock) FABlock->AddTag(FATag);
    if (FKnKiBlock) {
        FKnKiBlock->AddTag(FKnTag);
        FKnKiBlock->AddTag(FKiTag);
    }
    for (int k = 0; k < 3; ++k) {
        if (FTiBlock[k]) FTiBlock[k]->AddTag(FTiTag[k]);
        if (FEnergyOffestBlock[k]) {
            FEnergyOffestBlock[k]->AddTag(FEnergyTime[k]);
            FEnergyOffestBlock[k]->AddTag(FEnergyOffsetTag[k]);
        }
    }
    // The extra tag raises this block's count to two, which takes it past the "tags <= 1" test
    // below and leaves it in the regular poll.
    if (thresholdInUse && FTiBlock[0]) FTiBlock[0]->AddTag(FTi0Tag);
    // These blocks are left out of the loop below, so they are kept even without tags.
    const TMercuryBlock* service[] = {FTestBlock, FOpenBlock,        FCloseBlock,
                                      FFixBlock,  FCorrectTimeBlock, FArchiveReadBlock};
    std::array<std::uint32_t, 2> energyPeriod{MercuryNoPeriod, MercuryNoPeriod};
    // Runs from the end because Delete shifts the later items down; going forward would skip the
    // block after each deleted one. The static_cast relies on every read block being a
    // TMercuryBlock.
    for (long i = static_cast<long>(FReadBlocks.GetCount()) - 1; i >= 0; --i) {
        auto* block = static_cast<TMercuryBlock*>(FReadBlocks.GetItem(i));
        if (std::find(std::begin(service), std::end(service), block) != std::end(service)) continue;
        const std::size_t tags = block->GetTags().GetCount();
        if (tags == 0) {
            FReadBlocks.Delete(i);
            continue;
        }
        // An integration time block carries one permanent tag and a pointer block two. A third tag
        // on a pointer block therefore means that something else uses it, and it is polled like
        // any other block.
        const bool ti = std::find(FTiBlock.begin(), FTiBlock.end(), block) != FTiBlock.end();
        const bool pointer = std::find(FEnergyOffestBlock.begin(), FEnergyOffestBlock.end(), block) !=
                             FEnergyOffestBlock.end();
        // Only the permanent tags: read when a history read asks for them.
        if ((ti && tags <= 1) || (pointer && tags <= 2)) {
            block->SetEnable(false);
            block->SetPeriod(0, 0);
            block->SetPeriod(1, 0);
        } else {
            block->SetEnable(enable);
        }
        // The shortest period is sought separately for each of the two period slots. Energy blocks
        // with 60000 and 30000 in a slot leave 30000 there.
        if (energyInUse && block->FEnergy)
            for (int c = 0; c < 2; ++c) energyPeriod[c] = std::min(energyPeriod[c], block->GetPeriod(c));
    }
    // Energy values wait in PollHeld for the constant and ratios, so those blocks are read as
    // often as the fastest energy block. The integration time block joins them only when
    // thresholds are in use too.
    if (energyInUse)
        for (TMercuryBlock* block : {FABlock, FKnKiBlock, thresholdInUse ? FTiBlock[0] : nullptr})
            if (block)
                for (int c = 0; c < 2; ++c) block->SetPeriod(c, energyPeriod[c]);
    // The session steps and the archive read stay out of the regular poll even when the caller
    // enables blocks.
    for (TMercuryBlock* block :
         {FTestBlock, FOpenBlock, FCloseBlock, FFixBlock, FCorrectTimeBlock, FArchiveReadBlock})
        if (block) block->SetEnable(false);
    if (FArchiveReadBlock) {
        FArchiveReadBlock->SetPeriod(0, 0);
        FArchiveReadBlock->SetPeriod(1, 0);
    }
    FLastPollTime = 0;
}

void TSetCounter::SetEnergyArrayMistake(TBlock* block, bool value) {
    // Only a result for an auxiliary block during the auxiliary phase of a history read may change
    // the flag. Ordinary polling of the same block leaves it alone.
    if (FHistOperation != TMercuryHistOperation::choAux || !IsAuxilBlock(block)) return;
    FEnergyMistake[FArrNum < 3 ? FArrNum : 0] = value;
}

// ---- block choice and requests ----

bool TSetCounter::PollHeld(const TMercuryBlock& block) {
    // A block marked both as energy and as threshold waits for all four tags: the constant, the
    // two ratios and the integration time.
    return (block.FEnergy && (IsNull(FATag) || IsNull(FKnTag) || IsNull(FKiTag))) ||
           (block.FPowerThreshHold && (IsNull(FATag) || IsNull(FTi0Tag)));
}

void TSetCounter::ReportCorrectionStart() {
    TElectricCounter::ReportCorrectionStart();
    SaveAppLog(ElectricTexts::CorrectionStart);
}

std::vector<std::uint8_t> TSetCounter::MakeRequest(TSessionState stage, TMercuryBlock& block) {
    const std::uint32_t address = GetAddress();
    switch (stage) {
        case TSessionState::ssTest:
            return MakeSetTest(address, FExtendedID);
        case TSessionState::ssOpenSession:
            return MakeSetOpen(address, FExtendedID, FUserPassword);
        case TSessionState::ssFix:
            return MakeSetFix(address, FExtendedID);
        case TSessionState::ssCorrectTime:
            // Only seconds, minutes and hours are sent, so this request carries no date.
            return MakeSetCorrectTime(address, FExtendedID, TagByte(FCorrSecond), TagByte(FCorrMinute),
                                      TagByte(FCorrHour));
        case TSessionState::ssCommand:
            break;  // the family has no command of its own
        case TSessionState::ssPoll:
            // A memory read takes its array and address from FArrNum and FCurrentAddr, which move
            // on during a history read; only the byte count comes from the block. Other commands
            // are described wholly by the block.
            return block.FCmd == 6
                       ? MakeSetMemoryRead(address, FExtendedID, FArrNum, FCurrentAddr, block.FBytes)
                       : MakeSetRead(address, FExtendedID, Type(), block.FCmd, block.FParam, block.FSubParam);
    }
    return {};
}

// ---- answers ----

std::size_t TSetCounter::CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                                       std::uint16_t& quality) {
    std::vector<std::size_t> lengths;
    bool anyData = false;
    // Expected data lengths are looked up only for ordinary poll answers. The other session steps
    // pass an empty list with anyData false.
    if (block && FState == TSessionState::ssPoll && block != FTestBlock) {
        lengths = SetDataLengths(Type(), block->FCmd, block->FParam, block->FSubParam);
        // Commands 8 and 6 may have no fixed length for their parameters; only then is an answer
        // of any length let through.
        anyData = lengths.empty() && (block->FCmd == 8 || block->FCmd == 6);
    }
    TSetFrame frame = CheckSetFrame(answer, GetAddress(), FExtendedID, lengths, anyData);
    if (frame.Answer.empty()) {
        if (frame.Error) MessageString(frame.Error);
        quality = OPC_QUALITY_COMM_FAILURE;
        IncCounter(FBadTag);
        // Clearing the kept answer stops AcceptedAnswer from returning the data of an earlier
        // exchange.
        FAnswer.clear();
        return 0;
    }
    FAnswer = std::move(frame.Answer);
    // The size is that of the kept answer, which can be shorter than the received one because an
    // extended address is cut to one byte.
    return FAnswer.size();
}

bool TSetCounter::TakeAnswer(TMercuryBlock* block, TAnswerOutcome& outcome) {
    try {
        // The failure handling runs first, and the same exception then goes on to the caller.
        return TElectricCounter::TakeAnswer(block, outcome);
    } catch (...) {
        FailAnswer(block, outcome);
        throw;
    }
}

std::uint16_t TSetCounter::DecodePollAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) {
    return block->FCmd == 6 ? Cmd_ReadMemory(block, answer) : DecodeAnswer(block, answer);
}

TSetScale TSetCounter::Scale() {
    // Collected anew for each decoded answer, so a changed ratio or constant applies from the next
    // one. Both the ratios read from the meter (Kn, Ki) and the configured ones (Ku, KiConf) are
    // passed, along with UseKoef.
    TSetScale scale;
    scale.Type = Type();
    scale.UseKoef = FUseKoef;
    scale.Kn = TagNumber(FKnTag);
    scale.Ki = TagNumber(FKiTag);
    scale.A = TagNumber(FATag);
    scale.Ti0 = TagNumber(FTi0Tag);
    scale.Ku = FKu;
    scale.KiConf = FKi;
    scale.Kc = FKc;
    scale.Ci = FCi;
    return scale;
}

std::uint16_t TSetCounter::DecodeAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) {
    // Any other command is refused before a tag is touched.
    if (block->FCmd != 5 && block->FCmd != 8 && block->FCmd != 9 && block->FCmd != 10)
        return OPC_QUALITY_COMM_FAILURE;
    const TTagsList& tags = block->GetTags();
    std::vector<TSetTagPlace> places;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TMercuryTag*>(tags.GetItem(static_cast<long>(i)));
        TSetTagPlace place;
        if (tag && tag->FParam) {
            place.Bound = true;
            place.Index = tag->FParam->Index;
            place.SubIndex = tag->FParam->SubIndex;
            place.IsDouble = tag->GetVarType() == varDouble;
            // Marks the tag that receives the slice start time of array k, as it is recognised by
            // its pointer and not by its parameter indexes.
            for (int k = 0; k < 3; ++k)
                if (tag == FEnergyTime[k]) place.EnergyTimeArray = k;
        }
        // A tag without a parameter still adds an unbound place, so place i and decoded value i
        // both belong to tag i.
        places.push_back(place);
    }
    // The first byte is the address, which the decoder does not take; the answer must therefore
    // hold at least one byte.
    const TSetDecoded decoded = DecodeSetAnswer(block->FCmd, block->FParam, block->FSubParam,
                                                answer.subspan(1), places, Scale(), *FModbusSpace);
    // Counted ahead of the quality test, so a result marked bad is counted whatever quality it
    // carries.
    if (decoded.Bad) IncCounter(FBadTag);
    if (decoded.Quality != OPC_QUALITY_GOOD) return decoded.Quality;
    for (std::size_t i = 0; i < tags.GetCount() && i < decoded.Values.size(); ++i) {
        // A place without a decoded value leaves its tag as it was.
        if (!decoded.Values[i]) continue;
        try {
            tags.GetItem(static_cast<long>(i))->SetValue(*decoded.Values[i]);
        } catch (const std::exception&) {
            // A value the tag refuses becomes null, and the remaining tags still get theirs.
            tags.GetItem(static_cast<long>(i))->SetValue(TVariant::Null());
        }
    }
    // Both flags belong to the array named by the decoder, which must be below 3. An invalid slice
    // time is recorded as a mistake, although the block itself is still reported good.
    if (decoded.Profile) {
        FEnergyOverflow[decoded.Profile->Array] = decoded.Profile->Overflow;
        FEnergyMistake[decoded.Profile->Array] = !decoded.Profile->TimeValid;
    }
    // Done last, after the values are stored. The block then stays off until something enables it
    // again, as EnableBlocks or EnableAuxilBlocks can.
    if (decoded.DisableBlock) block->SetEnable(false);
    return OPC_QUALITY_GOOD;
}

// ---- factory ----

std::unique_ptr<TDevice> CreatePSChDevice(TDeviceType type) {
    // The model is a template argument, so a run-time type needs one case per class. A new model
    // needs a case here as well as a row in Models; with the row alone, its registered creator
    // would return null.
    switch (type) {
        case dtPSCh405:
            return std::make_unique<TPSch4TM05>();
        case dtPSCh405M:
            return std::make_unique<TPSch4TM05M>();
        case dtPSCh405D:
            return std::make_unique<TPSch4TM05D>();
        case dtPSCh405MD:
            return std::make_unique<TPSch4TM05MD>();
        case dtPSCh405MK:
            return std::make_unique<TPSch4TM05MK>();
        case dtPSCh405MN:
            return std::make_unique<TPSch4TM05MN>();
        case dtSet4TM01:
            return std::make_unique<TSet4TM01>();
        case dtSet4TM02:
            return std::make_unique<TSet4TM02>();
        case dtSet4TM03:
            return std::make_unique<TSet4TM03>();
        case dtSet4TM02M:
            return std::make_unique<TSet4TM02M>();
        case dtSet4TM03M:
            return std::make_unique<TSet4TM03M>();
        case dtSeb1TM01:
            return std::make_unique<TSeb1TM01>();
        case dtSeb1TM02:
            return std::make_unique<TSeb1TM02>();
        case dtSeb1TM02D:
            return std::make_unique<TSeb1TM02D>();
        case dtSeb1TM02M:
            return std::make_unique<TSeb1TM02M>();
        case dtSeb1TM03:
            return std::make_unique<TSeb1TM03>();
        default:
            return nullptr;
    }
}

void RegisterSet4tm() {
    // The creator keeps its own copy of the type and does not refer to the loop variable.
    for (const TSetModelInfo& model : Models)
        RegisterDeviceCreator(model.Type, [type = model.Type] { return CreatePSChDevice(type); });
}

}  // namespace orvik
