// The answer decoders of the serial and network instruments, one table entry per protocol. The first
// byte picks the protocol, a few more give what the device knows of its request (address, command,
// parameters); the rest is the answer as the channel received it. Each entry checks the answer and,
// when the check passes, decodes it the way its device does.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/cryopump/CryoFrames.h"
#include "drivers/dcon/DCON.h"
#include "drivers/electric/GranProtoUnit.h"
#include "drivers/electric/IEC61107Blocks.h"
#include "drivers/electric/Mercury200Frames.h"
#include "drivers/electric/MercuryFrames.h"
#include "drivers/electric/Set4tmFrames.h"
#include "drivers/electric/UPIProtoHelper.h"
#include "drivers/enron/EnronCodec.h"
#include "drivers/heat/BetarDevice.h"
#include "drivers/heat/PulsarFrames.h"
#include "drivers/heat/SPbusFrames.h"
#include "drivers/heat/SuperFloFrames.h"
#include "drivers/heat/Vkt7Frames.h"
#include "drivers/meters/MeterFrames.h"
#include "drivers/modbus/ModbusSpace.h"
#include "drivers/owen/OwenHelper.h"
#include "drivers/televac/TelevacFrames.h"
#include "drivers/wake/WakeFrames.h"
#include "foundation/Exceptions.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace orvik;
using Bytes = std::span<const std::uint8_t>;

