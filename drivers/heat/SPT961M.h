#pragma once
// The SPT961M heat computer, the SPT model with regulator channels.
#include "drivers/heat/SPbusDevice.h"

namespace orvik {

class TSPT961M : public TSpBusDevice {
public:
    TSPT961M() { FDeviceType = dtSPT961M; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПТ 961М"; }
};

void RegisterSPT961M();

}  // namespace orvik
