/*
 * Asks a helper process to browse a foreign OPC UA server and blocks the calling thread until the
 * XML, a failure or a cancel arrives. The call registers a TBrowseWait under its handle, sends the
 * request and then works through the events that reader threads queue with UaBrowseOnMessage.
 * Cancels and helper ends arrive from other threads as flags in the same record. One lock and one
 * condition variable serve every browse, so each waiter rechecks its own record after a wake-up.
 * The node id helpers at the top manage the heap bytes of string identifiers.
 */
#include "opcua/UaBrowse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/printf.h>

#include "opcua/NodeProcess.h"
#include "opcua/UaClientShared.h"

// A browse is one request to a helper ({t:"browse"}); the helper answers with the messages for the
// user ("browseMsg"), the certificate question ("untrusted", answered by {t:"trust"}) and the end
// ("browseDone" with the XML). The caller's thread waits for them and runs the callbacks.
namespace orvik {

using namespace nodelib;
using namespace std::chrono_literals;

namespace {

// Shared between the table, the waiting call and the exit handler of a private helper, so the
// handler can still set Ended after the table entry is gone. The fields are read and written under
// GBrowseLock.
struct TBrowseWait {
    const THelperLink* Link = nullptr;  // the clients' helper, when the browse runs there
    std::deque<json> Events;
    bool Cancelled = false;
    bool Ended = false;
};

// UaClientRunLink is called with this lock held and takes the client library's lock inside it.
// Code that holds the client lock must therefore not call into this table, or the two could
// deadlock.
std::mutex GBrowseLock;  // everything below
std::condition_variable GBrowseChanged;
std::unordered_map<std::uint32_t, std::shared_ptr<TBrowseWait>> GBrowses;
// Cancels that came before their browse started (the handle is taken before the call).
std::deque<std::uint32_t> GEarlyCancels;
constexpr std::size_t EarlyCancelsKept = 16;

// Both callbacks are loaded into a local before the test and the call, so a concurrent reset to
// null cannot fall between them.
std::atomic<TOnUaBrowseEvent> GOnBrowse{nullptr};
std::atomic<TOnUaUntrustedCertificate> GOnUntrusted{nullptr};
std::atomic<std::uint32_t> GRequests{0};

json NodeJson(const TUaNodeId* node) {
    // A null node travels as JSON null, which stands for the default start, the Objects folder.
    if (!node) return nullptr;
    json n = {{"ns", node->NamespaceIndex}, {"idType", node->IdentifierType}};
    if (node->IdentifierType == UaIdNumeric)
        n["id"] = node->Numeric;
    else
        n["id"] = node->String.Data
                      ? std::string(reinterpret_cast<const char*>(node->String.Data), node->String.Length)
                      : std::string();
    return n;
}

// The choice depends on whether the browse brought a callback record, not on what the record
// holds: a record without OnBrowse goes to the log and does not fall back to the process-wide
// callback.
void TellUser(const TUaBrowseCallbacks* own, const std::string& text) {
    const std::u16string wide = UaUtf8ToUtf16(text);
    if (own) {
        if (own->OnBrowse)
            own->OnBrowse(own->Context, wide.c_str());
        else
            LogApp(text);
    } else if (auto callback = GOnBrowse.load()) {
        callback(wide.c_str());
    } else {
        LogApp(text);
    }
}

bool AskTrust(const TUaBrowseCallbacks* own, const std::string& description) {
    const std::u16string wide = UaUtf8ToUtf16(description);
    if (own) return own->OnUntrusted && own->OnUntrusted(own->Context, wide.c_str());
    auto callback = GOnUntrusted.load();
    return callback && callback(wide.c_str());
}

// Drops the browse from the table when the call ends, whichever way.
struct TBrowseEntry {
    std::uint32_t Handle;
    ~TBrowseEntry() {
        std::lock_guard g(GBrowseLock);
        GBrowses.erase(Handle);
    }
};

}  // namespace

void InitUaNodeID(TUaNodeId& id) {
    // Overwrites without freeing. An id that already owns identifier bytes goes through
    // ClearUaNodeID instead.
    id = TUaNodeId{};
}

void ClearUaNodeID(TUaNodeId& id) {
    if (id.IdentifierType == UaIdString || id.IdentifierType == UaIdByteString) delete[] id.String.Data;
    // The reset leaves a numeric id with a null pointer, so clearing the same variable twice is
    // harmless. A plain copy of the struct shares the pointer, so only one of the copies may be
    // cleared.
    id = TUaNodeId{};
}

TUaNodeId MakeNumericNodeId(std::uint16_t ns, std::uint32_t number) {
    TUaNodeId id;
    id.NamespaceIndex = ns;
    id.IdentifierType = UaIdNumeric;
    id.Numeric = number;
    return id;
}

TUaNodeId MakeStringNodeId(std::uint16_t ns, const std::string& text) {
    TUaNodeId id;
    id.NamespaceIndex = ns;
    id.IdentifierType = UaIdString;
    // Length counts bytes without a terminator: "Plant.T" gives 7. Empty text allocates nothing
    // and leaves Data null.
    id.String.Length = static_cast<std::uint32_t>(text.size());
    if (!text.empty()) {
        id.String.Data = new std::uint8_t[text.size()];
        std::memcpy(id.String.Data, text.data(), text.size());
    }
    return id;
}

void SetOnBrowseEvent(TOnUaBrowseEvent callback) {
    GOnBrowse = callback;
}

void SetOnUntrustedCertificateEvent(TOnUaUntrustedCertificate callback) {
    GOnUntrusted = callback;
}

std::uint32_t GetBrowseRequestCount() {
    return GRequests.load();
}

void CancelBrowseOPCUAClient(std::uint32_t handle) {
    {
        std::lock_guard g(GBrowseLock);
        const auto found = GBrowses.find(handle);
        if (found != GBrowses.end()) {
            found->second->Cancelled = true;
        } else {
            // No such browse is registered, so the handle is remembered for BrowseOPCUAClient to
            // find. The 17th entry pushes out the oldest.
            GEarlyCancels.push_back(handle);
            if (GEarlyCancels.size() > EarlyCancelsKept) GEarlyCancels.pop_front();
        }
    }
    GBrowseChanged.notify_all();
}

bool BrowseOPCUAClient(const TUaClientParams* params, const TUaNodeId* node, std::uint32_t handle,
                       std::uint32_t oneLevel, std::string* xml, const TUaBrowseCallbacks* callbacks) {
    if (!params || !params->Url || !*params->Url || !xml) return false;
    xml->clear();
    json request;
    // Building the request can throw. It happens before the handle is registered, so a failure
    // here leaves nothing to undo.
    try {
        request = {{"t", "browse"},
                   {"id", handle},
                   {"client", UaClientSettings(*params, handle)},
                   {"node", NodeJson(node)},
                   {"one", oneLevel != 0}};
        UaClientPki(request);
    } catch (...) {
        LogException();
        return false;
    }
    auto wait = std::make_shared<TBrowseWait>();
    {
        // The early cancel is looked up and the browse registered under one lock, so a concurrent
        // cancel either is found in the list or finds the table entry.
        std::lock_guard g(GBrowseLock);
        const auto early = std::find(GEarlyCancels.begin(), GEarlyCancels.end(), handle);
        if (early != GEarlyCancels.end()) {
            GEarlyCancels.erase(early);
            return false;
        }
        // A handle whose browse is still running is refused. The entry guard is created only after
        // a successful insert, so this return does not remove the other browse's record.
        if (!GBrowses.emplace(handle, wait).second) return false;
    }
    TBrowseEntry entry{handle};

    std::shared_ptr<THelperLink> link = UaClientRunLink();
    std::shared_ptr<THelperLink> own;
    if (link) {
        std::lock_guard g(GBrowseLock);
        wait->Link = link.get();
    } else {
        // No clients run: a helper for this call alone.
        own = std::make_shared<THelperLink>(
            [](const json& m) {
                if (!UaBrowseOnMessage(m) && m.value("t", "") == "log")
                    Log(m.value("source", ""), m.value("text", ""));
            },
            [wait](const platform::TExitStatus&) {
                {
                    std::lock_guard g(GBrowseLock);
                    wait->Ended = true;
                }
                GBrowseChanged.notify_all();
            });
        std::string error;
        // The private helper gets the same Node options as a clients' helper would for these
        // settings.
        if (!own->Start(UaClientNodeOptions(request["client"]), error, {"--client"})) {
            TellUser(callbacks, fmt::sprintf(UaBrowseTexts::HelperStartFailed, error));
            return false;
        }
        link = own;
    }
    ++GRequests;
    bool result = false, cancelled = false;
    if (link->Send(request)) {
        for (;;) {
            json event;
            {
                // The lock covers only the wait and taking one event. Callbacks run without it, so
                // they may call CancelBrowseOPCUAClient themselves.
                std::unique_lock g(GBrowseLock);
                // A clients' helper that was stopped or replaced ends the wait too.
                while (wait->Events.empty() && !wait->Cancelled && !wait->Ended) {
                    // Catches a helper that ended before wait->Link was recorded, which
                    // UaBrowseOnLinkEnded could not match. Nothing need signal that case, hence
                    // the 200 ms limit on the wait.
                    if (!own && UaClientRunLink() != link) {
                        wait->Ended = true;
                        break;
                    }
                    GBrowseChanged.wait_for(g, 200ms);
                }
                // A cancel wins over events still queued, even over a finished result.
                if (wait->Cancelled) {
                    cancelled = true;
                    break;
                }
                // Ended alone does not stop the loop: queued events are handled first, so a
                // "browseDone" that came just before the helper's end still counts.
                if (wait->Events.empty()) break;  // the helper is gone
                event = std::move(wait->Events.front());
                wait->Events.pop_front();
            }
            try {
                const std::string kind = event.value("t", "");
                if (kind == "browseMsg") {
                    TellUser(callbacks, event.value("text", ""));
                } else if (kind == "untrusted") {
                    const bool yes = AskTrust(callbacks, event.value("desc", ""));
                    // A browse cancelled meanwhile trusts nothing: the cancel ends it below.
                    std::unique_lock g(GBrowseLock);
                    if (!wait->Cancelled) {
                        g.unlock();
                        // Sent after the unlock, so a slow send does not hold up the threads that
                        // deliver events to other browses.
                        link->Send({{"t", "trust"}, {"id", handle}, {"yes", yes}});
                    }
                } else if (kind == "browseDone") {
                    result = event.value("ok", false);
                    if (result) *xml = event.value("xml", "");
                    break;
                }
            } catch (...) {
                LogException();
                result = false;
                break;
            }
        }
    }
    // The clients' helper goes on serving others, so it is only told to drop this browse. A
    // private helper is killed instead.
    if (cancelled && !own) link->Send({{"t", "cancelBrowse"}, {"id", handle}});
    if (own) {
        // A cancelled browse does not wait for its helper to end on its own.
        if (cancelled) own->Kill();
        own->Close(cancelled ? 0ms : 3000ms);
    }
    if (!result) xml->clear();
    return result && !cancelled;
}

namespace nodelib {

bool UaBrowseOnMessage(const json& message) {
    const std::string kind = message.value("t", "");
    if (kind != "browseMsg" && kind != "untrusted" && kind != "browseDone") return false;
    {
        std::lock_guard g(GBrowseLock);
        const auto found = GBrowses.find(message.value("id", 0u));
        // The message belongs to a browse that has already returned. True still tells the caller
        // that the kind was recognised.
        if (found == GBrowses.end()) return true;
        found->second->Events.push_back(message);
    }
    GBrowseChanged.notify_all();
    return true;
}

void UaBrowseOnLinkEnded(const THelperLink* link) {
    // Browses in a private helper keep a null Link, so a null argument would match and end them.
    if (!link) return;
    {
        std::lock_guard g(GBrowseLock);
        // The pointer is only compared, never followed.
        for (auto& [handle, wait] : GBrowses)
            if (wait->Link == link) wait->Ended = true;
    }
    GBrowseChanged.notify_all();
}

}  // namespace nodelib

}  // namespace orvik
