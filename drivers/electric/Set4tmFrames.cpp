/*
 * Builds request frames for a meter that speaks a Modbus RTU-style framing, checks the answers
 * that come back, and turns their data bytes into tag values. MakeSetRead forms a request,
 * CheckSetFrame strips address and checksum from the reply, and DecodeSetAnswer hands the
 * remaining data to a one-shot TDecoder. SetDataLengths ties the stages together: it says which
 * data sizes fit a command, and the decoder refuses other sizes before it indexes into the bytes.
 * Scaling goes through the coefficients in TSetScale, and a value whose needed coefficient is
 * absent comes out Null.
 */
#include "drivers/electric/Set4tmFrames.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cstring>

#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusSpace.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// TryEncode rejects impossible dates, so a blank or garbled date field becomes a Null value
// instead of an error for the whole answer.
TVariant Set4tmDateOrNull(int year, int month, int day, int hour, int minute, int second) {
    TDateTime out;
    if (!TDateTime::TryEncode(year, month, day, hour, minute, second, 0, out)) return TVariant::Null();
    return TVariant(out);
}

// Turns a missing number into an explicit Null. In the decoder an empty optional is a different
// outcome: it leaves the tag with no value at all.
std::optional<TVariant> Number(std::optional<double> value) {
    return value ? TVariant(*value) : TVariant::Null();
}

bool In(std::uint8_t p, std::initializer_list<std::uint8_t> set) {
    return std::find(set.begin(), set.end(), p) != set.end();
}

// How a programmable flag's bit becomes a value.
enum class TFlagRule { None, ClearTrue, SetTrue, Number };
struct TFlagValue {
    TFlagRule Rule = TFlagRule::None;
    int Clear = 0, Set = 0;  // TFlagRule::Number
};

// Here s is the sub-parameter of the read, index the data byte and bit the position in it. A
// combination not listed falls through to the None rule, for which the caller produces no value.
TFlagValue ProgramFlagRule(std::uint16_t s, std::uint8_t index, std::uint8_t bit) {
    const auto any = [bit](std::initializer_list<std::uint8_t> bits) { return In(bit, bits); };
    constexpr TFlagValue clearTrue{TFlagRule::ClearTrue}, setTrue{TFlagRule::SetTrue};
    switch (s) {
        case 0:
            if (index == 0) {
                if (bit == 0) return clearTrue;
                // This flag selects one of two numbers instead of true or false: a clear bit gives
                // 1, a set bit gives 5.
                if (bit == 2) return {TFlagRule::Number, 1, 5};
                if (any({1, 3, 4, 5, 6, 7})) return setTrue;
            } else if (index == 1) {
                if (any({0, 3})) return clearTrue;
                if (any({1, 2, 6})) return setTrue;
            }
            break;
        case 1:
            if (index == 0 && bit >= 3 && bit <= 7) return setTrue;
            if (index == 1 && bit == 0) return clearTrue;
            if (index == 1 && any({3, 7})) return setTrue;
            break;
        case 2:
            if (index == 0 && any({0, 2})) return clearTrue;
            if (index == 0 && bit == 1) return setTrue;
            if (index == 1 && bit <= 4) return clearTrue;
            if (index == 1 && bit == 5) return {TFlagRule::Number, 1, 2};
            break;
        default:
            break;
    }
    return {};
}

// Decodes one answer for one set of tags. It keeps its own copy of the data because BCD fields are
// converted in place, but only refers to the tags, scale and register space, which must outlive
// it. Run moves the result out, so an instance serves a single call.
class TDecoder {
public:
    TDecoder(std::span<const std::uint8_t> data, std::span<const TSetTagPlace> tags, const TSetScale& scale,
             TModbusSpace& space)
        : FData(data.begin(), data.end()), FTags(tags), FScale(scale), FSpace(space) {
        // Values runs parallel to the tags, so a result is matched to its tag by position, and
        // entries of unbound tags keep their initial state.
        FResult.Values.resize(tags.size());
    }

