#include "drivers/electric/Set4tm.h"

#include <algorithm>

#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "core/SettingsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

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

std::uint8_t TagByte(TTag* tag) {
    try {
        const TVariant v = tag->GetValue();
        return v.IsNull() || v.IsEmpty() ? 0 : static_cast<std::uint8_t>(v.AsInt64() & 0xFF);
    } catch (const std::exception&) {
        return 0;
    }
}

bool IsNull(TTag* tag) {
    return !tag || tag->GetValue().IsNull() || tag->GetValue().IsEmpty();
}
}  // namespace

const TSetModelInfo* FindSetModel(int type) {
    if (type < SetFirstType || type > SetLastType) return nullptr;
    return &Models[type - SetFirstType];
}

// ---- construction and settings ----

TSetCounter::TSetCounter(TDeviceType type) {
    FDeviceType = type;
    if (const TSetModelInfo* model = FindSetModel(type)) FMaxRowsCount = model->Rows;
    if (type == dtSeb1TM02D) FKc = FCi = 10.0;
}

void TSetCounter::GetDeviceTypeString(std::string& text) {
    const TSetModelInfo* model = FindSetModel(Type());
    text = model ? model->Display : "";
}

void TSetCounter::SpecificInit() {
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
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

void TSetCounter::Assign(const TDevice& source) {
    TElectricCounter::Assign(source);
    const auto* s = dynamic_cast<const TSetCounter*>(&source);
    if (!s) return;
    FID = s->FID;
    FExtendedID = s->FExtendedID;
    FUserPassword = s->FUserPassword;
    FAdminPassword = s->FAdminPassword;
    FUseKoef = s->FUseKoef;
    FKi = s->FKi;
    FKu = s->FKu;
    // Copying the groups dropped the profile groups with their tags.
    PrepareHistoricalTags();
    AssignVisibleTags(*this, s->FTags);
}

void TSetCounter::LoadIndividualSettings(const TXmlNode& node) {
    FID = static_cast<std::uint32_t>(std::clamp<std::int64_t>(GetAttributeInt(node, "id", 1), 0, 0xFFFFFFFF));
    FExtendedID = GetAttributeBool(node, "extid", false);
    FUserPassword = DecryptPassword(GetAttributeValue(node, "userpassw", ""));
    FAdminPassword = DecryptPassword(GetAttributeValue(node, "adminpassw", ""));
    FUseKoef = static_cast<std::uint8_t>(GetAttributeInt(node, "usekoeftype", 1) & 0xFF);
    FKi = GetAttributeFloat(node, "koefki", 1.0);
    FKu = GetAttributeFloat(node, "koefku", 1.0);
}

void TSetCounter::SaveIndividualSettings(INode& writer) {
    writer.AppendNumber("id", TVariant(FID));
    writer.AppendBool("extid", FExtendedID);
    writer.AppendString("userpassw", EncryptPassword(FUserPassword));
    writer.AppendString("adminpassw", EncryptPassword(FAdminPassword));
    writer.AppendNumber("usekoeftype", TVariant(static_cast<std::uint32_t>(FUseKoef)));
    writer.AppendNumber("koefki", TVariant(FKi));
    writer.AppendNumber("koefku", TVariant(FKu));
}

void TSetCounter::Start(bool manual) {
    TElectricCounter::Start(manual);
    FState = TSetState::ssTest;
}

std::uint32_t TSetCounter::GetAddress() {
    return static_cast<std::uint32_t>(GetIDTagNumber().value_or(FID) & 0xFFFFFFFF);
}

// ---- permanent tags and auxiliary blocks ----

void TSetCounter::GeneratePermanentTags() {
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
    FTi0Tag = make(varByte, "Время интегрирования 1-го массива профиля мощности, мин");
}

void TSetCounter::InitPermanentTags() {
    for (std::size_t i = 0; i < FPermanentTags.GetCount(); ++i)
        InitPermanentTag(dynamic_cast<TMercuryTag*>(FPermanentTags.GetItem(static_cast<long>(i))));
    FEnergyOverflow.fill(false);
}

bool TSetCounter::AuxilParamsReady() {
    const std::uint8_t k = FArrNum < 3 ? FArrNum : 0;
    for (TTag* tag : {static_cast<TTag*>(FATag), static_cast<TTag*>(FKnTag), static_cast<TTag*>(FKiTag),
                      static_cast<TTag*>(FTiTag[k]), static_cast<TTag*>(FEnergyTime[k]),
                      static_cast<TTag*>(FEnergyOffsetTag[k])})
        if (IsNull(tag)) return false;
    return true;
}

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
    bool energyInUse = false, thresholdInUse = false;
    for (TBlock* b : FReadBlocks)
        if (auto* block = dynamic_cast<TMercuryBlock*>(b); block && !block->GetTags().GetIsEmpty()) {
            energyInUse = energyInUse || block->FEnergy;
            thresholdInUse = thresholdInUse || block->FPowerThreshHold;
        }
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
    if (thresholdInUse && FTiBlock[0]) FTiBlock[0]->AddTag(FTi0Tag);
    const TMercuryBlock* service[] = {FTestBlock, FOpenBlock,        FCloseBlock,
                                      FFixBlock,  FCorrectTimeBlock, FArchiveReadBlock};
    std::array<std::uint32_t, 2> energyPeriod{MercuryNoPeriod, MercuryNoPeriod};
    for (long i = static_cast<long>(FReadBlocks.GetCount()) - 1; i >= 0; --i) {
        auto* block = static_cast<TMercuryBlock*>(FReadBlocks.GetItem(i));
        if (std::find(std::begin(service), std::end(service), block) != std::end(service)) continue;
        const std::size_t tags = block->GetTags().GetCount();
        if (tags == 0) {
            FReadBlocks.Delete(i);
            continue;
        }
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
        if (energyInUse && block->FEnergy)
            for (int c = 0; c < 2; ++c) energyPeriod[c] = std::min(energyPeriod[c], block->GetPeriod(c));
    }
    if (energyInUse)
        for (TMercuryBlock* block : {FABlock, FKnKiBlock, thresholdInUse ? FTiBlock[0] : nullptr})
            if (block)
                for (int c = 0; c < 2; ++c) block->SetPeriod(c, energyPeriod[c]);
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
    if (FHistOperation != TMercuryHistOperation::choAux || !IsAuxilBlock(block)) return;
    FEnergyMistake[FArrNum < 3 ? FArrNum : 0] = value;
}

