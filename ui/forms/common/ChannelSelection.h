#pragma once
// What the channel panel of a device form offers and shows, worked out from the device and the
// configuration's channels: which channels a device may use, which item each slot's box selects, and
// when the serial settings button and the switch mode are shown. Slots: 0 main, 1 reserve.
#include <array>
#include <vector>

namespace orvik {

class TChannel;
class TChannelsList;
class TDevice;

namespace SelectChannelTexts {
inline constexpr const char* MainChannel = "Основной канал";
inline constexpr const char* ReserveChannel = "Резервный канал";
inline constexpr const char* SwitchMode = "Режим переключения каналов";
inline constexpr const char* NotUsed = "Не используется";
inline constexpr const char* Connection = "...";
// Item i is the switch mode of value i (TChannelSwitch).
inline constexpr std::array<const char*, 3> SwitchModes{"Ручное переключение", "Автоматически без возврата",
                                                        "Автоматически с возвратом"};
}  // namespace SelectChannelTexts

// The channels the device may use, in configuration order: an SNMP device the SNMP channels only,
// every other device all the others.
std::vector<TChannel*> OfferedChannels(const TChannelsList& channels, const TDevice& device);

// The item the slot's box selects: 0 "Не используется", n the n-th offered channel. A slot bound to a
// channel that is not offered (gone from the configuration, or of a kind the device cannot use) is
// unbound here, so the working copy holds what the box shows.
int SelectSlotItem(TDevice& device, int slot, const std::vector<TChannel*>& offered);

bool IsSerialChannel(const TChannel* channel);
// The switch mode means something only when both slots hold a channel.
bool SwitchModeShown(const TDevice& device);

}  // namespace orvik