    TSetDecoded Run(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam) {
        // Commands outside this list return the untouched result: neither marked Bad nor given
        // good quality.
        if (cmd != 5 && cmd != 8 && cmd != 9 && cmd != 10) return std::move(FResult);
        const std::vector<std::size_t> lengths = SetDataLengths(FScale.Type, cmd, param, subParam);
        // The decoding methods index bytes and dereference Word and DWord without further checks,
        // relying on this test. An empty list means no length is known and skips it, so a newly
        // decoded parameter needs an entry in SetDataLengths as well.
        if (!lengths.empty() && std::find(lengths.begin(), lengths.end(), FData.size()) == lengths.end()) {
            FResult.Bad = true;
            return std::move(FResult);
        }
        FResult.Quality = OPC_QUALITY_GOOD;
        if (cmd == 8)
            CurrentData(param, subParam);
        else if (cmd == 9)
            Journal(param);
        else
            Energy();
        return std::move(FResult);
    }

private:
    // Each bound tag's value from fn.
    template <typename F>
    void ForEach(F fn) {
        // Unbound tags are skipped, so fn may have side effects that happen only for bound ones,
        // as in ProfilePointer.
        for (std::size_t i = 0; i < FTags.size(); ++i)
            if (FTags[i].Bound) FResult.Values[i] = fn(FTags[i]);
    }
    bool Has(std::size_t i, std::size_t n) const { return i + n <= FData.size(); }
    // Converts the inclusive range in place, stopping at the end of the data. Run it once per
    // byte: 0x25 becomes 25, which is 0x19, and a second pass would make it 19. Fields that are
    // read raw must stay outside the range or be copied first.
    void BCD(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i <= to && i < FData.size(); ++i) FData[i] = BCDByteToByte(FData[i]);
    }
    // Values are staged through the register image as the other Modbus-based drivers do.
    std::optional<std::uint32_t> DWord(std::size_t i) {
        // Registers from 0 on are scratch here: each read overwrites them and takes the value out
        // at once, so nothing may be kept there between calls.
        if (!Has(i, 4)) return std::nullopt;
        FSpace.BuffToSpace(0, 2, msRHR, std::span<const std::uint8_t>(FData.data() + i, 4));
        return FSpace.DWordFromSpace(0, msRHR, mf_3210);
    }
    std::optional<std::uint16_t> Word(std::size_t i) {
        if (!Has(i, 2)) return std::nullopt;
        FSpace.BuffToSpace(0, 1, msRHR, std::span<const std::uint8_t>(FData.data() + i, 2));
        return FSpace.WordFromSpace(0, msRHR, mf_10);
    }
    std::optional<float> Single(std::size_t i) {
        if (!Has(i, 4)) return std::nullopt;
        FSpace.BuffToSpace(0, 2, msRHR, std::span<const std::uint8_t>(FData.data() + i, 4));
        // Floats use a different byte order constant than the integers in DWord, so the two
        // readers cannot be merged into one.
        return FSpace.FloatFromSpace(0, msRHR, mf_0123);
    }
    std::optional<TVariant> ByteAt(std::size_t i) const {
        return Has(i, 1) ? std::optional<TVariant>(TVariant(FData[i])) : std::nullopt;
    }
    // second, minute, hour, day of week, day, month, year
    TVariant FullTime(std::size_t at) const {
        // Expects the seven bytes to be converted from BCD already. For example 30 15 10 3 5 6 24
        // gives 5 June 2024, 10:15:30; the day of week, 3, is ignored.
        if (!Has(at, 7)) return TVariant::Null();
        const auto& d = FData;
        // Seven zero bytes stand for no time recorded and are answered with Null before any date
        // is built.
        if (std::all_of(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + 7),
                        [](std::uint8_t b) { return b == 0; }))
            return TVariant::Null();
        return Set4tmDateOrNull(2000 + d[at + 6], d[at + 5], d[at + 4], d[at + 2], d[at + 1], d[at]);
    }
    // Too few bytes give no value, whereas a counter that is present but cannot be scaled gives
    // Null through Number.
    std::optional<TVariant> Energy(std::size_t at) {
        const auto count = DWord(at);
        if (!count) return std::nullopt;
        return Number(SetCalculateEnergy(*count, FScale));
    }

    void CurrentData(std::uint8_t param, std::uint16_t subParam) {
        auto& d = FData;
        switch (param) {
            case 0x00: {
                // Only the date bytes are BCD. Bytes 0 to 3 hold the serial number, which DWord
                // reads raw, so they must not be converted.
                BCD(4, 6);
                // An invalid manufacturing date leaves that tag Null; the serial number still counts:
                // failing the whole answer would keep a meter with a blank date from ever giving it.
                const TVariant date = Set4tmDateOrNull(2000 + d[6], d[5], d[4], 0, 0, 0);
                ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                    if (t.Index == 0) return TVariant(*DWord(0));
                    return date;
                });
                FResult.DisableBlock = true;
                break;
            }
            case 0x01:
                ForEach([&](const TSetTagPlace&) -> std::optional<TVariant> { return TVariant(*Word(0)); });
                break;
            case 0x02:
                ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                    // Index is a byte offset, not a word number: in the ten-byte answer 8 is the
                    // last offset with a whole word, and 9 yields no value.
                    const auto w = Word(t.Index);
                    return w ? std::optional<TVariant>(TVariant(*w)) : std::nullopt;
                });
                break;
            case 0x03: {
                BCD(0, 2);
                const std::string text =
                    subParam == 0 || subParam == SetNoSubParam
                        ? fmt::sprintf("%u.%u.%u", d[0], d[1], d[2])
                        : GetStringFromHex(std::span<const std::uint8_t>(d.data(), 2), true);
                ForEach([&](const TSetTagPlace&) -> std::optional<TVariant> { return TVariant(text); });
                FResult.DisableBlock = true;
                break;
            }
            case 0x04:
                ProfilePointer();
                break;
            case 0x05:
                // SetDataLengths allows two or four bytes here. The short form carries its value
                // in the second byte, the long form is one 32-bit number.
                if (d.size() == 2) {
                    ForEach([&](const TSetTagPlace&) -> std::optional<TVariant> { return TVariant(d[1]); });
                } else {
                    const std::uint32_t value = *DWord(0);
                    ForEach([&](const TSetTagPlace&) -> std::optional<TVariant> { return TVariant(value); });
                }
                break;
            case 0x06:
                ForEach([&](const TSetTagPlace& t) { return ByteAt(t.Index); });
                break;
            case 0x07:
            case 0x08:
                BCD(0, 2);
                ForEach([&](const TSetTagPlace& t) { return ByteAt(t.Index); });
                break;
            case 0x09:
                ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                    // SubIndex is a bit number, so anything above 7 lies outside the byte and
                    // gives no value.
                    if (!Has(t.Index, 1) || t.SubIndex > 7) return std::nullopt;
                    const bool b = ((d[t.Index] >> t.SubIndex) & 1) != 0;
                    // The rule decides the meaning of the bit. With sub-parameter 1, byte 1 and
                    // bit 0 the rule is ClearTrue, so a byte of 0xFE, whose bit 0 is clear, yields
                    // true.
                    const TFlagValue rule = ProgramFlagRule(subParam, t.Index, t.SubIndex);
                    switch (rule.Rule) {
                        case TFlagRule::ClearTrue:
                            return TVariant(!b);
                        case TFlagRule::SetTrue:
                            return TVariant(b);
                        case TFlagRule::Number:
                            return TVariant(b ? rule.Set : rule.Clear);
                        default:
                            return std::nullopt;
                    }
                });
                break;
            case 0x0A:
                // Flags past the data (an extended status answer of four bytes) are Null.
                ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                    if (!Has(t.Index, 1) || t.SubIndex > 7) return TVariant::Null();
                    return TVariant(((d[t.Index] >> t.SubIndex) & 1) != 0);
                });
                break;
            case 0x0B: {
                // The text ends at the first zero byte, or takes the whole answer when there is
                // none.
                const auto end = std::find(d.begin(), d.end(), 0);
                const std::string text = AnsiToUtf8(std::string(d.begin(), end));
                ForEach([&](const TSetTagPlace&) -> std::optional<TVariant> { return TVariant(text); });
                break;
            }
            case 0x0D:
                ForEach([&](const TSetTagPlace& t) { return Energy(t.Index); });
                break;
            case 0x0E: {
                // Byte 6 is left out because it mixes two flag bits with a BCD number, which is
                // unpacked below.
                BCD(0, 5);
                const TVariant start = Set4tmDateOrNull(2000 + d[5], d[4], d[3], d[1], d[0], 0);
                ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                    if (t.Index == 0) return start;
                    if (t.Index != 6) return std::nullopt;
                    if (t.SubIndex == 6 || t.SubIndex == 7) return TVariant(((d[6] >> t.SubIndex) & 1) != 0);
                    // The top two bits are masked off before conversion. For 0xB0, bit 7 reads
                    // true, bit 6 reads false and the remaining 0x30 becomes 30.
                    return TVariant(BCDByteToByte(d[6] & 0x3F));
                });
                break;
            }
            case 0x11:
            case 0x14:
                Values(subParam);
                break;
            case 0x12:
                ForEach([&](const TSetTagPlace& t) { return VariantValue(t); });
                FResult.DisableBlock = true;
                break;
            case 0x15:
                QualitySettings(subParam);
                break;
            case 0x1B:
                Floats(subParam);
                break;
            default:
                break;
        }
    }

    void ProfilePointer() {
        auto& d = FData;
        // The overflow flag sits in the top bit of the minutes byte and has to be read and cleared
        // before the BCD conversion. 0xB0 means overflow with minute 30.
        const bool overflow = (d[0] & 0x80) != 0;
        d[0] &= 0x7F;
        BCD(0, 4);
        const TVariant time = Set4tmDateOrNull(2000 + d[4], d[3], d[2], d[1], d[0], 0);
        // The pointer is binary in bytes 5 and 6, just past the range converted above.
        const std::uint16_t pointer = *Word(5);
        ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
            if (t.Index == 0) {
                // The profile is reported only through a bound time tag with a non-negative array
                // number. It is filled in even when the time is invalid, with the last field
                // telling whether the time can be used.
                if (t.EnergyTimeArray >= 0)
                    FResult.Profile = TSetDecoded::TProfile{t.EnergyTimeArray, overflow, !time.IsNull()};
                return time;
            }
            if (t.Index == 5) return TVariant(pointer);
            return std::nullopt;
        });
    }

    void Values(std::uint16_t subParam) {
        const auto& d = FData;
        // Only the low byte of the sub-parameter selects the quantity and its scaling.
        const std::uint8_t lo = subParam & 0xFF;
        if (lo == 0x50) {
            BCD(0, 7);
            const TVariant time = FullTime(0);
            ForEach([&](const TSetTagPlace&) -> std::optional<TVariant> { return time; });
            return;
        }
        if (lo == 0xF0) {
            ForEach([&](const TSetTagPlace& t) { return Energy(t.Index); });
            return;
        }
        // The value has 22 bits, high byte first; the top two bits of the first byte are not part
        // of it. Bytes 0x41 0x02 0x03 give 65536 + 512 + 3 = 66051.
        const double v = static_cast<double>((d[0] & 0x3F) << 16 | d[1] << 8 | d[2]);
        // With UseKoef at 1 the scaling takes Kn and Ki, which may be absent; otherwise it takes
        // Ku and KiConf. If a needed one is absent, value stays empty and the tags get Null.
        const bool meter = FScale.UseKoef == 1;
        std::optional<double> value;
        // Dropping the low two bits lets four neighbouring sub-parameters share one scaling: 0x10
        // to 0x13 all select 4. There a raw 22000 with Ku of 1 becomes 220.
        switch ((lo >> 2) & 0x3F) {
            case 0:
            case 1:
            case 2:
                if (meter && FScale.Kn && FScale.Ki)
                    value = v * *FScale.Kn * *FScale.Ki * FScale.Kc / 1000;
                else if (!meter)
                    value = v * FScale.Ku * FScale.KiConf * FScale.Kc / 1000;
                break;
            case 4:
            case 7:
            case 16:
            case 36:
            case 40:
                if (meter && FScale.Kn)
                    value = v * *FScale.Kn / 100;
                else if (!meter)
                    value = v * FScale.Ku / 100;
                break;
            case 8:
                if (meter && FScale.Ki)
                    value = v * FScale.Ci * *FScale.Ki / 10;
                else if (!meter)
                    value = v * FScale.Ci * FScale.KiConf / 10;
                break;
            case 12:
            case 13:
            case 14:
                // These quantities are scaled by a fixed 100, so neither set of coefficients
                // matters.
                value = v / 100;
                break;
            default:
                break;
        }
        ForEach([&](const TSetTagPlace&) { return Number(value); });
    }

    std::optional<TVariant> VariantValue(const TSetTagPlace& t) const {
        if (!Has(t.Index, 1) || t.SubIndex > 7) return std::nullopt;
        // SubIndex is the lowest bit of a field and each case below masks its own width. In byte
        // 1, a value of 0x13 gives code 3, hence 6250, at SubIndex 0 and code 1, hence 1, at
        // SubIndex 4.
        const unsigned x = static_cast<unsigned>(FData[t.Index]) >> t.SubIndex;
        if (t.Index == 0) {
            switch (t.SubIndex) {
                case 0: {
                    static constexpr double currents[3] = {5, 1, 10};
                    // Code 3 has no table entry, so it is tested before the lookup and becomes
                    // Null. Positions that start no known field give no value instead.
                    return (x & 3) < 3 ? TVariant(currents[x & 3]) : TVariant::Null();
                }
                case 2:
                    if ((x & 3) == 0) return TVariant(57.7);
                    if ((x & 3) == 1) return TVariant(230.0);
                    return TVariant::Null();
                case 4:
                case 6: {
                    static constexpr double classes[4] = {0.2, 0.5, 1.0, 2.0};
                    return TVariant(classes[x & 3]);
                }
                default:
                    return std::nullopt;
            }
        }
        if (t.Index == 1) {
            switch (t.SubIndex) {
                case 0: {
                    // Not the Mercury 230's table: 3 is 6250 and 6 is 6400 here.
                    static constexpr double constants[7] = {5000, 25000, 1250, 6250, 500, 250, 6400};
                    return (x & 15) < 7 ? TVariant(constants[x & 15]) : TVariant::Null();
                }
                case 4:
                    return TVariant((x & 3) != 0 ? 1 : 3);
                case 6:
                    return TVariant((x & 1) != 0 ? -40.0 : -20.0);
                case 7:
                    return TVariant((x & 1) != 0 ? 1 : 2);
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    void QualitySettings(std::uint16_t s) {
        const auto& d = FData;
        // Reading the word up front is possible for each sub-parameter because this answer is
        // three bytes long, which Run has checked.
        const double word = static_cast<double>(*Word(1));
        ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
            const TVariant null = TVariant::Null();
            if (t.Index > 2) return null;
            if (s == 0 || s == 3 || s == 5 || s == 6 || s == 1 || s == 4) {
                // The divisor depends on the sub-parameter: a byte of 15 means 1.5 for 1 and 4,
                // but 0.15 for 0, 3, 5 and 6. Byte 0 is passed on unscaled.
                const double div = s == 1 || s == 4 ? 10 : 100;
                if (t.Index == 0) return TVariant(d[0]);
                return TVariant(d[t.Index] / div);
            }
            if (s == 2) return t.Index == 1 ? TVariant(word / 100) : null;
            if (s == 7) return t.Index == 0 ? TVariant(d[0]) : t.Index == 1 ? TVariant(word) : null;
            if (s >= 8 && s <= 11) {
                if (t.Index != 1) return null;
                // Both factors end up in the divisor, so an absent or zero one gives Null.
                if (!FScale.A || !FScale.Ti0 || *FScale.A * *FScale.Ti0 == 0) return null;
                // With A at 1000 and Ti0 at 30, a word of 10 gives 10 * 60000 / 60000 = 10.
                return TVariant(word * 60000 / (2 * *FScale.A * *FScale.Ti0));
            }
            if (s == 16 || s == 17) return t.Index == 2 ? TVariant(d[2]) : null;
            return null;
        });
    }

    void Floats(std::uint16_t subParam) {
        const std::uint8_t kind = SetCoefType(subParam & 0xFF);
        ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
            const auto single = Single(t.Index);
            if (!single) return std::nullopt;
            double v = *single;
            // Rescaling applies only when UseKoef is 2 and the quantity has a known kind;
            // otherwise the float is passed on as received.
            if (FScale.UseKoef != 2 || kind == 255) return TVariant(v);
            const auto& s = FScale;
            // Requires just the divisors the kind uses: kind 1 needs Kn, kind 2 needs Ki, kind 0
            // needs both. This must run before the divisions below.
            if ((kind != 1 && (!s.Ki || *s.Ki == 0)) || (kind != 2 && (!s.Kn || *s.Kn == 0)))
                return TVariant::Null();
            if (kind == 0) v = v * (s.KiConf / *s.Ki) * (s.Ku / *s.Kn);
            // Divides out Kn and applies Ku: a reading of 100 with Kn of 1 and Ku of 10 becomes
            // 1000.
            if (kind == 1) v = v * s.Ku / *s.Kn;
            if (kind == 2) v = v * s.KiConf / *s.Ki;
            return TVariant(v);
        });
    }

    void Energy() {
        ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
            const auto count = DWord(t.Index);
            if (!count) return std::nullopt;
            // Tags that are not IsDouble receive the bare counter and so need no coefficients.
            if (!t.IsDouble) return TVariant(*count);
            return Number(SetCalculateEnergy(*count, FScale));
        });
    }

    void Journal(std::uint8_t p) {
        const auto& d = FData;
        // Some journal parameters have an expected length of zero. Leaving here also protects the
        // size minus one further down, which would wrap around on empty data.
        if (d.empty()) return;
        if (In(p, {64, 65, 70, 71, 72, 73, 74, 77, 78, 79, 80, 81})) {
            // The copy keeps the bytes as received, since BCD rewrites the first seven for
            // FullTime.
            const std::vector<std::uint8_t> raw = FData;
            BCD(0, 6);
            ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                if (t.Index == 0) return FullTime(0);
                if (t.Index == 7 || t.Index == 8) return TVariant(raw[t.Index]);
                if (t.Index == 10 || t.Index == 12) {
                    // In these journals a tag at 10 and one at 12 get the same 32-bit number from
                    // bytes 10 to 13; journal 78 has two separate 16-bit numbers there.
                    if (In(p, {70, 71, 72, 73, 74, 79, 81})) return TVariant(*DWord(10));
                    if (p == 78) return TVariant(*Word(t.Index));
                    return std::nullopt;
                }
                return TVariant::Null();
            });
            return;
        }
        if (p == 76) {
            const std::vector<std::uint8_t> raw = FData;
            BCD(0, 6);
            ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> {
                if (t.Index == 0) return FullTime(0);
                // Flags are taken from the raw copy, because an index below 7 would otherwise see
                // bits altered by the BCD conversion.
                if (!Has(t.Index, 1) || t.SubIndex > 7) return TVariant::Null();
                return TVariant(((raw[t.Index] >> t.SubIndex) & 1) != 0);
            });
            return;
        }
        // The remaining journals hold only times, so the whole answer is BCD. A 14-byte one has
        // two, at offsets 0 and 7; an offset without seven bytes after it gives Null.
        BCD(0, d.size() - 1);
        ForEach([&](const TSetTagPlace& t) -> std::optional<TVariant> { return FullTime(t.Index); });
    }

    std::vector<std::uint8_t> FData;
    std::span<const TSetTagPlace> FTags;
    const TSetScale& FScale;
    TModbusSpace& FSpace;
    TSetDecoded FResult;
};
}  // namespace

