#pragma once
// Review pictures of the OPC DA and OPC UA client device, group and tag forms.
namespace orvik {

void RegisterOPCClientFormScreens();

}  // namespace orvik