// ---- block choice and requests ----

TBlock* TSetCounter::SelectReadBlock() {
    const bool due = SessionIdle();
    if (!TagBool(FConnectedTag) && due) SetSessionOpened(false);
    switch (FState) {
        case TSetState::ssTest:
        case TSetState::ssOpenSession:
            // A refused open waits out the try delay like a failed test.
            return SessionStepBlock(FState == TSetState::ssTest ? FTestBlock : FOpenBlock);
        case TSetState::ssFix:
            return FFixBlock;
        case TSetState::ssCorrectTime:
            return FCorrectTimeBlock;
        case TSetState::ssPoll:
            if (due) {
                FState = TSetState::ssTest;
                return nullptr;
            }
            return SelectPollBlock();
    }
    return nullptr;
}

TBlock* TSetCounter::SelectPollBlock() {
    const bool correction = AutoCorrectionDue();
    if (correction || FCorrCmdFlag) {
        FCorrCmdFlag = false;
        FState = TSetState::ssCorrectTime;
        MessageString(SetDeviceTexts::CorrectionStart);
        SaveAppLog(SetDeviceTexts::CorrectionStart);
        FCorrState->SetValue(TVariant(SetDeviceTexts::CorrectionStart));
        return nullptr;
    }
    if (FFixFlag) {
        FState = TSetState::ssFix;
        FFixFlag = false;
        MessageString(SetDeviceTexts::FixStart);
        return nullptr;
    }
    const bool energyHeld = IsNull(FATag) || IsNull(FKnTag) || IsNull(FKiTag);
    const bool thresholdHeld = IsNull(FATag) || IsNull(FTi0Tag);
    return NextDueBlock([&](const TMercuryBlock& block) {
        return (block.FEnergy && energyHeld) || (block.FPowerThreshHold && thresholdHeld);
    });
}

