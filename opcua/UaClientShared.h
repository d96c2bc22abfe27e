#pragma once
// What the client half's units share: the clients' helper, the settings form of a client record,
// and the browse's share of the helper's messages.
#include <cstdint>
#include <memory>

#include "opcua/NodeHelperLink.h"
#include "opcua/NodeLibState.h"
#include "opcua/UaClient.h"

namespace orvik::nodelib {

// The clients' helper while the clients run, else none.
std::shared_ptr<THelperLink> UaClientRunLink();
// A client record as the helper takes it (no items).
json UaClientSettings(const TUaClientParams& params, std::uint32_t handle);
// The certificate folders and the program's own certificate, as the helper takes them.
void UaClientPki(json& message);
// Node options the client record needs.
std::vector<std::string> UaClientNodeOptions(const json& settings);

// A browse's message from a helper: true when it was one.
bool UaBrowseOnMessage(const json& message);
// The helper is gone: every browse waiting on it fails.
void UaBrowseOnLinkEnded(const THelperLink* link);

}  // namespace orvik::nodelib
