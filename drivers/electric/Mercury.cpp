/*
 * Drives a Mercury 230 meter over its session protocol: TMercury keeps the address, access level
 * and password and checks answer frames, while TMercury230 adds the catalogue, the ratio modes,
 * load control and decoding. GenerateParams builds the blocks and remembers the auxiliary ones;
 * EnableBlocks then drops the empty ones and sets what is polled. MakeRequest builds the frame of
 * a session step, CheckCRCAndID checks the answer, and DecodePollAnswer passes it to the archive
 * walk or to DecodeAnswer. Decoding and the walk share FEnergyMistake, FPowerLoss and the
 * permanent tags.
 */
#include "drivers/electric/Mercury.h"

#include <algorithm>

#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "core/SettingsUnit.h"
#include "drivers/electric/MercuryFrames.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// The session acts on these error codes by the family's numbers.
static_assert(MercuryStatusBadCommand == TElectricCounter::StatusBadCommand &&
              MercuryStatusSessionClosed == TElectricCounter::StatusSessionClosed);

// ---- the protocol level ----

void TMercury::SpecificInit() {
    TElectricCounter::SpecificInit();
    FAllTagsBad = true;
    FID = 1;
    FUserLevel = 0;
    // A new meter takes the installation's password for it.
    FUserPassword = AppSettings().GetMercury230Password();
    FTryCount = 3;
    FTryDelay = 1000;
    FTestPeriod = 20000;
    FHexPassword = true;
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    GenerateParams();
}

void TMercury::MakeSystemTags() {
    TElectricCounter::MakeSystemTags();
    MakeIDTag(varByte);
}

void TMercury::InitSystemTagsState() {
    TElectricCounter::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

const TSettingsTable<TDevice>& TMercury::Settings() {
    using R = TSettingRows<TDevice, TMercury>;
    static const R::TTable table = R::Table(
        &TElectricCounter::Settings(), {
                                           R::Int("id", R::Field<&TMercury::FID>(), 1).Range(0, 0xFF),
                                           R::Enum("userlevel", R::Field<&TMercury::FUserLevel>(), 0, {0, 1}),
                                           R::Secret("userpassw", R::Field<&TMercury::FUserPassword>()),
                                           R::Bool("hexpassw", R::Field<&TMercury::FHexPassword>(), true),
                                       });
    return table;
}

void TMercury::Assign(const TDevice& source) {
    TElectricCounter::Assign(source);
    // The static_cast below holds only because of this test: a source whose table chain includes
    // this table is a TMercury. A device of another family gives no tags here.
    if (source.GetSettingsTable().Includes(Settings()))
        AssignVisibleTags(*this, static_cast<const TMercury&>(source).FTags);
}

// The ID tag wins over the configured FID, which is used when the tag gives no number. The mask
// keeps the low byte, so a tag value of 300 (0x12C) addresses meter 44 (0x2C).
std::uint8_t TMercury::GetAddress() {
    return static_cast<std::uint8_t>(GetIDTagNumber().value_or(FID) & 0xFF);
}

// Returns the length of the checked frame, or 0 on an error. The quality argument is written only
// on an error, so the caller has to look at the result first or set it beforehand.
std::size_t TMercury::CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                                    std::uint16_t& quality) {
    std::vector<std::size_t> lengths;
    bool anyData = false;
    if (block) {
        lengths = MercuryDataLengths(block->FCmd, block->FParam, block->FSubParam);
        // Commands 6 and 8 may have no length in the table; for them, and only when the table
        // gives none, the check is told to accept any data. Without a block there is neither an
        // expected length nor this allowance.
        anyData = lengths.empty() && (block->FCmd == 8 || block->FCmd == 6);
    }
    const TMercuryFrame frame = CheckMercuryFrame(answer, GetAddress(), lengths, anyData);
    if (frame.Error) {
        MessageString(frame.Error);
        quality = OPC_QUALITY_COMM_FAILURE;
        IncCounter(FBadTag);
        return 0;
    }
    return frame.Length;
}

void TMercury::LoadIndividualSettings(const TXmlNode& node) {
    Settings().Load(this, node);
}

