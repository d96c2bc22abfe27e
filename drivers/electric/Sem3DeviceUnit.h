#pragma once
// The SEM-3 summator: the only concentrator kind of the USPD driver.
#include "drivers/electric/UPIDeviceUnit.h"

namespace orvik {

namespace Sem3Texts {
inline constexpr const char* TypeName = "Сумматор СЭМ-3";
}

class TSem3Device : public TUPIDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override;
    void GetDeviceTypeString(std::string& text) override { text = Sem3Texts::TypeName; }

protected:
    void SpecificInit() override;
};

// Registers the summator with the configuration's device factory.
void RegisterSem3();

}  // namespace orvik
