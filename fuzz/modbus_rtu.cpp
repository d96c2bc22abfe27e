// Modbus RTU answers: CRC framing, the check against the request and the register image.
#include "fuzz/ModbusAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return orvik::fuzz::DecodeModbusAnswer(data, size, true);
}
