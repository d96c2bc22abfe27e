#pragma once
// The SPT961 heat computer in its modifications 1M and 2M.
#include "drivers/heat/SPbusDevice.h"

namespace orvik {

class TSPT961_1M : public TSpBusDevice {
public:
    TSPT961_1M() { FDeviceType = dtSPT961_1M; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПТ961, мод 1М/2М"; }
};

void RegisterSPT961_1M();

}  // namespace orvik
