/*
 * Builds the requests of an IEC 61107 meter session and turns each answer into a result code and a
 * quality. Starting a block makes it build its request through the static frame helpers; the
 * caller then sends those bytes and passes the reply to ProcessIncomingData. The start block alone
 * has two steps and swaps the bytes it offers for sending between them. A read block splits the
 * answer's text into lines and hands them to FDataProcess, the hook that fills the tags. Nothing
 * here does any input or output, so sending, counting tries and acting on the result code are left
 * to the caller.
 */
#include "drivers/electric/IEC61107Blocks.h"

#include <algorithm>
#include <limits>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

using namespace IEC61107;

namespace {
constexpr const char* CommandTooLong = "IEC 61107 request longer than its scratch area";

TIEC61107Bytes AnsiBytes(const std::string& text) {
    // Converted before anything is measured or summed, because lengths and the BCC apply to the
    // bytes on the line, not to the UTF-8 text.
    const std::string ansi = Utf8ToAnsi(text);
    return TIEC61107Bytes(ansi.begin(), ansi.end());
}
}  // namespace

// ---- helper ----

std::uint8_t TIEC61107Helper::CalcCRC(std::span<const std::uint8_t> data) {
    // Only the first start byte is skipped; in a command frame that is SOH, so the later STX is
    // part of the sum. "P1" with "()" gives 50+31+02+28+29+03 = D7 hex, and AND 7F leaves 57.
    std::size_t i = 0;
    while (i < data.size() && data[i] != SOH && data[i] != STX) ++i;
    if (i >= data.size()) return 0;
    // Wrapping at 8 bits loses nothing, since only the low 7 bits are kept in the end.
    std::uint8_t sum = 0;
    for (++i; i < data.size(); ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
    return sum & 0x7F;
}

bool TIEC61107Helper::CheckCRC(std::span<const std::uint8_t> data) {
    // The size is tested first, so an empty range never reaches back() or the subtraction.
    return data.size() >= 3 && CalcCRC(data.first(data.size() - 1)) == data.back();
}

std::string TIEC61107Helper::ExtractDataString(std::span<const std::uint8_t> data) {
    const auto stx = std::find(data.begin(), data.end(), STX);
    if (stx == data.end()) return {};
    const auto etx = std::find(stx + 1, data.end(), ETX);
    if (etx == data.end() || etx - stx <= 1) return {};
    // The text ends at the first zero byte, as the meter's C strings do.
    const auto end = std::find(stx + 1, etx, std::uint8_t{0});
    // A text that cannot be converted comes back empty, which a read block treats like an answer
    // without data.
    try {
        return AnsiToUtf8(std::string(stx + 1, end));
    } catch (const std::exception&) {
        return {};
    }
}

std::string TIEC61107Helper::CheckErrorResponse(const std::string& answer) {
    if (answer.empty() || answer[0] != '(') return {};
    const auto close = answer.find(')', 1);
    // The text starts at index 1, so its length is close - 1: in "(ERR12)" the bracket is at 6 and
    // 5 characters are taken. Without a closing bracket the rest of the text is taken.
    return answer.substr(1, close == std::string::npos ? std::string::npos : close - 1);
}

bool TIEC61107Helper::ExtractDataPair(const std::string& line, std::string& name, std::string& value) {
    name.clear();
    value.clear();
    const auto open = line.find('(');
    if (open == std::string::npos || open + 1 >= line.size()) return false;
    const auto close = line.find(')', open + 1);
    if (close == std::string::npos) return false;
    name = line.substr(0, open);
    value = line.substr(open + 1, close - open - 1);
    return true;
}

bool TIEC61107Helper::PreCheck(const std::vector<std::string>& lines, TIEC61107Block& block) {
    if (!lines.empty()) return true;
    block.SetNullForTags();
    return false;
}

bool TIEC61107Helper::CheckAndExtractSingleParam(const std::vector<std::string>& lines, TIEC61107Block& block,
                                                 std::string& name, std::string& value) {
    name.clear();
    value.clear();
    // When the pair parses but its name differs from FCommand, name and value stay filled although
    // the result is false, so callers must go by the result.
    if (PreCheck(lines, block) && ExtractDataPair(lines[0], name, value) && name == block.FCommand)
        return true;
    block.SetNullForTags();
    return false;
}

std::string TIEC61107Helper::RawPacketToIECData(const std::string& text) {
    static constexpr std::pair<const char*, const char*> Names[] = {
        {"06", "ACK"}, {"15", "NACK"}, {"01", "SOH"}, {"02", "STX"}, {"03", "ETX"}, {"04", "ETO"}};
    std::string out = text;
    // The names contain no digits, so a later replacement cannot hit a name that an earlier one
    // put in.
    for (const auto& [hex, name] : Names) out = StrReplace(hex, name, out, false);
    return out;
}

std::string TIEC61107Helper::PacketToString(std::span<const std::uint8_t> data) {
    // The dump has spaces between bytes, which keeps the replacements on whole bytes: unspaced, 10
    // 61 would read 1061 and contain 06.
    return RawPacketToIECData(GetStringFromHex(data, true));
}

TIEC61107Bytes TIEC61107Helper::MakeSignOn(const std::string& address) {
    TIEC61107Bytes out = AnsiBytes("/?" + address + "!\r\n");
    if (out.size() > ScratchSize) throw Exception(CommandTooLong);
    return out;
}

TIEC61107Bytes TIEC61107Helper::MakeOptionSelect(std::uint8_t baud, TIEC61107Mode mode) {
    return {ACK, '0', baud, static_cast<std::uint8_t>(mode == iecProg ? '1' : '0'), 0x0D, 0x0A};
}

TIEC61107Bytes TIEC61107Helper::MakeCommandFrame(const std::string& command, const std::string& text) {
    TIEC61107Bytes out{SOH};
    const TIEC61107Bytes cmd = AnsiBytes(command), body = AnsiBytes(text);
    // The 4 stands for SOH, STX, ETX and the BCC, so "P1" with "()" makes 8 bytes.
    if (cmd.size() + body.size() + 4 > ScratchSize) throw Exception(CommandTooLong);
    out.insert(out.end(), cmd.begin(), cmd.end());
    out.push_back(STX);
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(ETX);
    // Must follow the ETX, which is part of the sum.
    out.push_back(CalcCRC(out));
    return out;
}

TIEC61107Bytes TIEC61107Helper::MakeBreak() {
    TIEC61107Bytes out{SOH, 'B', '0', ETX};
    out.push_back(CalcCRC(out));
    return out;
}

bool PrecheckCommandReply(std::span<const std::uint8_t> data, const std::string& command,
                          std::uint16_t& quality) {
    if (data.size() < 6 || data[0] != SOH || data[data.size() - 2] != ETX || !TIEC61107Helper::CheckCRC(data))
        return false;
    const TIEC61107Bytes cmd = AnsiBytes(command);
    // The size test keeps the index of the STX inside the data when the command is longer than the
    // 6-byte minimum allows for.
    const bool matches = data.size() > cmd.size() + 1 &&
                         std::equal(cmd.begin(), cmd.end(), data.begin() + 1) && data[1 + cmd.size()] == STX;
    if (!matches) quality = OPC_QUALITY_DEVICE_FAILURE;
    return matches;
}

// ---- blocks ----

TIEC61107Block::TIEC61107Block(IIEC61107Session* device) : FDevice(device) {}

void TIEC61107Block::Start() {
    TBlock::Start();
    Reset();
    PrepareReadBuffer();
    // This also brings back a read block that an error answer has disabled.
    SetEnable(true);
    SetPeriod(0, std::numeric_limits<std::uint32_t>::max());
    SetPeriod(1, std::numeric_limits<std::uint32_t>::max());
}

void TIEC61107Block::Stop() {
    TBlock::Stop();
    FTags.Clear();
}

void TIEC61107Block::SetNullForTags() {
    SetNullToAllTags();
}

void TIEC61107Block::SetRequest(const TIEC61107Bytes& bytes) {
    SetWriteBuff(bytes);
}

namespace IEC61107Blocks {

// Sign-on, then the option select.

TStartBlock::TStartBlock(IIEC61107Session* device) : TIEC61107Block(device) {}

void TStartBlock::PrepareReadBuffer() {
    SetRequest(TIEC61107Helper::MakeSignOn(FDevice ? FDevice->GetCurrentAddress() : std::string()));
}

void TStartBlock::Start() {
    TIEC61107Block::Start();
    FCurrentStep = stConnect;
}

std::uint32_t TStartBlock::GetWriteBuffSize() const {
    // The size, the copy and the pointer must all choose by the same step, or the caller would
    // send one message with the length of the other.
    return FCurrentStep == stSpeed ? static_cast<std::uint32_t>(FSpeedBuff.size())
                                   : TBlock::GetWriteBuffSize();
}

std::size_t TStartBlock::GetWriteBuff(std::span<std::uint8_t> data) const {
    if (FCurrentStep != stSpeed) return TBlock::GetWriteBuff(data);
    const std::size_t n = std::min(data.size(), FSpeedBuff.size());
    std::copy_n(FSpeedBuff.begin(), n, data.begin());
    return n;
}

std::span<const std::uint8_t> TStartBlock::GetWriteBuffPointer() const {
    return FCurrentStep == stSpeed ? std::span<const std::uint8_t>(FSpeedBuff)
                                   : TBlock::GetWriteBuffPointer();
}

std::uint8_t TStartBlock::ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) {
    return FCurrentStep == stConnect ? ProcessConnectData(data, quality) : ProcessSpeedData(data, quality);
}

std::uint8_t TStartBlock::ProcessConnectData(std::span<const std::uint8_t> data, std::uint16_t& quality) {
    quality = OPC_QUALITY_COMM_FAILURE;
    // Eight bytes is the shortest accepted answer, such as "/ABC5X" CR LF; the fifth, here '5', is
    // the baud character that the option select echoes.
    if (data.size() < 8 || data[0] != '/' || data[data.size() - 2] != 0x0D || data.back() != 0x0A)
        return ResultBad;
    FSpeedBuff = TIEC61107Helper::MakeOptionSelect(data[4], FDevice ? FDevice->GetMode() : iecProg);
    quality = OPC_QUALITY_GOOD;
    FCurrentStep = stSpeed;
    return ResultNextStep;
}

std::uint8_t TStartBlock::ProcessSpeedData(std::span<const std::uint8_t> data, std::uint16_t& quality) {
    quality = OPC_QUALITY_COMM_FAILURE;
    // An intact frame of another command leaves the quality at device failure, set by the
    // precheck; a damaged one keeps the communication failure set above.
    if ((!data.empty() && data[0] == NAK) || PrecheckCommandReply(data, "P0", quality)) {
        quality = OPC_QUALITY_GOOD;
        // The sign-on is still in the base class's buffer, so going back a step is enough for the
        // next session.
        FCurrentStep = stConnect;
        return ResultDone;
    }
    // While tries remain the step stays, and the option select is what gets repeated.
    if (FTryCounter >= FTryCount) FCurrentStep = stConnect;
    return ResultBad;
}

void TPasswordBlock::PrepareReadBuffer() {
    SetRequest(TIEC61107Helper::MakeCommandFrame("P1", "(" + (FDevice ? FDevice->GetPassword() : "") + ")"));
}

std::uint8_t TPasswordBlock::ProcessIncomingData(std::span<const std::uint8_t> data, std::uint16_t& quality) {
    quality = OPC_QUALITY_DEVICE_FAILURE;
    if (data.size() != 1) return ResultBad;
    if (data[0] == ACK) {
        quality = OPC_QUALITY_GOOD;
        return ResultDone;
    }
    return data[0] == NAK ? ResultRefused : ResultBad;
}

void TReadWriteBlock::PrepareReadBuffer() {
    // FCommand has to be set before Start, because the request is built there and not at sending.
    SetRequest(TIEC61107Helper::MakeCommandFrame("R1", FCommand + "()"));
}

std::uint8_t TReadWriteBlock::ProcessIncomingData(std::span<const std::uint8_t> data,
                                                  std::uint16_t& quality) {
    quality = OPC_QUALITY_DEVICE_FAILURE;
    const std::string text = TIEC61107Helper::ExtractDataString(data);
    if (text.empty()) return ResultBad;
    FErrorMessage = TIEC61107Helper::CheckErrorResponse(text);
    if (!FErrorMessage.empty()) {
        // A parameter the meter answers with an error is not asked for again until the next Start.
        SetEnable(false);
        return ResultBad;
    }
    const std::vector<std::string> lines = SplitString(text, "\r\n");
    // The hook is optional, and the answer counts as good even if the hook sets the tags to Null.
    if (FDataProcess) FDataProcess(*this, lines);
    quality = OPC_QUALITY_GOOD;
    return ResultDone;
}

void TStopBlock::PrepareReadBuffer() {
    SetRequest(TIEC61107Helper::MakeBreak());
}

std::uint8_t TStopBlock::ProcessIncomingData(std::span<const std::uint8_t>, std::uint16_t& quality) {
    quality = OPC_QUALITY_GOOD;
    return ResultDone;
}

}  // namespace IEC61107Blocks

}  // namespace orvik