std::string SetErrorText(std::uint8_t code) {
    // Codes 1 to 8 map to entries 0 to 7 of the table; anything else, zero included, gets the
    // generic text with the code in it.
    if (code >= 1 && code <= 8) return SetTexts::Errors[code - 1];
    return fmt::sprintf(SetTexts::UnknownError, code);
}

// The normal form sends only the low byte, so address 300 goes out as 44. The extended form is
// five bytes: the mark, then the address high byte first. CheckSetFrame relies on both sizes.
std::vector<std::uint8_t> MakeSetAddress(std::uint32_t address, bool extended) {
    if (!extended) return {static_cast<std::uint8_t>(address & 0xFF)};
    return {SetExtendedMark, static_cast<std::uint8_t>(address >> 24),
            static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address)};
}

std::vector<std::uint8_t> MakeSetFrame(std::uint32_t address, bool extended,
                                       std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame = MakeSetAddress(address, extended);
    frame.insert(frame.end(), body.begin(), body.end());
    return MakeModbusRTUPacket(frame);
}

std::vector<std::uint8_t> MakeSetTest(std::uint32_t address, bool extended) {
    const std::uint8_t body[] = {0x00};
    return MakeSetFrame(address, extended, body);
}

std::vector<std::uint8_t> MakeSetOpen(std::uint32_t address, bool extended, std::string_view password) {
    const std::string bytes = Utf8ToAnsi(password);
    std::vector<std::uint8_t> body{0x01};
    // The password field is always six bytes: longer text is cut and shorter text is padded with
    // zeros, counted after the conversion from UTF-8.
    for (std::size_t i = 0; i < 6; ++i)
        body.push_back(i < bytes.size() ? static_cast<std::uint8_t>(bytes[i]) : std::uint8_t{0});
    return MakeSetFrame(address, extended, body);
}