void TMercury::SaveIndividualSettings(INode& writer) {
    Settings().Save(this, writer);
}

// ---- the meter ----

TMercury230::TMercury230() {
    FDeviceType = dtMercury230;
}

std::unique_ptr<TDevice> TMercury230::CloneSelf() const {
    return CloneDevice(*this);
}

void TMercury230::SpecificInit() {
    TMercury::SpecificInit();
    FMaxInSize = 16;
    FUseKoef = TMerc230KoeffType::ktNone;
    FKi = FKu = 1.0;
}

const TSettingsTable<TDevice>& TMercury230::Settings() {
    using R = TSettingRows<TDevice, TMercury230>;
    static const R::TTable table = R::Table(
        &TMercury::Settings(), {
                                   R::Enum("usekoeftype", R::Field<&TMercury230::FUseKoef>(), 0, {0, 1, 2}),
                                   R::Real("koefki", R::Field<&TMercury230::FKi>(), 1.0),
                                   R::Real("koefku", R::Field<&TMercury230::FKu>(), 1.0),
                               });
    return table;
}

void TMercury230::Assign(const TDevice& source) {
    TMercury::Assign(source);
    // Copying the groups dropped the history group with its tags.
    PrepareHistoricalTags();
}

void TMercury230::MakeSystemTags() {
    TMercury::MakeSystemTags();
    FUseKoefTag = CreateSystemTag("UseKoef", "", nullptr, nullptr, TTagAccessType::atRead,
                                  TVariant(static_cast<std::uint8_t>(FUseKoef)), varByte);
    auto group = std::make_unique<TGroup>(true);
    group->SetName(MercuryDeviceTexts::OperationGroup);
    group->SetParent(FSystemGroup);
    FOperationGroup = group.get();
    FSystemGroups.Add(std::move(group));
    FPowerCmdTag = CreateSystemTag("PowerMode", "", nullptr, FOperationGroup, TTagAccessType::atFull,
                                   TVariant(static_cast<std::uint8_t>(0)), varByte);
}

void TMercury230::InitSystemTagsState() {
    TMercury::InitSystemTagsState();
    if (FUseKoefTag) FUseKoefTag->InitValues(TVariant(static_cast<std::uint8_t>(FUseKoef)));
    // A load switch that was asked for but not sent is dropped here, so it can't fire after the
    // tags are set afresh.
    FPowerCmd = 0;
}

void TMercury230::LoadIndividualSettings(const TXmlNode& node) {
    TMercury::LoadIndividualSettings(node);
    // The family's settings are loaded before this return, so an older file still gives address,
    // level and password. When usekoef is set, usekoeftype in the same node is not read at all and
    // the mode is ktDevice.
    if (LoadLegacyRatioFlag(node)) return;
    Settings().Load(this, node);
}

bool TMercury230::LoadLegacyRatioFlag(const TXmlNode& node) {
    // Older files had only a flag for taking the ratios from the meter; the ratios themselves are
    // then not read.
    if (!GetAttributeBool(node, "usekoef", false)) return false;
    FUseKoef = TMerc230KoeffType::ktDevice;
    return true;
}

void TMercury230::SaveIndividualSettings(INode& writer) {
    TMercury::SaveIndividualSettings(writer);
    Settings().Save(this, writer);
}

// ---- catalogue and blocks ----

