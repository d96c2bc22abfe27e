#pragma once
// Review pictures of the remote OPC servers dialog (with an OPC DA and an OPC UA server selected),
// the browse's wait window and the choice of a tag from a browsed address space.
namespace orvik {

void RegisterOPCServersScreens();

}  // namespace orvik
