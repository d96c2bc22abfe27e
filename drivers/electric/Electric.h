#pragma once
// The electricity meter drivers' registration with the device types.
namespace orvik {

void RegisterElectric();

}  // namespace orvik