void TMercury230::GenerateParams() {
    TElectricCounter::GenerateParams();
    // These blocks stand for the session's own steps and get no tags here, so EnableBlocks has to
    // name them to keep them from being deleted as empty.
    FTestBlock = CreateMercBlock(0x00, 0, MercuryNoSubParam);
    FOpenBlock = CreateMercBlock(0x01, 0, MercuryNoSubParam);
    FCloseBlock = CreateMercBlock(0x02, 0, MercuryNoSubParam);
    FFixBlock = CreateMercBlock(0x03, 0x08, MercuryNoSubParam);
    FCorrectTimeBlock = CreateMercBlock(0x03, 0x0D, MercuryNoSubParam);
    FCommandBlock = CreateMercBlock(0x03, 0x31, MercuryNoSubParam);
    GenerateCurrentValues();
    GenerateCurrentDataParams();
    GenerateCurrentStateParams();
    GenerateEnergyArrays();
    GenerateJournalsParams();
    FArchiveReadBlock = CreateMercBlock(0x06, 0, MercuryNoSubParam);
    FArchiveReadBlock->SetName(MercuryDeviceTexts::ArchiveBlockName);
    // The lookups need the permanent tags to exist already with FIntName filled, and the catalogue
    // groups above to be generated. A name with no row gives a null block, which the loop below
    // leaves out of FAuxilBlocks.
    FABlock = BlockOf(FATag->FIntName);
    FKiKuBlock = BlockOf(FKiTag->FIntName);
    FEnergyOffestBlock = BlockOf(FEnergyOffsetTag->FIntName);
    FPowerLossBlock = BlockOf(FPowerLossTag->FIntName);
    FCurrTimeBlock = BlockOf(FCurrTimeTag->FIntName);
    FVersionBlock = BlockOf(FVersionTag->FIntName);
    for (TMercuryBlock* block :
         {FABlock, FKiKuBlock, FEnergyOffestBlock, FPowerLossBlock, FCurrTimeBlock, FVersionBlock})
        if (block) FAuxilBlocks.Add(block);
}

TMercuryBlock* TMercury230::BlockOf(const std::string& fullName) const {
    const TMercuryParam* param = FindParam(fullName);
    return param ? param->Block : nullptr;
}

// Each permanent tag finds its catalogue row by name: FullName goes to FIntName, and BlockOf looks
// that string up. The text has to match the row's full name to the letter, odd spellings included,
// or the block pointer comes out null. The pointer to a pointer lets one loop fill the separate
// members.
void TMercury230::GeneratePermanentTags() {
    struct TPermanent {
        TMercuryTag** Tag;
        TVarType Type;
        const char* FullName;
    };
    for (const TPermanent& p : {
             TPermanent{&FATag, varDouble, "Параметры счетчика.Постоянная счетчика, имп/квт*ч"},
             TPermanent{&FEnableArchiveTag, varBoolean, "Параметры счетчика.Учет профиля средних мощностей"},
             TPermanent{&FMemory3Tag, varWord, "Параметры счетчика.Память №3"},
             TPermanent{&FVersionTag, varOleStr, "Параметры счетчика.Версия ПО"},
             TPermanent{&FKiTag, varDouble, "Параметры счетчика.Коэффициент трансформации по току"},
             TPermanent{&FKuTag, varDouble, "Параметры счетчика.Коэффициент трансформации по напряжению"},
             TPermanent{&FTiTag, varWord, "Состояние вычислителя.Длительность периода интегрирования, мин"},
             TPermanent{&FEnergyTime, varDate,
                        "Состояние вычислителя.Время последней записи средних мощностей"},
             TPermanent{&FEnergyOffsetTag, varLongWord,
                        "Состояние вычислителя.Указатель массива средних мошностей"},
             TPermanent{&FEnergyOverflowTag, varBoolean,
                        "Состояние вычислителя.Флаг переполнения массива срезов"},
             TPermanent{&FPowerLossTag, varBoolean,
                        "Параметры счетчика.Флаг разрешения ведения профиля мощности потерь"},
             TPermanent{&FCurrTimeTag, varDate, "Дата, время.Текущие дата и время"},
         }) {
        *p.Tag = CreatePermanentTag(p.Type);
        (*p.Tag)->FIntName = p.FullName;
    }
}

void TMercury230::InitPermanentTags() {
    for (std::size_t i = 0; i < FPermanentTags.GetCount(); ++i)
        InitPermanentTag(dynamic_cast<TMercuryTag*>(FPermanentTags.GetItem(static_cast<long>(i))));
    // Cleared together with the tags, so neither a mistake nor a loss profile noted earlier
    // carries over.
    FEnergyMistake = false;
    FPowerLoss = false;
}

