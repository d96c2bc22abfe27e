#include "channels/ChannelsList.h"

#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <fmt/printf.h>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "channels/TCPServersList.h"
#include "core/Config.h"
#include "core/DevicesListUnit.h"
#include "core/KeptElements.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"

namespace orvik {

// ---- case folding ----

namespace {

char32_t LowerCodePoint(char32_t cp) {
    if (cp >= U'A' && cp <= U'Z') return cp + 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;  // Latin-1, not the multiplication sign
    if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;              // Ѐ..Џ (Ё among them)
    if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;              // А..Я
    // The Cyrillic supplement letters come in upper/lower pairs.
    if (((cp >= 0x460 && cp <= 0x481) || (cp >= 0x48A && cp <= 0x4BF) || (cp >= 0x4D0 && cp <= 0x52F)) &&
        cp % 2 == 0)
        return cp + 1;
    if (cp == 0x4C0) return 0x4CF;
    if (cp >= 0x4C1 && cp <= 0x4CE && cp % 2 == 1) return cp + 1;
    return cp;
}
}  // namespace

std::string Utf8LowerCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = NextUtf8CodePoint(text, i);
        if (cp != InvalidCodePoint)
            AppendUtf8(out, LowerCodePoint(cp));
        else
            out += text[at];  // a broken byte is kept as it is
    }
    return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
    return Utf8LowerCase(a) == Utf8LowerCase(b);
}

// ---- kinds ----

namespace {
std::map<std::string, TChannelCreator>& ChannelKinds() {
    static std::map<std::string, TChannelCreator> kinds{
        {ChannelKeys::Serial, [] { return std::unique_ptr<TChannel>(std::make_unique<TSerialChannel>()); }},
        {ChannelKeys::Ethernet,
         [] { return std::unique_ptr<TChannel>(std::make_unique<TEthernetChannel>()); }},
        {ChannelKeys::TCPServer,
         [] { return std::unique_ptr<TChannel>(std::make_unique<TEthernetServerChannel>()); }},
    };
    return kinds;
}

// The run's socket objects: from Start to Stop of the configuration's list.
std::unique_ptr<TEthernetThread> gTCPThread;
std::unique_ptr<ITCPServersList> gTCPServersList;
TTCPServersListFactory gTCPServersListFactory = [] {
    return std::unique_ptr<ITCPServersList>(std::make_unique<TTCPServersList>());
};

void FreeTCPThread() {
    if (!gTCPThread) return;
    gTCPThread->Terminate();
    gTCPThread->WaitFor();
    gTCPThread.reset();
}
}  // namespace

TChannelCreator RegisterChannelKind(const std::string& typeKey, TChannelCreator creator) {
    auto& kinds = ChannelKinds();
    TChannelCreator previous;
    if (auto it = kinds.find(typeKey); it != kinds.end()) previous = std::move(it->second);
    if (creator)
        kinds[typeKey] = std::move(creator);
    else
        kinds.erase(typeKey);
    return previous;
}

TTCPServersListFactory SetTCPServersListFactory(TTCPServersListFactory factory) {
    TTCPServersListFactory previous = std::move(gTCPServersListFactory);
    gTCPServersListFactory = std::move(factory);
    return previous;
}
TEthernetThread* EthernetThread() {
    return gTCPThread.get();
}
ITCPServersList* TCPServersList() {
    return gTCPServersList.get();
}

std::unique_ptr<TChannel> TChannelsList::CreateChannel(const std::string& channelType) {
    const auto& kinds = ChannelKinds();
    auto it = kinds.find(channelType);
    if (it == kinds.end() || !it->second) return nullptr;
    return it->second();
}

// ---- the list ----

std::size_t TChannelsList::Add(TChannel* channel) {
    if (channel->GetName().empty())
        channel->SetName(
            FirstFreeName([this](const std::string& name) { return FindChannelByName(name) >= 0; }, {},
                          ChannelsListTexts::DefaultNamePrefix, 1));
    const std::size_t index = FChannels.Add(channel);
    NoteChange();
    return index;
}

