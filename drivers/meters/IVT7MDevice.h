#pragma once
// The IVTM-7M humidity and temperature meter: one memory-read request per poll, answered with four
// fields in hex, read into Temperature, Humidity, Voltage and Pressure.
#include "drivers/meters/MeterDevice.h"

namespace orvik {

namespace IVTM7Texts {
inline constexpr const char* TypeName = "ИВТМ-7М";
inline constexpr const char* Temperature = "Температура, °C";
inline constexpr const char* Humidity = "Влажность, %";
inline constexpr const char* Voltage = "Напряжение, В";
inline constexpr const char* Pressure = "Давление, мм.рт.ст.";
}  // namespace IVTM7Texts

class TIVTM7Device : public TMeterDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = IVTM7Texts::TypeName; }

protected:
    void SpecificInit() override;
    std::vector<std::uint8_t> MakeRequest() override;
    bool CheckReply(std::span<const std::uint8_t> reply) override;
    bool ProcessData(std::span<const std::uint8_t> reply, std::uint16_t& quality) override;
    void PrepareTags() override;
    void ReportBlockTagError(TTag* tag) override;
};

}  // namespace orvik