// Pairs each auxiliary block with the permanent tags it feeds. The same pairs stand in the own
// table of EnableBlocks, with thresholds that depend on their number, so the two lists have to be
// changed together.
void TMercury230::EnableAuxilBlocks(bool enable, std::uint8_t) {
    EnableAuxilParam(enable, FABlock, {FATag, FEnableArchiveTag, FMemory3Tag});
    EnableAuxilParam(enable, FVersionBlock, {FVersionTag});
    EnableAuxilParam(enable, FKiKuBlock, {FKiTag, FKuTag});
    EnableAuxilParam(enable, FEnergyOffestBlock, {FEnergyTime, FEnergyOffsetTag, FTiTag, FEnergyOverflowTag});
    EnableAuxilParam(enable, FPowerLossBlock, {FPowerLossTag});
    EnableAuxilParam(enable, FCurrTimeBlock, {FCurrTimeTag});
}

void TMercury230::EnableBlocks(bool enable) {
    bool energyInUse = false;
    for (TBlock* b : FReadBlocks)
        if (auto* block = dynamic_cast<TMercuryBlock*>(b);
            block && block->FEnergy && !block->GetTags().GetIsEmpty())
            energyInUse = true;
    struct TOwn {
        TMercuryBlock* Block;
        std::initializer_list<TMercuryTag*> Tags;
        std::size_t Threshold;  // fewer tags than this: only the permanent ones
    };
    // A threshold is the number of own tags plus one. FKiKuBlock has two: with a count of 2 nobody
    // else uses it and it is switched off with zero periods, while one more tag makes 3 and it
    // follows the enable argument.
    const TOwn own[] = {
        {FABlock, {FATag, FEnableArchiveTag, FMemory3Tag}, 4},
        {FVersionBlock, {FVersionTag}, 2},
        {FKiKuBlock, {FKiTag, FKuTag}, 3},
        {FEnergyOffestBlock, {FEnergyTime, FEnergyOffsetTag, FTiTag, FEnergyOverflowTag}, 5},
        {FPowerLossBlock, {FPowerLossTag}, 2},
        {FCurrTimeBlock, {FCurrTimeTag}, 2},
    };
    // Adding the own tags keeps these blocks from being empty, so the loop below can't delete them
    // while the members still point at them.
    for (const TOwn& o : own)
        if (o.Block)
            for (TMercuryTag* tag : o.Tags) o.Block->AddTag(tag);
    const TMercuryBlock* session[] = {FTestBlock,    FOpenBlock,        FCloseBlock,      FFixBlock,
                                      FCommandBlock, FCorrectTimeBlock, FArchiveReadBlock};
    std::array<std::uint32_t, 2> energyPeriod{MercuryNoPeriod, MercuryNoPeriod};
    for (long i = static_cast<long>(FReadBlocks.GetCount()) - 1; i >= 0; --i) {
        auto* block = static_cast<TMercuryBlock*>(FReadBlocks.GetItem(i));
        if (std::find(std::begin(session), std::end(session), block) != std::end(session)) continue;
        if (block->GetTags().GetIsEmpty()) {
            FReadBlocks.Delete(i);
            continue;
        }
        const TOwn* found = nullptr;
        for (const TOwn& o : own)
            if (o.Block == block) found = &o;
        if (found && block->GetTags().GetCount() < found->Threshold) {
            block->SetEnable(false);
            block->SetPeriod(0, 0);
            block->SetPeriod(1, 0);
        } else {
            block->SetEnable(enable);
        }
        // The shortest period per channel is kept: energy blocks at 10000 and 5000 on channel 0
        // leave 5000. The ratio block gets it below, so the ratios are asked for as often as the
        // energies that depend on them.
        if (energyInUse && block->FEnergy)
            for (int c = 0; c < 2; ++c) energyPeriod[c] = std::min(energyPeriod[c], block->GetPeriod(c));
    }
    for (TMercuryBlock* block :
         {FTestBlock, FOpenBlock, FCloseBlock, FFixBlock, FCommandBlock, FCorrectTimeBlock})
        block->SetEnable(false);
    FArchiveReadBlock->SetEnable(false);
    FArchiveReadBlock->SetPeriod(0, 0);
    FArchiveReadBlock->SetPeriod(1, 0);
    if (energyInUse && FKiKuBlock) {
        FKiKuBlock->SetEnable(true);
        FKiKuBlock->SetPeriod(0, energyPeriod[0]);
        FKiKuBlock->SetPeriod(1, energyPeriod[1]);
    }
    FLastPollTime = 0;
}

