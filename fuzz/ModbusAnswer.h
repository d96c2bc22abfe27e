#pragma once
// Decoding of one Modbus answer as the device does it: framing (RTU CRC or the Modbus TCP header),
// the check against the request, the copy into the register image, and typed reads back out of it.
// Input: unit, function, start (2 bytes), count (2), Modbus TCP id (2), ignore-length flag,
// format, then the answer bytes.
#include <cstddef>
#include <cstdint>

namespace orvik::fuzz {
int DecodeModbusAnswer(const std::uint8_t* data, std::size_t size, bool rtu);
}
