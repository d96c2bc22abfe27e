#include "drivers/enron/SPT940Modbus.h"

#include <algorithm>
#include <cstring>

#include <fmt/printf.h>

#include "core/Config.h"
#include "drivers/enron/EnronCodec.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr std::uint32_t InitTryDelay = 10000;
}  // namespace

TSPT940Modbus::TSPT940Modbus() : FInitBlock(std::make_unique<TSPT940InitBlock>()) {
    FInitBlock->SetWriteBuff(SPT940SwitchCommand);
}

void TSPT940Modbus::SpecificInit() {
    TModbusDevice::SpecificInit();
    FDeviceType = dtSPT40Modbus;
}

std::unique_ptr<TDevice> TSPT940Modbus::CloneSelf() const {
    return CloneDevice(*this);
}

void TSPT940Modbus::Start(bool manual) {
    TModbusDevice::Start(manual);
    FCurrentStep = TCurrentStep::stepInit;
    FInitBlock->FTryCount = 0;
    std::uint32_t delay = InitTryDelay;
    for (TBlock* block : FReadBlocks) delay = std::max(delay, block->FTryDelay);
    FInitBlock->FTryDelay = delay;
    FInitBlock->FEnableConfig = true;
    FInitBlock->SetEnable(true);
    FInitBlock->Start();
}

TBlock* TSPT940Modbus::SelectReadBlock() {
    if (FCurrentStep == TCurrentStep::stepPoll) return TModbusDevice::SelectReadBlock();
    PrepareInitBlock();
    return nullptr;
}

void TSPT940Modbus::PrepareInitBlock() {
    auto* task = dynamic_cast<TModbusTask*>(FTask.get());
    if (!task) return;
    if (FInitBlock->FFail && NowAsSignedInt64() - FInitBlock->ReadLastPollTime() <
                                 static_cast<std::int64_t>(FInitBlock->FTryDelay))
        return;
    FTempBuff.fill(0);
    const TModbusFraming& framing = GetFraming();
    const std::uint16_t id = NextTransactionID(framing, FCurrChannel);
    const std::vector<std::uint8_t> frame = MakeSPT940SwitchFrame(framing, id);
    FInitBlock->FTryCounter = 0;
    SendFrame(task, frame, framing, FIgnoreModbusTCPLength, FInitBlock.get(), false, FCurrChannel);
    IncCounter(FSentTag);
}

void TSPT940Modbus::ProcessIncomingData() {
    if (FCurrentStep == TCurrentStep::stepPoll) {
        TModbusDevice::ProcessIncomingData();
        return;
    }
    ProcessInitBlockIncomingData();
}

void TSPT940Modbus::ProcessInitBlockIncomingData() {
    if (!IncomingDataPreCheck()) return;
    auto* task = dynamic_cast<TModbusTask*>(FTask.get());
    TBlock* block = FTask->GetData();
    FTask->SetData(nullptr);
    if (!task || block != FInitBlock.get()) return;
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const auto finish = [&](bool good) {
        if (good) {
            FInitBlock->FTryCounter = 0;
            FInitBlock->FFail = false;
            IncCounter(FGoodTag);
            SetConnectionsState(FCurrChannel, true);
            FCurrentStep = TCurrentStep::stepPoll;
            return;
        }
        // No repeats: the switch is tried again only when polling fails for good.
        if (SwitchChannelOnFailure(quality)) return;
        FInitBlock->FFail = true;
        FInitBlock->WriteLastPollTime(NowAsSignedInt64());
        // Polling starts even without the acknowledgement.
        FCurrentStep = TCurrentStep::stepPoll;
    };
    if (task->GetRecSize() == 0) return finish(false);
    IncCounter(FRecTag);
    const std::span<const std::uint8_t> answer(FAnswer.data(), task->GetRecBuff(FAnswer));
    std::span<const std::uint8_t> data = answer;
    const TModbusFraming& framing = GetFraming();
    if (framing.Kind == TModbusFramingKind::TCP) {
        const TModbusPacket where =
            GetModbusPacket(answer, framing, FMTPCId[FCurrChannel & 1], FIgnoreModbusTCPLength);
        if (!where) {
            quality = OPC_QUALITY_DEVICE_FAILURE;
            SetPacketError(where.Error);
            return finish(false);
        }
        data = answer.subspan(where.Offset, where.Length);
    }
    quality = OPC_QUALITY_DEVICE_FAILURE;
    if (data.size() != sizeof SPT940Acknowledge) {
        SetPacketError(fmt::sprintf(SPT940Texts::WrongLength, static_cast<unsigned>(sizeof SPT940Acknowledge),
                                    static_cast<unsigned>(task->GetRecSize())));
        return finish(false);
    }
    if (!std::equal(data.begin(), data.end(), std::begin(SPT940Acknowledge))) {
        SetPacketError(SPT940Texts::WrongAcknowledge);
        return finish(false);
    }
    finish(true);
}

void TSPT940Modbus::ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) {
    TModbusDevice::ProcessExceedTryCounter(block, quality);
    FCurrentStep = TCurrentStep::stepInit;
}

bool TSPT940Modbus::ProcessChannelsDisconnectedState() {
    if (!ChannelsConnected()) {
        // The meter leaves Modbus mode with the line: the switch goes first, at once, on return.
        FCurrentStep = TCurrentStep::stepInit;
        FInitBlock->WriteLastPollTime(0);
        FInitBlock->FFail = false;
    }
    return TModbusDevice::ProcessChannelsDisconnectedState();
}

void RegisterSPT940Modbus() {
    RegisterDeviceCreator(dtSPT40Modbus, [] { return std::make_unique<TSPT940Modbus>(); });
}

}  // namespace orvik