// ---- polling ----

bool TMercury230::CommandDue() {
    // Only looks at the request: FPowerCmd stays set until MakeRequest builds the command frame,
    // so the message is written on each call until then.
    if (FPowerCmd == 0) return false;
    MessageString(FPowerCmd == 1 ? MercuryDeviceTexts::PowerOnStart : MercuryDeviceTexts::PowerOffStart);
    return true;
}

bool TMercury230::PollHeld(const TMercuryBlock& block) {
    // Null raw values mean the meter has not given its ratios yet. Ratios() would then fall back
    // to 1.0 and the energies would come out unscaled, so energy blocks are held until both ratios
    // have been read.
    return block.FEnergy && FUseKoef == TMerc230KoeffType::ktDevice &&
           (FKiTag->GetRawValue().IsNull() || FKuTag->GetRawValue().IsNull());
}

std::vector<std::uint8_t> TMercury230::MakeRequest(TSessionState stage, TMercuryBlock& block) {
    const std::uint8_t address = GetAddress();
    switch (stage) {
        case TSessionState::ssTest:
            return MakeMercuryTest(address);
        case TSessionState::ssOpenSession:
            // FUserLevel counts from 0 and the open request from 1: user 0 is sent as 1,
            // administrator 1 as 2.
            return MakeMercuryOpen(address, static_cast<std::uint8_t>(FUserLevel + 1), FUserPassword,
                                   FHexPassword);
        case TSessionState::ssFix:
            return MakeMercuryFix(address);
        case TSessionState::ssCorrectTime:
            return MakeMercuryCorrectTime(address, TagByte(FCorrSecond), TagByte(FCorrMinute),
                                          TagByte(FCorrHour));
        case TSessionState::ssCommand: {
            // The command goes into the frame before it is cleared. Clearing it makes CommandDue
            // false, so one write of PowerMode leads to one command.
            std::vector<std::uint8_t> frame = MakeMercuryPower(address, FPowerCmd);
            FPowerCmd = 0;
            return frame;
        }
        case TSessionState::ssPoll:
            return &block == FArchiveReadBlock
                       ? MakeMercuryReadMemory(address, FCurrentAddr, block.FBytes)
                       : MakeMercuryRead(address, block.FCmd, block.FParam, block.FSubParam);
    }
    return {};
}

TMercuryRatios TMercury230::Ratios() {
    switch (FUseKoef) {
        case TMerc230KoeffType::ktDevice:
            return {TagNumber(FKiTag).value_or(1.0), TagNumber(FKuTag).value_or(1.0)};
        case TMerc230KoeffType::ktManual:
            return {FKi, FKu};
        default:
            return {};
    }
}