std::vector<std::uint8_t> MakeSetFix(std::uint32_t address, bool extended) {
    const std::uint8_t body[] = {0x03, 0x08, 0x55, 0xAA, 0x33, 0xCC};
    return MakeSetFrame(address, extended, body);
}

std::vector<std::uint8_t> MakeSetCorrectTime(std::uint32_t address, bool extended, std::uint8_t second,
                                             std::uint8_t minute, std::uint8_t hour) {
    // Time goes out in BCD, second first, so 45 seconds is sent as 0x45.
    const std::uint8_t body[] = {0x03, 0x0D, ByteToBCDByte(second), ByteToBCDByte(minute),
                                 ByteToBCDByte(hour)};
    return MakeSetFrame(address, extended, body);
}

// The number of set bits has to agree with SetDataLengths at four bytes per bit: 0x01 goes with 4
// bytes, 0x0F with 16 and 0xFF with 32. Change the two together.
std::uint8_t SetEnergyMask(int type, std::uint8_t param) {
    if (param == 10 || param == 11) return 0x01;
    return type >= 33 && type <= 35 ? 0xFF : 0x0F;
}

std::vector<std::uint8_t> MakeSetRead(std::uint32_t address, bool extended, int type, std::uint8_t cmd,
                                      std::uint8_t param, std::uint16_t subParam) {
    const auto hi = static_cast<std::uint8_t>(subParam >> 8), lo = static_cast<std::uint8_t>(subParam & 0xFF);
    std::vector<std::uint8_t> body;
    switch (cmd) {
        case 0x05:
            // The sub-parameter comes before the parameter here, the reverse of commands 8 and 9.
            body = {0x05, lo, param};
            break;
        case 0x08:
            // Tested first because this parameter takes a two-byte sub-parameter and is sent with
            // it even when that equals SetNoSubParam. For the others SetNoSubParam means the byte
            // is left out.
            if (param == 0x1B)
                body = {0x08, 0x1B, hi, lo};
            else if (subParam == SetNoSubParam)
                body = {0x08, param};
            else
                body = {0x08, param, lo};
            break;
        case 0x09:
            body = {0x09, param, lo};
            break;
        case 0x0A:
            body = {0x0A, hi, lo, param, SetEnergyMask(type, param), 0x00};
            break;
        default:
            // An unknown command leaves the body empty, so the resulting frame carries only the
            // address part.
            break;
    }
    return MakeSetFrame(address, extended, body);
}

