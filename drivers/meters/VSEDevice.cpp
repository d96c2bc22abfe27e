#include "drivers/meters/VSEDevice.h"

#include "core/Config.h"
#include "drivers/meters/IVT7MDevice.h"
#include "drivers/meters/MeterFrames.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
constexpr TMeterModel::TTagDef VseTags[] = {
    {"Expense", VSETexts::Expense, varSingle},
    {"Volume", VSETexts::Volume, varLongWord},
    {"Running", VSETexts::Running, varSingle},
};

bool VseProcessData(TMeterDevice& device, std::span<const std::uint8_t> reply, std::uint16_t& quality) {
    const auto reading = meters::DecodeVSEReply(reply);
    if (!reading) {
        device.MessageString(VSETexts::ShortReply);
        quality = OPC_QUALITY_COMM_FAILURE;
        TDevice::IncCounter(device.GetBadTag());
        return false;
    }
    TTagsList& tags = device.GetTags();
    tags.GetItem(0)->SetValue(TVariant(reading->Expense));
    tags.GetItem(1)->SetValue(TVariant(reading->Volume));
    if (reading->Running) tags.GetItem(2)->SetValue(TVariant(*reading->Running));
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        tags.GetItem(static_cast<long>(i))->SetQuality(OPC_QUALITY_GOOD);
    return true;
}

void VseReportBlockTagError(TMeterDevice&, TTag* tag) {
    SaveAppLog(MeterTexts::BlockTagFailed + tag->GetFullName());
}
}  // namespace

const TMeterModel VSEModel{
    .Type = dtVSE,
    .TypeName = VSETexts::TypeName,
    .Tags = VseTags,
    .MakeRequest = meters::MakeVSERequest,
    .CheckReply = meters::CheckVSEReply,
    .ProcessData = VseProcessData,
    .ReportBlockTagError = VseReportBlockTagError,
};

void RegisterMeters() {
    RegisterDeviceCreator(dtIVTM7M, [] { return std::make_unique<TIVTM7Device>(); });
    RegisterDeviceCreator(dtVSE, [] { return std::make_unique<TVSEDevice>(); });
}

}  // namespace orvik