TChannel* TChannelsList::GetChannel(long index) const {
    return index < 0 ? nullptr : FChannels.GetItem(static_cast<std::size_t>(index));
}

long TChannelsList::FindChannelByName(const std::string& name) const {
    const std::string wanted = Utf8LowerCase(name);
    for (std::size_t i = 0; i < FChannels.GetCount(); ++i)
        if (Utf8LowerCase(FChannels.GetItem(i)->GetName()) == wanted) return static_cast<long>(i);
    return -1;
}

TChannel* TChannelsList::GetChannelByUniqueID(const TGuid& uniqueNumber) const {
    for (TChannel* channel : FChannels)
        if (channel->GetUniqueNumber() == uniqueNumber) return channel;
    return nullptr;
}

void TChannelsList::LoadSettings(const TXmlNode& channelsNode, TKeptElements* kept) {
    for (const TXmlNode child : channelsNode.children()) {
        if (child.type() != pugi::node_element) continue;
        const std::string type = GetAttributeValue(child, "type", "");
        std::unique_ptr<TChannel> channel = CreateChannel(type);
        if (!channel) {
            // A kind this build cannot run is still the user's: it goes back into the file.
            SaveAppLog(fmt::sprintf(ChannelsListTexts::UnknownType, type));
            if (kept) kept->Keep(ChannelsListTexts::SectionName, child, GetCount());
            continue;
        }
        try {
            channel->LoadSettings(child);
            Add(std::move(channel));
        } catch (const std::exception& e) {
            SaveAppLog(std::string(ChannelsListTexts::ReadError) + " " + channel->GetName() + ": " +
                       e.what());
        }
    }
}

void TChannelsList::SaveSettings(INode& channelsNode, const TKeptElements* kept) const {
    const std::size_t count = GetCount();
    for (std::size_t i = 0; i <= count; ++i) {
        if (kept) kept->SaveAt(ChannelsListTexts::SectionName, i, i == count, channelsNode);
        if (i == count) break;
        if (INodePtr node = channelsNode.AppendNode("channel")) FChannels.GetItem(i)->SaveSettings(*node);
    }
}

// ---- run ----

void TChannelsList::Start() {
    TConfiguration* config = Configuration();
    if (config) {
        Start(config->GetDevices());
    } else {
        const TDevicesList none(false);
        Start(none);
    }
}

void TChannelsList::Start(const TDevicesList& devices) {
    // A run that was not stopped leaves nothing running behind the new one.
    FreeTCPThread();
    if (gTCPServersList) {
        gTCPServersList->Stop();
        gTCPServersList.reset();
    }
    std::vector<TChannel*> set;
    std::unordered_set<TChannel*> seen;
    set.reserve(GetCount());
    auto put = [&](TChannel* channel) {
        if (!seen.insert(channel).second) return;
        const TChannelType type = channel->GetChannelType();
        if (type == ctEthernet && !gTCPThread) gTCPThread = std::make_unique<TEthernetThread>();
        if (type == ctEthernetServer) {
            if (!gTCPServersList && gTCPServersListFactory) gTCPServersList = gTCPServersListFactory();
            if (!gTCPThread) gTCPThread = std::make_unique<TEthernetThread>();
        }
        set.push_back(channel);
    };
    for (TDevice* device : devices) {
        TChannel* main = device->GetChannel(0);
        // A reserve channel is of no use to a device without a main channel.
        if (!main) continue;
        put(main);
        if (TChannel* reserve = device->GetChannel(1)) put(reserve);
    }
    for (TChannel* channel : set) {
        if (gTCPThread)
            if (auto* socket = dynamic_cast<TSocketChannel*>(channel)) gTCPThread->AddChannel(socket);
        channel->Start();
    }
    if (gTCPServersList) gTCPServersList->Start();
    if (gTCPThread) gTCPThread->Start();
}

void TChannelsList::Stop() {
    FreeTCPThread();
    if (gTCPServersList) {
        gTCPServersList->Stop();
        gTCPServersList.reset();
    }
    for (TChannel* channel : FChannels) channel->Stop();
}

}  // namespace orvik
