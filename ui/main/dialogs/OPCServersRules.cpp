/*
 * Answers the server dialog's questions about names, ProgIDs and security mode, keeping no state
 * between calls. Generated names go through UniqueServerName, which asks FindByName, as
 * ServerNameRefusal does, so generating and checking agree on what counts as taken. The refusal
 * functions return text and change nothing, while ModeRule and ChooseMode write the client's mode
 * and ApplyOPCServers changes both lists.
 */
#include "ui/main/dialogs/OPCServersRules.h"

#include <charconv>

#include <fmt/printf.h>

#include "core/NameRules.h"
#include "core/OpcClientCore.h"
#include "foundation/AuxilFunctions.h"
#include "sources/OPCUAClientUnit.h"
#include "sources/OpcEnumUnit.h"

namespace orvik {

int PolicyIndex(std::uint8_t policy) {
    // Seven names give the indexes 0 to 6, so a stored 7 shows item 0; the stored value itself is
    // not corrected.
    return policy < std::size(PolicyNames) ? policy : 0;
}

std::string UniqueServerName(const TOPCServersList& servers, const std::string& base, std::int64_t counter) {
    return FirstFreeName([&servers](const std::string& name) { return servers.FindByName(name) != nullptr; },
                         base, base, counter);
}

std::string NewServerName(const TOPCServersList& servers) {
    return UniqueServerName(servers, OPCServersTexts::NewServerName, 1);
}

std::string DuplicateServerName(const TOPCServersList& servers, const std::string& source) {
    std::string digits, base;
    GetStringEndDigitsCount(source, digits, base);
    std::int64_t counter = 1;
    // A run too long for a number counts from 1, as a name without digits does.
    if (!digits.empty()) {
        std::int64_t value = 0;
        // On overflow from_chars reports an error and leaves value alone, so counter keeps its 1.
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size()) counter = value;
    }
    return UniqueServerName(servers, base, counter);
}

std::string ServerNameRefusal(const TOPCServersList& servers, const std::string& name) {
    // The general name rule goes first, so its text wins over "already exists" when both apply.
    if (std::string refusal = NameRefusal(TNameKind::nkOPCServer, name); !refusal.empty()) return refusal;
    return servers.FindByName(name) ? fmt::sprintf(OPCServersTexts::NameTaken, name) : std::string();
}

std::string ProgIDRefusal(const std::string& progID, const std::string& host) {
    // The ProgID must match exactly, letter case and version suffix included; on another host the
    // same ProgID is accepted.
    return progID == OPCServersTexts::OwnProgID && IsLocalHost(host) ? OPCServersTexts::OwnServer
                                                                     : std::string();
}

std::vector<std::string> ListProgIDs(const std::string& host) {
    const std::string target = IsLocalHost(host) ? std::string() : host;
    TOpcServerList found;
    GetOpcServers(target, found, 0);
    GetOpcServers(target, found, OpcEnumUseOpcEnum);
    std::vector<std::string> progIDs;
    for (const TOpcServerInfo& info : found)
        if (info.ProgID != OPCServersTexts::OwnProgID) progIDs.push_back(info.ProgID);
    return progIDs;
}

TModeBox ModeRule(TOPCUAServerClient& client, int shownItems) {
    TModeBox box;
    if (client.FSecurePolicy != spNone) {
        // The item count tells which state the box is in: one item means it last showed "None". A
        // stored Sign & Encrypt is therefore replaced by Sign if the box still has one item.
        if (shownItems == 1) {
            client.FSecurityMode = smSign;
            box.Refill = true;
            box.Items = {OPCServersTexts::ModeSign, OPCServersTexts::ModeSignAndEncrypt};
            box.Index = 0;
            box.Enabled = true;
        } else {
            box.Index = client.FSecurityMode == smSign ? 0 : 1;
        }
    } else if (shownItems > 1) {
        client.FSecurityMode = smNone;
        box.Refill = true;
        box.Items = {OPCServersTexts::ModeNone};
        box.Index = 0;
        box.Enabled = false;
    }
    return box;
}

void ChooseMode(TOPCUAServerClient& client, int index) {
    // Any index but 0 counts as Sign & Encrypt, so call this only for a choice in the two-item
    // box.
    client.FSecurityMode = index == 0 ? smSign : smSignAndCrypt;
}

void ApplyOPCServers(TOPCServersList& edited, TOPCServersList& target) {
    // The old servers go first because the edited copies carry the same identities. Pointers into
    // target's old servers are invalid from here on.
    target.Clear();
    edited.ExtractTo(target);
}

}  // namespace orvik
