/*
 * Builds the request frames for a Mercury meter, checks the frames that come back and turns their
 * data into tag values. A received frame goes first through CheckMercuryFrame, which picks its
 * length with the help of MercuryDataLengths; the data after the address byte then go to
 * DecodeMercuryAnswer. That runs a decoder made for the one answer, which yields an optional value
 * per tag place: nullopt leaves the tag as it is, while Null is a value to be set. Facts for later
 * exchanges, such as the version or the loss-profile flag, return beside the values. Records of
 * the profile memory have their own request and decoder and do not pass through the tag places.
 */
#include "drivers/electric/MercuryFrames.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>

#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusSpace.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// The request makers all end here, so they hand over address and payload without a checksum.
std::vector<std::uint8_t> Framed(std::vector<std::uint8_t> bytes) {
    return MakeModbusRTUPacket(bytes);
}

// The meter sends zeros or nonsense where it has no stamp; a month of 0, for instance, cannot be
// encoded and becomes Null instead of a false date.
TVariant MercuryFramesDateOrNull(int year, int month, int day, int hour, int minute, int second) {
    TDateTime out;
    if (!TDateTime::TryEncode(year, month, day, hour, minute, second, 0, out)) return TVariant::Null();
    return TVariant(out);
}

// The bytes come in the order high, low, middle: 01 34 12 is 0x011234. Reads three bytes from i
// without a check, so the caller must know that they are there.
std::uint32_t Mercury24(std::span<const std::uint8_t> d, std::size_t i) {
    return static_cast<std::uint32_t>(d[i + 1]) | static_cast<std::uint32_t>(d[i + 2]) << 8 |
           static_cast<std::uint32_t>(d[i]) << 16;
}

Currency Money(double value) {
    return Currency::FromDouble(value);
}

// The variant word's value for one tag; nullopt leaves the tag.
std::optional<TVariant> VariantWordValue(std::span<const std::uint8_t> d, const TMercuryTagPlace& t) {
    // The data are 6 bytes long, so index 4 is within them, and a shift above 7 would leave
    // nothing of a byte.
    if (t.Index > 4 || t.SubIndex > 7) return std::nullopt;
    // The shift brings the field down to bit 0 but leaves the higher bits in place, so each case
    // masks its own width. Byte 0x24 gives 4 for the low four bits, the constant 1000, and true
    // for bit 5.
    const unsigned x = static_cast<unsigned>(d[t.Index]) >> t.SubIndex;
    switch (t.Index) {
        case 0:
            switch (t.SubIndex) {
                case 0: {
                    // Code 3 has no entry and gives Null.
                    static constexpr int currents[3] = {5, 1, 10};
                    return (x & 3) < 3 ? TVariant(currents[x & 3]) : TVariant::Null();
                }
                case 2:
                    if ((x & 3) == 0) return TVariant(Money(57.7));
                    if ((x & 3) == 1) return TVariant(230);
                    return TVariant::Null();
                case 4:
                case 6: {
                    static constexpr double classes[4] = {0.2, 0.5, 1.0, 2.0};
                    return TVariant(Money(classes[x & 3]));
                }
            }
            // A SubIndex that is not the start of a field, such as 1 here, leaves the tag.
            return std::nullopt;
        case 1:
            switch (t.SubIndex) {
                case 0: {
                    // Codes 6 to 15 have no entry and give Null rather than a read past the table.
                    static constexpr int constants[6] = {5000, 25000, 1250, 500, 1000, 250};
                    return (x & 15) < 6 ? TVariant(constants[x & 15]) : TVariant::Null();
                }
                case 4:
                    return TVariant((x & 1) == 0 ? 3 : 1);
                case 5:
                    return TVariant((x & 1) != 0);
                case 6:
                    return TVariant((x & 1) == 0 ? -20 : -40);
                case 7:
                    return TVariant((x & 1) == 0 ? 2 : 1);
            }
            return std::nullopt;
        case 2:
            switch (t.SubIndex) {
                case 0:
                    // The number is passed on as it is when it lies in 1 to 4; 0 and anything
                    // higher become Null.
                    return (x & 15) >= 1 && (x & 15) <= 4 ? TVariant(static_cast<int>(x & 15))
                                                          : TVariant::Null();
                case 4:
                    if ((x & 3) == 0) return TVariant("AR");
                    if ((x & 3) == 1) return TVariant("A");
                    return TVariant::Null();
                case 6:
                case 7:
                    return TVariant((x & 1) != 0);
            }
            return std::nullopt;
        case 3:
            switch (t.SubIndex) {
                case 0:
                case 1:
                case 4:
                case 5:
                case 6:
                    return TVariant((x & 1) != 0);
                case 2:
                    // Bits 2 and 3 together give 0 to 3, so the table needs four entries.
                    return TVariant(MercuryTexts::Interfaces[x & 3]);
                case 7:
                    return TVariant((x & 1) == 0 ? 524 : 1048);
            }
            return std::nullopt;
        default:  // 4
            if (t.SubIndex <= 3) return TVariant((x & 1) != 0);
            return std::nullopt;
    }
}

