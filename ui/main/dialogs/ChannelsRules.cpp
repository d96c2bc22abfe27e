/*
 * Maps channel settings to what the channels dialog shows and checks what the user enters there,
 * without touching a widget. Stored values become list positions, typed numbers, names and times
 * are accepted or refused, and a channel becomes the row texts that CompareChannelCells later
 * orders. Nothing is kept between calls. ApplyChannels ends the editing by handing the edited
 * channel objects themselves to the configuration.
 */
#include "ui/main/dialogs/ChannelsRules.h"

#include <charconv>

#include <fmt/printf.h>

#include "channels/ChannelsList.h"
#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/SNMPChannel.h"
#include "core/Config.h"
#include "core/NameRules.h"
#include "foundation/AuxilFunctions.h"
#include "ui/main/dialogs/ServerSettingsRules.h"

namespace orvik {

namespace {
template <std::size_t N>
std::optional<int> IndexOf(const std::array<TChannelItem, N>& items, int value) {
    for (std::size_t i = 0; i < N; ++i)
        if (items[i].Value == value) return static_cast<int>(i);
    return std::nullopt;
}

// The whole text has to be a number: "502" gives 502, while "80a", an empty text and a value too
// big for 64 bits all give 0.
std::int64_t PortNumber(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}
}  // namespace

int SpeedIndex(std::uint32_t baudRate) {
    // Larger rates would turn negative in the cast to int, so they go straight to the fallback.
    if (baudRate <= 0x7FFFFFFF)
        if (const auto index = IndexOf(SpeedItems, static_cast<int>(baudRate))) return *index;
    // Dereferenced unchecked, so 9600 has to stay in SpeedItems. A stored 12345 ends here and
    // gives index 6.
    return *IndexOf(SpeedItems, 9600);
}

int ParityIndex(int parity) {
    return IndexOf(ParityItems, parity).value_or(0);
}

int StopBitsIndex(int stopBits) {
    return IndexOf(StopBitsItems, stopBits).value_or(0);
}

int ByteSizeIndex(int byteSize) {
    return IndexOf(ByteSizeItems, byteSize).value_or(0);
}

std::optional<int> SNMPProtocolIndex(int version) {
    // Index and version differ: version 3 sits at index 2, and version 2 has no item.
    return IndexOf(SNMPProtocolItems, version);
}

TFieldRule ChannelNumberRule(std::int64_t max, const char* hint) {
    // The rule runs long after this call, so it keeps its own copy of the hint; a null hint
    // becomes an empty message.
    const std::string ownHint = hint ? hint : "";
    return TFieldRule::Checked([max, ownHint](std::string_view text) {
        TRuleResult result;
        std::int64_t value = 0;
        try {
            value = StringToIntExt(text, true);
        } catch (...) {
            // The field only turns red: its hint stays the field's own.
            result.Message = ownHint;
            return result;
        }
        if (value > max) {
            result.Message = fmt::sprintf(ServerSettingsTexts::OutOfRange, 0, max);
            return result;
        }
        result.Value = value;
        return result;
    });
}

std::string ChannelNameRefusal(const TChannelsList& channels, const TChannel& channel,
                               std::string_view name) {
    if (SameTextNoCase(name, ChannelsRulesTexts::NoChannel)) return ChannelsRulesTexts::BadName;
    if (std::string refusal = NameRefusal(TNameKind::nkChannel, name); !refusal.empty()) return refusal;
    // The channel is told apart by address, not by name or identity, so pass the very object held
    // in the list. A copy of it would find its own name taken.
    for (std::size_t i = 0; i < channels.GetCount(); ++i) {
        const TChannel* other = channels.GetChannel(static_cast<long>(i));
        if (other != &channel && SameTextNoCase(name, other->GetName())) return ChannelsRulesTexts::NameTaken;
    }
    return {};
}

bool InactivityAccepted(std::uint32_t inactiveSeconds, std::uint32_t timeoutMs) {
    // In 32 bits, 4294968 s would wrap to 704 ms and lose to a 1000 ms time-out. Equality is
    // refused too: 1 s against 1000 ms fails, 2 s passes.
    const std::uint64_t inactiveMs = std::uint64_t{inactiveSeconds} * 1000;
    return inactiveMs == 0 || inactiveMs > timeoutMs;
}

TChannelRow ChannelRow(TChannel& channel) {
    TChannelRow row;
    row.Name = channel.GetName();
    row.Type = channel.GetChannelTypeString();
    // A server has no address to show and a serial channel no port; those cells stay empty, as
    // both do for a kind not tested here.
    if (auto* serial = dynamic_cast<TSerialChannel*>(&channel)) {
        row.Address = serial->GetPortName();
    } else if (auto* client = dynamic_cast<TEthernetChannel*>(&channel)) {
        row.Address = client->GetHost();
        row.Port = std::to_string(client->GetPort());
    } else if (auto* server = dynamic_cast<TEthernetServerChannel*>(&channel)) {
        row.Port = std::to_string(server->GetPort());
    } else if (auto* snmp = dynamic_cast<TSNMPChannel*>(&channel)) {
        row.Address = snmp->FHost;
        row.Port = std::to_string(snmp->FPort);
    }
    return row;
}

int CompareChannelCells(int column, const std::string& a, const std::string& b) {
    switch (column) {
        case 0:
        case 1:
            return Utf8LowerCase(a).compare(Utf8LowerCase(b));
        case 2: {
            // As texts "1000" would come before "502"; as numbers 502 comes first.
            const std::int64_t x = PortNumber(a), y = PortNumber(b);
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        default:
            return 0;
    }
}

std::string NewSerialPortName(const std::vector<std::string>& machinePorts) {
    return machinePorts.empty() ? FallbackSerialPort : machinePorts.front();
}

std::unique_ptr<TChannel> NewChannelOfKind(int kind, const std::vector<std::string>& machinePorts) {
    // The cases follow the order of ChannelKindItems, so a kind added or moved there has to change
    // here as well.
    switch (kind) {
        case 0: {
            auto serial = std::make_unique<TSerialChannel>();
            serial->SetPortName(NewSerialPortName(machinePorts));
            return serial;
        }
        case 1:
            return std::make_unique<TEthernetChannel>();
        case 2:
            return std::make_unique<TEthernetServerChannel>();
        case 3:
            return std::make_unique<TSNMPChannel>();
        default:
            return nullptr;
    }
}

void ApplyChannels(TChannelsList& edited, TConfiguration& config) {
    TChannelsList& channels = config.GetChannels();
    // The old channels go first, then the edited objects move in uncopied. Emptying the edited
    // list afterwards keeps the dialog's destructor from freeing channels the configuration now
    // holds. Devices bind last, when the new objects can be found by identity.
    channels.Clear();
    for (std::size_t i = 0; i < edited.GetCount(); ++i) channels.Add(edited.GetChannel(static_cast<long>(i)));
    edited.Clear();
    config.GetDevices().AssignChannels();
}

}  // namespace orvik
