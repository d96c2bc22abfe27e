#pragma once
// Review pictures of the device forms built from tables: an I-7017, an I-7041 and a VSE meter.
namespace orvik {

void RegisterDeviceFormScreens();

}  // namespace orvik