// Serves one answer: Run moves the result out, so it is to be called once per object. The data are
// copied because BCD bytes are converted in place, while the tags and the register space stay the
// caller's.
class TMercuryFramesDecoder {
public:
    TMercuryFramesDecoder(std::span<const std::uint8_t> data, std::span<const TMercuryTagPlace> tags,
                          const TMercuryRatios& ratios, TModbusSpace& space)
        : FData(data.begin(), data.end()), FTags(tags), FRatios(ratios), FSpace(space) {
        // Sized before anything is decoded, so that position i belongs to tag i even when Run
        // returns early.
        FResult.Values.resize(tags.size());
    }

    TMercuryDecoded Run(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam, std::uint32_t version) {
        FVersion = version;
        const std::vector<std::size_t> lengths = MercuryDataLengths(cmd, param, subParam);
        if (cmd == 8 && param == 0x14 && lengths.empty()) return FResult;  // an unknown group: not counted
        // An empty list means that the length is not known here and is not checked. Otherwise a
        // wrong length ends the decoding with Bad set and no tag touched; the fixed offsets used
        // further down rely on this check.
        if (!lengths.empty() && std::find(lengths.begin(), lengths.end(), FData.size()) == lengths.end()) {
            FResult.Bad = true;
            return FResult;
        }
        FResult.Quality = OPC_QUALITY_GOOD;
        switch (cmd) {
            case 4:
                // Parameter 0 is the clock; other parameters of command 4 are journal records.
                param == 0 ? CurrentTime() : Journal();
                break;
            case 5:
                Energy();
                break;
            case 8:
                CurrentData(param, subParam);
                break;
            default:
                break;
        }
        return std::move(FResult);
    }

private:
    // Each tag's value from fn; a value that would read past the data leaves the tag.
    template <typename F>
    void ForEach(F fn) {
        for (std::size_t i = 0; i < FTags.size(); ++i) FResult.Values[i] = fn(FTags[i]);
    }
    bool Has(std::size_t i, std::size_t n) const { return i + n <= FData.size(); }
    // Both ends are included and the range stops at the end of the data. A byte may be converted
    // once only: 0x30 becomes 30, which is 0x1E, and a second pass would take that for BCD again.
    void BCD(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i <= to && i < FData.size(); ++i) FData[i] = BCDByteToByte(FData[i]);
    }
    // Borrows registers 0 and 1 of the space to let its format put the four bytes in order; what
    // was there is overwritten.
    std::optional<std::uint32_t> Mercury32(std::size_t i) {
        if (!Has(i, 4)) return std::nullopt;
        FSpace.BuffToSpace(0, 2, msRHR, std::span<const std::uint8_t>(FData.data() + i, 4));
        return FSpace.DWordFromSpace(0, msRHR, mf_2301);
    }
    std::optional<std::uint16_t> Word(std::size_t i, TModbusFormat format) {
        if (!Has(i, 2)) return std::nullopt;
        FSpace.BuffToSpace(0, 1, msRHR, std::span<const std::uint8_t>(FData.data() + i, 2));
        return FSpace.WordFromSpace(0, msRHR, format);
    }

    void CurrentTime() {
        // The bytes are second, minute, hour, day of the week, day, month, year and a flag. They
        // are converted first, as the cases below read plain numbers.
        BCD(0, 7);
        const auto& d = FData;
        ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
            if (t.Index == 3) {
                // Day numbers run from 1 to 7 and the table from 0; a number outside that leaves
                // the tag.
                if (d[3] >= 1 && d[3] <= 7) return TVariant(MercuryTexts::Days[d[3] - 1]);
                return std::nullopt;
            }
            if (t.Index == 7) return TVariant(d[7] != 0);
            return MercuryFramesDateOrNull(2000 + d[6], d[5], d[4], d[2], d[1], d[0]);
        });
    }

    void Journal() {
        FData.resize(12, 0);  // a record with one stamp: the second reads as zeros, no date
        BCD(0, 11);
        const auto& d = FData;
        ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
            // Index 0 takes the stamp at byte 0, any other index the one at byte 6. Zeros there
            // have month 0 and so give Null.
            const std::size_t o = t.Index == 0 ? 0 : 6;
            return MercuryFramesDateOrNull(2000 + d[o + 5], d[o + 4], d[o + 3], d[o + 2], d[o + 1], d[o]);
        });
    }

    void Energy() {
        // Energy is scaled by both transformer ratios: a raw 123456 with Ki 20 and Ku 1 is 123.456
        // * 20 = 2469.12.
        const double k = FRatios.Ki * FRatios.Ku;
        ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
            // Index is the byte offset of the value. An answer of 12 bytes holds three values, so
            // a tag at offset 12 is left alone.
            const auto v = Mercury32(t.Index);
            if (!v) return std::nullopt;
            // All bits set marks a value the meter does not have; it is tested before scaling,
            // which would make a huge number of it.
            if (*v == 0xFFFFFFFFu) return TVariant::Null();
            return TVariant(*v / 1000.0 * k);
        });
    }

    void CurrentData(std::uint8_t param, std::uint16_t subParam) {
        auto& d = FData;
        switch (param) {
            case 0x00:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    // The four bytes are plain binary, each printed with at least two digits: 12,
                    // 5, 0, 99 gives 12050099. The date bytes are not BCD either, so nothing is
                    // converted first.
                    if (t.Index == 0)
                        return TVariant(fmt::sprintf("%.2u%.2u%.2u%.2u", d[0], d[1], d[2], d[3]));
                    return MercuryFramesDateOrNull(2000 + d[6], d[5], d[4], 0, 0, 0);
                });
                // Passed back to the caller, as for 0x03 and 0x12; the decoding itself does not
                // depend on it.
                FResult.DisableBlock = true;
                break;
            case 0x02:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    const auto w = Word(t.Index, mf_10);
                    return w ? std::optional<TVariant>(TVariant(static_cast<int>(*w))) : std::nullopt;
                });
                break;
            case 0x03:
                BCD(0, 2);
                // One byte per part, so versions compare as numbers: 7.1.0 is 0x070100, the bound
                // used in ProfileState. The conversion from BCD has to come first.
                FResult.Version =
                    static_cast<std::uint32_t>(d[0]) << 16 | static_cast<std::uint32_t>(d[1]) << 8 | d[2];
                ForEach([&](const TMercuryTagPlace&) -> std::optional<TVariant> {
                    return TVariant(fmt::sprintf("%u.%u.%u", d[0], d[1], d[2]));
                });
                FResult.DisableBlock = true;
                break;
            case 0x04:
            case 0x05:
                // The value is in the second byte; the first is not used.
                ForEach([&](const TMercuryTagPlace&) -> std::optional<TVariant> { return TVariant(d[1]); });
                break;
            case 0x07:
            case 0x0C:
            case 0x0D:
                // Converts the whole answer; the length check has made sure that it is not empty,
                // so size - 1 cannot wrap.
                BCD(0, d.size() - 1);
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 1)) return std::nullopt;
                    return TVariant(d[t.Index]);
                });
                break;
            case 0x09:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 1)) return std::nullopt;
                    const unsigned x = static_cast<unsigned>(d[t.Index]) >> t.SubIndex;
                    if (t.SubIndex == 0 || t.SubIndex == 1 || t.SubIndex == 3) return TVariant((x & 1) != 0);
                    if (t.SubIndex == 4) return TVariant(static_cast<int>(x & 3));
                    return std::nullopt;
                });
                break;
            case 0x0A:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (t.Index > 5 || t.SubIndex > 7) return std::nullopt;
                    // The bytes count from the end: Index 0 is d[5], Index 5 is d[0]. The guard
                    // above keeps 5 - Index from going below zero.
                    return TVariant(((d[5 - t.Index] >> t.SubIndex) & 1) != 0);
                });
                break;
            case 0x0B: {
                // Two UTF-16LE characters up to a zero one, straight to UTF-8.
                std::size_t n = 0;
                while (n < 2 && (d[2 * n] | d[2 * n + 1]) != 0) ++n;
                const std::string text = Utf16LEToUtf8(std::span<const std::uint8_t>(d.data(), 2 * n));
                ForEach([&](const TMercuryTagPlace&) -> std::optional<TVariant> { return TVariant(text); });
                break;
            }
            case 0x11:
                AuxValue(subParam);
                break;
            case 0x12:
                ForEach([&](const TMercuryTagPlace& t) { return VariantWordValue(d, t); });
                FResult.DisableBlock = true;
                break;
            case 0x13:
                ProfileState();
                break;
            case 0x14:
                FixedValues(subParam);
                break;
            case 0x17:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 1)) return std::nullopt;
                    const unsigned x = static_cast<unsigned>(d[t.Index]) >> t.SubIndex;
                    if (t.SubIndex == 0) return TVariant((x & 1) != 0);
                    // Three bits hold 0 to 7 for the numbers 1 to 8: byte 0x05 has bit 0 set, and
                    // its next three bits, 2, give 3.
                    if (t.SubIndex == 1) return TVariant(static_cast<int>(x & 7) + 1);
                    return std::nullopt;
                });
                break;
            case 0x18:
            case 0x1E:
                // Set outside ForEach, so the caller learns it even when no tag is bound to the
                // block. Block 0x18 shares the bit decoding but must not touch this flag.
                if (param == 0x1E) FResult.PowerLoss = d[0] != 0 || d[1] != 0;
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 1) || t.SubIndex > 7) return std::nullopt;
                    return TVariant(((d[t.Index] >> t.SubIndex) & 1) != 0);
                });
                break;
            case 0x1F:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    // The byte order is the opposite of the one used for block 0x02, and the unit
                    // is a tenth: 123 gives 12.3.
                    const auto w = Word(t.Index, mf_01);
                    return w ? std::optional<TVariant>(TVariant(*w / 10.0)) : std::nullopt;
                });
                break;
            default:
                break;
        }
    }

    void AuxValue(std::uint16_t subParam) {
        const auto& d = FData;
        const std::uint32_t raw = Mercury24(d, 0);
        // In the signed groups the top two bits of the first byte are direction marks and not part
        // of the number, so 22 bits remain.
        const std::uint32_t magnitude = raw & 0x3FFFFF;
        double value;
        switch (subParam & 0xF0) {
            case 0x00:
                value = magnitude / 100.0;
                // Bits 2 and 3 of subParam choose the mark: 0 looks at bit 7, 4 at bit 6, and 8
                // and 0x0C stay unsigned. Bytes 80 E8 03 with subParam 0 are 1000 with the mark
                // set, so -10.0 before the ratios.
                if (((subParam & 0x0C) == 0x00 && (d[0] & 0x80)) ||
                    ((subParam & 0x0C) == 0x04 && (d[0] & 0x40)))
                    value = -value;
                value *= FRatios.Ki * FRatios.Ku;
                break;
            case 0x10:
                // No marks here, so all 24 bits count: 23000 with Ku 1 is 230.0. This group takes
                // the voltage ratio alone and the next one the current ratio alone.
                value = raw / 100.0 * FRatios.Ku;
                break;
            case 0x20:
                value = raw / 1000.0 * FRatios.Ki;
                break;
            case 0x30:
                // Signed by bit 7 and not multiplied by the transformer ratios.
                value = magnitude / 1000.0;
                if (d[0] & 0x80) value = -value;
                break;
            default:
                value = raw / 100.0;
                break;
        }
        ForEach([&](const TMercuryTagPlace&) -> std::optional<TVariant> { return TVariant(value); });
    }

    void ProfileState() {
        // Bytes 3 to 7 are the stamp in BCD. The pointer, the flags and the period in byte 8 are
        // binary and must stay out of the conversion: a period of 0x1E has to remain 30.
        BCD(3, 7);
        const auto& d = FData;
        // Here the hour comes before the minute, unlike in the clock and journal answers.
        const TVariant time = MercuryFramesDateOrNull(2000 + d[7], d[6], d[5], d[3], d[4], 0);
        ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
            switch (t.Index) {
                case 0: {
                    std::uint32_t p = static_cast<std::uint32_t>(d[0]) << 8 | d[1];
                    // From version 7.1.0 the pointer counts units of 16 bytes: 00 10 is 0x100, and
                    // with the flag 0x10 it becomes 0x10100. The version must therefore be known
                    // before this block is decoded; with 0 the pointer is taken as bytes.
                    if (FVersion >= 0x070100) p *= 16;
                    if (d[2] & 0x10) p += 0x10000;
                    return TVariant(p);
                }
                case 2:
                    return TVariant((d[2] & 1) != 0);
                case 3:
                    // The Null still goes to the tag; the flag tells the caller as well that the
                    // stamp could not be used.
                    if (time.IsNull()) FResult.ProfileTimeInvalid = true;
                    return time;
                case 8:
                    return TVariant(d[8]);
                default:
                    return std::nullopt;
            }
        });
    }

    // The groups follow the high four bits of subParam as in AuxValue, but an answer holds several
    // values found by Index, and the transformer ratios are not applied.
    void FixedValues(std::uint16_t subParam) {
        const auto& d = FData;
        switch (subParam & 0xF0) {
            case 0x00:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    const auto v = Mercury32(t.Index);
                    if (!v) return std::nullopt;
                    // The top two of the 32 bits are the direction marks: 0x800003E8 with subParam
                    // 0 is 1000 with bit 31 set, so -10.0.
                    double value = (*v & 0x3FFFFFFF) / 100.0;
                    if (((subParam & 0x0C) == 0x00 && (*v & 0x80000000u)) ||
                        ((subParam & 0x0C) == 0x04 && (*v & 0x40000000u)))
                        value = -value;
                    return TVariant(value);
                });
                break;
            case 0x10:
            case 0x20:
            case 0x50: {
                const double divisor = (subParam & 0xF0) == 0x20 ? 1000.0 : 100.0;
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 3)) return std::nullopt;
                    return TVariant(Mercury24(d, t.Index) / divisor);
                });
                break;
            }
            case 0x30:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 3)) return std::nullopt;
                    // As above, the number is 22 bits wide and bit 7 of its first byte is the
                    // sign.
                    double value = (Mercury24(d, t.Index) & 0x3FFFFF) / 1000.0;
                    if (d[t.Index] & 0x80) value = -value;
                    return TVariant(value);
                });
                break;
            case 0x40:
                ForEach([&](const TMercuryTagPlace&) -> std::optional<TVariant> {
                    return TVariant(Mercury24(d, 0) / 100.0);
                });
                break;
            case 0xF0:
                ForEach([&](const TMercuryTagPlace& t) -> std::optional<TVariant> {
                    const auto v = Mercury32(t.Index);
                    return v ? std::optional<TVariant>(TVariant(*v / 1000.0)) : std::nullopt;
                });
                break;
            default:
                break;
        }
    }

    std::vector<std::uint8_t> FData;
    // A view of the caller's places, which must stay alive until Run is done.
    std::span<const TMercuryTagPlace> FTags;
    TMercuryRatios FRatios;
    TModbusSpace& FSpace;
    std::uint32_t FVersion = 0;
    TMercuryDecoded FResult;
};
}  // namespace

