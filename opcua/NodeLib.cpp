/*
 * Keeps the current server in a shared pointer and passes the public calls on to it, each working
 * on its own copy of the pointer. Starting, stopping and replacing the server take turns under
 * GNodeLibApiLock, while GServerLock is held just long enough to copy or swap the pointer, so
 * value updates and a cancel get through during a long start. Creating a certificate needs no
 * server: it runs a helper link of its own, registered so that a cancel can kill it.
 */
#include "opcua/NodeLib.h"

#include <filesystem>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/printf.h>

#include "foundation/OSUnit.h"
#include "foundation/ScopeGuard.h"
#include "opcua/NodeHelperLink.h"
#include "opcua/NodeLibState.h"
#include "opcua/NodeProcess.h"
#include "opcua/NodeServer.h"

// The library's entry points: one server at a time, kept here; the server itself, the helper
// process and what the units share live in the NodeServer, NodeHelperLink, NodeProcess and
// NodeLibState units.
namespace orvik {

using namespace nodelib;
using namespace std::chrono_literals;

namespace {

// InitServer, AddOPCTag, StartServers, StopServers, DeinitServers; never CancelServersStart, which
// must reach a StartServers that holds it while it waits.
std::mutex GNodeLibApiLock;
std::mutex GServerLock;  // only around reading or replacing GServer
std::shared_ptr<TUaServer> GServer;
// Changed only by InitServer, under GNodeLibApiLock.
std::uint32_t GServerSerial = 0;

// The certificate creation under way, which a cancel ends.
std::mutex GCertificateLock;
THelperLink* GCertificateLink = nullptr;
bool GCertificateCancelled = false;  // the one under way

// The copy keeps the server alive for the caller even if another thread replaces it meanwhile.
std::shared_ptr<TUaServer> CurrentServer() {
    std::lock_guard g(GServerLock);
    return GServer;
}
void SetCurrentServer(std::shared_ptr<TUaServer> server) {
    std::lock_guard g(GServerLock);
    // The swap puts the old server into the parameter, which outlives the guard, so if this was
    // its last reference, it is destroyed after GServerLock is released.
    GServer.swap(server);
}

}  // namespace

bool CreateSertificate(const char16_t* rootFolder, int replace, int keySize2048, std::string* reason) {
    const std::string root = UaUtf16ToUtf8(rootFolder);
    if (root.empty()) return false;
    ForceDirectories(root);
    std::mutex lock;
    std::condition_variable cv;
    int result = 0;  // 1 done, -1 failed
    std::string error;
    // Both callbacks run on the link's reader thread and use the locals above. The link is
    // declared after them and so destroyed first, and its destructor joins that thread.
    THelperLink link(
        [&](const json& m) {
            if (m.value("t", "") == "log") {
                Log(ServerLogSource, m.value("text", ""));
                return;
            }
            if (m.value("t", "") == "certMoved") {
                LogApp(fmt::sprintf(UaLibTexts::CertificateFileMoved, m.value("file", ""),
                                    m.value("reason", ""), m.value("to", "")));
                return;
            }
            if (m.value("t", "") != "certDone") return;
            std::lock_guard g(lock);
            result = m.value("ok", false) ? 1 : -1;
            error = m.value("error", "");
            cv.notify_all();
        },
        [&](const platform::TExitStatus& status) {
            std::lock_guard g(lock);
            // An exit after certDone leaves the answer as it is; only a helper that ended without
            // one counts as failed.
            if (result == 0) {
                result = -1;
                error = fmt::sprintf(UaLibTexts::ProcessEnded, DescribeExit(status));
            }
            cv.notify_all();
        });
    const std::string certificateFile = root + "/own/certs/certificate.pem";
    const std::string keyFile = root + "/own/private/private_key.pem";
    std::error_code ec;
    // Noted before the helper runs: afterwards a key that was kept could not be told from one just
    // written.
    const bool keyKept = !replace && std::filesystem::exists(keyFile, ec);
    {
        // Known before it starts: a cancel that comes while it starts still ends it below.
        std::lock_guard g(GCertificateLock);
        GCertificateLink = &link;
        GCertificateCancelled = false;
    }
    bool cancelled = false;
    {
        // Runs on the failed start's return as well, and before link is destroyed, so a cancel
        // never finds a dead pointer. The flag is copied under the same lock, as a later creation
        // resets it.
        TScopeGuard forget([&] {
            std::lock_guard g(GCertificateLock);
            GCertificateLink = nullptr;
            cancelled = GCertificateCancelled;
        });
        if (!link.Start({}, error)) {
            LogApp(fmt::sprintf(UaLibTexts::CertificateFailed, error));
            if (reason) *reason = error;
            return false;
        }
        {
            std::lock_guard g(GCertificateLock);
            // A cancel that came before the spawn found no process to kill and left only the flag.
            // One that comes after this check kills the running helper itself.
            if (GCertificateCancelled) link.Kill();
        }
        link.Send({{"t", "cert"},
                   {"root", root},
                   {"replace", replace != 0},
                   {"keySize", keySize2048 ? 2048 : 4096}});
        {
            std::unique_lock g(lock);
            // Ends with the helper's answer or its exit; the 300 s are for a helper that gives
            // neither.
            cv.wait_for(g, 300s, [&] { return result != 0; });
            if (result == 0) error = UaLibTexts::NoAnswer;
        }
        link.Close(3000ms);
    }
    // A cancel that came after the helper had reported success does not undo it.
    if (cancelled && result != 1) {
        // Killed midway: a key with no certificate made for it may be cut short, and the next
        // start would keep it.
        if (!keyKept && !std::filesystem::exists(certificateFile, ec)) std::filesystem::remove(keyFile, ec);
        return false;
    }
    // The helper's word is not enough: both files must be there. With ec passed, a file system
    // error counts as a missing file instead of throwing.
    const bool ok =
        result == 1 && std::filesystem::exists(certificateFile, ec) && std::filesystem::exists(keyFile, ec);
    if (!ok) {
        if (error.empty()) error = UaLibTexts::NoFiles;
        LogApp(fmt::sprintf(UaLibTexts::CertificateFailed, error));
        if (reason) *reason = error;
    }
    return ok;
}

std::uint32_t InitServer(const TUaServerInit* init) {
    std::lock_guard g(GNodeLibApiLock);
    if (auto old = CurrentServer()) {
        old->Stop();
        SetCurrentServer(nullptr);
    }
    if (!init) return 0;
    // 0 means failure to the caller, so the count skips it when it wraps: after 0xFFFFFFFF comes
    // 0, which is raised to 1.
    const std::uint32_t value = ++GServerSerial == 0 ? ++GServerSerial : GServerSerial;
    auto server = std::make_shared<TUaServer>(value);
    if (!server->Init(*init)) {
        // This server was never made current, so no other call can reach it and it is stopped
        // here.
        server->Stop();
        return 0;
    }
    SetCurrentServer(server);
    return value;
}

std::int32_t AddOPCTag(const TUaNode* node, std::uint32_t* identifier) {
    if (!node) return -1;
    auto server = CurrentServer();
    return server ? server->AddTag(*node, identifier) : -1;
}

bool StartServers() {
    std::lock_guard g(GNodeLibApiLock);
    auto server = CurrentServer();
    return server && server->Start();
}

void UpdateTagValue(const TItemValue* value) {
    if (!value) return;
    if (auto server = CurrentServer()) server->Update(*value);
}

void StopServers() {
    std::lock_guard g(GNodeLibApiLock);
    // The stopped server stays current until DeinitServers or InitServer replaces it.
    if (auto server = CurrentServer()) server->Stop();
}

void DeinitServers() {
    std::lock_guard g(GNodeLibApiLock);
    if (auto server = CurrentServer()) {
        // Stopped explicitly, as dropping the pointer may not destroy the server while another
        // thread holds a copy.
        server->Stop();
        SetCurrentServer(nullptr);
    }
}

void CancelServersStart() {
    {
        std::lock_guard g(GCertificateLock);
        if (GCertificateLink) {
            GCertificateCancelled = true;
            // Killed under the lock: the link lives on the stack of CreateSertificate, which must
            // take this lock to unregister it before it goes away.
            GCertificateLink->Kill();
        }
    }
    if (auto server = CurrentServer()) server->Cancel();
}

bool ServersRunning() {
    auto server = CurrentServer();
    return server && server->Running();
}

std::uint16_t ServersPort() {
    auto server = CurrentServer();
    return server ? server->Port() : 0;
}

}  // namespace orvik