std::vector<std::uint8_t> MakeSetMemoryRead(std::uint32_t address, bool extended, std::uint8_t array,
                                            std::uint16_t memoryAddress, std::uint8_t bytes) {
    static constexpr std::uint8_t codes[3] = {0x03, 0x08, 0x09};
    // An array number above 2 falls back to the first code, which keeps the lookup inside the
    // table.
    const std::uint8_t body[] = {0x06, codes[array < 3 ? array : 0],
                                 static_cast<std::uint8_t>(memoryAddress >> 8),
                                 static_cast<std::uint8_t>(memoryAddress & 0xFF), bytes};
    return MakeSetFrame(address, extended, body);
}

// Lists the data sizes, without address and checksum, that an answer may have. An empty list means
// the size is unknown, while a list holding 0 means an answer without data is expected.
std::vector<std::size_t> SetDataLengths(int type, std::uint8_t cmd, std::uint8_t param,
                                        std::uint16_t subParam) {
    const std::uint8_t lo = subParam & 0xFF;
    switch (cmd) {
        case 0x05:
        case 0x0A:
            if (param == 10 || param == 11) return {4};
            return {type >= 33 && type <= 35 ? 32u : 16u};
        case 0x09:
            if (param == 0) return {8};
            if (In(param, {3, 4, 5, 6, 61, 62, 63, 75, 84})) return {7};
            if (param == 60 || param == 85 || param >= 87) return {0};
            return {14};
        case 0x08:
            break;
        default:
            return {};
    }
    switch (param) {
        case 0x00:
        case 0x04:
        case 0x0E:
            return {7};
        case 0x01:
        case 0x06:
        case 0x09:
            return {2};
        case 0x02:
            return {10};
        case 0x03:
        case 0x07:
        case 0x08:
        case 0x12:
        case 0x15:
            return {3};
        case 0x05:
            return {type == 31 || subParam == 0 ? 2u : 4u};
        case 0x0A:
            // The extended status answers are taken with or without their flag byte.
            if (subParam == 2 || subParam == 3) return {4, 5};
            if (subParam == 4) return {16};
            return {type == 31 ? 4u : 5u};
        case 0x0B:
        case 0x0D:
            return {16};
        case 0x11:
        case 0x14:
            return {lo == 0x50 ? 8u : lo == 0xF0 ? 16u : 3u};
        case 0x1B:
            // A high byte of 2 or more asks for four floats at once; otherwise one float comes
            // back.
            return {(subParam >> 8) >= 2 ? 16u : 4u};
        default:
            return {};
    }
}

