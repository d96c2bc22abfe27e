#pragma once
// The Mercury 200/203/206 meter protocol as pure functions over bytes: the read and archive
// requests, the answer check (a leading FF FF run, the CRC-valid prefix, the address and the
// command echo), the decoders of the read answers and of the half-hour profile, and the write
// requests built over the last read image. No I/O and no clock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/DateTimeUnit.h"
#include "foundation/Variants.h"

namespace orvik {

namespace Merc200Texts {
inline constexpr const char* BadChecksum = "Несовпадение контрольной суммы!";
inline constexpr const char* OtherDevice = "Пришел ответ от устройства с другим номером!";
inline constexpr const char* BadCommand = "Несовпадение команды в ответе с клмандой в запросе!";
}  // namespace Merc200Texts

inline constexpr std::uint8_t Merc200ArchiveCmd = 0x37;
// Every write request fits this frame: the table writes end at byte 37.
inline constexpr std::size_t Merc200MaxWriteLength = 38;

// ---- requests (the CRC appended) ----

// A read of the command; the sub-command goes out for the commands that take one. Empty for a
// command without a read request.
std::vector<std::uint8_t> MakeMerc200Read(std::uint32_t address, std::uint8_t cmd, std::uint8_t subCmd);
// The profile read of the 4-hour window that starts at the hour of windowStart.
std::vector<std::uint8_t> MakeMerc200ArchiveRead(std::uint32_t address, TDateTime windowStart);

// ---- answers ----

// Whether the decoder of a read of cmd takes an answer of this length (without CRC).
bool Merc200LengthAccepted(std::uint8_t cmd, std::size_t length);

struct TMerc200Frame {
    std::size_t Offset = 0;       // leading 0xFF bytes skipped
    std::size_t Length = 0;       // the frame without CRC; 0 when refused
    const char* Error = nullptr;  // one of Merc200Texts when refused
};
// A run of leading 0xFF is skipped when it starts with two of them. Of the prefixes that end in a
// valid CRC the longest one whose length the request expects is taken (a write: 5, the echo of
// address and command), else the longest; the address and command must match.
TMerc200Frame CheckMerc200Frame(std::span<const std::uint8_t> answer, std::uint32_t address, std::uint8_t cmd,
                                bool write);

// Where a tag's value lies, as its catalogue row says.
struct TMerc200Place {
    std::uint8_t Index = 0;
    std::uint8_t BitIndex = 0;
    std::uint8_t SubCmd = 0;
    TVarType Type = varDouble;
    bool ReadOnly = true;
};

// One value per tag (Null clears it); none when the length is refused (a device failure).
std::optional<std::vector<TVariant>> DecodeMerc200Answer(std::uint8_t cmd,
                                                         std::span<const std::uint8_t> frame,
                                                         std::span<const TMerc200Place> places);

// The eight half-hour records of a profile answer (frame without CRC): kW, none for a missing one.
using TMerc200Profile = std::array<std::optional<double>, 8>;
std::optional<TMerc200Profile> DecodeMerc200Archive(std::span<const std::uint8_t> frame);

// ---- writes ----

struct TMerc200WriteItem {
    std::uint8_t Index = 0;
    std::uint8_t BitIndex = 0;
    std::uint8_t SubCmd = 0;
    TVariant Value;
};

// Whether the write sends fields of the last read image it does not set itself (so the image must
// have been read first).
bool Merc200WriteNeedsImage(std::uint8_t cmd, std::span<const TMerc200WriteItem> items);

struct TMerc200Write {
    std::vector<std::uint8_t> Frame;  // with its CRC
    bool ResetWriteValue = false;     // a command tag that falls back to false
};
// The write request over the stored answer image (header and data, no CRC); none when there is
// nothing to send or a value does not fit its field.
std::optional<TMerc200Write> MakeMerc200Write(std::uint32_t address, std::uint8_t cmd,
                                              std::span<const std::uint8_t> image,
                                              std::span<const TMerc200WriteItem> items);

}  // namespace orvik
