#include "platform/opcua/NodeLib.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/LogsClasses.h"
#include "foundation/OSUnit.h"
#include "platform/opcua/UaHelperChannel.h"

extern char** environ;

namespace orvik {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// The helper's own messages name this log source; library errors go to the application log.
constexpr const char* ServerLogSource = "Server";

std::atomic<TOnUaLogEvent> GOnLog{nullptr};
std::atomic<TOnUaTagWriteEvent> GOnWrite{nullptr};
std::atomic<TOnUaSessionEvent> GOnActivate{nullptr};
std::atomic<TOnUaSessionEvent> GOnClose{nullptr};
std::atomic<TOnUaAddTagErrorEvent> GOnAddTagError{nullptr};

std::mutex GPathsLock;
std::string GHelperFolder = ORVIK_OPCUA_HELPER_DIR;
std::string GNodeBinary = "node";

void Log(const std::string& source, const std::string& text) {
    if (auto cb = GOnLog.load()) {
        const std::u16string s = UaUtf8ToUtf16(source), t = UaUtf8ToUtf16(text);
        cb(s.c_str(), t.c_str());
    } else if (source.empty()) {
        SaveAppLog(text);
    }
}
void LogApp(const std::string& text) {
    Log("", text);
}

void CallSession(const std::atomic<TOnUaSessionEvent>& event, const std::string& name) {
    if (auto cb = event.load()) {
        const std::u16string n = UaUtf8ToUtf16(name);
        cb(n.c_str());
    }
}

std::string ResolveBinary(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

std::string DescribeExit(int status) {
    if (WIFEXITED(status)) return fmt::sprintf(UaLibTexts::ExitCode, WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::sprintf(UaLibTexts::ExitSignal, WTERMSIG(status));
    return fmt::sprintf(UaLibTexts::ExitState, status);
}

// One helper process and its channel. The reader thread forks the helper itself: the helper's
// parent-death signal fires when the forking thread ends, and this thread lives exactly as long as
// the helper does.
class THelperLink {
public:
    using TOnMessage = std::function<void(const json&)>;
    using TOnExit = std::function<void(int status)>;

    THelperLink(TOnMessage onMessage, TOnExit onExit)
        : FOnMessage(std::move(onMessage)), FOnExit(std::move(onExit)) {}
    THelperLink(const THelperLink&) = delete;
    THelperLink& operator=(const THelperLink&) = delete;
    ~THelperLink() { Close(0ms); }

    // Starts the helper; false (with the reason in error) when it could not be started.
    bool Start(const std::vector<std::string>& nodeOptions, std::string& error) {
        std::string node, folder;
        {
            std::lock_guard g(GPathsLock);
            node = ResolveBinary(GNodeBinary);
            folder = GHelperFolder;
        }
        if (node.empty()) {
            error = UaLibTexts::NodeNotFound;
            return false;
        }
        const std::string script = folder + "/helper.js";
        if (access(script.c_str(), R_OK) != 0 || access((folder + "/node_modules").c_str(), R_OK) != 0) {
            error = fmt::sprintf(UaLibTexts::HelperMissing, script);
            return false;
        }
        FArgs = {node};
        FArgs.insert(FArgs.end(), nodeOptions.begin(), nodeOptions.end());
        FArgs.insert(FArgs.end(),
                     {script, "--fd", "3", "--client-pki", GetCertificatesRoot() + "/opcuaclient"});

        std::promise<std::string> started;
        auto result = started.get_future();
        FThread = std::thread([this, &started] { Run(started); });
        error = result.get();
        if (!error.empty()) {
            FThread.join();
            return false;
        }
        return true;
    }

    bool Send(const json& message) {
        std::string frame;
        try {
            frame = uahelper::EncodeFrame(message);
        } catch (...) {
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
            return false;
        }
        return SendFrame(frame);
    }

    // A message whose body the caller serialised already.
    bool SendText(const std::string& body) {
        std::string frame;
        try {
            frame = uahelper::EncodeFrameText(body);
        } catch (...) {
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
            return false;
        }
        return SendFrame(frame);
    }

    bool SendFrame(const std::string& frame) {
        std::lock_guard g(FSendLock);
        if (FChannel < 0 || FBroken.load()) return false;
        // A helper that stops reading for this long is hung; it is killed rather than waited for.
        const auto deadline = TClock::now() + 20s;
        std::size_t done = 0;
        while (done < frame.size()) {
            ssize_t n = send(FChannel, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
                if (left.count() <= 0) break;
                pollfd p{FChannel, POLLOUT, 0};
                poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
                continue;
            }
            break;
        }
        if (done < frame.size()) {
            FBroken = true;
            Kill();
            return false;
        }
        return true;
    }

    // Closes the channel (the helper exits when it sees that), waits for it up to grace, then kills it.
    void Close(std::chrono::milliseconds grace) {
        if (!FThread.joinable()) return;
        FGrace = grace;
        {
            std::lock_guard g(FSendLock);
            if (FChannel >= 0) shutdown(FChannel, SHUT_RDWR);
        }
        if (FThread.get_id() == std::this_thread::get_id()) {
            FThread.detach();
            return;
        }
        FThread.join();
    }

    void Kill() {
        const pid_t pid = FPid.load();
        if (pid > 0) kill(pid, SIGKILL);
    }
    pid_t Pid() const { return FPid.load(); }

private:
    void Run(std::promise<std::string>& started) {
        int sv[2] = {-1, -1}, out[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            const std::string reason = fmt::format("socketpair/pipe: {}", strerror(errno));
            for (int fd : {sv[0], sv[1], out[0], out[1]})
                if (fd >= 0) close(fd);
            started.set_value(reason);
            return;
        }
        const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        std::vector<char*> argv;
        for (auto& a : FArgs) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            // Child: only async-signal-safe calls until exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            sigset_t all;
            sigemptyset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);
            if (devNull >= 0) dup2(devNull, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            if (sv[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(sv[1], 3);
            execve(argv[0], argv.data(), environ);
            _exit(127);
        }
        const int forkErrno = errno;
        if (devNull >= 0) close(devNull);
        close(sv[1]);
        close(out[1]);
        if (pid < 0) {
            close(sv[0]);
            close(out[0]);
            started.set_value(fmt::format("fork: {}", strerror(forkErrno)));
            return;
        }
        FPid = pid;
        {
            std::lock_guard g(FSendLock);
            FChannel = sv[0];
        }
        started.set_value(std::string());
        int status = 0;
        try {
            status = Loop(sv[0], out[0]);
        } catch (...) {
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
        }
        {
            std::lock_guard g(FSendLock);
            close(FChannel);
            FChannel = -1;
        }
        close(out[0]);
        try {
            FOnExit(status);
        } catch (...) {
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
        }
    }

    int Loop(int channel, int output) {
        uahelper::TFrameReader reader;
        std::string line;
        char buf[65536];
        bool channelOpen = true, outputOpen = true;
        auto flushLine = [&](bool all) {
            std::size_t nl;
            while ((nl = line.find('\n')) != std::string::npos || (all && !line.empty())) {
                std::string text = nl == std::string::npos ? line : line.substr(0, nl);
                line.erase(0, nl == std::string::npos ? line.size() : nl + 1);
                while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
                if (!text.empty()) Log(ServerLogSource, text);
            }
        };
        TClock::time_point closedAt{};
        while (channelOpen || outputOpen) {
            pollfd fds[2] = {{channelOpen ? channel : -1, POLLIN, 0}, {outputOpen ? output : -1, POLLIN, 0}};
            // Once the channel is gone the helper has a moment to finish its output.
            if (!channelOpen && TClock::now() - closedAt > 2s) break;
            int r = poll(fds, 2, 200);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (channelOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(channel, buf, sizeof buf);
                if (n > 0) {
                    try {
                        reader.Feed(buf, static_cast<std::size_t>(n));
                    } catch (...) {
                        LogApp(ExceptionMessage(std::current_exception()));
                        Kill();
                        channelOpen = false;
                        closedAt = TClock::now();
                    }
                    json message;
                    while (reader.Next(message)) {
                        try {
                            FOnMessage(message);
                        } catch (...) {
                            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
                        }
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    channelOpen = false;
                    closedAt = TClock::now();
                }
            }
            if (outputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(output, buf, sizeof buf);
                if (n > 0) {
                    line.append(buf, static_cast<std::size_t>(n));
                    flushLine(false);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    outputOpen = false;
                }
            }
        }
        flushLine(true);
        return Reap();
    }

    int Reap() {
        const pid_t pid = FPid.load();
        int status = 0;
        const auto deadline = TClock::now() + FGrace.load();
        for (;;) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (TClock::now() >= deadline) {
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        FPid = -1;
        return status;
    }

    TOnMessage FOnMessage;
    TOnExit FOnExit;
    std::vector<std::string> FArgs;
    std::thread FThread;
    std::mutex FSendLock;
    int FChannel = -1;  // guarded by FSendLock
    std::atomic<pid_t> FPid{-1};
    std::atomic<bool> FBroken{false};
    std::atomic<std::chrono::milliseconds> FGrace{3000ms};
};

// One running server: the helper, the node table and the threads that batch pushes and serialise
// write callbacks.
// A set of small fixed-size keys by open addressing, at most half full; the zero key marks a free
// slot and is never stored. A node-based set costs several times more per key, and an address
// space has hundreds of thousands of nodes.
template <typename K>
class TFlatSet {
public:
    bool Contains(const K& key) const {
        if (FSlots.empty()) return false;
        const std::size_t mask = FSlots.size() - 1;
        for (std::size_t i = Hash(key) & mask; !(FSlots[i] == K{}); i = (i + 1) & mask)
            if (FSlots[i] == key) return true;
        return false;
    }
    // False when the key was there already.
    bool Insert(const K& key) {
        if (Contains(key)) return false;
        if ((FCount + 1) * 2 > FSlots.size()) Grow();
        Place(key);
        ++FCount;
        return true;
    }

private:
    static std::size_t Hash(const K& key) {
        if constexpr (std::is_integral_v<K>)
            return static_cast<std::size_t>(key) * 0x9E3779B97F4A7C15ull >> 7;
        else
            return static_cast<std::size_t>(key.First);
    }
    void Place(const K& key) {
        const std::size_t mask = FSlots.size() - 1;
        std::size_t i = Hash(key) & mask;
        while (!(FSlots[i] == K{})) i = (i + 1) & mask;
        FSlots[i] = key;
    }
    void Grow() {
        std::vector<K> old(std::max<std::size_t>(16, FSlots.size() * 2));
        old.swap(FSlots);
        for (const K& key : old)
            if (!(key == K{})) Place(key);
    }
    std::vector<K> FSlots;
    std::size_t FCount = 0;
};

// 128 bits of two unrelated hashes of a node's folder and name stand for the text in the duplicate
// check: a chance collision among even millions of nodes is beyond any practical likelihood.
struct TNameFingerprint {
    std::uint64_t First = 0, Second = 0;
    bool operator==(const TNameFingerprint&) const = default;
};

TNameFingerprint NameFingerprint(const std::string& text) {
    std::uint64_t fnv = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : text) fnv = (fnv ^ c) * 0x100000001b3ull;
    TNameFingerprint f{static_cast<std::uint64_t>(std::hash<std::string>{}(text)), fnv};
    if (f == TNameFingerprint{}) f.Second = 1;  // the zero key marks a free slot
    return f;
}

class TUaServer {
public:
    explicit TUaServer(std::uint32_t serverValue) : FServerValue(serverValue) {}
    ~TUaServer() { Stop(); }

    bool Init(const TUaServerInit& init) {
        FHasIdentifiers = init.HasIdentifiers != 0;
        FPort = init.Port;
        if (init.PolicyMask & (uaPolicyBasic128Rsa15 | uaPolicyBasic256)) {
            // Node.js 20 refuses RSA PKCS#1 v1.5 decryption, which these two old policies use.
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
        if (FRootName.empty()) FRootName = "Configuration";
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
                        {"buildTime", init.BuildTime}};
        if (!link->Send(FInitMessage)) {
            LogApp(UaLibTexts::SettingsRefused);
            return false;
        }
        FSender = std::thread([this] { SenderLoop(); });
        for (auto& writer : FWriters) writer = std::thread([this] { WriterLoop(); });
        return true;
    }

    std::int32_t AddTag(const TUaNode& node, std::uint32_t* identifier) {
        if (node.Server != FServerValue || !node.Name || !IsUaTypeCode(node.DataType)) return -1;
        std::string name = UaUtf16ToUtf8(node.Name);
        std::string folder;
        for (const auto& segment : SplitPath(UaUtf16ToUtf8(node.Path)))
            folder += (folder.empty() ? "" : ".") + segment;
        if (name.empty()) return -1;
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
        const std::string desc = node.Description ? UaUtf16ToUtf8(node.Description) : std::string();
        // Kept as text at once: a JSON object per node, alive until the batch goes, would leave the
        // heap fragmented between the tables above once a large address space is sent.
        const std::string text = json({{"h", handle},
                                       {"id", id},
                                       {"name", name},
                                       {"path", folder},
                                       {"desc", desc.empty() ? name : desc},
                                       {"type", node.DataType},
                                       {"access", node.Access == 3 ? 3 : 1},
                                       {"u", node.UpdateWithoutChanges != 0}})
                                     .dump(-1, ' ', false, json::error_handler_t::replace);
        // A batch that went out is never added to: a restarted helper gets the same batches again.
        if (FNodeBatches.size() == FSentBatches ||
            FNodeBatches.back().size() + text.size() > NodesBatchBytes) {
            FNodeBatches.emplace_back();
            FNodeBatches.back().reserve(std::min(NodesBatchBytes, text.size() * 4096));
        }
        std::string& batch = FNodeBatches.back();
        if (!batch.empty()) batch += ',';
        batch += text;
        FWake.notify_one();
        if (identifier) *identifier = id;
        return handle;
    }

    bool Start() {
        {
            std::lock_guard g(FStateLock);
            if (FSupervised) return FRunning;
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
        FStateCv.wait_for(g, 180s, [this] { return FStartResult != 0 || FLinkGone || FStopping; });
        if (FStartResult != 1) {
            const std::string reason = FLinkGone             ? UaLibTexts::HelperEnded
                                       : FStartError.empty() ? UaLibTexts::NoAnswer
                                                             : FStartError;
            g.unlock();
            LogApp(fmt::sprintf(UaLibTexts::StartFailed, FPort, reason));
            return false;
        }
        FRunning = true;
        FStartedAt = TClock::now();
        FSupervised = true;
        g.unlock();
        FSupervisor = std::thread([this] { SupervisorLoop(); });
        LogApp(fmt::sprintf(UaLibTexts::Started, FPort));
        return true;
    }

    void Update(const TItemValue& v) {
        std::lock_guard g(FLock);
        if (v.Tag >= FNodes.size()) return;
        TNode& node = FNodes[v.Tag];
        if (node.Failed) return;
        if (v.Value) {
            try {
                node.Value = uahelper::EncodeValue(node.Type, v.Value);
            } catch (...) {
                return;
            }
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

    void Stop() {
        if (FStopped.exchange(true)) return;
        {
            std::lock_guard g(FStateLock);
            FStopping = true;
        }
        FStateCv.notify_all();
        JoinThread(FSupervisor);
        if (auto link = CurrentLink()) {
            bool gone;
            {
                std::lock_guard g(FStateLock);
                gone = FLinkGone;
                FStoppedReply = false;
            }
            if (!gone && link->Send({{"t", "stop"}})) {
                std::unique_lock g(FStateLock);
                FStateCv.wait_for(g, 15s, [this] { return FStoppedReply || FLinkGone; });
            }
            link->Close(3000ms);
        }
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
        json Value;  // last pushed value in its JSON form, null before the first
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

    static void JoinThread(std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }

    static std::vector<std::string> SplitPath(const std::string& path) {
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

    std::shared_ptr<THelperLink> CurrentLink() {
        std::lock_guard g(FLinkLock);
        return FLink;
    }

    // Starts a helper and makes it the current one; its messages and its end are told apart from
    // those of an earlier helper by its generation.
    std::shared_ptr<THelperLink> NewLink(std::string& error) {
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
        auto link =
            std::make_shared<THelperLink>([this, generation](const json& m) { OnMessage(generation, m); },
                                          [this, generation](int status) { OnExit(generation, status); });
        if (!link->Start(FNodeOptions, error)) return nullptr;
        std::shared_ptr<THelperLink> old;
        {
            std::lock_guard g(FLinkLock);
            old.swap(FLink);
            FLink = link;
        }
        return link;
    }

    bool IsCurrent(std::uint64_t generation) {
        std::lock_guard g(FLinkLock);
        return generation == FGeneration;
    }

    // The queued pushes as "values" messages; FLock held.
    std::vector<json> TakePendingLocked() {
        // Bounded messages however many nodes changed (a restart sends every node).
        constexpr std::size_t PerMessage = 20000;
        std::vector<json> messages;
        json values = json::array();
        for (const std::uint32_t handle : FPending) {
            TNode& node = FNodes[handle];
            node.Pending = false;
            if (node.Failed) continue;
            values.push_back(json::array({handle, node.Value, node.Status, node.Time}));
            if (values.size() == PerMessage) {
                messages.push_back({{"t", "values"}, {"v", std::move(values)}});
                values = json::array();
            }
        }
        FPending.clear();
        if (!values.empty()) messages.push_back({{"t", "values"}, {"v", std::move(values)}});
        return messages;
    }

    // Sends what is queued, nodes before values; the send-order lock keeps batches in order and
    // away from a restart that is sending everything anew.
    bool FlushPending() {
        std::lock_guard s(FSendOrder);
        auto link = CurrentLink();
        if (!link) return false;
        std::vector<std::string> nodes;
        std::vector<json> values;
        {
            std::lock_guard g(FLock);
            nodes.assign(FNodeBatches.begin() + static_cast<std::ptrdiff_t>(FSentBatches),
                         FNodeBatches.end());
            FSentBatches = FNodeBatches.size();
            values = TakePendingLocked();
        }
        bool ok = true;
        for (const std::string& batch : nodes)
            ok = link->SendText(R"({"t":"nodes","nodes":[)" + batch + "]}") && ok;
        for (const json& message : values) ok = link->Send(message) && ok;
        return ok;
    }

    void SenderLoop() {
        try {
            std::unique_lock g(FLock);
            for (;;) {
                FWake.wait(
                    g, [this] { return FQuit || FSentBatches < FNodeBatches.size() || !FPending.empty(); });
                if (FQuit) return;
                // A short gathering window turns a burst of pushes into one message.
                g.unlock();
                std::this_thread::sleep_for(5ms);
                FlushPending();
                g.lock();
            }
        } catch (...) {
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
        }
    }

    // ---- restarts ----

    void SupervisorLoop() {
        try {
            std::unique_lock g(FStateLock);
            for (;;) {
                FStateCv.wait(g, [this] { return FStopping || FRestartDue; });
                if (FStopping) return;
                if (FStateCv.wait_for(g, FRestartDelay, [this] { return FStopping.load(); })) return;
                FRestartDue = false;
                FRestarting = true;
                g.unlock();
                std::string error;
                const bool ok = Restart(error);
                g.lock();
                FRestarting = false;
                if (FStopping) return;
                if (ok) {
                    FRunning = true;
                    FStartedAt = TClock::now();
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
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
        }
    }

    // The pause before the next restart: it doubles from one restart to the next, and starts over
    // once a helper has served for a while. FStateLock held.
    std::chrono::milliseconds NextDelay() {
        if (TClock::now() - FStartedAt >= StableRun) FBackoff = FirstBackoff;
        const auto delay = FBackoff;
        FBackoff = std::min(FBackoff * 2, MaxBackoff);
        return delay;
    }

    // A new helper with the same settings, the same nodes (so the same node ids) and the last value
    // of every node. Pushes go on meanwhile; they queue up and follow.
    bool Restart(std::string& error) {
        {
            // Held from the start: the sender must not reach the new helper before its settings.
            std::lock_guard s(FSendOrder);
            auto link = NewLink(error);
            if (!link) return false;
            std::vector<json> values;
            {
                std::lock_guard g(FLock);
                FSentBatches = FNodeBatches.size();
                for (std::uint32_t h = 0; h < FNodes.size(); ++h) {
                    TNode& node = FNodes[h];
                    if (!node.HasValue || node.Failed || node.Pending) continue;
                    node.Pending = true;
                    FPending.push_back(h);
                }
                values = TakePendingLocked();
            }
            bool ok = link->Send(FInitMessage);
            // The batches are never changed once sent, so they are read without the node lock.
            for (std::size_t i = 0; ok && i < FSentBatches; ++i)
                ok = link->SendText(R"({"t":"nodes","nodes":[)" + FNodeBatches[i] + "]}");
            for (std::size_t i = 0; ok && i < values.size(); ++i) ok = link->Send(values[i]);
            if (!ok || !link->Send({{"t", "start"}})) {
                error = UaLibTexts::SettingsRefused;
                return false;
            }
        }
        std::unique_lock g(FStateLock);
        FStateCv.wait_for(g, 180s, [this] { return FStartResult != 0 || FLinkGone || FStopping; });
        if (FStartResult == 1) return true;
        error = FLinkGone             ? UaLibTexts::HelperEnded
                : FStartError.empty() ? UaLibTexts::NoAnswer
                                      : FStartError;
        return false;
    }

    // ---- writes ----

    // Splits a client's write by write queue; each part waits only for the earlier writes of its
    // own queue.
    void EnqueueWrites(const json& m) {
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
            link->Send(
                {{"t", "writeDone"}, {"id", id}, {"i", std::move(refused)}, {"s", std::move(statuses)}});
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

    void WriterLoop() {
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
            LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
        }
    }

    void Deliver(TWriteJob& job) {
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
                LogApp("OPC UA: " + ExceptionMessage(std::current_exception()));
            }
        }
        job.Link->Send(
            {{"t", "writeDone"}, {"id", job.Id}, {"i", std::move(positions)}, {"s", std::move(statuses)}});
    }

    // ---- the helper's messages ----

    void OnMessage(std::uint64_t generation, const json& m) {
        const std::string type = m.value("t", "");
        if (type == "log") {
            Log(ServerLogSource, m.value("text", ""));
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

    void OnExit(std::uint64_t generation, int status) {
        if (!IsCurrent(generation)) return;
        bool report = false, restart = false;
        int seconds = 0;
        {
            std::lock_guard g(FStateLock);
            FLinkGone = true;
            report = !FStopping;
            // A helper that dies while a restart waits for it is that restart's failure.
            restart = report && FSupervised && !FRestarting;
            if (restart) {
                FRestartDelay = NextDelay();
                FRestartDue = true;
                seconds = static_cast<int>(FRestartDelay.count() / 1000);
            }
        }
        FStateCv.notify_all();
        FRunning = false;
        if (report && !FRestarting) {
            LogApp(restart ? fmt::sprintf(UaLibTexts::CrashedRestart, DescribeExit(status), seconds)
                           : fmt::sprintf(UaLibTexts::CrashedStopped, DescribeExit(status)));
        }
        CloseSessions();
    }

    // Sessions the helper no longer reports on end here, so the caller's count comes back to 0.
    void CloseSessions() {
        std::map<std::string, std::string> sessions;
        {
            std::lock_guard g(FStateLock);
            sessions.swap(FSessions);
        }
        for (const auto& [id, name] : sessions) CallSession(GOnClose, name);
    }

    static constexpr std::uint32_t WriteRefused = 0x80000000u;
    static constexpr std::chrono::milliseconds FirstBackoff{1000};
    static constexpr std::chrono::milliseconds MaxBackoff{60000};
    static constexpr std::chrono::minutes StableRun{1};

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
    TFlatSet<std::uint32_t> FIds;       // identifiers in use (never 0)
    TFlatSet<TNameFingerprint> FNames;  // folder and name of every node
    std::uint32_t FNextId = 1;
    // The address space as comma-separated JSON objects in batches of at most about this size, so
    // no message comes near the frame limit however large it is; kept whole for a restarted helper.
    static constexpr std::size_t NodesBatchBytes = 1u << 20;
    std::vector<std::string> FNodeBatches;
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
    std::chrono::milliseconds FRestartDelay{FirstBackoff};
    std::chrono::milliseconds FBackoff{FirstBackoff};
    TClock::time_point FStartedAt{};
    std::map<std::string, std::string> FSessions;  // helper's session id -> name
    std::thread FSupervisor;
    std::atomic<bool> FRunning{false};
    std::atomic<bool> FStopping{false};
    std::atomic<bool> FStopped{false};
};

std::mutex GApiLock;     // InitServer, AddOPCTag, StartServers, StopServers, DeinitServers
std::mutex GServerLock;  // only around reading or replacing GServer
std::shared_ptr<TUaServer> GServer;
std::uint32_t GServerSerial = 0;

std::shared_ptr<TUaServer> CurrentServer() {
    std::lock_guard g(GServerLock);
    return GServer;
}
void SetCurrentServer(std::shared_ptr<TUaServer> server) {
    std::lock_guard g(GServerLock);
    GServer.swap(server);
}

}  // namespace

void OPCUALogEvent(const char16_t* sourceName, const char16_t* text) {
    std::string t = UaUtf16ToUtf8(text);
    std::size_t b = 0, e = t.size();
    while (b < e && static_cast<unsigned char>(t[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(t[e - 1]) <= ' ') --e;
    t = t.substr(b, e - b);
    const std::string source = UaUtf16ToUtf8(sourceName);
    if (source.empty())
        SaveAppLog(t);
    else
        SaveLogRecord(std::make_shared<TOPCUALogRecord>(source, TDateTime(0), t));
}

void SetOnLogEvent(TOnUaLogEvent callback) {
    GOnLog = callback;
}
void SetOnTagWriteEvent(TOnUaTagWriteEvent callback) {
    GOnWrite = callback;
}
void SetOnActivateSessionEvent(TOnUaSessionEvent callback) {
    GOnActivate = callback;
}
void SetOnCloseSessionEvent(TOnUaSessionEvent callback) {
    GOnClose = callback;
}
void SetOnAddTagErrorEvent(TOnUaAddTagErrorEvent callback) {
    GOnAddTagError = callback;
}

bool CreateSertificate(const char16_t* rootFolder, int replace, int keySize2048) {
    const std::string root = UaUtf16ToUtf8(rootFolder);
    if (root.empty()) return false;
    ForceDirectories(root);
    std::mutex lock;
    std::condition_variable cv;
    int result = 0;  // 1 done, -1 failed
    std::string error;
    THelperLink link(
        [&](const json& m) {
            if (m.value("t", "") == "log") {
                Log(ServerLogSource, m.value("text", ""));
                return;
            }
            if (m.value("t", "") != "certDone") return;
            std::lock_guard g(lock);
            result = m.value("ok", false) ? 1 : -1;
            error = m.value("error", "");
            cv.notify_all();
        },
        [&](int status) {
            std::lock_guard g(lock);
            if (result == 0) {
                result = -1;
                error = fmt::sprintf(UaLibTexts::ProcessEnded, DescribeExit(status));
            }
            cv.notify_all();
        });
    if (!link.Start({}, error)) {
        LogApp(fmt::sprintf(UaLibTexts::CertificateFailed, error));
        return false;
    }
    link.Send(
        {{"t", "cert"}, {"root", root}, {"replace", replace != 0}, {"keySize", keySize2048 ? 2048 : 4096}});
    {
        std::unique_lock g(lock);
        cv.wait_for(g, 300s, [&] { return result != 0; });
        if (result == 0) error = UaLibTexts::NoAnswer;
    }
    link.Close(3000ms);
    struct stat st {};
    const bool ok = result == 1 && stat((root + "/own/certs/certificate.pem").c_str(), &st) == 0 &&
                    stat((root + "/own/private/private_key.pem").c_str(), &st) == 0;
    if (!ok)
        LogApp(fmt::sprintf(UaLibTexts::CertificateFailed,
                            error.empty() ? std::string(UaLibTexts::NoFiles) : error));
    return ok;
}

std::uint32_t InitServer(const TUaServerInit* init) {
    std::lock_guard g(GApiLock);
    if (auto old = CurrentServer()) {
        old->Stop();
        SetCurrentServer(nullptr);
    }
    if (!init) return 0;
    const std::uint32_t value = ++GServerSerial == 0 ? ++GServerSerial : GServerSerial;
    auto server = std::make_shared<TUaServer>(value);
    if (!server->Init(*init)) {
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
    std::lock_guard g(GApiLock);
    auto server = CurrentServer();
    return server && server->Start();
}

void UpdateTagValue(const TItemValue* value) {
    if (!value) return;
    if (auto server = CurrentServer()) server->Update(*value);
}

void StopServers() {
    std::lock_guard g(GApiLock);
    if (auto server = CurrentServer()) server->Stop();
}

void DeinitServers() {
    std::lock_guard g(GApiLock);
    if (auto server = CurrentServer()) {
        server->Stop();
        SetCurrentServer(nullptr);
    }
}

bool ServersRunning() {
    auto server = CurrentServer();
    return server && server->Running();
}

std::uint16_t ServersPort() {
    auto server = CurrentServer();
    return server ? server->Port() : 0;
}

void SetOPCUAHelperFolder(const std::string& folder) {
    std::lock_guard g(GPathsLock);
    GHelperFolder = folder;
}
void SetOPCUANodeBinary(const std::string& path) {
    std::lock_guard g(GPathsLock);
    GNodeBinary = path;
}
std::string GetOPCUAHelperFolder() {
    std::lock_guard g(GPathsLock);
    return GHelperFolder;
}

void OPCUAInitLogs() {
    SetOnLogEvent(&OPCUALogEvent);
}
void OPCUADeinitLogs() {
    SetOnLogEvent(nullptr);
}

}  // namespace orvik
