#pragma once
// Modbus RTU requests out of a byte stream (a pseudo-terminal or a TCP socket), for the simulators.
// A stream has no reliable silences between frames, so a request ends where its function code says;
// only functions whose length is not known wait for the line to go quiet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "tools/sim/PtyServe.h"

namespace orvik::sim {

using TBytes = std::vector<std::uint8_t>;
using TClock = std::chrono::steady_clock;

// CRC-16/Modbus (polynomial 0xA001 reflected, start 0xFFFF); sent low byte first.
std::uint16_t ModbusCrc(std::span<const std::uint8_t> bytes);
// Whether the last two bytes are the CRC of the ones before.
bool HasGoodCrc(std::span<const std::uint8_t> frame);
// The bytes with their CRC appended.
TBytes WithCrc(std::span<const std::uint8_t> bytes);
// The same, spoilt as a meter simulator's fault asks (a wrong CRC, the last byte cut), with a stray
// zero after it when trailingZero is set.
TBytes WithCrcAndFault(std::span<const std::uint8_t> bytes, TFault fault, bool trailingZero);

// The PDU (unit first) answering a read of holding registers (function 3) from the table `regs`: the
// byte count, then each register high byte first; exception 2 when the count is 0 or over 125 or
// the registers run past the table.
TBytes ReadRegistersAnswer(std::uint8_t unit, std::span<const std::uint16_t> regs, unsigned start,
                           unsigned count);

// Length of the request at the start of the buffer, CRC included: 0 while more bytes are needed to
// tell, -1 for a function whose request length is not known here.
int RtuRequestLength(std::span<const std::uint8_t> buffer);

class TRtuRequestReader {
public:
    // A partial request left this long without a further byte is dropped; a request of an unknown
    // function is taken as ended after it.
    static constexpr std::chrono::milliseconds Quiet{200};

    explicit TRtuRequestReader(std::uint8_t unit) : FUnit(unit) {}
    void Add(std::span<const std::uint8_t> bytes, TClock::time_point now);
    // The next whole request to this unit with a good CRC (frames with a bad CRC or to another unit
    // are skipped); empty when none is complete yet. Call until empty.
    std::optional<TBytes> Next(TClock::time_point now);
    void Clear() {
        FBuffer.clear();
        FReady.clear();
    }

private:
    void Split(TClock::time_point now);

    std::uint8_t FUnit;
    TBytes FBuffer;             // bytes not yet split into frames
    std::deque<TBytes> FReady;  // whole requests to this unit
    TClock::time_point FLastByte{};
};

}  // namespace orvik::sim
