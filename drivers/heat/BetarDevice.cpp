/*
 * Polls a water meter and turns its answer into parameter values. A read task carries a request
 * built from the device number, and the bytes that come back go through the virtual CheckPacket:
 * first the frame check, then the comparison of the meter's number. ProcessBlockData reads fixed
 * offsets from the start byte only after both have passed. All rows share a single read block, so
 * one exchange fills them, and the index given to a row in GenerateParams selects its value in
 * ProcessBlockData.
 */
#include "drivers/heat/BetarDevice.h"

#include <algorithm>
#include <cstdint>

#include <fmt/printf.h>

#include "core/Config.h"
#include "foundation/OPCQuality.h"

namespace orvik {

// The sum wraps modulo 256: 12 34 56 78 71 (hex) add up to 0x185, which leaves 0x85.
std::uint8_t BetarSum(std::span<const std::uint8_t> bytes) {
    std::uint8_t sum = 0;
    for (const std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    return sum;
}

std::array<std::uint8_t, 7> MakeBetarRequest(std::uint32_t number) {
    // The number goes out most significant byte first: 305419896 is 0x12345678 and gives CD 12 34
    // 56 78 71 85.
    std::array<std::uint8_t, 7> request{Betar::RequestStart,
                                        static_cast<std::uint8_t>(number >> 24),
                                        static_cast<std::uint8_t>(number >> 16),
                                        static_cast<std::uint8_t>(number >> 8),
                                        static_cast<std::uint8_t>(number),
                                        Betar::RequestCode,
                                        0};
    // The sum covers the number and the code, not the start byte, and has to be taken after they
    // are filled in.
    request[6] = BetarSum(std::span(request).subspan(1, 5));
    return request;
}

// The checks run from the coarsest to the finest. The first that fails sets the message and leaves
// Position at -1.
TBetarCheck CheckBetarAnswer(std::span<const std::uint8_t> data, std::size_t expectedSize) {
    using namespace BetarTexts;
    TBetarCheck check;
    if (data.empty()) {
        check.Message = SNoAnswer;
        return check;
    }
    // Just the first start byte is tried. If noise holds the same value, the answer is measured
    // from there and fails on its length, even with a whole frame behind it.
    const auto start = std::find(data.begin(), data.end(), Betar::AnswerStart);
    if (start == data.end()) {
        check.Message = SNoStart;
        return check;
    }
    const auto position = static_cast<std::size_t>(start - data.begin());
    const std::span<const std::uint8_t> answer = data.subspan(position);
    // The length must match exactly, so bytes after the frame fail it too, while bytes before the
    // start byte are skipped. The message gives the length from the start byte and, in brackets,
    // everything received.
    if (answer.size() != expectedSize) {
        check.Message = fmt::sprintf(SBadLength, static_cast<int>(answer.size()),
                                     static_cast<int>(data.size()), static_cast<int>(expectedSize));
        return check;
    }
    // The size test comes first so that size - 2 is not evaluated for a one-byte answer, where it
    // would wrap. The sum leaves out the start byte and the sum byte itself.
    if (answer.size() < 3 || BetarSum(answer.subspan(1, answer.size() - 2)) != answer.back()) {
        check.Message = SBadSum;
        return check;
    }
    check.Position = static_cast<int>(position);
    return check;
}

std::optional<std::uint32_t> BetarBCD(std::span<const std::uint8_t> bytes) {
    std::uint32_t value = 0;
    // Goes from the last byte to the first, each adding two decimal digits: 78 56 34 12 builds 12,
    // 1234, 123456, 12345678. Four bytes reach 99999999 at most, which fits; five could overflow.
    // An empty span gives 0.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        const std::uint8_t high = *it >> 4, low = *it & 0x0F;
        if (high > 9 || low > 9) return std::nullopt;
        value = value * 100 + high * 10u + low;
    }
    return value;
}

// ---- TBetarDevice ----

void TBetarDevice::SpecificInit() {
    TParamsDevice::SpecificInit();
    // Assigned after the base call, so this set replaces whatever the base put there.
    FPermissions =
        ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS;
    FID = 1;
}

void TBetarDevice::MakeSystemTags() {
    TParamsDevice::MakeSystemTags();
    // An unsigned 32-bit type, to hold the whole range of FID.
    MakeIDTag(varLongWord);
}

void TBetarDevice::InitSystemTagsState() {
    TParamsDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

const TSettingsTable<TDevice>& TBetarDevice::Settings() {
    using R = TSettingRows<TDevice, TBetarDevice>;
    // Built once, on the first call, and linked to the parent's table. The upper bound of
    // UINT32_MAX keeps addresses beyond the signed range, such as 4000000000, from being cut.
    static const R::TTable table =
        R::Table(&TParamsDevice::Settings(),
                 {
                     R::Int("id", R::Field<&TBetarDevice::FID>(), 1).Clamped(INT32_MIN, UINT32_MAX),
                 });
    return table;
}

void TBetarDevice::SaveSettings(INode& writer) {
    TParamsDevice::SaveSettings(writer);
    Settings().Save(this, writer);
}

void TBetarDevice::LoadSettings(const TXmlNode& node) {
    TParamsDevice::LoadSettings(node);
    Settings().Load(this, node);
}

// Takes the ID tag's number and falls back to FID when the tag gives none. Requests and answer
// checks both read it afresh, so an answer to a request sent before the number changed is refused.
std::uint32_t TBetarDevice::NumberValue() {
    return static_cast<std::uint32_t>(GetIDTagNumber().value_or(FID));
}

int TBetarDevice::CheckPacket(std::span<const std::uint8_t> data, std::size_t expectedSize,
                              std::uint16_t& quality) {
    const TBetarCheck check = CheckBetarAnswer(data, expectedSize);
    if (check.Position < 0) {
        MessageString(check.Message);
        quality = OPC_QUALITY_COMM_FAILURE;
        return -1;
    }
    quality = OPC_QUALITY_GOOD;
    return check.Position;
}

bool TBetarDevice::ProcessCheckSecondChannelData(int) {
    if (!FCheckTask) return false;
    std::uint16_t quality = 0;
    // The call is virtual, so a derived device's stricter check applies here as well. The quality
    // is dropped because the caller needs just a yes or no.
    return CheckPacket(FCheckTask->GetRecData(), Betar::AnswerSize, quality) >= 0;
}

// ---- TBetarWaterDevice ----

std::unique_ptr<TDevice> TBetarWaterDevice::CloneSelf() const {
    return CloneDevice(*this);
}

void TBetarWaterDevice::SpecificInit() {
    TBetarDevice::SpecificInit();
    FDeviceType = dtBetarWater;
}

void TBetarWaterDevice::GenerateParams() {
    TParamsDevice::GenerateParams();
    FReadBlocks.Clear();
    auto block = std::make_unique<DeviceWithParams::TParamBlock>();
    block->SetName(BetarTexts::Group);
    // Kept because the unique_ptr is moved into FReadBlocks, while the parameters below still need
    // the pointer.
    auto* read = block.get();
    FReadBlocks.Add(std::move(block));
    struct TRow {
        const char* Name;
        const char* Description;
    };
    // The rows' texts are the meter's own, spelling included.
    static constexpr TRow rows[] = {
        {"Прямой поток", "Накопленные показания счетчика (прямой поток)"},
        {"Обратный поток", "Накопленные показания счетчика (обратный поток)"},
        {"Магнитное воздейтвие", "Количество секунд магнитного воздействия"},
    };
    // Added once, so generating the parameters again does not repeat the group.
    if (std::find(FParamsGroups.begin(), FParamsGroups.end(), BetarTexts::Group) == FParamsGroups.end())
        FParamsGroups.push_back(BetarTexts::Group);
    int index = 0;
    for (const TRow& row : rows) {
        // The index follows the order of the rows: 0 forward, 1 reverse, 2 seconds. Reordering
        // them without changing the switch in ProcessBlockData would swap values.
        auto param = std::make_unique<TParam>(row.Name, BetarTexts::Group, row.Description, true, varLongWord,
                                              index++, false);
        param->FReadBlock = read;
        AddParam(std::move(param));
    }
}

int TBetarWaterDevice::CheckPacket(std::span<const std::uint8_t> data, std::size_t expectedSize,
                                   std::uint16_t& quality) {
    const int position = TBetarDevice::CheckPacket(data, expectedSize, quality);
    if (position < 0) return position;
    const auto p = static_cast<std::size_t>(position);
    // Most significant byte first, as in the request. The base check has already confirmed the
    // length, so with the 19 bytes passed here these offsets lie inside the data.
    const std::uint32_t number = static_cast<std::uint32_t>(data[p + 1]) << 24 |
                                 static_cast<std::uint32_t>(data[p + 2]) << 16 |
                                 static_cast<std::uint32_t>(data[p + 3]) << 8 | data[p + 4];
    if (number != NumberValue()) {
        MessageString(BetarTexts::SOtherDevice);
        quality = OPC_QUALITY_COMM_FAILURE;
        return -1;
    }
    return position;
}

void TBetarWaterDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    const auto request = MakeBetarRequest(NumberValue());
    AddTaskToChannelQueue(task, block, channelIndex, request);
}

std::uint16_t TBetarWaterDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const int position = CheckPacket(answer, Betar::AnswerSize, quality);
    if (position < 0) return quality;
    // Drops any noise before the start byte, so the offsets below count from it: number at 1,
    // forward total at 5, reverse at 9, seconds at 13.
    const auto record = answer.subspan(static_cast<std::size_t>(position), Betar::AnswerSize);
    const auto forward = BetarBCD(record.subspan(5, 4));
    const auto reverse = BetarBCD(record.subspan(9, 4));
    // Plain binary and not BCD, least significant byte first: 10 00 00 00 is 16 seconds.
    const std::uint32_t seconds =
        static_cast<std::uint32_t>(record[13]) | static_cast<std::uint32_t>(record[14]) << 8 |
        static_cast<std::uint32_t>(record[15]) << 16 | static_cast<std::uint32_t>(record[16]) << 24;
    const TTagsList& tags = block->GetTags();
    bool undecodable = false;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TParamTag*>(tags.GetItem(static_cast<long>(i)));
        // Tags of another kind, or not bound to a parameter, are passed over.
        if (!tag || !tag->FParam) continue;
        switch (tag->FParam->FIndex) {
            case 0:
                if (forward)
                    tag->SetValue(TVariant(*forward));
                else
                    undecodable = true;
                break;
            case 1:
                if (reverse)
                    tag->SetValue(TVariant(*reverse));
                else
                    undecodable = true;
                break;
            case 2:
                tag->SetValue(TVariant(seconds));
                break;
            default:
                break;
        }
    }
    // Has to follow the loop, since it overrides values already set there. One unreadable total
    // therefore clears the seconds too.
    if (undecodable) block->SetNullToAllTags();
    // The exchange itself succeeded, so the block stays good even when its tags were set to null.
    return OPC_QUALITY_GOOD;
}

void RegisterBetar() {
    RegisterDeviceCreator(dtBetarWater, [] { return std::make_unique<TBetarWaterDevice>(); });
}

}  // namespace orvik
