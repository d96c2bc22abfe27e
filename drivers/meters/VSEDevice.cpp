#include "drivers/meters/VSEDevice.h"

#include "core/Config.h"
#include "drivers/meters/IVT7MDevice.h"
#include "drivers/meters/MeterFrames.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

void TVSEDevice::SpecificInit() {
    FDeviceType = dtVSE;
    TMeterDevice::SpecificInit();
}

void TVSEDevice::PrepareTags() {
    AddMeterTag("Expense", VSETexts::Expense, varSingle);
    AddMeterTag("Volume", VSETexts::Volume, varLongWord);
    AddMeterTag("Running", VSETexts::Running, varSingle);
}

std::vector<std::uint8_t> TVSEDevice::MakeRequest() {
    return meters::MakeVSERequest(GetRequestAddress());
}

bool TVSEDevice::CheckReply(std::span<const std::uint8_t> reply) {
    return meters::CheckVSEReply(reply);
}

bool TVSEDevice::ProcessData(std::span<const std::uint8_t> reply, std::uint16_t& quality) {
    const auto reading = meters::DecodeVSEReply(reply);
    if (!reading) {
        MessageString(VSETexts::ShortReply);
        quality = OPC_QUALITY_COMM_FAILURE;
        IncCounter(FBadTag);
        return false;
    }
    FTags.GetItem(0)->SetValue(TVariant(reading->Expense));
    FTags.GetItem(1)->SetValue(TVariant(reading->Volume));
    if (reading->Running) FTags.GetItem(2)->SetValue(TVariant(*reading->Running));
    for (std::size_t i = 0; i < FTags.GetCount(); ++i)
        FTags.GetItem(static_cast<long>(i))->SetQuality(OPC_QUALITY_GOOD);
    return true;
}

void TVSEDevice::ReportBlockTagError(TTag* tag) {
    SaveAppLog(MeterTexts::BlockTagFailed + tag->GetFullName());
}

std::unique_ptr<TDevice> TVSEDevice::CloneSelf() const {
    auto copy = std::make_unique<TVSEDevice>();
    copy->Init();
    copy->Assign(*this);
    return copy;
}

void RegisterMeters() {
    RegisterDeviceCreator(dtIVTM7M, [] { return std::make_unique<TIVTM7Device>(); });
    RegisterDeviceCreator(dtVSE, [] { return std::make_unique<TVSEDevice>(); });
}

}  // namespace orvik
