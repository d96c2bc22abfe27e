#pragma once
// What every fuzz target shares: a private temporary data folder (never the real one), set up
// once per process before the first input and removed at exit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::fuzz {

// The temporary root; ALLUSERSPROFILE, XDG_CONFIG_HOME and HOME point inside it.
const std::string& FuzzRoot();
// Writes the bytes to the file (replacing it).
void WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Reads fields off the front of an input; past the end every read gives 0.
class TFuzzInput {
public:
    TFuzzInput(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    std::uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
    std::uint16_t Word() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    const std::uint8_t* Rest() const { return FData + FPos; }
    std::size_t RestSize() const { return FSize - FPos; }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

}  // namespace orvik::fuzz
