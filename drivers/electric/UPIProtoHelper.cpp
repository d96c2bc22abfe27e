/*
 * Turns requests into byte frames and answers back into values, with no input or output of its
 * own. A body from one of the Make functions is framed by MakeUPIRequest; CheckUPIAnswer then
 * tests the reply against the same address, function and control code and hands out the body for
 * the decoders. Lengths, functions and values travel high byte first, the control code and CRC low
 * byte first. The only shared state is the counter of control codes, so a caller keeps the code of
 * its request, both to check the answer and to repeat the request.
 */
#include "drivers/electric/UPIProtoHelper.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/printf.h>

#include "drivers/modbus/Modbus.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// One counter for every USPD device and the configuration reader's thread.
std::atomic<std::uint16_t> CmdCounter{0};

// Reads two bytes unchecked: the caller makes sure that at + 1 lies inside the span.
std::uint16_t Get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

void UPIProtoHelperPut16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Up to the first zero byte, blanks trimmed at both ends.
std::string TextField(std::span<const std::uint8_t> bytes) {
    // Without a zero byte the whole field is text. The trimming treats control characters as
    // blanks too, and a field of blanks alone gives an empty string.
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    auto begin = bytes.begin();
    while (begin != end && *begin <= ' ') ++begin;
    while (end != begin && *(end - 1) <= ' ') --end;
    return AnsiToUtf8(std::string(begin, end));
}
}  // namespace

std::uint16_t GetCmdCounter() {
    // fetch_add returns the old value, hence the + 1: the first code is 1, and 65535 is followed
    // by 0. Relaxed order is enough, since the threads need distinct numbers and nothing else is
    // published through the counter.
    return static_cast<std::uint16_t>(CmdCounter.fetch_add(1, std::memory_order_relaxed) + 1);
}

