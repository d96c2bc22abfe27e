#pragma once
// The SPT961 heat computer: main lines and pipes, no additional channels.
#include "drivers/heat/SPbusDevice.h"

namespace orvik {

class TSPT961 : public TSpBusDevice {
public:
    TSPT961() { FDeviceType = dtSPT961; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПТ 961"; }
};

void RegisterSPT961();

}  // namespace orvik
