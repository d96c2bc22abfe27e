/*
 * An SPbus device that differs from its base only in type code, clone and display text.
 */
#pragma once
// The SPT962 heat computer.
#include "drivers/heat/SPbusDevice.h"

namespace orvik {

class TSPT962 : public TSpBusDevice {
public:
    TSPT962() { FDeviceType = dtSPT962; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПТ962"; }
};

void RegisterSPT962();

}  // namespace orvik