void TUPIProtoHelper::FillHeader(std::uint8_t address, std::uint16_t func, std::span<std::uint8_t> frame) {
    // A frame too short for the header is left untouched. Otherwise it must already have its final
    // size, because that size is written as the length.
    if (frame.size() < 6) return;
    frame[0] = UPIRequestStart;
    frame[1] = address;
    frame[2] = static_cast<std::uint8_t>(frame.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(frame.size() & 0xFF);
    frame[4] = static_cast<std::uint8_t>(func >> 8);
    frame[5] = static_cast<std::uint8_t>(func & 0xFF);
}

void TUPIProtoHelper::FillFooter(std::span<std::uint8_t> frame, std::uint16_t& controlCode, bool repeat) {
    if (frame.size() < 4) return;
    // A new code is stored in the caller's variable, while a repeat sends the one already there,
    // so a late answer to the first attempt still matches.
    if (!repeat) controlCode = GetCmdCounter();
    const std::size_t n = frame.size();
    frame[n - 4] = static_cast<std::uint8_t>(controlCode & 0xFF);
    frame[n - 3] = static_cast<std::uint8_t>(controlCode >> 8);
    // Covers everything but the CRC itself, so header, body and control code must be in place by
    // now.
    const std::uint16_t crc = CalcCRC(frame.first(n - 2));
    frame[n - 2] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[n - 1] = static_cast<std::uint8_t>(crc >> 8);
}

std::uint16_t TUPIProtoHelper::CalcCRC(std::span<const std::uint8_t> data) {
    return CRC16(data);
}

std::size_t TUPIProtoHelper::CheckCRC(std::span<const std::uint8_t> data) {
    // Gives the length of the valid prefix, or 0 when the check fails; CheckUPIAnswer uses it to
    // bound the body.
    return GetCheckModbusCRC(data);
}

std::string TUPIProtoHelper::ErrorToString(std::uint8_t status) {
    using namespace UPITexts;
    // Indexed by the status itself, so the order matters. Codes above 10 get the general text with
    // their number.
    static constexpr const char* Texts[] = {Status0, Status1, Status2, Status3, Status4, Status5,
                                            Status6, Status7, Status8, Status9, Status10};
    if (status < std::size(Texts)) return Texts[status];
    return fmt::sprintf(StatusUnknown, static_cast<unsigned>(status));
}

std::vector<std::uint8_t> MakeUPIRequest(std::uint8_t address, std::uint16_t func,
                                         std::span<const std::uint8_t> body, std::uint16_t& controlCode,
                                         bool repeat) {
    // An eight-byte password body gives a frame of 18 bytes, length 00 12. The footer is filled
    // last because its CRC covers the rest.
    std::vector<std::uint8_t> frame(body.size() + UPIRequestOverhead);
    TUPIProtoHelper::FillHeader(address, func, frame);
    std::copy(body.begin(), body.end(), frame.begin() + 6);
    TUPIProtoHelper::FillFooter(frame, controlCode, repeat);
    return frame;
}

TUPICheckResult CheckUPIAnswer(std::span<const std::uint8_t> answer, std::uint8_t address, std::uint16_t func,
                               std::uint16_t controlCode) {
    using namespace UPITexts;
    TUPICheckResult r;
    // Returns a copy of r as it stands, so a failure found after the response was filled in still
    // carries its time and status.
    const auto fail = [&r](TUPICheck result, std::uint16_t quality, std::string message) {
        r.Result = result;
        r.Quality = quality;
        r.Message = std::move(message);
        return r;
    };
    // The checks run from the outside in: the size test makes the fixed offsets below valid, and
    // the CRC comes before address, function and code, so a damaged byte there is reported as a
    // bad CRC and not as someone else's answer.
    const std::size_t n = answer.size();
    if (n == 0) return fail(TUPICheck::ucNoAnswer, OPC_QUALITY_COMM_FAILURE, NoAnswer);
    if (n < UPIAnswerOverhead)
        return fail(TUPICheck::ucTooShort, OPC_QUALITY_COMM_FAILURE,
                    fmt::sprintf(TooShort, static_cast<int>(n), static_cast<int>(UPIAnswerOverhead)));
    if (answer[0] != UPIAnswerStart)
        return fail(
            TUPICheck::ucBadLeader, OPC_QUALITY_COMM_FAILURE,
            fmt::sprintf(BadLeader, static_cast<unsigned>(answer[0]), static_cast<unsigned>(UPIAnswerStart)));
    const std::uint16_t length = Get16(answer, 2);
    if (length != n)
        return fail(TUPICheck::ucBadLength, OPC_QUALITY_COMM_FAILURE,
                    fmt::sprintf(BadLength, static_cast<int>(n), static_cast<unsigned>(length)));
    const std::size_t valid = TUPIProtoHelper::CheckCRC(answer);
    if (valid == 0) return fail(TUPICheck::ucBadCRC, OPC_QUALITY_COMM_FAILURE, BadCRC);
    if (answer[1] != address) return fail(TUPICheck::ucOtherAddress, OPC_QUALITY_COMM_FAILURE, OtherAddress);
    if (Get16(answer, 4) != func)
        return fail(TUPICheck::ucOtherFunction, OPC_QUALITY_DEVICE_FAILURE, OtherFunction);
    const std::uint16_t code = static_cast<std::uint16_t>(answer[n - 4] | answer[n - 3] << 8);
    if (code != controlCode)
        return fail(TUPICheck::ucOtherControlCode, OPC_QUALITY_COMM_FAILURE, OtherControlCode);

    TUPIResponse& resp = r.Response;
    // Counted from the end, as the body varies in length: year at n - 5 back to minute at n - 9,
    // and the status at n - 10. A stamp that is no real date, such as one with month 0, is
    // replaced by the local time.
    TDateTime stamp;
    resp.DT = TDateTime::TryEncode(answer[n - 5] + 2000, answer[n - 6], answer[n - 7], answer[n - 8],
                                   answer[n - 9], 0, 0, stamp)
                  ? stamp
                  : TDateTime::Now();
    resp.Failed = false;
    resp.Status = answer[n - 10];
    // Partial data and opened access pass as success along with full data; other codes are
    // reported as an error status and leave the body out.
    if (resp.Status != UPIStatusFull && resp.Status != UPIStatusPartial &&
        resp.Status != UPIStatusAccessOpen) {
        resp.Quality = OPC_QUALITY_DEVICE_FAILURE;
        return fail(TUPICheck::ucErrorStatus, OPC_QUALITY_DEVICE_FAILURE,
                    fmt::sprintf(ErrorStatus, TUPIProtoHelper::ErrorToString(resp.Status)));
    }
    resp.Quality = OPC_QUALITY_GOOD;
    // The valid prefix, not the length field, bounds the body: both are the same here.
    if (valid > UPIAnswerOverhead)
        resp.Data.assign(answer.begin() + 6,
                         answer.begin() + 6 + static_cast<long>(valid - UPIAnswerOverhead));
    r.Result = TUPICheck::ucOk;
    r.Quality = OPC_QUALITY_GOOD;
    return r;
}

// ---- bodies ----

std::array<std::uint8_t, UPIPasswordSize> MakeUPIPasswordBody(const std::string& password) {
    // Zero-filled, so a short password is padded and a long one is cut to the field. The size is
    // taken after conversion, when a Cyrillic letter is one byte and not two.
    std::array<std::uint8_t, UPIPasswordSize> body{};
    const std::string ansi = Utf8ToAnsi(password);
    std::copy_n(ansi.begin(), std::min(ansi.size(), body.size()), body.begin());
    return body;
}

TUPIInfo DecodeUPIInfo(std::span<const std::uint8_t> body) {
    TUPIInfo info;
    // Fields are tested one by one, so a cut body still gives those it holds in full: 70 bytes
    // yield both texts, the serial and Counts[0], while the later counts keep their initial state.
    if (body.size() >= 32) info.Info = TextField(body.subspan(0, 32));
    if (body.size() >= 64) info.Object = TextField(body.subspan(32, 32));
    if (body.size() >= 68)
        info.Serial = static_cast<std::uint32_t>(body[64]) << 24 |
                      static_cast<std::uint32_t>(body[65]) << 16 | static_cast<std::uint32_t>(body[66]) << 8 |
                      body[67];
    for (std::size_t i = 0; i < info.Counts.size(); ++i)
        if (const std::size_t at = 68 + 2 * i; body.size() >= at + 2) info.Counts[i] = Get16(body, at);
    return info;
}

std::optional<TDateTime> DecodeUPIDateTime(std::span<const std::uint8_t, 6> b) {
    TDateTime out;
    // Bytes run from seconds to year, counted from 2000. Day or month 0 is no date and gives
    // nullopt.
    if (!TDateTime::TryEncode(b[5] + 2000, b[4], b[3], b[2], b[1], b[0], 0, out)) return std::nullopt;
    return out;
}

std::vector<std::uint8_t> MakeUPICurrentValuesBody(std::uint16_t meter, std::uint64_t mask) {
    std::vector<std::uint8_t> body;
    UPIProtoHelperPut16(body, meter);
    UPIProtoHelperPut16(body, 0x0001);
    UPIProtoHelperPut16(body, 0x0000);
    // High byte first, so bit 0 ends up in the last byte: a mask with bits 0 and 8 ends in 01 01.
    for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(mask >> shift));
    return body;
}

