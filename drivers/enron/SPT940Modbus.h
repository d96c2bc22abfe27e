#pragma once
// The SPT940 heat computer through its Modbus interface: a fixed command first switches the meter
// into Modbus mode, then it is polled as an ordinary Modbus slave; when polling fails for good or
// the line is lost, the switch command goes out again.
#include <memory>
#include <string>

#include "drivers/modbus/ModbusDevice.h"

namespace orvik {

namespace SPT940Texts {
inline constexpr const char* TypeName = "СПТ 940(Modbus)";
inline constexpr const char* WrongLength = "Ожидается пакет имеющий длину %u байт, реально получено %u байт";
inline constexpr const char* WrongAcknowledge =
    "Некорректный ответ о устройства на команду перехода в Modbus режим";
}  // namespace SPT940Texts

// Carries the switch command; never in the device's block lists.
class TSPT940InitBlock : public TModbusBlock {};

class TSPT940Modbus : public TModbusDevice {
public:
    enum class TCurrentStep { stepInit, stepPoll };

    TSPT940Modbus();
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = SPT940Texts::TypeName; }
    void Start(bool manual) override;
    void ProcessExceedTryCounter(TBlock* block, std::uint16_t quality) override;

    TCurrentStep GetCurrentStep() const { return FCurrentStep; }
    TSPT940InitBlock& GetInitBlock() { return *FInitBlock; }

protected:
    void SpecificInit() override;
    TBlock* SelectReadBlock() override;
    void ProcessIncomingData() override;
    bool ProcessChannelsDisconnectedState() override;

private:
    void PrepareInitBlock();
    void ProcessInitBlockIncomingData();

    TCurrentStep FCurrentStep = TCurrentStep::stepInit;
    std::unique_ptr<TSPT940InitBlock> FInitBlock;
};

void RegisterSPT940Modbus();

}  // namespace orvik