TSetFrame CheckSetFrame(std::span<const std::uint8_t> answer, std::uint32_t address, bool extended,
                        std::span<const std::size_t> dataLengths, bool anyData) {
    TSetFrame frame;
    // The received bytes may hold more than one prefix with a matching checksum, so the choice
    // among them is made by data length below.
    const std::vector<std::size_t> prefixes = GetModbusCRCPrefixLengths(answer);
    if (prefixes.empty()) {
        frame.Error = SetTexts::BadChecksum;
        return frame;
    }
    const std::size_t head = extended ? 5 : 1;
    // The data length of a prefix; nullopt for one too short to carry its address part.
    auto dataOf = [&](std::size_t prefix) -> std::optional<std::size_t> {
        // Removes the two checksum bytes. With a normal address a 19-byte prefix leaves 19 - 2 - 1
        // = 16 data bytes.
        const std::size_t length = prefix - 2;
        if (extended && (length < head + 1 || answer[0] != SetExtendedMark)) return std::nullopt;
        if (length < head) return std::nullopt;
        return length - head;
    };
    std::optional<std::size_t> chosen;
    // Walks the list from its end and takes the first prefix with an expected data length. One
    // data byte is accepted regardless of dataLengths.
    for (auto it = prefixes.rbegin(); it != prefixes.rend() && !chosen; ++it) {
        const auto n = dataOf(*it);
        if (n && (anyData || *n == 1 ||
                  std::find(dataLengths.begin(), dataLengths.end(), *n) != dataLengths.end()))
            chosen = *it;
    }
    // If no length fits, take a prefix that at least carries its address part, so the answer is
    // still passed on and its size can be judged later by the decoder.
    for (auto it = prefixes.rbegin(); it != prefixes.rend() && !chosen; ++it)
        if (dataOf(*it)) chosen = *it;
    if (!chosen) return frame;  // an extended answer cut short: a bad packet
    std::uint32_t received = answer[0];
    if (extended)
        received = static_cast<std::uint32_t>(answer[1]) << 24 | static_cast<std::uint32_t>(answer[2]) << 16 |
                   static_cast<std::uint32_t>(answer[3]) << 8 | answer[4];
    // Requests carry only the low byte of a normal address, so only that can come back.
    const std::uint32_t expected = extended ? address : address & 0xFF;
    // An expected address of zero matches a reply from whichever device answers.
    if (expected != 0 && received != expected) {
        frame.Error = SetTexts::OtherDevice;
        return frame;
    }
    // The result holds one leading byte and then the data, so data starts at offset 1 for both
    // address forms. For an extended answer that byte is the mark, not the address.
    frame.Answer.push_back(answer[0]);
    frame.Answer.insert(frame.Answer.end(), answer.begin() + static_cast<long>(head),
                        answer.begin() + static_cast<long>(*chosen - 2));
    return frame;
}