std::vector<std::uint8_t> MakeUPIFromResetBody(std::uint16_t firstChannel, std::uint16_t count,
                                               std::uint8_t tariff) {
    std::vector<std::uint8_t> body;
    UPIProtoHelperPut16(body, firstChannel);
    UPIProtoHelperPut16(body, count);
    body.push_back(tariff);
    // The last byte tells whether a tariff is given: tariff 2 is sent as 02 01, tariff 0 as 00 00.
    body.push_back(tariff != 0 ? 1 : 0);
    return body;
}

std::vector<std::uint8_t> MakeUPICounterBody(std::uint16_t firstChannel, std::uint16_t count,
                                             std::uint16_t dataIndex, std::uint8_t tariff) {
    // First channel 1, count 5, index 1 and tariff 2 give 00 01 00 05 00 01 02 01.
    std::vector<std::uint8_t> body;
    UPIProtoHelperPut16(body, firstChannel);
    UPIProtoHelperPut16(body, count);
    UPIProtoHelperPut16(body, dataIndex);
    body.push_back(tariff);
    body.push_back(tariff != 0 ? 1 : 0);
    return body;
}

namespace {
float BigEndianFloat(std::span<const std::uint8_t> b) {
    // Widened before the shift, as a byte of 0x80 or more shifted by 24 would not fit a signed
    // int. Example: 41 48 00 00 becomes 12.5.
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) << 24 |
                               static_cast<std::uint32_t>(b[1]) << 16 |
                               static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    return std::bit_cast<float>(bits);
}
}  // namespace

std::optional<float> UPIFloatAt(std::span<const std::uint8_t> body, std::size_t index) {
    // Only whole floats count: a body of 12 bytes serves indexes 0 to 2, and leftover bytes are
    // ignored.
    if (index >= body.size() / 4) return std::nullopt;
    return BigEndianFloat(body.subspan(4 * index, 4));
}

std::optional<TUPIFromResetValue> UPIFromResetAt(std::span<const std::uint8_t> body, std::size_t index) {
    if (index >= body.size() / UPIFromResetRecordSize) return std::nullopt;
    const auto record = body.subspan(UPIFromResetRecordSize * index, UPIFromResetRecordSize);
    TUPIFromResetValue v;
    // The value is returned even when the record's time is no date; Time is then empty and the
    // caller has to choose another stamp.
    v.Value = BigEndianFloat(record.subspan(6, 4));
    v.Time = DecodeUPIDateTime(record.first<6>());
    return v;
}

std::uint32_t UPIItemsPerRequest(std::uint32_t longestAnswer, std::uint32_t itemSize, std::uint32_t limit) {
    // Below 20 bytes the answer holds no item at all by the formula; one per request still works.
    if (longestAnswer < 20 || itemSize == 0) return 1;
    // 16 bytes of the answer are overhead, so 56 leaves 40: ten floats or four from-reset records.
    // The upper bound is raised to at least 1 because std::clamp requires it not to be below the
    // lower one.
    return std::clamp<std::uint32_t>((longestAnswer - 16) / itemSize, 1, std::max<std::uint32_t>(limit, 1));
}

}  // namespace orvik