std::string MercuryErrorText(std::uint8_t code) {
    switch (code) {
        case 1:
            return MercuryTexts::BadCommand;
        case 2:
            return MercuryTexts::InternalError;
        case 3:
            return MercuryTexts::AccessDenied;
        case 4:
            return MercuryTexts::ClockCorrected;
        case 5:
            return MercuryTexts::SessionClosed;
        default:
            // Codes outside 1 to 5, 0 included, are put into the text as a number.
            return fmt::sprintf(MercuryTexts::UnknownError, code);
    }
}

std::vector<std::uint8_t> MakeMercuryTest(std::uint8_t address) {
    return Framed({address, 0x00});
}

// The password always takes six bytes: a shorter one is filled with zeros and a longer one is cut.
std::vector<std::uint8_t> MakeMercuryOpen(std::uint8_t address, std::uint8_t level, std::string_view password,
                                          bool digits) {
    std::vector<std::uint8_t> frame{address, 0x01, level};
    // A text password goes out in the ANSI code page, so its length is counted in those bytes and
    // not in UTF-8.
    const std::string bytes = digits ? std::string(password) : Utf8ToAnsi(password);
    for (std::size_t i = 0; i < 6; ++i) {
        if (i >= bytes.size()) {
            frame.push_back(0);
            continue;
        }
        const auto c = static_cast<std::uint8_t>(bytes[i]);
        // With digits set the number itself is sent, '1' as 01, which presupposes characters from
        // 0 to 9.
        frame.push_back(digits ? static_cast<std::uint8_t>(c - 0x30) : c);
    }
    return Framed(std::move(frame));
}

