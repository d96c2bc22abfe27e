#pragma once
// The heat meter drivers' registration with the device types.
namespace orvik {

void RegisterHeat();

}  // namespace orvik