std::uint16_t TMercury230::DecodeAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) {
    if (block->FCmd != 4 && block->FCmd != 5 && block->FCmd != 8) return OPC_QUALITY_COMM_FAILURE;
    const TTagsList& tags = block->GetTags();
    std::vector<TMercuryTagPlace> places;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        const auto* tag = dynamic_cast<const TMercuryTag*>(tags.GetItem(static_cast<long>(i)));
        // The list runs parallel to the block's tags, so a tag without a catalogue row still takes
        // an empty entry; leaving it out would shift later values onto the wrong tags.
        places.push_back(tag && tag->FParam ? TMercuryTagPlace{tag->FParam->Index, tag->FParam->SubIndex}
                                            : TMercuryTagPlace{});
    }
    // The first byte is the address and is cut off, so the answer must hold at least one byte.
    // FVersion comes from the last version answer.
    const TMercuryDecoded decoded =
        DecodeMercuryAnswer(block->FCmd, block->FParam, block->FSubParam, answer.subspan(1), places, Ratios(),
                            FVersion, *FModbusSpace);
    if (decoded.Bad) IncCounter(FBadTag);
    if (decoded.Quality != OPC_QUALITY_GOOD) return decoded.Quality;
    for (std::size_t i = 0; i < tags.GetCount() && i < decoded.Values.size(); ++i) {
        if (!decoded.Values[i]) continue;
        try {
            tags.GetItem(static_cast<long>(i))->SetValue(*decoded.Values[i]);
        } catch (const std::exception&) {
            // A value the tag's type refuses leaves the tag as it was.
        }
    }
    // These results outlive the answer: FVersion is handed to the next decoding, while FPowerLoss
    // and FEnergyMistake are kept for the history walk. An answer whose quality is not good has
    // returned above and changes none of them.
    if (decoded.Version) FVersion = *decoded.Version;
    if (decoded.PowerLoss) FPowerLoss = *decoded.PowerLoss;
    if (decoded.ProfileTimeInvalid) FEnergyMistake = true;
    if (decoded.DisableBlock) block->SetEnable(false);
    return OPC_QUALITY_GOOD;
}

std::uint16_t TMercury230::DecodePollAnswer(TMercuryBlock* block, std::span<const std::uint8_t> answer) {
    return block == FArchiveReadBlock ? Cmd_ReadMemory(block, answer.subspan(1))
                                      : DecodeAnswer(block, answer);
}

// The order of the tests matters: a communication failure is tested before the loss-profile
// exception, so a meter that stops answering on FPowerLossBlock still ends the operation, unless
// the channel was switched. A mere refusal of that block doesn't end it.
bool TMercury230::FailureEndsOperation(const TMercuryBlock* block, std::uint16_t quality,
                                       bool switched) const {
    if (block == FArchiveReadBlock) return true;
    if (IsCommFailure(quality)) return !switched;
    if (block == FPowerLossBlock || FHistOperation == TMercuryHistOperation::choNone) return false;
    // An auxiliary read refused while the walk waits for it ends the walk through the mistake flag,
    // which also switches the auxiliary reads off again.
    return FHistOperation != TMercuryHistOperation::choAux || !IsAuxilBlock(block);
}

// Acts only while the walk waits for the auxiliary reads. A refused loss-profile flag becomes a
// plain false in FPowerLossTag, so the wait gets a value and the profile is taken without losses;
// the other auxiliary blocks set the shared mistake flag.
void TMercury230::SetEnergyArrayMistake(TBlock* block, bool mistake) {
    if (!IsAuxilBlock(block) || FHistOperation != TMercuryHistOperation::choAux) return;
    if (block == FPowerLossBlock && mistake) {
        FPowerLossTag->SetValue(TVariant(false));
        return;
    }
    FEnergyMistake = mistake;
}

void TMercury230::ProcessSystemTag(TTag* tag) {
    if (tag == FPowerCmdTag) {
        std::int64_t command = 0;
        try {
            command = WriteValueOr(tag, TVariant(0)).AsInt64();
        } catch (const std::exception&) {
        }
        // Load control is an administrator's command.
        if ((command == 1 || command == 2) && FUserLevel == 1)
            FPowerCmd = static_cast<std::uint8_t>(command);
        else
            tag->SetWriteValue(TVariant(static_cast<std::uint8_t>(0)));
        // A refused command has had its write value set to 0 above, so the tag shows 0; an
        // accepted one shows 1 or 2 and waits in FPowerCmd for CommandDue.
        tag->SetValue(WriteValueOr(tag, TVariant(static_cast<std::uint8_t>(0))));
        tag->UpdateEventProc(TVariant(static_cast<std::uint8_t>(0)));
    } else if (tag == FUseKoefTag) {
        const TVariant value = WriteValueOr(tag, tag->GetValue());
        tag->SetValue(value);
        tag->UpdateEventProc(value);
    } else {
        TMercury::ProcessSystemTag(tag);
    }
}

void RegisterMercury230() {
    RegisterDeviceCreator(dtMercury230, [] { return std::make_unique<TMercury230>(); });
}

}  // namespace orvik