// Views the same bytes without copying them: there is no terminator, zero bytes may occur inside,
// and the view must not outlive the answer.
std::string_view AsText(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The reply does not say which question it answers, so once the quality is accepted every text
// decoder gets the same text.
void Cryo(fuzz::TFuzzInput&, Bytes answer) {
    const TCryoReply reply = CheckCryoPacket(answer);
    if (reply.Quality != 192) return;
    (void)CryoDecodeVersion(reply.Text);
    (void)CryoDecodeTemperature(reply.Text);
    (void)CryoDecodeMotorFrequency(reply.Text);
    (void)CryoDecodeOperatingHours(reply.Text);
    (void)CryoDecodeRegenerationCycles(reply.Text);
    (void)CryoDecodeSetting(reply.Text);
    (void)CryoDecodeInterlock(reply.Text);
    // Runs from -1 to one past CryoStatusFlags, so that indexes just outside both ends are asked
    // for too.
    if (const auto status = CryoDecodeStatus(reply.Text))
        for (int i = -1; i <= static_cast<int>(CryoStatusFlags) + 1; ++i) (void)CryoStatusValue(*status, i);
}

void Dcon(fuzz::TFuzzInput& in, Bytes answer) {
    const std::string_view reply = AsText(answer);
    // Gives 0 to 15 whatever the reply's length, so the tail may be asked for from beyond the end
    // of a short reply.
    const std::size_t from = in.Byte() % 16;
    (void)dcon::CheckDCONCRC(reply);
    // The checksum result above is not used, so the body decoders run on replies with a wrong
    // checksum as well.
    const std::string_view body = dcon::ReplyBody(reply);
    (void)dcon::ReplyTail(reply, from);
    (void)dcon::ParseDecimal(body);
    (void)dcon::ParseHexByte(body);
    (void)dcon::ParseHexPair(body);
    (void)dcon::DecodeRealValues(body);
    (void)dcon::DecodeHexValues(body);
}

void Meters(fuzz::TFuzzInput&, Bytes answer) {
    // Both instruments are tried on the same bytes, each decoder behind its own check.
    if (meters::CheckIVTM7Reply(AsText(answer))) (void)meters::DecodeIVTM7Reply(AsText(answer));
    if (meters::CheckVSEReply(answer)) (void)meters::DecodeVSEReply(answer);
}

// As the device checks a frame before it decodes one (OwenDevice.cpp).
void Owen(fuzz::TFuzzInput& in, Bytes answer) {
    const bool isUnsigned = in.Byte() & 1;
    std::array<std::uint8_t, 64> frame{};
    std::string error;
    // The text is turned into at most 64 binary bytes and n says how many were filled; only those
    // are looked at afterwards, and 0 means there is no frame.
    const std::size_t n = TOwenHelper::AsciiToFrame(answer, frame, error);
    if (n == 0) return;
    const auto decoded = std::span<const std::uint8_t>(frame).first(n);
    if (!TOwenHelper::CheckCRC(decoded) || n < 2) return;
    const std::size_t dataSize = TOwenHelper::BlockDataSize(decoded);
    // The frame must be exactly header, data and two CRC bytes long: with 4 data bytes, n has to
    // be OwenHeaderSize + 6. This is what keeps the data subspan below inside the frame.
    if (!TOwenHelper::PacketSizeCorrect(decoded, answer.size()) || n != OwenHeaderSize + dataSize + 2) return;
    // The request takes its hash from the answer, so the two agree on that field. The outcome of
    // the comparison is dropped and decoding goes on either way.
    const auto request = WithOwenCRC(MakeOwenHeader(1, 8, true, 0, OwenFrameHash(decoded)));
    (void)TOwenHelper::IsPacketsForSameDevice(decoded, request, error);
    const auto data = decoded.subspan(OwenHeaderSize, dataSize);
    // A frame without data can pass the size test, and then there is no first byte to read.
    if (dataSize > 0) (void)DecodeOwenNetError(data[0]);
    (void)DecodeOwenInteger(data, isUnsigned);
    (void)DecodeOwenFloat32(data);
    (void)DecodeOwenBool(data);
    (void)DecodeOwenString(data);
}

void Televac(fuzz::TFuzzInput& in, Bytes answer) {
    // Declarators are initialised from left to right, so the bytes are taken in this order. As
    // arguments of one call their order would not be fixed.
    const std::uint8_t start = in.Byte(), address = in.Byte(), mode = in.Byte(), offset = in.Byte();
    const TTelevacReply reply = CheckTelevacReply(answer, start, address);
    (void)reply.Message(address);
    if (reply.Result != TTelevacCheck::tcOk) return;
    if (reply.Frame[2] == TelevacErrorReply) (void)TelevacErrorText(reply.Frame[6]);
    // The state is taken from frame bytes 3 to 6, the last of which is also the error code read
    // above. An error reply does not stop this decoding; only an unknown mode does.
    if (TelevacModeKnown(mode))
        (void)DecodeTelevacState(mode, std::span<const std::uint8_t, 4>(reply.Frame.data() + 3, 4), offset);
}

void Wake(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint8_t address = in.Byte(), command = in.Byte();
    const TWakeAnswer reply = CheckWakeAnswer(answer, address, command);
    (void)WakeCheckText(reply.Result);
    // Every result gets its text, but the data is read only from an accepted answer.
    if (reply.Result == TWakeCheck::wcOk) (void)WakeDataText(reply.Data());
}

void Mercury230(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint8_t id = in.Byte(), cmd = in.Byte(), param = in.Byte();
    const std::uint16_t sub = in.Word();
    // The low byte of the version is always zero: a word of 0x0203 gives 0x020300.
    const std::uint32_t version = in.Word() << 8;
    // Up to 7 places of two bytes each. Eight of the sixteen field bytes are used by now, so four
    // places get bytes of their own and any further ones are read as zeros.
    std::vector<TMercuryTagPlace> places(in.Byte() % 8);
    // Places come from the catalogue: sub-indexes there are bit numbers.
    for (auto& place : places) place = {in.Byte(), static_cast<std::uint8_t>(in.Byte() % 8)};
    const auto lengths = MercuryDataLengths(cmd, param, sub);
    // Set only when the length table has nothing for this request and the command is 6 or 8; for
    // other commands the empty list is passed on without it.
    const bool anyData = lengths.empty() && (cmd == 8 || cmd == 6);
    const TMercuryFrame frame = CheckMercuryFrame(answer, id, lengths, anyData);
    // A length of 0 has to stop here, since Length - 1 below is unsigned and would wrap to a huge
    // size.
    if (frame.Error || frame.Length == 0) return;
    TModbusSpace space;
    (void)DecodeMercuryAnswer(cmd, param, sub, answer.subspan(1, frame.Length - 1), places, {}, version,
                              space);
    // The record starts after the first byte, so the frame must be at least one byte longer than
    // the record, hence the strict comparison.
    if (frame.Length > MercuryProfileRecordSize)
        (void)DecodeMercuryProfileRecord(answer.subspan(1, MercuryProfileRecordSize));
}

void Mercury200(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint32_t address = in.Word() | in.Word() << 16;
    const std::uint8_t cmd = in.Byte();
    const bool write = in.Byte() & 1;
    std::vector<TMerc200Place> places(in.Byte() % 8);
    // Each place takes five bytes, and seven of the sixteen are used before the first. One place
    // is filled completely, the second lacks only its last flag, and later ones are all zeros.
    for (auto& place : places)
        place = {in.Byte(), static_cast<std::uint8_t>(in.Byte() % 8), in.Byte(),
                 static_cast<TVarType>(in.Byte() % 22), (in.Byte() & 1) != 0};
    const TMerc200Frame frame = CheckMerc200Frame(answer, address, cmd, write);
    if (frame.Error) return;
    const auto data = answer.subspan(frame.Offset, frame.Length);
    (void)DecodeMerc200Answer(cmd, data, places);
    (void)DecodeMerc200Archive(data);
}

void Set4tm(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint32_t address = in.Byte();
    const bool extended = in.Byte() & 1;
    // Maps any byte into the inclusive range of types; if the range were 2 to 5, a byte of 9 would
    // give 2 + 9 % 4 = 3.
    const int type = SetFirstType + in.Byte() % (SetLastType - SetFirstType + 1);
    const std::uint8_t cmd = in.Byte(), param = in.Byte();
    const std::uint16_t sub = in.Word();
    std::vector<TSetTagPlace> places(in.Byte() % 8);
    for (auto& place : places) {
        // One byte feeds three members: bits 0 and 1 are the two flags, and the top two bits give
        // 0 to 2, with 3 turned into -1. So 0xC1 gives true, false and -1, and 0x82 gives false,
        // true and 2.
        const std::uint8_t flags = in.Byte();
        place = {(flags & 1) != 0, in.Byte(), static_cast<std::uint8_t>(in.Byte() % 8), (flags & 2) != 0,
                 flags >> 6 == 3 ? -1 : flags >> 6};
    }
    TSetScale scale;
    scale.Type = type;
    // Otherwise the scale keeps its default members. This byte follows the places, so with three
    // or more of them it lies past the sixteen field bytes, reads as 0 and leaves the defaults.
    if (in.Byte() & 1) scale.Kn = scale.Ki = scale.A = scale.Ti0 = 1.0;
    const auto lengths = SetDataLengths(type, cmd, param, sub);
    const bool anyData = lengths.empty() && (cmd == 8 || cmd == 6);
    const TSetFrame frame = CheckSetFrame(answer, address, extended, lengths, anyData);
    // An empty answer means the check gave nothing to decode; stopping here also keeps subspan(1)
    // below within range.
    if (frame.Answer.empty()) return;
    TModbusSpace space;
    (void)DecodeSetAnswer(cmd, param, sub, std::span(frame.Answer).subspan(1), places, scale, space);
}

void Iec61107(fuzz::TFuzzInput& in, Bytes answer) {
    std::uint16_t quality = 0;
    const std::string command = in.Byte() & 1 ? "P0" : "R1";
    (void)PrecheckCommandReply(answer, command, quality);
    (void)TIEC61107Helper::CheckCRC(answer);
    (void)TIEC61107Helper::PacketToString(answer);
    // None of the checks here ends the function, so the text is extracted and parsed even when the
    // CRC or the precheck fails.
    const std::string text = TIEC61107Helper::ExtractDataString(answer);
    (void)TIEC61107Helper::CheckErrorResponse(text);
    (void)TIEC61107Helper::RawPacketToIECData(text);
    std::string name, value;
    (void)TIEC61107Helper::ExtractDataPair(text, name, value);
}

void Gran(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint8_t id = in.Byte(), command = in.Byte(), code = in.Byte();
    // The index is 0 to 63 regardless of how much data arrives, so decoders that take it may be
    // asked for a value a short answer does not hold.
    const int index = in.Byte() % 64;
    const TVarType type = static_cast<TVarType>(in.Byte() % 22);
    const TGranResponse r = CheckGranAnswer(answer, id, command, code);
    if (r.Failed) return;
    const auto data = std::span<const std::uint8_t>(r.Data);
    // The device asks for these sizes before it decodes (GranElectroUnit.cpp).
    if (data.size() >= 4) {
        (void)DecodeGranVersion(data);
        (void)DecodeGranRatio(data, false);
        (void)DecodeGranRatio(data, true);
    }
    if (data.size() >= 8) (void)DecodeGranKpr(data);
    TVariant value;
    (void)DecodeGranMixed(data, type, index, value);
    (void)DecodeGranText(data);
    (void)GranClockToDateTime(DecodeGranClock(data));
    (void)DecodeGranEnergy(data, index, 1.0, 1.0, 1.0);
}

void Upi(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint8_t address = in.Byte();
    const std::uint16_t func = in.Word(), control = in.Word();
    const TUPICheckResult r = CheckUPIAnswer(answer, address, func, control);
    if (r.Result != TUPICheck::ucOk) return;
    (void)DecodeUPIInfo(r.Response.Data);
    // A span of fixed extent must be built with exactly that many elements, so the size is tested
    // first.
    if (r.Response.Data.size() >= UPITimeSize)
        (void)DecodeUPIDateTime(
            std::span<const std::uint8_t, UPITimeSize>(r.Response.Data.data(), UPITimeSize));
}

void SPbus(fuzz::TFuzzInput& in, Bytes answer) {
    // Tells whether the answer should carry addresses. The DLE removal takes the opposite flag and
    // runs on the raw answer, before any check.
    const bool addressed = in.Byte() & 1;
    const std::uint8_t sender = in.Byte();
    (void)RemoveDLESymbols(answer, !addressed);
    const TSPbusAnswer r = CheckSPbusAnswer(answer, addressed, sender);
    if (r.Result != TSPbusCheck::scOk) return;
    for (const auto& fields : ReadSPbusGroups(r.Data)) (void)ReadSPbusPointer(fields);
}

void Pulsar(fuzz::TFuzzInput& in, Bytes answer) {
    TPulsarAddress address{in.Byte(), in.Byte(), in.Byte(), in.Byte()};
    const std::uint8_t cmd = in.Byte();
    const std::uint16_t id = in.Word();
    // The check compares the answer with a whole request, so one without data is built from the
    // same address, command and id.
    const auto request = MakePulsarRequest(address, cmd, {}, id);
    const TPulsarCheckResult check = CheckPulsarPacket(answer, request);
    if (check.Result != TPulsarCheck::pcOk) return;
    const auto data = PulsarAnswerData(answer);
    // Byte 4 is read on the strength of the passed check, but an error answer may still come
    // without data, so that is tested separately.
    if (answer[4] == PulsarCmdError && !data.empty()) (void)PulsarErrorText(data[0]);
}

void Vkt7(fuzz::TFuzzInput& in, Bytes answer) {
    const auto addrType = static_cast<TVKTAddresType>(in.Byte() % 3);
    const std::size_t count = in.Byte() % 32;
    // Up to 15 elements of three bytes each, after three bytes already read. With four elements
    // the offset below gets the sixteenth byte; with five or more it is always 0.
    std::vector<TVkt7Element> elements(in.Byte() % 16);
    for (auto& e : elements)
        e = {static_cast<std::uint16_t>(in.Byte() % 10), in.Byte(), (in.Byte() & 1) != 0};
    const int offset = in.Byte();
    const TVkt7Answer split = SplitVkt7Answer(answer, addrType);
    if (!split.CrcOk) return;
    const auto frame = split.Frame;
    (void)frame[0];  // the device number and the function are read as soon as the CRC holds
    (void)frame[1];
    (void)Vkt7EchoRegister(frame);
    const auto data = Vkt7ReadData(frame);
    // No value means the frame is not a data answer. Otherwise every decoder runs on the same
    // block, whatever count and elements the request fields gave.
    if (!data) return;
    (void)Vkt7ScaleSettings(*data, count);
    (void)Vkt7ActiveElements(*data);
    (void)Vkt7DecodeValues(*data, elements);
    (void)Vkt7InfoValue(*data, offset);
    // The short form needs four bytes to cut off. The call after it passes the whole block of any
    // size, with its flag set only for exactly eight bytes.
    if (data->size() >= 4) (void)Vkt7Date(data->first(4), false);
    (void)Vkt7Date(*data, data->size() == 8);
}

void Betar(fuzz::TFuzzInput& in, Bytes answer) {
    const std::size_t expected = in.Byte() % 40;
    const TBetarCheck check = CheckBetarAnswer(answer, expected);
    // Tested before the cast below, where a negative position would become a huge offset.
    if (check.Position < 0) return;
    const auto record = answer.subspan(static_cast<std::size_t>(check.Position));
    // The two four-byte fields at 5 and 9 end at byte 13, so a shorter record is left alone.
    if (record.size() >= 13) {
        (void)BetarBCD(record.subspan(5, 4));
        (void)BetarBCD(record.subspan(9, 4));
    }
}

void SuperFlo(fuzz::TFuzzInput& in, Bytes answer) {
    const std::uint8_t addr = in.Byte(), cmd = in.Byte();
    const TSuperFloResponse r = CheckSuperFloPacket(answer, addr, cmd);
    // A reply with a nonzero status is dropped here even when its framing is good.
    if (r.Failed || r.Status != 0) return;
    const auto body = r.Body();
    if (SuperFloDataHolds(r, SuperFloMinTime, SuperFloSystemTimeSize))
        (void)TSuperFlo21BSystemTime::Decode(body);
    if (body.size() >= SuperFloHeaderSize) (void)TSuperFlo21BHeader::Decode(body);
    // Archive answers: a header, then whole rows of the archive's size.
    for (const std::size_t row : {SuperFloFlowRowSize, SuperFloGasRowSize, SuperFloEventsRowSize}) {
        // The header size does not depend on the row size, so a body too short for one archive is
        // too short for all three.
        if (body.size() < SuperFloArchiveHeaderSize) break;
        const auto rows = body.subspan(SuperFloArchiveHeaderSize);
        // Only whole rows are decoded: with rows of 16 bytes and 40 bytes of data, those at 0 and
        // 16 are read and the last 8 bytes are left.
        for (std::size_t at = 0; at + row <= rows.size(); at += row) {
            const auto one = rows.subspan(at, row);
            (void)TArchiveHeader::Decode(one);
            // The row size alone selects the decoder, and the same body is gone through once for
            // each size, since the answer does not tell which archive was asked for.
            if (row == SuperFloFlowRowSize) (void)TFlowArchiveRow::Decode(one);
            if (row == SuperFloGasRowSize) (void)TGasArchiveRow::Decode(one);
            if (row == SuperFloEventsRowSize) (void)TEventsArchiveRow::Decode(one);
        }
    }
}

void Enron(fuzz::TFuzzInput& in, Bytes answer) {
    const TModbusFraming& framing = in.Byte() & 1 ? ModbusRTUFraming : ModbusTCPFraming;
    const std::uint16_t tcpId = in.Word();
    const std::uint8_t unit = in.Byte(), function = in.Byte();
    const std::uint16_t count = in.Word();
    const TModbusPacket where = GetEnronPacket(answer, framing, tcpId);
    if (!where) return;
    const auto packet = answer.subspan(where.Offset, where.Length);
    const TEnronAnswer check = CheckEnronPacket(packet, unit, function, count);
    // Nothing is decoded here; cutting out the data only tries the offset and size the check
    // reported against the packet.
    if (check.Good) (void)packet.subspan(check.DataOffset, check.DataBytes);
}

using TFuzzDecoder = void (*)(fuzz::TFuzzInput&, Bytes);
// The position in this table is the protocol number: with 18 entries, a first byte of 20 picks
// entry 2, Meters. Reordering or adding entries changes which decoder a stored input reaches.
constexpr TFuzzDecoder Decoders[] = {Cryo,       Dcon,       Meters, Owen,     Televac,  Wake,
                                     Mercury230, Mercury200, Set4tm, Iec61107, Gran,     Upi,
                                     SPbus,      Pulsar,     Vkt7,   Betar,    SuperFlo, Enron};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvik::fuzz::FuzzRoot();
    orvik::fuzz::TFuzzInput in(data, size);
    const TFuzzDecoder decoder = Decoders[in.Byte() % std::size(Decoders)];
    // Sixteen bytes of request fields, then the answer: the fields keep their place whatever the entry reads.
    orvik::fuzz::TFuzzInput fields(in.Rest(), std::min<std::size_t>(in.RestSize(), 16));
    // An input of 30 bytes splits into 1 selector, 16 field and 13 answer bytes; one of 10 bytes
    // leaves 9 field bytes and an empty answer.
    const std::size_t skip = std::min<std::size_t>(in.RestSize(), 16);
    // Only orvik::Exception counts as a refusal; an exception of another type leaves this function
    // and ends the run.
    try {
        decoder(fields, Bytes(in.Rest() + skip, in.RestSize() - skip));
    } catch (const orvik::Exception&) {
        // A decoder's refusal: the device catches it around its answer handler and sets its tags null.
    }
    return 0;
}