// Turns a pulse count into energy as count / (2 * A) times the coefficients. With A of 5000, Ku of
// 1 and KiConf of 20, a count of 10000 gives 20. An absent or zero A gives no result, which avoids
// the division.
std::optional<double> SetCalculateEnergy(double count, const TSetScale& scale) {
    if (!scale.A || *scale.A == 0) return std::nullopt;
    if (scale.UseKoef == 1) {
        if (!scale.Kn || !scale.Ki) return std::nullopt;
        return count * *scale.Kn * *scale.Ki / (2 * *scale.A);
    }
    return count * scale.Ku * scale.KiConf / (2 * *scale.A);
}

// Tells Floats which coefficients apply: 0 for both, 1 for Kn and Ku, 2 for Ki and KiConf, 255 for
// no rescaling.
std::uint8_t SetCoefType(std::uint8_t subLo) {
    if (In(subLo, {0x00, 0x04, 0x08, 0xE0, 0xE4})) return 0;
    if (In(subLo, {0x10, 0x14, 0x18, 0xA0, 0xA4, 0xA8})) return 1;
    if (subLo == 0x20) return 2;
    return 255;
}

TSetDecoded DecodeSetAnswer(std::uint8_t cmd, std::uint8_t param, std::uint16_t subParam,
                            std::span<const std::uint8_t> data, std::span<const TSetTagPlace> tags,
                            const TSetScale& scale, TModbusSpace& space) {
    // The decoder is a temporary, so its references to tags, scale and space are needed only
    // during this call.
    return TDecoder(data, tags, scale, space).Run(cmd, param, subParam);
}

}  // namespace orvik
