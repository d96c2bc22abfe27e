#include "opcua/NodeServer.h"

#include <algorithm>

#include <fmt/printf.h>

#include "foundation/OSUnit.h"
#include "opcua/NodeProcess.h"
#include "opcua/UaHelperChannel.h"
#include "platform/Threads.h"

namespace orvik::nodelib {

using namespace std::chrono_literals;

bool TUaServer::Init(const TUaServerInit& init) {
    FHasIdentifiers = init.HasIdentifiers != 0;
    FPort = init.Port;
    // The young generation V8 sizes for a desktop program (tens of megabytes, paged in for good once
    // used) would be a tenth of the helper's memory; values are pushed in batches of a few thousand,
    // whose objects a small one holds as well. Read at the process's start only.
    FNodeOptions = {"--max-semi-space-size=2"};
    if (init.PolicyMask & uaPolicyBasic128Rsa15) {
        // Node.js 20 refuses RSA PKCS#1 v1.5 decryption, which only this old policy uses (Basic256
        // encrypts with RSA-OAEP).
        FNodeOptions.push_back("--security-revert=CVE-2023-46809");
        LogApp(UaLibTexts::OldPolicies);
    }
    std::string error;
    auto link = NewLink(error);
    if (!link) {
        LogApp(fmt::sprintf(UaLibTexts::HelperStartFailed, error));
        return false;
    }
    const std::string root =
        init.CertificatesRoot ? UaUtf16ToUtf8(init.CertificatesRoot) : GetOPCUACertificatesRoot();
    const std::string own = init.CertificatesPath ? UaUtf16ToUtf8(init.CertificatesPath) : std::string();
    const std::string pki = own.empty() ? root : own;
    // Client applications in <pki>/trusted, user certificates of the certificate login in
    // <pki>/user/trusted; refused ones land in the untrusted folder beside each.
    for (const char* folder :
         {"/trusted/certs", "/untrusted/certs", "/user/trusted/certs", "/user/untrusted/certs"})
        ForceDirectories(pki + folder);
    json accounts = json::array();
    if (init.Accounts)
        for (std::uint32_t i = 0; i < init.AccountsCount; ++i)
            accounts.push_back({{"login", UaUtf16ToUtf8(init.Accounts[i].Login)},
                                {"password", UaUtf16ToUtf8(init.Accounts[i].Password)}});
    FRootName = init.RootNodeName ? UaUtf16ToUtf8(init.RootNodeName) : std::string();
    if (FRootName.empty()) FRootName = UaLibTexts::DefaultRootName;
    // Kept for a restarted helper.
    FInitMessage = {{"t", "init"},
                    {"pki", pki},
                    {"userPki", pki + "/user"},
                    {"rootName", FRootName},
                    {"policies", init.PolicyMask},
                    {"auth", init.AuthMask},
                    {"accounts", std::move(accounts)},
                    {"port", init.Port},
                    {"acceptAll", init.AcceptAllCertificates != 0},
                    {"fileVersion", UaUtf16ToUtf8(init.FileVersion)},
                    {"buildTime", init.BuildTime},
                    {"longestText", uaLongestWrittenText}};
    if (!link->Send(FInitMessage)) {
        LogApp(UaLibTexts::SettingsRefused);
        return false;
    }
    FSender = platform::StartThread("UaSender", [this] { SenderLoop(); });
    for (auto& writer : FWriters) writer = platform::StartThread("UaWriter", [this] { WriterLoop(); });
    return true;
}

std::int32_t TUaServer::AddTag(const TUaNode& node, std::uint32_t* identifier) {
    if (node.Server != FServerValue || !node.Name || !IsUaTypeCode(node.DataType)) return -1;
    std::string name = UaUtf16ToUtf8(node.Name);
    std::string folder;
    for (const auto& segment : SplitPath(UaUtf16ToUtf8(node.Path)))
        folder += (folder.empty() ? "" : ".") + segment;
    if (name.empty()) return -1;
    const std::string desc = node.Description ? UaUtf16ToUtf8(node.Description) : std::string();
    const std::size_t size = name.size() + folder.size() + (desc.empty() ? name : desc).size() + 32;
    if (size > uahelper::MaxFrameSize / 2) return -1;  // its definition would fit no frame
    std::lock_guard g(FLock);
    if (!FNames.Insert(NameFingerprint(folder + '\n' + name))) return -1;
    std::uint32_t id = node.Identifier;
    if (!FHasIdentifiers || id == 0 || id == 0xFFFFFFFFu || FIds.Contains(id)) {
        while (FNextId == 0 || FNextId == 0xFFFFFFFFu || FIds.Contains(FNextId)) ++FNextId;
        id = FNextId++;
    } else if (id >= FNextId) {
        FNextId = id + 1;
    }
    FIds.Insert(id);
    const auto handle = static_cast<std::int32_t>(FNodes.size());
    TNode& added = FNodes.emplace_back();
    added.Tag = node.Tag;
    added.Type = node.DataType;
    added.Queue = node.WriteQueue;
    // Kept in its frame at once: an object per node, alive until the batch goes, would leave the
    // heap fragmented between the tables above once a large address space is sent.
    const uahelper::TNodeDefinition definition{.Handle = static_cast<std::uint32_t>(handle),
                                               .Id = id,
                                               .Type = node.DataType,
                                               .Access = static_cast<std::uint8_t>(node.Access == 3 ? 3 : 1),
                                               .UpdateWithoutChanges = node.UpdateWithoutChanges != 0,
                                               .Name = name,
                                               .Path = folder,
                                               .Description = desc.empty() ? name : desc};
    // A batch that went out is never added to: a restarted helper gets the same batches again.
    if (FNodeBatches.size() == FSentBatches || FNodeBatches.back().Size() + size > BatchBytes) {
        FNodeBatches.emplace_back(uahelper::FrameNodes);
        FNodeBatches.back().Reserve(std::min(BatchBytes, size * 4096));
    }
    FNodeBatches.back().AddNode(definition);
    FWake.notify_one();
    if (identifier) *identifier = id;
    return handle;
}

bool TUaServer::Start() {
    {
        std::lock_guard g(FStateLock);
        if (FSupervised) return FRunning;
        if (GivenUp()) return false;
    }
    auto link = CurrentLink();
    if (!link) return false;
    FlushPending();
    {
        std::unique_lock g(FStateLock);
        FStartResult = 0;
    }
    if (!link->Send({{"t", "start"}})) return false;
    std::unique_lock g(FStateLock);
    // node-opcua builds its standard address space first; that takes seconds on a slow machine.
    FStateCv.wait_for(g, 180s, [this] { return FStartResult != 0 || FLinkGone || GivenUp(); });
    // A helper that died right after it answered is a failed start too: nothing restarts it.
    if (FStartResult != 1 || FLinkGone) {
        // Given up for a stop: no failure to report.
        if (GivenUp()) return false;
        const std::string reason = FLinkGone             ? UaLibTexts::HelperEnded
                                   : FStartError.empty() ? UaLibTexts::NoAnswer
                                                         : FStartError;
        g.unlock();
        LogApp(fmt::sprintf(UaLibTexts::StartFailed, FPort, reason));
        return false;
    }
    FRunning = true;
    FBackoff.Started();
    FSupervised = true;
    g.unlock();
    FSupervisor = platform::StartThread("UaSupervisor", [this] { SupervisorLoop(); });
    LogApp(fmt::sprintf(UaLibTexts::Started, FPort));
    return true;
}

void TUaServer::Update(const TItemValue& v) {
    std::lock_guard g(FLock);
    if (v.Tag >= FNodes.size()) return;
    TNode& node = FNodes[v.Tag];
    if (node.Failed) return;
    if (v.Value) {
        // A number fits the string's own buffer: no allocation per push.
        std::string value;
        try {
            if (!uahelper::AppendBinaryValue(value, node.Type, v.Value)) return;
        } catch (...) {
            return;
        }
        node.Value.swap(value);
    }
    node.Status = v.Status;
    node.Time = v.Timestamp;
    node.HasValue = true;
    // A node pushed again before the batch went out goes once, with its latest value.
    if (!node.Pending) {
        node.Pending = true;
        FPending.push_back(v.Tag);
    }
    FWake.notify_one();
}

void TUaServer::Stop() {
    if (FStopped.exchange(true)) return;
    {
        std::lock_guard g(FStateLock);
        FStopping = true;
    }
    FStateCv.notify_all();
    // Before the join: a restart may be sending the address space to a helper that reads nothing.
    KillUnservedHelper();
    JoinThread(FSupervisor);
    // And the one a restart may have started meanwhile.
    KillUnservedHelper();
    if (auto link = CurrentLink()) {
        bool gone, serving;
        {
            std::lock_guard g(FStateLock);
            gone = FLinkGone;
            serving = FStartResult == 1;
            FStoppedReply = false;
        }
        // Only a serving helper has clients to close their sessions for.
        if (!gone && serving && link->Send({{"t", "stop"}})) {
            std::unique_lock g(FStateLock);
            FStateCv.wait_for(g, 15s, [this] { return FStoppedReply || FLinkGone; });
        }
        link->Close(3000ms);
    }
    // The helper is gone: no refusal comes after these counts.
    for (const std::string& line : FRefusals.Flush(TClock::now(), true)) LogApp(line);
    {
        std::lock_guard g(FLock);
        FQuit = true;
    }
    FWake.notify_all();
    {
        std::lock_guard g(FWriteLock);
        FWriteQueues.clear();
        FReadyQueues.clear();
    }
    FWriteCv.notify_all();
    JoinThread(FSender);
    for (auto& writer : FWriters) JoinThread(writer);
    FRunning = false;
    CloseSessions();
    std::shared_ptr<THelperLink> last;
    {
        std::lock_guard g(FLinkLock);
        last.swap(FLink);
    }
}

void TUaServer::Cancel() {
    {
        std::lock_guard g(FStateLock);
        FCancelled = true;
    }
    FStateCv.notify_all();
    KillUnservedHelper();
}

void TUaServer::KillUnservedHelper() {
    {
        std::lock_guard g(FStateLock);
        if (FStartResult == 1) return;
    }
    if (auto link = CurrentLink()) link->Kill();
}

void TUaServer::JoinThread(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();
    else
        t.join();
}

std::vector<std::string> TUaServer::SplitPath(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('.', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::shared_ptr<THelperLink> TUaServer::CurrentLink() {
    std::lock_guard g(FLinkLock);
    return FLink;
}

std::shared_ptr<THelperLink> TUaServer::NewLink(std::string& error) {
    std::uint64_t generation;
    {
        std::lock_guard g(FLinkLock);
        generation = ++FGeneration;
    }
    {
        std::lock_guard g(FStateLock);
        FLinkGone = false;
        FStartResult = 0;
        FStartError.clear();
    }
    auto link = std::make_shared<THelperLink>(
        [this, generation](const json& m) { OnMessage(generation, m); },
        [this, generation](const platform::TExitStatus& status) { OnExit(generation, status); });
    if (!link->Start(FNodeOptions, error)) return nullptr;
    std::shared_ptr<THelperLink> old;
    {
        std::lock_guard g(FLinkLock);
        old.swap(FLink);
        FLink = link;
    }
    return link;
}

bool TUaServer::IsCurrent(std::uint64_t generation) {
    std::lock_guard g(FLinkLock);
    return generation == FGeneration;
}

std::vector<std::string> TUaServer::TakePendingLocked() {
    // Bounded frames however many nodes changed (a restart sends every node).
    std::vector<std::string> frames;
    uahelper::TBatchFrame frame(uahelper::FrameValues);
    for (const std::uint32_t handle : FPending) {
        TNode& node = FNodes[handle];
        node.Pending = false;
        if (node.Failed) continue;
        if (frame.Count() > 0 && frame.Size() + node.Value.size() > BatchBytes) {
            frames.push_back(frame.Bytes());
            frame = uahelper::TBatchFrame(uahelper::FrameValues);
        }
        try {
            frame.AddValue(handle, node.Status, node.Time, node.Value);
        } catch (...) {
            LogException();  // a text beyond the frame limit
        }
    }
    FPending.clear();
    if (frame.Count() > 0) frames.push_back(frame.Bytes());
    return frames;
}

bool TUaServer::FlushPending() {
    std::lock_guard s(FSendOrder);
    auto link = CurrentLink();
    if (!link) return false;
    std::size_t from, to;
    std::vector<std::string> values;
    {
        std::lock_guard g(FLock);
        from = FSentBatches;
        to = FSentBatches = FNodeBatches.size();
        values = TakePendingLocked();
    }
    bool ok = true;
    for (std::size_t i = from; i < to; ++i) ok = SendBatch(*link, i) && ok;
    for (const std::string& frame : values) ok = link->SendFrame(frame) && ok;
    return ok;
}

bool TUaServer::SendBatch(THelperLink& link, std::size_t index) {
    // A batch is never changed once it is counted as sent, and the deque keeps its place while
    // others are added: only finding it needs the node lock.
    const std::string* bytes;
    {
        std::lock_guard g(FLock);
        bytes = &FNodeBatches[index].Bytes();
    }
    return link.SendFrame(*bytes);
}

void TUaServer::SenderLoop() {
    try {
        std::unique_lock g(FLock);
        for (;;) {
            FWake.wait(g,
                       [this] { return FQuit || FSentBatches < FNodeBatches.size() || !FPending.empty(); });
            if (FQuit) return;
            // A short gathering window turns a burst of pushes into one message.
            g.unlock();
            std::this_thread::sleep_for(5ms);
            FlushPending();
            g.lock();
        }
    } catch (...) {
        LogException();
    }
}

void TUaServer::SupervisorLoop() {
    try {
        std::unique_lock g(FStateLock);
        for (;;) {
            WaitForRestartDue(g);
            if (GivenUp()) return;
            if (FStateCv.wait_for(g, FRestartDelay, [this] { return GivenUp(); })) return;
            FRestartDue = false;
            FRestarting = true;
            g.unlock();
            std::string error;
            bool ok = Restart(error);
            g.lock();
            FRestarting = false;
            if (GivenUp()) return;
            // A helper that died between its start's answer and here: the restart failed, and no
            // exit of it schedules another.
            if (ok && FLinkGone) {
                ok = false;
                error = UaLibTexts::HelperEnded;
            }
            if (ok) {
                FRunning = true;
                FBackoff.Started();
                g.unlock();
                LogApp(fmt::sprintf(UaLibTexts::Restarted, FPort));
                g.lock();
                continue;
            }
            FRestartDelay = NextDelay();
            FRestartDue = true;
            const auto seconds = static_cast<int>(FRestartDelay.count() / 1000);
            g.unlock();
            LogApp(fmt::sprintf(UaLibTexts::RestartFailed, error, seconds));
            g.lock();
        }
    } catch (...) {
        LogException();
    }
}

void TUaServer::WaitForRestartDue(std::unique_lock<std::mutex>& g) {
    while (!GivenUp() && !FRestartDue) {
        // A refusal counted meanwhile notifies under FStateLock, so none is missed between the look
        // and the wait.
        if (const auto due = FRefusals.NextDue())
            FStateCv.wait_until(g, *due);
        else
            FStateCv.wait(g);
        const std::vector<std::string> lines = FRefusals.Flush(TClock::now(), false);
        if (lines.empty()) continue;
        g.unlock();
        for (const std::string& line : lines) LogApp(line);
        g.lock();
    }
}

bool TUaServer::Restart(std::string& error) {
    {
        // Held from the start: the sender must not reach the new helper before its settings.
        std::lock_guard s(FSendOrder);
        auto link = NewLink(error);
        if (!link) return false;
        // A stop or cancel that looked for the current helper before this one became it.
        if (GivenUp()) {
            link->Kill();
            return false;
        }
        std::vector<std::string> values;
        std::size_t batches;
        {
            std::lock_guard g(FLock);
            batches = FSentBatches = FNodeBatches.size();
            for (std::uint32_t h = 0; h < FNodes.size(); ++h) {
                TNode& node = FNodes[h];
                if (!node.HasValue || node.Failed || node.Pending) continue;
                node.Pending = true;
                FPending.push_back(h);
            }
            values = TakePendingLocked();
        }
        bool ok = link->Send(FInitMessage);
        for (std::size_t i = 0; ok && i < batches; ++i) ok = SendBatch(*link, i);
        for (std::size_t i = 0; ok && i < values.size(); ++i) ok = link->SendFrame(values[i]);
        if (!ok || !link->Send({{"t", "start"}})) {
            error = UaLibTexts::SettingsRefused;
            return false;
        }
    }
    std::unique_lock g(FStateLock);
    FStateCv.wait_for(g, 180s, [this] { return FStartResult != 0 || FLinkGone || GivenUp(); });
    if (FStartResult == 1) return true;
    error = FLinkGone ? UaLibTexts::HelperEnded : FStartError.empty() ? UaLibTexts::NoAnswer : FStartError;
    return false;
}

void TUaServer::EnqueueWrites(const json& m) {
    auto link = CurrentLink();
    if (!link) return;
    const auto& items = m["items"];
    const json id = m.value("id", json(0));
    std::map<std::uint32_t, TWriteJob> jobs;
    json refused = json::array();
    {
        std::lock_guard g(FLock);
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            std::uint64_t handle = FNodes.size();
            if (item.is_array() && item.size() == 2 && item[0].is_number_unsigned())
                handle = item[0].get<std::uint64_t>();
            if (handle >= FNodes.size() || FNodes[handle].Failed) {
                refused.push_back(i);
                continue;
            }
            const TNode& node = FNodes[handle];
            jobs[node.Queue].Items.push_back({i, node.Tag, node.Type, item[1]});
        }
    }
    if (!refused.empty()) {
        json statuses = json::array();
        for (std::size_t k = 0; k < refused.size(); ++k) statuses.push_back(WriteRefused);
        link->Send({{"t", "writeDone"}, {"id", id}, {"i", std::move(refused)}, {"s", std::move(statuses)}});
    }
    {
        std::lock_guard g(FWriteLock);
        if (FStopping) return;  // the helper answers what is left as it stops
        for (auto& [queue, job] : jobs) {
            job.Link = link;
            job.Id = id;
            TWriteQueue& q = FWriteQueues[queue];
            q.Jobs.push_back(std::move(job));
            if (!q.Busy && q.Jobs.size() == 1) FReadyQueues.push_back(queue);
        }
    }
    FWriteCv.notify_all();
}

void TUaServer::WriterLoop() {
    try {
        for (;;) {
            TWriteJob job;
            std::uint32_t queue;
            {
                std::unique_lock g(FWriteLock);
                FWriteCv.wait(g, [this] { return FStopping || !FReadyQueues.empty(); });
                if (FStopping) return;
                queue = FReadyQueues.front();
                FReadyQueues.pop_front();
                TWriteQueue& q = FWriteQueues[queue];
                q.Busy = true;
                job = std::move(q.Jobs.front());
                q.Jobs.pop_front();
            }
            Deliver(job);
            {
                std::lock_guard g(FWriteLock);
                auto it = FWriteQueues.find(queue);
                if (it == FWriteQueues.end()) continue;  // cleared by Stop
                it->second.Busy = false;
                if (it->second.Jobs.empty())
                    FWriteQueues.erase(it);
                else
                    FReadyQueues.push_back(queue);
            }
            FWriteCv.notify_one();
        }
    } catch (...) {
        LogException();
    }
}

void TUaServer::Deliver(TWriteJob& job) {
    // The helper that asked is gone: its clients hear nothing more, and nothing is written.
    if (job.Link != CurrentLink()) return;
    {
        std::lock_guard g(FStateLock);
        if (FLinkGone) return;
    }
    std::vector<uahelper::TNativeValue> values(job.Items.size());
    std::vector<TItemValue> records(job.Items.size());
    for (std::size_t k = 0; k < job.Items.size(); ++k) {
        const auto& item = job.Items[k];
        records[k].Tag = item.Tag;
        records[k].DataType = item.Type;
        records[k].Value = values[k].Decode(item.Type, item.Value) ? values[k].Pointer() : nullptr;
    }
    // A write nobody took is refused, never answered as done.
    json positions = json::array(), statuses = json::array();
    for (const auto& item : job.Items) {
        positions.push_back(item.Position);
        statuses.push_back(WriteRefused);
    }
    if (auto cb = GOnWrite.load(); cb && !FStopping.load()) {
        try {
            cb(static_cast<std::uint32_t>(records.size()), records.data());
            for (std::size_t k = 0; k < records.size(); ++k) statuses[k] = records[k].Status;
        } catch (...) {
            LogException();
        }
    }
    job.Link->Send(
        {{"t", "writeDone"}, {"id", job.Id}, {"i", std::move(positions)}, {"s", std::move(statuses)}});
}

void TUaServer::OnMessage(std::uint64_t generation, const json& m) {
    const std::string type = m.value("t", "");
    if (type == "log") {
        Log(ServerLogSource, m.value("text", ""));
        return;
    }
    if (type == "certificate") {
        LogRefusedCertificate(m);
        return;
    }
    if (type == "loginRefused") {
        LogRefusedLogin(m);
        return;
    }
    if (type == "capRefused") {
        LogCapRefusal(m);
        return;
    }
    if (!IsCurrent(generation)) return;
    if (type == "session") {
        const std::string id = m.value("id", ""), name = m.value("name", "");
        if (m.value("open", false)) {
            {
                std::lock_guard g(FStateLock);
                if (!FSessions.emplace(id, name).second) return;
            }
            CallSession(GOnActivate, name);
        } else {
            {
                std::lock_guard g(FStateLock);
                if (!FSessions.erase(id)) return;
            }
            CallSession(GOnClose, name);
        }
    } else if (type == "write") {
        if (m.contains("items") && m["items"].is_array()) EnqueueWrites(m);
    } else if (type == "nodeFailed") {
        const std::uint64_t handle = m.value("h", std::uint64_t{UINT64_MAX});
        std::uint32_t tag;
        {
            std::lock_guard g(FLock);
            if (handle >= FNodes.size() || FNodes[handle].Failed) return;
            FNodes[handle].Failed = true;
            tag = FNodes[handle].Tag;
        }
        if (auto cb = GOnAddTagError.load()) {
            const std::u16string error = UaUtf8ToUtf16(m.value("error", ""));
            cb(tag, error.c_str());
        }
    } else if (type == "started") {
        std::lock_guard g(FStateLock);
        FStartResult = m.value("ok", false) ? 1 : -1;
        FStartError = m.value("error", "");
        FStateCv.notify_all();
    } else if (type == "stopped") {
        std::lock_guard g(FStateLock);
        FStoppedReply = true;
        FStateCv.notify_all();
    }
}

void TUaServer::LogRefusedCertificate(const json& m) {
    auto text = [&](const char* key) {
        const auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string kind = text("kind"), thumbprint = text("thumbprint"), folder = text("folder");
    if (!FRefusedLogged.Take(kind + ' ' + thumbprint, TClock::now())) return;
    const char* whose = kind == "user" ? UaLibTexts::CertificateOfUser : UaLibTexts::CertificateOfApplication;
    LogApp(
        folder.empty()
            ? fmt::sprintf(UaLibTexts::CertificateRefused, whose, text("subject"), thumbprint, text("status"))
            : fmt::sprintf(UaLibTexts::CertificateRejected, whose, text("subject"), thumbprint, folder));
}

namespace {
// A client's text as a log line may show it: control characters (a forged line break) become "?",
// and a long one is cut at a character's start.
std::string NodeServerLoggable(std::string text) {
    constexpr std::size_t Longest = 128;
    if (text.size() > Longest) {
        std::size_t cut = Longest;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "...";
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}
}  // namespace

void TUaServer::LogRefusedLogin(const json& m) {
    auto text = [&](const char* key) {
        const auto it = m.find(key);
        return NodeServerLoggable(it != m.end() && it->is_string() ? it->get<std::string>() : std::string());
    };
    const std::string kind = text("kind"), user = text("user"), address = text("address");
    const char* kindText = kind == "password"      ? UaLibTexts::LoginByPassword
                           : kind == "certificate" ? UaLibTexts::LoginByCertificate
                           : kind == "anonymous"   ? UaLibTexts::LoginAnonymous
                                                   : UaLibTexts::LoginOther;
    const std::string line = fmt::sprintf(UaLibTexts::LoginRefused, kindText, user, address, text("status"));
    const std::vector<std::string> lines =
        FRefusals.Add(kind + '\n' + user + '\n' + address, line, TClock::now());
    for (const std::string& l : lines) LogApp(l);
    // The supervisor says a count once its minute has passed; a count just begun may be its first.
    { std::lock_guard g(FStateLock); }
    FStateCv.notify_all();
}

void TUaServer::LogCapRefusal(const json& m) {
    auto text = [&](const char* key) {
        const auto it = m.find(key);
        return NodeServerLoggable(it != m.end() && it->is_string() ? it->get<std::string>() : std::string());
    };
    const std::string what = text("what");
    const char* whatText = what == "sessions" ? UaLibTexts::CapSessions : UaLibTexts::CapSubscriptions;
    const auto limit = m.value("limit", 0u);
    const std::string line =
        fmt::sprintf(UaLibTexts::CapRefused, whatText, limit, text("address"), text("status"));
    // One line a cap, then a count: a client at the cap retries, and every address is a new one.
    for (const std::string& l : FRefusals.Add("cap\n" + what, line, TClock::now())) LogApp(l);
    { std::lock_guard g(FStateLock); }
    FStateCv.notify_all();
}

void TUaServer::OnExit(std::uint64_t generation, const platform::TExitStatus& status) {
    if (!IsCurrent(generation)) return;
    // What is said is decided under the lock, with the state the supervisor reads: a restart that
    // ends because of this exit must not change the line between the decision and the log.
    std::string line;
    {
        std::lock_guard g(FStateLock);
        FLinkGone = true;
        FRunning = false;
        // A helper ended by a stop or a cancel is no crash, and is not started again. One that dies
        // while a restart waits for it, or after its restart failed, is that restart's failure: the
        // supervisor says so, with the pause before its next try.
        if (!GivenUp() && !FRestarting && !FRestartDue) {
            if (FSupervised) {
                FRestartDelay = NextDelay();
                FRestartDue = true;
                line = fmt::sprintf(UaLibTexts::CrashedRestart, DescribeExit(status),
                                    static_cast<int>(FRestartDelay.count() / 1000));
            } else {
                // Before its first start was answered: that start fails, and no helper is started again.
                line = fmt::sprintf(UaLibTexts::CrashedStopped, DescribeExit(status));
            }
        }
    }
    FStateCv.notify_all();
    if (!line.empty()) LogApp(line);
    CloseSessions();
}

void TUaServer::CloseSessions() {
    std::map<std::string, std::string> sessions;
    {
        std::lock_guard g(FStateLock);
        sessions.swap(FSessions);
    }
    for (const auto& [id, name] : sessions) CallSession(GOnClose, name);
}

}  // namespace orvik::nodelib
