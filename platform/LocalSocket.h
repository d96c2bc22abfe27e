#pragma once
// Unix-domain SOCK_SEQPACKET sockets for the log socket: a listener at a path of the data folder,
// connections that know their peer's credentials, a wake-up handle and a wait over several handles;
// and the stream socket pairs a parent shares with a child. No logging: failures return errno-like
// codes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace orvik::platform {

// A failed transfer that means the peer has gone rather than a fault.
bool IsPeerGone(int error);
// The effective user of this process.
std::uint32_t EffectiveUserId();

struct TPeerCredentials {
    std::int32_t Pid = 0;
    std::uint32_t Uid = 0;
    std::uint32_t Gid = 0;
};

// The outcome of one non-blocking transfer.
struct TIoResult {
    std::size_t Count = 0;    // bytes moved (of a peek: the size of the next packet; 0: the peer closed)
    int Error = 0;            // errno-like; 0 on success
    bool WouldBlock = false;  // nothing could move now
};

// A connected pair of Unix-domain stream sockets, blocking, both ends close-on-exec: 0 or an
// errno-like code.
int MakeStreamSocketPair(int (&fds)[2]);
// One send on any socket that never blocks, whatever the socket's mode, and never raises SIGPIPE.
TIoResult SendNoWait(int handle, const void* data, std::size_t count);
// Ends both directions, so a read blocked on the socket, here or at the peer, sees the end: 0 or an
// errno-like code.
int ShutdownSocket(int handle);

// One connection; closes its socket when it goes.
class TLocalSocket {
public:
    TLocalSocket() = default;
    explicit TLocalSocket(int handle) : FHandle(handle) {}
    TLocalSocket(TLocalSocket&& other) noexcept : FHandle(other.FHandle) { other.FHandle = -1; }
    TLocalSocket& operator=(TLocalSocket&& other) noexcept;
    TLocalSocket(const TLocalSocket&) = delete;
    TLocalSocket& operator=(const TLocalSocket&) = delete;
    ~TLocalSocket() { Close(); }

    bool IsValid() const { return FHandle >= 0; }
    int GetHandle() const { return FHandle; }
    void Close();

    // A new non-blocking, close-on-exec socket connected to the listener at path: 0, or an errno-like
    // code (ENAMETOOLONG: the path does not fit a socket address; ECONNREFUSED: nobody listens).
    int Connect(const std::string& path);
    // One packet, without raising SIGPIPE.
    TIoResult Send(const void* data, std::size_t count);
    // The size of the next packet, left in place.
    TIoResult PeekSize();
    // Takes the next packet, which must be exactly count bytes long (EMSGSIZE otherwise).
    TIoResult Receive(void* data, std::size_t count);
    // The socket's pending error (SO_ERROR), 0 when none or when it cannot be read.
    int TakeError();
    // 0 or an errno-like code.
    int GetPeerCredentials(TPeerCredentials& out) const;
    // Whether the peer's supplementary groups hold gid; false when they cannot be read.
    bool PeerHasGroup(std::uint32_t gid) const;

private:
    int FHandle = -1;
};

// A wake-up handle (an eventfd): readable while signalled.
class TWaker {
public:
    TWaker() = default;
    TWaker(const TWaker&) = delete;
    TWaker& operator=(const TWaker&) = delete;
    ~TWaker();
    // 0 or an errno-like code.
    int Open();
    bool Signal();
    bool Clear();
    int GetHandle() const { return FHandle; }

private:
    int FHandle = -1;
};

// Readiness bits of a wait.
inline constexpr unsigned pwRead = 1;
inline constexpr unsigned pwWrite = 2;
inline constexpr unsigned pwHangup = 4;
inline constexpr unsigned pwError = 8;

struct TPollItem {
    int Handle = -1;
    unsigned Events = 0;  // pwRead, pwWrite; hang-ups and errors are always reported
    unsigned Ready = 0;
};

// Waits until an item is ready or timeoutMs has passed (-1: no limit) and fills Ready: 0, or an
// errno-like code. A wait a signal interrupted returns 0 with nothing ready.
int WaitPoll(std::span<TPollItem> items, int timeoutMs);

// A listening socket at a path; the file at the path is serialised between listeners of all
// processes through "<path>.lock".
class TLocalListener {
public:
    enum TOpenResult { orOpened, orPathTooLong, orNotASocket, orInUse, orNoSocket, orCannotListen };
    enum TAcceptResult { arAccepted, arNone, arBusy, arFailed };

    TLocalListener() = default;
    TLocalListener(const TLocalListener&) = delete;
    TLocalListener& operator=(const TLocalListener&) = delete;
    ~TLocalListener() { Close(); }

    // Listens (non-blocking, close-on-exec) at path with the file mode. A socket file nobody listens
    // on is replaced; a live one or a file of another kind is left alone. The file appears under
    // path only once it has its mode and listens. error: the errno-like code of orNoSocket and
    // orCannotListen.
    TOpenResult Open(const std::string& path, unsigned mode, int& error);
    // Stops listening; removes the file at the path only while it is still the one Open made.
    void Close();
    bool IsOpen() const { return FHandle >= 0; }
    int GetHandle() const { return FHandle; }
    // The group owning the socket file.
    std::uint32_t GetGroup() const { return FGroup; }
    // Takes a waiting client (non-blocking, close-on-exec). arNone: nothing to take now, or the
    // client gave up; arBusy: out of descriptors or memory for now. error: the code of arBusy and
    // arFailed.
    TAcceptResult Accept(TLocalSocket& client, int& error);

private:
    int FHandle = -1;
    std::string FPath;
    std::uint64_t FDevice = 0;  // identity of the socket file made
    std::uint64_t FInode = 0;
    std::uint32_t FGroup = 0;
};

}  // namespace orvik::platform
