#pragma once
// The list of channels: the configuration's own (owning), the shared TCP thread's and the dialogs'
// temporary ones (not owning). It makes a channel of the kind a file names, names unnamed channels,
// finds them by name or identity, and starts and stops the channels of a run: only those some
// device uses.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "channels/Channel.h"
#include "core/ConfigSpace.h"
#include "foundation/AuxilClasses.h"
#include "foundation/ListUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

class TDevicesList;
class TKeptElements;

namespace ChannelsListTexts {
inline constexpr const char* DefaultNamePrefix = "Канал №";
inline constexpr const char* ReadError = "Ошибка чтения настроек канала";
inline constexpr const char* UnknownType =
    "Неизвестный тип канала: %s, настройки канала сохранены без изменений";
inline constexpr const char* SectionName = "channels";
}  // namespace ChannelsListTexts

// The kinds' type keys, as the "type" attribute of a channel element holds them.
namespace ChannelKeys {
inline constexpr const char* Serial = "serial";
inline constexpr const char* Ethernet = "ethernet";
inline constexpr const char* TCPServer = "tcpserver";
inline constexpr const char* SNMP = "snmp";
}  // namespace ChannelKeys

// Lower case of a UTF-8 text for comparisons without regard to case: Latin, Latin-1 and Cyrillic
// letters (the names users give channels); other characters and broken sequences pass
// through unchanged. Independent of the process locale.
std::string Utf8LowerCase(std::string_view text);
bool SameTextNoCase(std::string_view a, std::string_view b);

// The kinds whose units are not part of the list's own table yet (SNMP) register their maker here.
// The previous maker is returned (tests restore it).
using TChannelCreator = std::function<std::unique_ptr<TChannel>()>;
TChannelCreator RegisterChannelKind(const std::string& typeKey, TChannelCreator creator);

class TEthernetThread;

// The run's TCP server list (TTCPServersList unless a test stands in another).
class ITCPServersList {
public:
    virtual ~ITCPServersList() = default;
    virtual void Start() = 0;  // binding and accepting
    virtual void Stop() = 0;
};
using TTCPServersListFactory = std::function<std::unique_ptr<ITCPServersList>()>;
TTCPServersListFactory SetTCPServersListFactory(TTCPServersListFactory factory);

// The run's shared TCP thread and TCP server list; null between runs.
TEthernetThread* EthernetThread();
ITCPServersList* TCPServersList();

class TChannelsList {
public:
    explicit TChannelsList(bool ownObjects = true) : FChannels(ownObjects) {}
    ~TChannelsList() { Clear(); }
    TChannelsList(const TChannelsList&) = delete;
    TChannelsList& operator=(const TChannelsList&) = delete;

    // Moves whenever a channel is added to or taken from any list (a replaced channel is both), so
    // whoever keeps a channel found by identity knows when to look it up again. Never 0.
    static std::uint64_t GetChangeCount() { return FChangeCount.load(std::memory_order_acquire); }
    static void NoteChange() { FChangeCount.fetch_add(1, std::memory_order_acq_rel); }

    // An unnamed channel is named "Канал №n", n the least number no channel here bears (case
    // ignored). An owning list takes the channel over.
    std::size_t Add(TChannel* channel);
    std::size_t Add(std::unique_ptr<TChannel> channel) { return Add(channel.release()); }
    // The count moves once the channels are gone, so a look-up kept from before is made again.
    void Clear() {
        FChannels.Clear();
        NoteChange();
    }
    void Remove(TChannel* channel) {
        FChannels.Remove(channel);
        NoteChange();
    }
    std::size_t GetCount() const { return FChannels.GetCount(); }
    TChannel* GetChannel(long index) const;
    long IndexOf(const TChannel* channel) const { return FChannels.IndexOf(channel); }
    // Without regard to case, Cyrillic included; -1 when none.
    long FindChannelByName(const std::string& name) const;
    TChannel* GetChannelByUniqueID(const TGuid& uniqueNumber) const;
    bool GetOwnObjects() const { return FChannels.GetOwnObjects(); }
    auto begin() const { return FChannels.begin(); }
    auto end() const { return FChannels.end(); }

    // A new channel of the kind of the key (exact, case-sensitive); none for any other key.
    static std::unique_ptr<TChannel> CreateChannel(const std::string& channelType);

    // Reads the children of a "channels" element. An element of a kind this build does not know is
    // logged and kept in kept (when given) to be written back; one whose reading fails is logged
    // and skipped.
    void LoadSettings(const TXmlNode& channelsNode, TKeptElements* kept);
    // One "channel" per channel in list order, the kept ones where they stood.
    void SaveSettings(INode& channelsNode, const TKeptElements* kept) const;

    // The run: starts the channels the devices use (main channel, then reserve channel of each device
    // with a main channel), making the TCP thread and server list when socket channels are among
    // them. Without a device list, the configuration's.
    void Start();
    void Start(const TDevicesList& devices);
    // Ends the TCP thread and server list, then stops every channel, started or not.
    void Stop();

private:
    TObjList<TChannel> FChannels;
    static inline std::atomic<std::uint64_t> FChangeCount{1};
};

}  // namespace orvik