std::vector<std::uint8_t> MakeMercuryFix(std::uint8_t address) {
    return Framed({address, 0x03, 0x08});
}

std::vector<std::uint8_t> MakeMercuryCorrectTime(std::uint8_t address, std::uint8_t second,
                                                 std::uint8_t minute, std::uint8_t hour) {
    // The order is second, minute, hour, in BCD: 12:30:05 goes out as 05 30 12.
    return Framed({address, 0x03, 0x0D, ByteToBCDByte(second), ByteToBCDByte(minute), ByteToBCDByte(hour)});
}

std::vector<std::uint8_t> MakeMercuryPower(std::uint8_t address, std::uint8_t powerCmd) {
    // The sense is turned round on the line: command 1 is sent as 0, any other as 1.
    return Framed({address, 0x03, 0x31, static_cast<std::uint8_t>(powerCmd == 1 ? 0 : 1)});
}

std::vector<std::uint8_t> MakeMercuryRead(std::uint8_t address, std::uint8_t cmd, std::uint8_t param,
                                          std::uint16_t subParam) {
    std::vector<std::uint8_t> frame{address, cmd, param};
    // The marker for no sub-parameter is a value of its own, since 0 is a valid sub-parameter and
    // must be sent.
    if (subParam != MercuryNoSubParam) frame.push_back(static_cast<std::uint8_t>(subParam & 0xFF));
    return Framed(std::move(frame));
}

