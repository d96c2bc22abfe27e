/*
 * Builds the read and write requests of the meter and turns its answers into values. A frame is a
 * four-byte big-endian address, a command byte, data from byte 5 and a Modbus CRC; the lengths in
 * the tables leave the CRC out. A received buffer goes first to CheckMerc200Frame, which finds the
 * offset and length of the frame, and that slice then goes to DecodeMerc200Answer or
 * DecodeMerc200Archive. A write is laid over the image of an earlier answer when
 * Merc200WriteNeedsImage says so, because several parameters can share its bytes. The functions
 * keep no state between calls.
 */
#include "drivers/electric/Mercury200Frames.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/printf.h>

#include "drivers/modbus/Modbus.h"

namespace orvik {

namespace {

using TBytes = std::vector<std::uint8_t>;

// Highest byte first, so 0x01020304 is sent as 01, 02, 03, 04.
void PutAddress(TBytes& frame, std::uint32_t address) {
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(address >> shift));
}

// The digits are not checked: 0xFF gives 15 * 10 + 15 = 165, a value no pair of decimal digits can
// produce.
constexpr int FromBcd(std::uint8_t b) {
    return (b >> 4) * 10 + (b & 0x0F);
}

// Valid for 0 to 99, so 45 becomes 0x45. Larger numbers lose their upper digits in the cast, and
// callers limit the range first.
constexpr std::uint8_t ToBcd(int v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

// Needs four bytes from at. They are widened to unsigned before the shift, since a byte of 0x80 or
// more moved up by 24 would not fit a signed int.
std::uint32_t BigEndian32(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) << 24 | static_cast<std::uint32_t>(d[at + 1]) << 16 |
           static_cast<std::uint32_t>(d[at + 2]) << 8 | d[at + 3];
}

// A big-endian BCD number of n bytes.
std::int64_t BcdNumber(std::span<const std::uint8_t> d, std::size_t at, std::size_t n) {
    std::int64_t v = 0;
    // A byte adds two decimal digits: 12 34 56 builds up as 12, 1234, 123456.
    for (std::size_t i = 0; i < n; ++i) v = v * 100 + FromBcd(d[at + i]);
    return v;
}

TVariant DateOrNull(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    TDateTime value;
    // A date that TryEncode refuses becomes null, so one unusable date does not spoil the other
    // values of the answer.
    if (!TDateTime::TryEncode(year, month, day, hour, minute, second, 0, value)) return TVariant::Null();
    return TVariant(value);
}

// The date-time of six BCD bytes: hour, minute, second, day, month, year - 2000.
TVariant TimeFirstDate(std::span<const std::uint8_t> d, std::size_t at) {
    return DateOrNull(FromBcd(d[at + 5]) + 2000, FromBcd(d[at + 4]), FromBcd(d[at + 3]), FromBcd(d[at]),
                      FromBcd(d[at + 1]), FromBcd(d[at + 2]));
}

TVariant Bit(std::uint8_t b, int bit) {
    // A bit number of 8 or more reads as false instead of shifting past the byte.
    return TVariant(bit < 8 && ((b >> bit) & 1) != 0);
}

// The length (without CRC) each read decoder takes; 0 for "21 or more"; -1 for no decoder.
int ExpectedLength(std::uint8_t cmd) {
    switch (cmd) {
        case 0x20:
        case 0x2F:
        case 0x67:
        case 0x86:
            return 9;
        case 0x21:
        case 0x2B:
        case 0x2C:
        case 0x61:
        case 0x62:
        case 0x6B:
        case 0x34:
        case 0x35:
        case 0x63:
            return 12;
        case 0x22:
        case 0x26:
        case 0x29:
        case 0x23:
        case 0x65:
        case 0x68:
        case 0x6A:
            return 7;
        case 0x24:
        case 0x25:
        case 0x2A:
        case 0x2D:
        case 0x2E:
        case 0x60:
        case 0x82:
        case 0x6D:
        case 0x6F:
        case 0x80:
            return 6;
        case 0x27:
        case 0x32:
        case 0x38:
        case 0x85:
        case 0x30:
        case 0x33:
        case 0x6E:
            // Five header bytes and 16 of data: four values of four bytes, eight pairs, or for
            // 0x33 two maxima of two bytes with a six-byte date each.
            return 21;
        case 0x28:
        case 0x69:
            return 11;
        case 0x66:
            return 8;
        case 0x81:
            return 15;
        case 0x31:
            return 0;
        case Merc200ArchiveCmd:
            return 37;
        default:
            // Makes Merc200LengthAccepted refuse the command at any length.
            return -1;
    }
}

// Relies on DecodeMerc200Answer having checked the length of d for this command, which is why
// fixed positions are read without a test. Places come from the caller, so positions computed from
// Index are limited by has() or by the list of known indexes. An unknown index generally gives
// null.
TVariant DecodeOne(std::uint8_t cmd, std::span<const std::uint8_t> d, const TMerc200Place& p) {
    const std::size_t at = 5u + p.Index;
    auto has = [&](std::size_t n) { return at + n <= d.size(); };
    switch (cmd) {
        case 0x20:
        case 0x2F:
            return TVariant(BigEndian32(d, 5));
        case 0x21:
        case 0x2B:
        case 0x2C:
        case 0x61:
        case 0x62:
        case 0x6B: {
            if (p.Index == 0) {
                // Index 0 stands for two values: as a date it is bytes 6 to 11, otherwise the
                // weekday in byte 5.
                if (p.Type == varDate) return TimeFirstDate(d, 6);
                return TVariant(FromBcd(d[5]));
            }
            if (p.Index > 6) return TVariant::Null();
            const int v = FromBcd(d[5 + p.Index]);
            // Index 6 is the two-digit year, so 0x07 reads as 2007; the write side takes the full
            // year back.
            return TVariant(p.Index == 6 ? v + 2000 : v);
        }
        case 0x22:
        case 0x26:
        case 0x29:
            return TVariant(static_cast<double>(BcdNumber(d, 5, 2)) / 100.0);
        case 0x23:
            return TVariant(static_cast<double>(BcdNumber(d, 5, 2)));
        case 0x24:
            return TVariant(d[5] != 0);
        case 0x25:
            return TVariant(d[5] & 0x1F);
        case 0x27:
        case 0x32:
        case 0x38:
        case 0x85:
            if (!has(4)) return TVariant::Null();
            // Four bytes of 0xFF mean no value. This comes before the BCD conversion, which would
            // turn them into an ordinary-looking number.
            if (BigEndian32(d, at) == 0xFFFFFFFFu) return TVariant::Null();
            // The count is in tens of the catalogue's unit: 00 01 23 45 becomes 12345 and then
            // 123450.
            return TVariant(BcdNumber(d, at, 4) * 10);
        case 0x28:
            if (p.Index == 0) return TVariant(fmt::sprintf("%d.%d", FromBcd(d[5]), FromBcd(d[6])));
            // The date follows the two version bytes as hour, day, month, year, with no minutes.
            if (p.Index == 2)
                return DateOrNull(FromBcd(d[10]) + 2000, FromBcd(d[9]), FromBcd(d[8]), FromBcd(d[7]));
            return TVariant::Null();
        case 0x2A:
            return Bit(d[5], p.BitIndex);
        case 0x2D:
        case 0x2E:
        case 0x60:
        case 0x82:
            return TVariant(d[5]);
        case 0x30:
            if (!has(1) || at > 20) return TVariant::Null();
            // 165 is what 0xFF gives in FromBcd, the mark of an unset entry.
            if (FromBcd(d[at]) == 165) return TVariant::Null();
            return TVariant(FromBcd(d[at]));
        case 0x31: {
            if (!has(1)) return TVariant::Null();
            const std::uint8_t b = d[at];
            // A zone that is switched off. Splitting the byte instead would report tariff 4.
            if (b == 0xFF) return TVariant::Null();
            if (p.Index % 2 == 1) return TVariant(FromBcd(b));
            // For 0x92 the top two bits are 2, so the tariff is 3, and the lower six are 0x12, so
            // the hour is 12.
            if (p.BitIndex != 0) return TVariant((b >> 6) + 1);
            return TVariant(FromBcd(b & 0x3F));
        }
        case 0x33:
            // Sub-command 0, the voltage, is in tenths, the others in hundredths: 22 05 is 220.5
            // there and 22.05 for current or power.
            if (p.Index == 0 || p.Index == 8)
                return TVariant(static_cast<double>(BcdNumber(d, at, 2)) / (p.SubCmd == 0 ? 10.0 : 100.0));
            if (p.Index == 2 || p.Index == 10) return TimeFirstDate(d, at);
            return TVariant::Null();
        case 0x34:
        case 0x35:
            // A state above 1 is no event and reads as null, not as true.
            if (p.Index == 0) return FromBcd(d[5]) > 1 ? TVariant::Null() : TVariant(d[5] != 0);
            if (p.Index == 1) return TimeFirstDate(d, 6);
            return TVariant::Null();
        case 0x63:
            if (p.Index == 0) return TVariant(static_cast<double>(BcdNumber(d, 5, 2)) / 10.0);
            if (p.Index == 2) return TVariant(static_cast<double>(BcdNumber(d, 7, 2)) / 100.0);
            if (p.Index == 4) return TVariant(BcdNumber(d, 9, 3));
            return TVariant::Null();
        case 0x65:
            if (p.Index > 1) return TVariant::Null();
            return TVariant(d[at] == 0x55);
        case 0x66:
            return DateOrNull(FromBcd(d[7]) + 2000, FromBcd(d[6]), FromBcd(d[5]));
        case 0x67:
            if (!has(1)) return TVariant::Null();
            return TVariant(d[at]);
        case 0x68:
            if (p.Index == 0) return TVariant(d[5]);
            if (p.Index != 1) return TVariant::Null();
            // Byte 6 holds three values: 0x83 gives the number 3 in the low half, bit 6 false and
            // bit 7 true.
            if (p.BitIndex == 6 || p.BitIndex == 7) return Bit(d[6], p.BitIndex);
            if (p.BitIndex == 0) return TVariant(d[6] & 0x0F);
            return TVariant::Null();
        case 0x69:
            if (p.Index != 0 && p.Index != 3) return TVariant::Null();
            return TVariant(BcdNumber(d, at, 3));
        case 0x6A:
            if (p.Index == 0) return Bit(d[5], p.BitIndex);
            if (p.Index == 1) return TVariant(d[6]);
            return TVariant::Null();
        case 0x6D:
            // The three indexes are three questions about byte 5. With 0x55 the limit control is
            // true, the relay counts as on because the byte is not 0xAA, and button emulation is
            // false.
            if (p.Index == 0) return TVariant(d[5] == 0x55);
            if (p.Index == 1) return TVariant(d[5] != 0xAA);
            if (p.Index == 2) return TVariant(d[5] == 0x5A);
            return TVariant::Null();
        case 0x6E:
            if (!has(1) || at > 20) return TVariant::Null();
            // Each tariff has four bytes, a three-byte BCD limit and then its exceeded flag, so
            // the remainder of Index by 4 tells which is wanted.
            if (p.Index % 4 == 0) return has(3) ? TVariant(BcdNumber(d, at, 3)) : TVariant::Null();
            if (p.Index % 4 == 3) return p.ReadOnly ? TVariant(d[at] == 0xAA) : TVariant(0);
            return TVariant::Null();
        case 0x6F:
        case 0x80:
            return TVariant(d[5] == 0x55);
        case 0x81:
            if (p.Index == 0) return TVariant(static_cast<double>(BcdNumber(d, 5, 2)) / 100.0);
            if (p.Index == 3) return Bit(d[8], p.BitIndex);
            return TVariant::Null();
        case 0x86:
            return TVariant(BcdNumber(d, 5, 4));
        default:
            return TVariant::Null();
    }
}

// ---- write values: none when the value does not fit its field ----

std::optional<std::int64_t> Whole(const TVariant& v, std::int64_t max) {
    // No value is kept apart from zero, so a null is refused and not written as 0.
    if (v.IsNull() || v.IsEmpty()) return std::nullopt;
    try {
        const std::int64_t n = v.Type() == varBoolean ? (v.AsBool() ? 1 : 0) : v.AsInt64();
        // The callers narrow the result to a byte or to BCD digits, so the range has to be settled
        // here.
        if (n < 0 || n > max) return std::nullopt;
        return n;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<bool> Flag(const TVariant& v) {
    if (v.IsNull() || v.IsEmpty()) return std::nullopt;
    try {
        return v.AsBool();
    } catch (const std::exception&) {
        // A failed conversion counts as no value, which makes FillWrite refuse the whole write.
        return std::nullopt;
    }
}

// Lengths without CRC; 0 means there is no such write, and MakeMerc200Write stops on it.
std::size_t WriteLength(std::uint8_t cmd) {
    switch (cmd) {
        case 0x01:
        case 0x0D:
            return 9;
        case 0x02:
            return 12;
        case 0x03:
        case 0x04:
        case 0x0C:
        case 0x0F:
        case 0x70:
            return 7;
        case 0x05:
        case 0x06:
        case 0x07:
        case 0x0A:
        case 0x0B:
        case 0x75:
        case 0x09:
        case 0x71:
        case 0x73:
        case 0x74:
            return 6;
        case 0x10:
            return 22;
        case 0x11:
            // Five header bytes, 32 of data and the sub-command last. The zone table is written
            // longer than the 21 bytes its answer usually has.
            return 38;
        case 0x12:
        case 0x13:
            return 14;
        default:
            return 0;
    }
}

// Fills the data of the write; false when a value does not fit or nothing is to be sent.
bool FillWrite(std::uint8_t cmd, TBytes& f, std::span<const TMerc200WriteItem> items, std::size_t length,
               bool& resetWriteValue) {
    if (items.empty()) return false;
    // Single-value commands use this item alone. The sub-command is also taken from it, so the
    // items of one call must belong to the same sub-command.
    const TMerc200WriteItem& first = items.front();
    auto setBit = [](std::uint8_t& b, int bit, bool on) {
        if (bit > 7) return;
        b = static_cast<std::uint8_t>(on ? b | (1u << bit) : b & ~(1u << bit));
    };
    switch (cmd) {
        case 0x01: {
            const auto v = Whole(first.Value, 0xFFFFFFFFll);
            if (!v) return false;
            for (int i = 0; i < 4; ++i) f[5 + i] = static_cast<std::uint8_t>(*v >> (24 - 8 * i));
            return true;
        }
        case 0x02:
            for (const TMerc200WriteItem& item : items) {
                if (item.Index == 0) {
                    if (item.Value.IsNull() || item.Value.IsEmpty()) return false;
                    TDateTimeParts t;
                    try {
                        t = item.Value.AsDateTime().Decode();
                    } catch (const std::exception&) {
                        return false;
                    }
                    // The frame has two BCD digits for the year, counted from 2000.
                    if (t.Year < 2000 || t.Year > 2099) return false;
                    const int fields[6] = {t.Hour, t.Minute, t.Second, t.Day, t.Month, t.Year - 2000};
                    for (int i = 0; i < 6; ++i) f[6 + i] = ToBcd(fields[i]);
                    break;  // the date-time sets every field
                }
                if (item.Index > 6) continue;
                // The year is expected in full, 2000 to 2099. The other fields are limited to two
                // digits here; whether they form a real date is settled below, once all are in
                // place.
                auto v = item.Index == 6 ? Whole(item.Value, 2099) : Whole(item.Value, 99);
                if (!v || (item.Index == 6 && *v < 2000)) return false;
                f[5 + item.Index] = ToBcd(static_cast<int>(item.Index == 6 ? *v - 2000 : *v));
            }
            {
                // Checks the merged result, image and new fields together: setting the day to 31
                // fails if the month in the image has 30 days. The weekday in byte 5 is then
                // derived from the date, so it cannot disagree with it.
                TDateTime date;
                if (!TDateTime::TryEncode(FromBcd(f[11]) + 2000, FromBcd(f[10]), FromBcd(f[9]), FromBcd(f[6]),
                                          FromBcd(f[7]), FromBcd(f[8]), 0, date))
                    return false;
                f[5] = ToBcd(date.Decode().DayOfWeek - 1);
            }
            return true;
        case 0x03: {
            if (first.Value.IsNull() || first.Value.IsEmpty()) return false;
            double value = 0;
            try {
                value = first.Value.AsDouble();
            } catch (const std::exception&) {
                return false;
            }
            // Rounded, not cut off: 0.29 * 100 is slightly below 29 in floating point and would be
            // sent as 0.28.
            const double scaled = std::round(value * 100.0);
            // Tested before the cast to int, which is undefined for NaN and for values out of
            // range. 9999 stands for 99.99, the most two BCD bytes hold.
            if (!std::isfinite(scaled) || scaled < 0 || scaled > 9999) return false;
            const int v = static_cast<int>(scaled);
            f[5] = ToBcd(v / 100);
            f[6] = ToBcd(v % 100);
            return true;
        }
        case 0x04: {
            const auto v = Whole(first.Value, 9999);
            if (!v) return false;
            f[5] = ToBcd(static_cast<int>(*v / 100));
            f[6] = ToBcd(static_cast<int>(*v % 100));
            return true;
        }
        case 0x05: {
            const auto on = Flag(first.Value);
            if (!on) return false;
            f[5] = *on ? 0xFF : 0x00;
            return true;
        }
        case 0x06: {
            const auto v = Whole(first.Value, 0xFF);
            if (!v) return false;
            f[5] = static_cast<std::uint8_t>(*v & 31);
            return true;
        }
        case 0x07:
        case 0x0A:
        case 0x0B:
        case 0x75: {
            const auto v = Whole(first.Value, 0xFF);
            if (!v) return false;
            f[5] = static_cast<std::uint8_t>(*v);
            return true;
        }
        case 0x09:
            // Starts from the bits of the image, so flags that are not in items keep their state.
            for (const TMerc200WriteItem& item : items) {
                const auto on = Flag(item.Value);
                if (!on) return false;
                setBit(f[5], item.BitIndex, *on);
            }
            return true;
        case 0x0C: {
            const auto on = Flag(first.Value);
            // Only true triggers the reset; false is refused, so nothing is sent. The flag set
            // next reaches the caller as ResetWriteValue.
            if (!on || !*on) return false;
            resetWriteValue = true;
            f[5] = 4;
            f[6] = 0;
            return true;
        }
        case 0x0D:
            for (const TMerc200WriteItem& item : items) {
                const auto v = Whole(item.Value, 0xFF);
                if (!v || 5u + item.Index >= length) return false;
                f[5 + item.Index] = static_cast<std::uint8_t>(*v);
            }
            return true;
        case 0x0F: {
            std::uint8_t copy = f[6];
            for (const TMerc200WriteItem& item : items) {
                if (item.Index == 0) {
                    const auto v = Whole(item.Value, 0xFF);
                    if (!v) return false;
                    f[5] = static_cast<std::uint8_t>(*v);
                } else if (item.Index == 1) {
                    if (item.BitIndex == 6 || item.BitIndex == 7) {
                        const auto on = Flag(item.Value);
                        if (!on) return false;
                        setBit(copy, item.BitIndex, *on);
                    } else if (item.BitIndex == 0) {
                        const auto v = Whole(item.Value, 0xFF);
                        if (!v) return false;
                        // Replaces the low half and keeps the flags above it: 0x83 with the number
                        // 5 becomes 0x85.
                        copy = static_cast<std::uint8_t>((copy & 0xF0) | (*v & 0x0F));
                    }
                }
            }
            // Bits 4 and 5 are cleared on each write, also when just byte 5 was changed.
            f[6] = copy & 0xCF;
            return true;
        }
        case 0x10:
            for (const TMerc200WriteItem& item : items) {
                const auto v = Whole(item.Value, 99);
                if (!v || 5u + item.Index > 20) return false;
                // 0 empties the entry by storing 0xFF, which reads back as null.
                f[5 + item.Index] = *v == 0 ? 0xFF : ToBcd(static_cast<int>(*v));
            }
            f[21] = first.SubCmd;
            return true;
        case 0x11:
            for (const TMerc200WriteItem& item : items) {
                const std::size_t at = 5u + item.Index;
                // A zone that is switched off also sets the byte after it, and byte 37 is kept for
                // the sub-command, so the pair must end by byte 36.
                if (at + 1 > 36) return false;
                if (item.Index % 2 == 1) {
                    const auto v = Whole(item.Value, 99);
                    if (!v) return false;
                    f[at] = ToBcd(static_cast<int>(*v));
                } else if (item.BitIndex == 0) {
                    // The hour shares its byte with the tariff number: it must keep to its six bits.
                    const auto v = Whole(item.Value, 39);
                    if (!v) return false;
                    f[at] = static_cast<std::uint8_t>((f[at] & 0xC0) | ToBcd(static_cast<int>(*v)));
                } else if (item.BitIndex == 7) {
                    const auto v = Whole(item.Value, 4);
                    if (!v) return false;
                    if (*v == 0) {
                        f[at] = 0xFF;  // the zone switched off
                        f[at + 1] = 0xFF;
                    } else {
                        std::uint8_t hour = f[at] & 0x3F;
                        // An image byte of 0xFF leaves 0x3F here, which is 45 as BCD. The hour of
                        // a zone that was off therefore starts at 0 when it gets a tariff.
                        if (FromBcd(hour) > 23) hour = 0;
                        f[at] = static_cast<std::uint8_t>(((*v - 1) << 6) | hour);
                    }
                }
            }
            f[37] = first.SubCmd;
            return true;
        case 0x12:
        case 0x13:
            // The eight data bytes are zeroed even if an image was supplied.
            std::fill(f.begin() + 5, f.begin() + 13, std::uint8_t{0});
            f[13] = first.SubCmd;
            return true;
        case 0x70:
            for (const TMerc200WriteItem& item : items) {
                if (item.Index == 0) {
                    const auto on = Flag(item.Value);
                    if (!on) return false;
                    setBit(f[5], item.BitIndex, *on);
                } else if (item.Index == 1) {
                    const auto v = Whole(item.Value, 0xFF);
                    if (!v) return false;
                    f[6] = static_cast<std::uint8_t>(*v);
                }
            }
            return true;
        case 0x71:
            for (const TMerc200WriteItem& item : items) {
                const auto on = Flag(item.Value);
                if (!on) return false;
                // The items share byte 5 and are applied in order, so a later one can replace an
                // earlier code. False for index 0 or 2 leaves the byte as it was, which is 0x00
                // when there is no image.
                if (item.Index == 0 && *on) f[5] = 0x55;
                if (item.Index == 1) f[5] = *on ? 0x00 : 0xAA;
                if (item.Index == 2 && *on) f[5] = 0x5A;
            }
            return true;
        case 0x73:
        case 0x74: {
            const auto on = Flag(first.Value);
            if (!on) return false;
            f[5] = *on ? 0x55 : 0x00;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

std::vector<std::uint8_t> MakeMerc200Read(std::uint32_t address, std::uint8_t cmd, std::uint8_t subCmd) {
    TBytes frame;
    PutAddress(frame, address);
    frame.push_back(cmd);
    // Commands in neither set give an empty vector instead of a frame. Being listed here does not
    // mean that DecodeOne has a case for the answer.
    const bool plain = (cmd >= 0x20 && cmd <= 0x2F) || (cmd >= 0x60 && cmd <= 0x6F) ||
                       (cmd >= 0x80 && cmd <= 0x82) || cmd == 0x85;
    const bool withSub = (cmd >= 0x30 && cmd <= 0x36) || cmd == 0x38 || cmd == 0x86;
    if (withSub)
        frame.push_back(subCmd);
    else if (!plain)
        return {};
    return MakeModbusRTUPacket(frame);
}

std::vector<std::uint8_t> MakeMerc200ArchiveRead(std::uint32_t address, TDateTime windowStart) {
    const TDateTimeParts t = windowStart.Decode();
    TBytes frame;
    PutAddress(frame, address);
    frame.push_back(Merc200ArchiveCmd);
    // The day is divided into six windows of four hours: 13 / 4 = 3 gives 0x13, and the last
    // window is 0x15. The position within the window is dropped.
    frame.push_back(static_cast<std::uint8_t>(0x10 + t.Hour / 4));
    frame.push_back(ToBcd(t.Day));
    frame.push_back(ToBcd(t.Month));
    frame.push_back(ToBcd((t.Year - 2000) % 100));
    return MakeModbusRTUPacket(frame);
}

bool Merc200LengthAccepted(std::uint8_t cmd, std::size_t length) {
    const int expected = ExpectedLength(cmd);
    if (expected == 0) return length >= 21;
    // The sign is tested first, since -1 would turn into a huge size in the cast.
    return expected > 0 && length == static_cast<std::size_t>(expected);
}

// Finds the frame in a raw answer and checks checksum, address and command in that order, so Error
// names the first that fails. Offset and Length are set on success only.
TMerc200Frame CheckMerc200Frame(std::span<const std::uint8_t> answer, std::uint32_t address, std::uint8_t cmd,
                                bool write) {
    TMerc200Frame result;
    if (answer.size() < 4) {
        result.Error = Merc200Texts::BadChecksum;
        return result;
    }
    std::size_t offset = 0;
    // Two or more leading 0xFF bytes are skipped as padding. A single one is kept, as it may be
    // the first address byte.
    if (answer[0] == 0xFF && answer[1] == 0xFF)
        while (offset < answer.size() && answer[offset] == 0xFF) ++offset;
    const auto frame = answer.subspan(offset);
    // A frame holds at least the address and the command. The length the request expects wins; a
    // zone table may be longer, but only when no prefix has its usual length.
    const int nominal = write ? 5 : ExpectedLength(cmd) == 0 ? 21 : ExpectedLength(cmd);
    std::size_t exact = 0, accepted = 0, longest = 0;
    for (const std::size_t withCrc : GetModbusCRCPrefixLengths(frame)) {
        // Five bytes of address and command and two of CRC are the least a frame can have.
        if (withCrc < 7) continue;
        const std::size_t length = withCrc - 2;
        longest = length;
        if (static_cast<int>(length) == nominal) exact = length;
        if (!write && Merc200LengthAccepted(cmd, length)) accepted = length;
    }
    // More than one prefix can have a matching CRC by chance, so the expected length goes first.
    // The last resort lets a frame of unexpected length still be tested for address and command;
    // DecodeMerc200Answer refuses its length afterwards.
    const std::size_t chosen = exact ? exact : accepted ? accepted : longest;
    if (chosen == 0) {
        result.Error = Merc200Texts::BadChecksum;
        return result;
    }
    if (BigEndian32(frame, 0) != address) {
        result.Error = Merc200Texts::OtherDevice;
        return result;
    }
    if (frame[4] != cmd) {
        result.Error = Merc200Texts::BadCommand;
        return result;
    }
    // Counted from the start of answer, before the padding was skipped.
    result.Offset = offset;
    result.Length = chosen;
    return result;
}

std::optional<std::vector<TVariant>> DecodeMerc200Answer(std::uint8_t cmd,
                                                         std::span<const std::uint8_t> frame,
                                                         std::span<const TMerc200Place> places) {
    // The archive answer has a decoder of its own and is refused here, even at its correct length.
    if (cmd == Merc200ArchiveCmd || !Merc200LengthAccepted(cmd, frame.size())) return std::nullopt;
    std::vector<TVariant> values;
    values.reserve(places.size());
    // One value per place, in the same order, so the caller can match them by position. A place
    // that cannot be decoded gives a null and does not fail the answer.
    for (const TMerc200Place& place : places) values.push_back(DecodeOne(cmd, frame, place));
    return values;
}

std::optional<TMerc200Profile> DecodeMerc200Archive(std::span<const std::uint8_t> frame) {
    if (frame.size() != 37) return std::nullopt;
    TMerc200Profile records;
    for (std::size_t k = 0; k < 8; ++k) {
        // Records are four bytes apart and the low byte comes first, unlike in the BCD fields. The
        // other two bytes of a record are not read.
        const std::uint16_t raw = static_cast<std::uint16_t>(frame[5 + 4 * k] | frame[6 + 4 * k] << 8);
        // 0xFFFF leaves the record as it was constructed. Otherwise a count of 100 becomes 20.
        if (raw != 0xFFFF) records[k] = raw * 0.2;
    }
    return records;
}

// True when the items may cover just a part of the data, so that the rest has to come from a
// previous answer. For 0x02 a complete date-time (index 0) fills all fields and needs none.
bool Merc200WriteNeedsImage(std::uint8_t cmd, std::span<const TMerc200WriteItem> items) {
    switch (cmd) {
        case 0x02:
            return std::none_of(items.begin(), items.end(), [](const auto& i) { return i.Index == 0; });
        case 0x09:
        case 0x0D:
        case 0x0F:
        case 0x10:
        case 0x11:
        case 0x70:
            return true;
        default:
            return false;
    }
}

std::optional<TMerc200Write> MakeMerc200Write(std::uint32_t address, std::uint8_t cmd,
                                              std::span<const std::uint8_t> image,
                                              std::span<const TMerc200WriteItem> items) {
    const std::size_t length = WriteLength(cmd);
    if (length == 0) return std::nullopt;
    // Has the maximum length at first, so FillWrite can reach the positions of any command; it is
    // cut to the real length afterwards.
    TBytes f(Merc200MaxWriteLength, 0);
    for (int i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    f[4] = cmd;
    // Only the data is taken over; address and command stay those of this request. A missing or
    // short image leaves zeros behind.
    if (image.size() > 5) {
        const std::size_t n = std::min(image.size() - 5, Merc200MaxWriteLength - 5);
        std::copy_n(image.begin() + 5, n, f.begin() + 5);
    }
    TMerc200Write result;
    // One refused value stops the whole write, so no partly filled frame is returned.
    if (!FillWrite(cmd, f, items, length, result.ResetWriteValue)) return std::nullopt;
    f.resize(length);
    result.Frame = MakeModbusRTUPacket(f);
    return result;
}

}  // namespace orvik
