/*
 * Plugs the IVTM-7M text frames into the shared meter device through a table of plain functions.
 * The device calls CheckReply first and hands only replies that pass to ProcessData, which stores
 * the decoded fields in the tags by position. The order of Tags must therefore stay the order of
 * the fields in the reply.
 */
#include "drivers/meters/IVT7MDevice.h"

#include <string_view>

#include "drivers/meters/MeterFrames.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
std::string_view AsText(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

constexpr TMeterModel::TTagDef Tags[] = {
    {"Temperature", IVTM7Texts::Temperature, varSingle},
    {"Humidity", IVTM7Texts::Humidity, varSingle},
    {"Voltage", IVTM7Texts::Voltage, varSingle},
    {"Pressure", IVTM7Texts::Pressure, varSingle},
};

bool CheckReply(std::span<const std::uint8_t> reply) {
    return meters::CheckIVTM7Reply(AsText(reply));
}

bool ProcessData(TMeterDevice& device, std::span<const std::uint8_t> reply, std::uint16_t& quality) {
    const auto fields = meters::DecodeIVTM7Reply(AsText(reply));
    // The checksum was good but the text is not a reply, so this is a device failure, and the bad
    // packet is counted here because the caller counts only checksum failures.
    if (!fields) {
        quality = OPC_QUALITY_DEVICE_FAILURE;
        TDevice::IncCounter(device.GetBadTag());
        return false;
    }
    TTagsList& tags = device.GetTags();
    // Stops at the shorter list: a reply with two fields refreshes Temperature and Humidity and
    // leaves the other two tags untouched.
    for (std::size_t i = 0; i < fields->size() && i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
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

void ReportBlockTagError(TMeterDevice& device, TTag* tag) {
    device.MessageString(MeterTexts::BlockTagFailed + tag->GetFullName());
}
}  // namespace

const TMeterModel IVTM7Model{
    .Type = dtIVTM7M,
    .TypeName = IVTM7Texts::TypeName,
    .Tags = Tags,
    .MakeRequest = meters::MakeIVTM7Request,
    .CheckReply = CheckReply,
    .ProcessData = ProcessData,
    .ReportBlockTagError = ReportBlockTagError,
};

}  // namespace orvik