// Lengths of the data alone, without the address and the checksum. CheckMercuryFrame can use them
// to find the end of a frame and the decoder to refuse an answer; an empty list means that no
// length is laid down.
std::vector<std::size_t> MercuryDataLengths(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam) {
    switch (cmd) {
        case 4:
            return param == 0 ? std::vector<std::size_t>{8} : std::vector<std::size_t>{6, 12};
        case 5:
            return {12, 16};
        case 8:
            break;
        default:
            return {};
    }
    switch (param) {
        case 0x00:
            return {7};
        case 0x02:
        case 0x0B:
            return {4};
        case 0x03:
        case 0x11:
            return {3};
        case 0x04:
        case 0x05:
        case 0x09:
        case 0x17:
        case 0x18:
        case 0x1E:
            return {2};
        case 0x07:
        case 0x0A:
        case 0x12:
            return {6};
        case 0x0C:
        case 0x0D:
            return {8};
        case 0x13:
            return {9};
        case 0x1F:
            return {12};
        case 0x14:
            switch (subParam & 0xF0) {
                case 0x00:
                case 0xF0:
                    return {16};
                case 0x10:
                case 0x20:
                case 0x50:
                    return {9};
                case 0x30:
                    return {12};
                case 0x40:
                    return {3};
                default:
                    return {};
            }
        default:
            return {};
    }
}

