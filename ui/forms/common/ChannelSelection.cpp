/*
 * Filters the configuration's channels by whether the device is an SNMP one, and turns a slot's
 * bound channel into a position in that filtered list. SelectSlotItem needs the same list, in the
 * same order, that fills the slot's box.
 */
#include "ui/forms/common/ChannelSelection.h"

#include <algorithm>

#include "channels/ChannelsList.h"
#include "core/DevicesUnit.h"
#include "sources/SNMPUnit.h"

namespace orvik {

std::vector<TChannel*> OfferedChannels(const TChannelsList& channels, const TDevice& device) {
    const bool snmp = dynamic_cast<const TSNMPDevice*>(&device) != nullptr;
    std::vector<TChannel*> offered;
    for (std::size_t i = 0; i < channels.GetCount(); ++i) {
        TChannel* channel = channels.GetChannel(static_cast<long>(i));
        // Both sides must agree: SNMP with SNMP, or neither.
        if (channel && (channel->GetChannelType() == ctSNMP) == snmp) offered.push_back(channel);
    }
    return offered;
}

int SelectSlotItem(TDevice& device, int slot, const std::vector<TChannel*>& offered) {
    TChannel* bound = device.GetChannel(slot);
    const auto found = bound ? std::find(offered.begin(), offered.end(), bound) : offered.end();
    if (found == offered.end()) {
        device.SetChannel(slot, nullptr);
        return 0;
    }
    // Item 0 is taken, so a channel at index 2 gives 3.
    return static_cast<int>(found - offered.begin()) + 1;
}

bool IsSerialChannel(const TChannel* channel) {
    return channel && channel->GetChannelType() == ctSerial;
}

bool SwitchModeShown(const TDevice& device) {
    return device.GetChannel(0) && device.GetChannel(1);
}

}  // namespace orvik