void TSetCounter::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* mb = dynamic_cast<TMercuryBlock*>(block);
    if (!task || !mb) return;
    const std::uint32_t address = GetAddress();
    const bool probe = task == FCheckTask.get() || channelIndex != FCurrChannel;
    const TSetState stage = probe ? TSetState::ssTest : FState;
    std::vector<std::uint8_t> frame;
    switch (stage) {
        case TSetState::ssTest:
            frame = MakeSetTest(address, FExtendedID);
            break;
        case TSetState::ssOpenSession:
            frame = MakeSetOpen(address, FExtendedID, FUserPassword);
            break;
        case TSetState::ssFix:
            frame = MakeSetFix(address, FExtendedID);
            break;
        case TSetState::ssCorrectTime:
            frame = MakeSetCorrectTime(address, FExtendedID, TagByte(FCorrSecond), TagByte(FCorrMinute),
                                       TagByte(FCorrHour));
            break;
        case TSetState::ssPoll:
            frame = mb->FCmd == 6
                        ? MakeSetMemoryRead(address, FExtendedID, FArrNum, FCurrentAddr, mb->FBytes)
                        : MakeSetRead(address, FExtendedID, Type(), mb->FCmd, mb->FParam, mb->FSubParam);
            break;
    }
    if (probe) IncCounter(FSentTag);  // the read stage counts only the reads it starts
    task->SetSendBuff(frame);
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    SendTask(task, channelIndex);
}

// ---- answers ----

std::size_t TSetCounter::CheckCRCAndID(std::span<const std::uint8_t> answer, TMercuryBlock* block,
                                       std::uint16_t& quality) {
    std::vector<std::size_t> lengths;
    bool anyData = false;
    if (block && FState == TSetState::ssPoll && block != FTestBlock) {
        lengths = SetDataLengths(Type(), block->FCmd, block->FParam, block->FSubParam);
        anyData = lengths.empty() && (block->FCmd == 8 || block->FCmd == 6);
    }
    TSetFrame frame = CheckSetFrame(answer, GetAddress(), FExtendedID, lengths, anyData);
    if (frame.Answer.empty()) {
        if (frame.Error) MessageString(frame.Error);
        quality = OPC_QUALITY_COMM_FAILURE;
        IncCounter(FBadTag);
        FAnswer.clear();
        return 0;
    }
    FAnswer = std::move(frame.Answer);
    return FAnswer.size();
}

void TSetCounter::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    auto* block = dynamic_cast<TMercuryBlock*>(FTask->GetData());
    if (!block) {
        FTask->SetData(nullptr);
        return;
    }
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    std::uint8_t errorCode = 0;
    try {
        if (!ProcessIncomingDataTry(block, quality, errorCode))
            ProcessIncomingDataFinally(block, quality, errorCode);
    } catch (...) {
        ProcessIncomingDataFinally(block, quality, errorCode);
        throw;
    }
}

bool TSetCounter::ProcessIncomingDataTry(TMercuryBlock* block, std::uint16_t& quality,
                                         std::uint8_t& errorCode) {
    FTask->SetData(nullptr);
    const std::vector<std::uint8_t> answer = FTask->GetRecBuff();
    if (answer.empty()) return false;
    IncCounter(FRecTag);
    const std::size_t length = CheckCRCAndID(answer, block, quality);
    if (length == 0) return false;
    errorCode = length >= 2 ? FAnswer[1] & 0x0F : 0;
    if (length == 2 && errorCode != 0 && !ProcessErrorCode(block, errorCode, quality)) return false;
    const std::vector<std::uint8_t> data = FAnswer;
    ProcessPollStates(block, data, quality);
    if (quality != OPC_QUALITY_GOOD) return false;
    AcceptGoodAnswer(block);
    return true;
}

bool TSetCounter::ProcessErrorCode(TMercuryBlock* block, std::uint8_t errorCode, std::uint16_t& quality) {
    const std::string text = SetErrorText(errorCode);
    MessageString(text);
    if (errorCode == SetErrorBadCommand) block->SetEnable(false);  // left out for the rest of the run
    if (errorCode == SetErrorSessionClosed) SetSessionOpened(false);
    if (block == FCorrectTimeBlock) FCorrState->SetValue(TVariant(text));
    block->FTryCounter = FTryCount;
    quality = OPC_QUALITY_DEVICE_FAILURE;
    IncCounter(FBadTag);
    return false;
}