TMercuryFrame CheckMercuryFrame(std::span<const std::uint8_t> answer, std::uint8_t id,
                                std::span<const std::size_t> dataLengths, bool anyData) {
    TMercuryFrame frame;
    // The checksum may fit at more than one length of the received bytes, so there can be several
    // candidates. They include the two checksum bytes.
    const std::vector<std::size_t> prefixes = GetModbusCRCPrefixLengths(answer);
    if (prefixes.empty()) {
        frame.Error = MercuryTexts::BadChecksum;
        return frame;
    }
    std::size_t chosen = prefixes.back();
    if (!anyData) {
        for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
            const std::size_t length = *it - 2;
            // Two bytes are an address with a status, which may come in place of any data.
            // Otherwise the address is taken off: an 18-byte answer has 16 bytes without checksum
            // and 15 of data. With no match the last candidate stays chosen.
            const bool expected = length == 2 || std::find(dataLengths.begin(), dataLengths.end(),
                                                           length - 1) != dataLengths.end();
            if (expected) {
                chosen = *it;
                break;
            }
        }
    }
    // An id of 0 accepts any address. Tested after the checksum, so a damaged frame is reported as
    // such and not as another device's.
    if (id != 0 && answer[0] != id) {
        frame.Error = MercuryTexts::OtherDevice;
        return frame;
    }
    // Counts the address but not the checksum; on an error it is not filled in.
    frame.Length = chosen - 2;
    return frame;
}

