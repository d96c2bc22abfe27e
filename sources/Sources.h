#pragma once
// The data sources' registration with the device types: remote servers and this computer.
namespace orvik {

void RegisterSources();

}  // namespace orvik
