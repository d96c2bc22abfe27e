#include "drivers/meters/IVT7MDevice.h"

#include <string_view>

#include "drivers/meters/MeterFrames.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
}  // namespace

void TIVTM7Device::SpecificInit() {
    FDeviceType = dtIVTM7M;
    TMeterDevice::SpecificInit();
}

void TIVTM7Device::PrepareTags() {
    AddMeterTag("Temperature", IVTM7Texts::Temperature, varSingle);
    AddMeterTag("Humidity", IVTM7Texts::Humidity, varSingle);
    AddMeterTag("Voltage", IVTM7Texts::Voltage, varSingle);
    AddMeterTag("Pressure", IVTM7Texts::Pressure, varSingle);
}

std::vector<std::uint8_t> TIVTM7Device::MakeRequest() {
    return meters::MakeIVTM7Request(GetRequestAddress());
}

bool TIVTM7Device::CheckReply(std::span<const std::uint8_t> reply) {
    return meters::CheckIVTM7Reply(AsText(reply));
}

bool TIVTM7Device::ProcessData(std::span<const std::uint8_t> reply, std::uint16_t& quality) {
    const auto fields = meters::DecodeIVTM7Reply(AsText(reply));
    if (!fields) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
        IncCounter(FBadTag);
        return false;
    }
    for (std::size_t i = 0; i < fields->size() && i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        if (!(*fields)[i]) {
            // A field that does not convert says nothing of the value: it stays, marked bad.
            tag->SetQuality(OPC_QUALITY_DEVICE_FAILURE);
            continue;
        }
        tag->SetValue(TVariant(static_cast<float>(*(*fields)[i])));
        tag->SetQuality(OPC_QUALITY_GOOD);
    }
    return true;
}

void TIVTM7Device::ReportBlockTagError(TTag* tag) {
    MessageString(MeterTexts::BlockTagFailed + tag->GetFullName());
}

std::unique_ptr<TDevice> TIVTM7Device::CloneSelf() const {
    auto copy = std::make_unique<TIVTM7Device>();
    copy->Init();
    copy->Assign(*this);
    return copy;
}

}  // namespace orvik
