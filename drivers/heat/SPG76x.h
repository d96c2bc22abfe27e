#pragma once
// The SPG761, SPG762 and SPG763 gas volume correctors and their modifications 1 and 2. The SPbus
// engine does the work; each model gives its identity, and its catalogue file its channel kinds and
// parameters.
#include "drivers/heat/SPbusDevice.h"

namespace orvik {

class TSPG761 : public TSpBusDevice {
public:
    TSPG761() { FDeviceType = dtSPG761; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПГ 761"; }
};

class TSPG761_1 : public TSpBusDevice {
public:
    TSPG761_1() { FDeviceType = dtSPG761_1; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПГ 761 мод. 1,2"; }
};

class TSPG762 : public TSpBusDevice {
public:
    TSPG762() { FDeviceType = dtSPG762; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПГ 762"; }
};

class TSPG762_1 : public TSpBusDevice {
public:
    TSPG762_1() { FDeviceType = dtSPG762_1; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПГ 762 мод. 1,2"; }
};

class TSPG763 : public TSpBusDevice {
public:
    TSPG763() { FDeviceType = dtSPG763; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПГ 763"; }
};

class TSPG763_1 : public TSpBusDevice {
public:
    TSPG763_1() { FDeviceType = dtSPG763_1; }
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = "СПГ 763 мод. 1,2"; }
};

// Registers the six models with the device types.
void RegisterSPG76x();

}  // namespace orvik
