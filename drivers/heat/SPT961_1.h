#pragma once
// The SPT961 heat computer in its modifications 1 and 2.
#include "drivers/heat/SPbusDevice.h"

namespace orvik {

class TSPT961_1 : public TSpBusDevice {
public:
    TSPT961_1() { FDeviceType = dtSPT961_1; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПТ 961 мод. 1,2"; }
};

void RegisterSPT961_1();

}  // namespace orvik