TMercuryDecoded DecodeMercuryAnswer(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam,
                                    std::span<const std::uint8_t> data,
                                    std::span<const TMercuryTagPlace> tags, const TMercuryRatios& ratios,
                                    std::uint32_t version, TModbusSpace& space) {
    return TMercuryFramesDecoder(data, tags, ratios, space).Run(cmd, param, subParam, version);
}

std::vector<std::uint8_t> MakeMercuryReadMemory(std::uint8_t address, std::uint32_t memoryAddress,
                                                std::uint8_t count) {
    // The memory byte carries bit 16 of the address in its top bit: 0x10100 is sent as 83 01 00
    // and 0x00E0 as 03 00 E0. Higher bits are dropped.
    const auto memory = static_cast<std::uint8_t>(0x03 | ((memoryAddress >> 16) & 1) << 7);
    return Framed({address, 0x06, memory, static_cast<std::uint8_t>((memoryAddress >> 8) & 0xFF),
                   static_cast<std::uint8_t>(memoryAddress & 0xFF), count});
}

std::uint16_t TMercuryProfileRecord::Count(std::size_t offset) const {
    // An offset whose second byte would lie outside the record reads as no count. Inside it the
    // low byte comes first: E8 03 is 1000.
    if (offset + 1 >= MercuryProfileRecordSize) return MercuryNoCount;
    return static_cast<std::uint16_t>(Bytes[offset] | Bytes[offset + 1] << 8);
}

TMercuryProfileRecord DecodeMercuryProfileRecord(std::span<const std::uint8_t> record) {
    TMercuryProfileRecord out;
    // Copies a full record without looking at the size, so the caller must pass at least
    // MercuryProfileRecordSize bytes. The counts stay raw here and are read later through Count.
    std::copy_n(record.begin(), MercuryProfileRecordSize, out.Bytes);
    const auto& b = out.Bytes;
    out.Trusted = (b[0] & 0x02) == 0;
    out.Duration = b[6];
    TDateTime time;
    // The stamp is stored as hour, minute, day, month, year: 10 00 15 06 24 is 15.06.2024 10:00.
    // When it is no possible date, Time keeps its initial value.
    if (TDateTime::TryEncode(2000 + BCDByteToByte(b[5]), BCDByteToByte(b[4]), BCDByteToByte(b[3]),
                             BCDByteToByte(b[1]), BCDByteToByte(b[2]), 0, 0, time))
        out.Time = time;
    return out;
}

}  // namespace orvik