void TSetCounter::ProcessIncomingDataFinally(TMercuryBlock* block, std::uint16_t quality,
                                             std::uint8_t errorCode) {
    if (RetryRequest(block)) return;
    SetEnergyArrayMistake(block, true);
    if (!SwitchChannelOnFailure(quality)) {
        if (IsCommFailure(quality)) {
            FConnectedTag->SetValue(TVariant(false));
            if (block->FTemporary)
                (block->FWriteable ? FWriteBlocks : FReadBlocks).Remove(block);
            else
                SetBlockFailState(FState == TSetState::ssTest ? nullptr : block, quality);
        } else {
            SetBlockFailState(block, quality);
        }
        ClearCurrentOperation(false);
    }
    if (FState == TSetState::ssPoll) {
        if (errorCode != 0)
            FState = TSetState::ssTest;
        else
            ++FBlockIndex;
    } else {
        FState = TSetState::ssTest;
    }
}

void TSetCounter::ProcessPollStates(TMercuryBlock* block, std::span<const std::uint8_t> answer,
                                    std::uint16_t& quality) {
    const bool shortAnswer = answer.size() == 2;
    auto refuse = [&] {
        quality = OPC_QUALITY_COMM_FAILURE;
        IncCounter(FBadTag);
    };
    auto resetDue = [](TBlock* b) {
        b->WriteLastPollTime(0);
        b->FPolledOnce = false;
    };
    switch (FState) {
        case TSetState::ssTest:
            if (!shortAnswer) return refuse();
            FState = TagBool(FSessionOpenedTag) ? TSetState::ssPoll : TSetState::ssOpenSession;
            quality = OPC_QUALITY_GOOD;
            break;
        case TSetState::ssOpenSession:
            if (!shortAnswer) {
                refuse();
                FState = TSetState::ssTest;
                return;
            }
            SetSessionOpened(true);
            for (TBlock* b : FReadBlocks)
                if (!b->FTemporary) resetDue(b);
            FState = TSetState::ssPoll;
            quality = OPC_QUALITY_GOOD;
            break;
        case TSetState::ssFix:
            if (!shortAnswer) return refuse();
            FState = TSetState::ssPoll;
            FFixTime->SetValue(TVariant(TDateTime::Now()));
            for (TBlock* b : FReadBlocks)
                if (auto* mb = dynamic_cast<TMercuryBlock*>(b); mb && mb->FCmd == 8 && mb->FParam == 0x14)
                    resetDue(mb);
            quality = OPC_QUALITY_GOOD;
            break;
        case TSetState::ssCorrectTime:
            if (!shortAnswer) return refuse();
            MessageString(SetDeviceTexts::CorrectionDone);
            FCorrState->SetValue(TVariant(SetDeviceTexts::CorrectionDone));
            FState = TSetState::ssPoll;
            quality = OPC_QUALITY_GOOD;
            break;
        case TSetState::ssPoll:
            quality = block->FCmd == 6 ? Cmd_ReadMemory(block, answer) : DecodeAnswer(block, answer);
            break;
    }
}

TSetScale TSetCounter::Scale() {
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
            for (int k = 0; k < 3; ++k)
                if (tag == FEnergyTime[k]) place.EnergyTimeArray = k;
        }
        places.push_back(place);
    }
    const TSetDecoded decoded = DecodeSetAnswer(block->FCmd, block->FParam, block->FSubParam,
                                                answer.subspan(1), places, Scale(), *FModbusSpace);
    if (decoded.Bad) IncCounter(FBadTag);
    if (decoded.Quality != OPC_QUALITY_GOOD) return decoded.Quality;
    for (std::size_t i = 0; i < tags.GetCount() && i < decoded.Values.size(); ++i) {
        if (!decoded.Values[i]) continue;
        try {
            tags.GetItem(static_cast<long>(i))->SetValue(*decoded.Values[i]);
        } catch (const std::exception&) {
            tags.GetItem(static_cast<long>(i))->SetValue(TVariant::Null());
        }
    }
    if (decoded.Profile) {
        FEnergyOverflow[decoded.Profile->Array] = decoded.Profile->Overflow;
        FEnergyMistake[decoded.Profile->Array] = !decoded.Profile->TimeValid;
    }
    if (decoded.DisableBlock) block->SetEnable(false);
    return OPC_QUALITY_GOOD;
}

// ---- factory ----

std::unique_ptr<TDevice> CreatePSChDevice(TDeviceType type) {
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
    for (const TSetModelInfo& model : Models)
        RegisterDeviceCreator(model.Type, [type = model.Type] { return CreatePSChDevice(type); });
}

}  // namespace orvik
