#pragma once
// The running OPC UA server as the library keeps it between InitServer and DeinitServers.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "opcua/NodeFingerprint.h"
#include "opcua/NodeHelperLink.h"
#include "opcua/NodeKeySet.h"
#include "opcua/NodeLibState.h"
#include "opcua/NodeRestartBackoff.h"
#include "opcua/UaBatchFrame.h"

namespace orvik::nodelib {

// One running server: the helper, the node table and the threads that batch pushes and serialise
// write callbacks.
class TUaServer {
public:
    explicit TUaServer(std::uint32_t serverValue) : FServerValue(serverValue) {}
    ~TUaServer() { Stop(); }

    bool Init(const TUaServerInit& init);
    std::int32_t AddTag(const TUaNode& node, std::uint32_t* identifier);
    bool Start();
    void Update(const TItemValue& v);
    void Stop();
    // Any thread, also while Start waits: the program is stopping. No start or restart is waited
    // for from now on, no helper is started again, and a helper that serves nobody yet is ended.
    void Cancel();
    bool Running() const { return FRunning.load(); }
    std::uint16_t Port() const { return Running() ? FPort : 0; }

private:
    // A node as the library keeps it: enough to send its pushes and to make it again in a
    // restarted helper with its last value.
    struct TNode {
        std::uint32_t Tag = 0;
        std::uint32_t Type = 0;
        std::uint32_t Queue = 0;
        std::uint32_t Status = 0;
        std::uint64_t Time = 0;
        std::string Value;  // last pushed value as a values record carries it, empty before the first
        bool HasValue = false;
        bool Pending = false;
        bool Failed = false;  // the helper could not make it
    };

    // The writes of one message that belong to one write queue, answered together.
    struct TWriteJob {
        std::shared_ptr<THelperLink> Link;
        json Id;
        struct TItem {
            std::size_t Position;  // in the helper's message
            std::uint32_t Tag, Type;
            json Value;
        };
        std::vector<TItem> Items;
    };
    struct TWriteQueue {
        std::deque<TWriteJob> Jobs;
        bool Busy = false;
    };

    static void JoinThread(std::thread& t);
    static std::vector<std::string> SplitPath(const std::string& path);
    std::shared_ptr<THelperLink> CurrentLink();

    // Starts a helper and makes it the current one; its messages and its end are told apart from
    // those of an earlier helper by its generation.
    std::shared_ptr<THelperLink> NewLink(std::string& error);
    bool IsCurrent(std::uint64_t generation);

    // The queued pushes as values frames; FLock held.
    std::vector<std::string> TakePendingLocked();

    // Sends what is queued, nodes before values; the send-order lock keeps batches in order and
    // away from a restart that is sending everything anew.
    bool FlushPending();
    // A nodes batch counted as sent, sent (again).
    bool SendBatch(THelperLink& link, std::size_t index);
    void SenderLoop();

    // ---- restarts ----

    void SupervisorLoop();

    // The pause before the next restart. FStateLock held.
    std::chrono::milliseconds NextDelay() { return FBackoff.Next(); }

    // A new helper with the same settings, the same nodes (so the same node ids) and the last value
    // of every node. Pushes go on meanwhile; they queue up and follow.
    bool Restart(std::string& error);

    // ---- writes ----

    // Splits a client's write by write queue; each part waits only for the earlier writes of its
    // own queue.
    void EnqueueWrites(const json& m);
    void WriterLoop();
    void Deliver(TWriteJob& job);

    // ---- the helper's messages ----

    void OnMessage(std::uint64_t generation, const json& m);
    // A client's certificate the helper refused, to the application log once per certificate
    // and minute.
    void LogRefusedCertificate(const json& m);
    // A refused login, under the once-then-count rule by kind, user and address.
    void LogRefusedLogin(const json& m);
    // A client refused at the session or subscription cap, under the same rule by cap alone.
    void LogCapRefusal(const json& m);
    // Waits, FStateLock held through g, until a restart falls due or the server is given up; says the
    // counted login refusals as they fall due meanwhile.
    void WaitForRestartDue(std::unique_lock<std::mutex>& g);
    void OnExit(std::uint64_t generation, const platform::TExitStatus& status);

    // Sessions the helper no longer reports on end here, so the caller's count comes back to 0.
    void CloseSessions();

    // True once Stop or Cancel came; waits on FStateCv read it under FStateLock, where both are set.
    bool GivenUp() const { return FStopping.load() || FCancelled.load(); }
    // Kills the current helper unless it has answered its start: it has no client to say goodbye to,
    // and while it loads node-opcua it reads nothing for seconds, a stop message included.
    void KillUnservedHelper();

    static constexpr std::uint32_t WriteRefused = 0x80000000u;

    const std::uint32_t FServerValue;
    bool FHasIdentifiers = false;
    std::uint16_t FPort = 0;
    std::string FRootName;
    std::vector<std::string> FNodeOptions;
    json FInitMessage;

    std::mutex FLinkLock;  // the current helper and its generation
    std::shared_ptr<THelperLink> FLink;
    std::uint64_t FGeneration = 0;

    std::mutex FLock;  // node table and what waits to be sent
    std::condition_variable FWake;
    bool FQuit = false;
    std::vector<TNode> FNodes;
    TNodeKeySet<std::uint32_t, TNodeIdHash> FIds;                // identifiers in use (never 0)
    TNodeKeySet<TNameFingerprint, TNameFingerprintHash> FNames;  // folder and name of every node
    std::uint32_t FNextId = 1;
    // The address space as nodes frames of at most about this size, so no frame comes near the
    // limit however large it is; kept whole for a restarted helper. Values frames keep to it too.
    static constexpr std::size_t BatchBytes = 1u << 20;
    std::deque<uahelper::TBatchFrame> FNodeBatches;
    std::size_t FSentBatches = 0;
    std::vector<std::uint32_t> FPending;  // handles whose latest push has not gone out
    std::mutex FSendOrder;
    std::thread FSender;

    // Writes: one queue per write queue value, served by a few threads, so a device that does not
    // answer holds up only the writes that wait for it.
    std::mutex FWriteLock;
    std::condition_variable FWriteCv;
    std::unordered_map<std::uint32_t, TWriteQueue> FWriteQueues;
    std::deque<std::uint32_t> FReadyQueues;  // queues with work and no writer on them
    std::array<std::thread, 8> FWriters;

    std::mutex FStateLock;
    std::condition_variable FStateCv;
    int FStartResult = 0;  // 1 started, -1 failed
    std::string FStartError;
    bool FStoppedReply = false;
    bool FLinkGone = false;    // the current helper has ended
    bool FSupervised = false;  // started once: a helper that dies is started again
    bool FRestartDue = false;
    std::atomic<bool> FRestarting{false};
    std::chrono::milliseconds FRestartDelay{TRestartBackoff::First};
    TRestartBackoff FBackoff;
    std::map<std::string, std::string> FSessions;            // helper's session id -> name
    TOncePerPeriod FRefusedLogged{std::chrono::minutes(1)};  // certificates by kind and thumbprint
    // Logins by kind, user and address, and refusals at a cap; its lock comes after FStateLock.
    TRepeatedRefusals FRefusals{std::chrono::minutes(1)};
    std::thread FSupervisor;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStopping{false};
    std::atomic<bool> FStopped{false};
    std::atomic<bool> FCancelled{false};
};

}  // namespace orvik::nodelib
