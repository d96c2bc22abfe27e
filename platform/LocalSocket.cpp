/*
 * Carries packets between processes over Unix-domain sockets and reports failed system calls as
 * returned codes. A listener binds its socket under a private name, renames it to the public path
 * and hands accepted descriptors to connection objects, which own and close them. Readers peek the
 * next packet's size, then receive exactly that many bytes. Sends and peeks share one retry loop
 * that separates a would-block from a real error. The waker's descriptor can join sockets in one
 * poll, so another thread can end the wait.
 */
#include "platform/LocalSocket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/LockFile.h"

namespace orvik::platform {

namespace {

// The length must stay below sizeof(sun_path), 108 on Linux, so the zeroed buffer keeps a
// terminating NUL: 107 bytes pass, 108 are refused.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

int NewSocket() {
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int ConnectTo(int fd, const sockaddr_un& addr) {
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ? 0 : errno;
}

std::string LockPath(const std::string& path) {
    return path + ".lock";
}

// One non-blocking transfer call, made again while a signal interrupts it.
template <typename TCall>
TIoResult Transfer(TCall call) {
    TIoResult result;
    for (;;) {
        const ssize_t n = call();
        if (n >= 0) {
            result.Count = static_cast<std::size_t>(n);
            return result;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            result.WouldBlock = true;
        else
            result.Error = errno;
        return result;
    }
}

}  // namespace

bool IsPeerGone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
}

std::uint32_t EffectiveUserId() {
    return ::geteuid();
}

// ---- Stream pairs, and calls on any socket ----------------------------------------------------

int MakeStreamSocketPair(int (&fds)[2]) {
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0 ? errno : 0;
}

TIoResult SendNoWait(int handle, const void* data, std::size_t count) {
    return Transfer([&] { return ::send(handle, data, count, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

int ShutdownSocket(int handle) {
    return ::shutdown(handle, SHUT_RDWR) != 0 ? errno : 0;
}

// ---- Connection -------------------------------------------------------------------------------

TLocalSocket& TLocalSocket::operator=(TLocalSocket&& other) noexcept {
    if (this != &other) {
        // Overwriting FHandle without this would leak the descriptor held so far.
        Close();
        FHandle = other.FHandle;
        other.FHandle = -1;
    }
    return *this;
}

void TLocalSocket::Close() {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

int TLocalSocket::Connect(const std::string& path) {
    Close();
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return ENAMETOOLONG;
    const int fd = NewSocket();
    if (fd < 0) return errno;
    const int error = ConnectTo(fd, addr);
    if (error != 0) {
        ::close(fd);
        return error;
    }
    FHandle = fd;
    return 0;
}

TIoResult TLocalSocket::Send(const void* data, std::size_t count) {
    return SendNoWait(FHandle, data, count);
}

TIoResult TLocalSocket::PeekSize() {
    // MSG_TRUNC makes the kernel tell the packet's full length, so none is ever cut.
    return Transfer([&] { return ::recv(FHandle, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); });
}

// MSG_TRUNC returns the packet's real length even when count is smaller: a 5-byte packet read with
// count 4 gives n = 5 and ends as EMSGSIZE. The packet is consumed either way. An empty queue
// comes back as EAGAIN in Error, not as WouldBlock.
TIoResult TLocalSocket::Receive(void* data, std::size_t count) {
    TIoResult result;
    ssize_t n;
    do {
        n = ::recv(FHandle, data, count, MSG_TRUNC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        result.Error = errno;
    else if (static_cast<std::size_t>(n) != count)
        result.Error = EMSGSIZE;
    else
        result.Count = count;
    return result;
}

int TLocalSocket::TakeError() {
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(FHandle, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return 0;
    return error;
}

int TLocalSocket::GetPeerCredentials(TPeerCredentials& out) const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel records these at connection time, so a peer that changes user later still shows
    // the old ids.
    if (::getsockopt(FHandle, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
    out.Pid = cred.pid;
    out.Uid = cred.uid;
    out.Gid = cred.gid;
    return 0;
}

// Starts with room for 64 groups and grows when the kernel answers ERANGE, which puts the needed
// byte count in len: 100 groups give len 400 and a resize to 100 entries.
bool TLocalSocket::PeerHasGroup(std::uint32_t gid) const {
    std::vector<gid_t> groups(64);
    socklen_t len = 0;
    for (;;) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(FHandle, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) break;
        // ERANGE without a larger len would repeat the same call forever, so it counts as a
        // failure.
        if (errno != ERANGE || len <= groups.size() * sizeof(gid_t)) return false;
        groups.resize(len / sizeof(gid_t));
    }
    // Drops the unused tail, whose zeros would otherwise match gid 0.
    groups.resize(len / sizeof(gid_t));
    for (gid_t g : groups)
        if (g == gid) return true;
    return false;
}

// ---- Waker and wait ---------------------------------------------------------------------------

TWaker::~TWaker() {
    if (FHandle >= 0) ::close(FHandle);
}

int TWaker::Open() {
    if (FHandle >= 0) return 0;
    FHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return FHandle < 0 ? errno : 0;
}

// Adds one to the eventfd counter; signals sent before a Clear merge, since one read takes the
// whole count and resets it to zero.
bool TWaker::Signal() {
    const std::uint64_t one = 1;
    return ::write(FHandle, &one, sizeof(one)) == sizeof(one);
}

bool TWaker::Clear() {
    std::uint64_t value = 0;
    return ::read(FHandle, &value, sizeof(value)) == sizeof(value);
}

int WaitPoll(std::span<TPollItem> items, int timeoutMs) {
    pollfd local[4];
    std::vector<pollfd> more;
    pollfd* fds = local;
    if (items.size() > std::size(local)) {
        more.resize(items.size());
        fds = more.data();
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // poll skips negative descriptors, so an item left at handle -1 never becomes ready.
        fds[i].fd = items[i].Handle;
        fds[i].events = static_cast<short>(((items[i].Events & pwRead) ? POLLIN : 0) |
                                           ((items[i].Events & pwWrite) ? POLLOUT : 0));
        fds[i].revents = 0;
        // Cleared before the call, so an interrupted or failed wait leaves no stale bits.
        items[i].Ready = 0;
    }
    if (::poll(fds, items.size(), timeoutMs) < 0) return errno == EINTR ? 0 : errno;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const short r = fds[i].revents;
        // Hang-ups and errors arrive unasked: POLLIN with POLLHUP gives 1 | 4 = 5, so data may
        // still be waiting after the peer left.
        items[i].Ready = ((r & POLLIN) ? pwRead : 0) | ((r & POLLOUT) ? pwWrite : 0) |
                         ((r & POLLHUP) ? pwHangup : 0) | ((r & (POLLERR | POLLNVAL)) ? pwError : 0);
    }
    return 0;
}

// ---- Listener ---------------------------------------------------------------------------------

TLocalListener::TOpenResult TLocalListener::Open(const std::string& path, unsigned mode, int& error) {
    // Must come before the lock is taken: Close waits for a lock itself, and when reopening the
    // same path it would block on the one held here.
    Close();
    error = 0;
    const std::string temp = path + "." + std::to_string(::getpid());
    sockaddr_un addr{}, tempAddr{};
    // The private name is longer than the path, so it sets the real limit; both are checked before
    // the lock file is created.
    if (!FillAddress(path, addr) || !FillAddress(temp, tempAddr)) return orPathTooLong;
    // The check, removal and bind below must not interleave with another listener's.
    TLockFile lock;
    lock.AcquireWaiting(LockPath(path));

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return orNotASocket;
        // Only a socket nobody listens on is stale; a live listener keeps its own.
        const int probe = NewSocket();
        if (probe < 0) {
            error = errno;
            return orNoSocket;
        }
        const int refused = ConnectTo(probe, addr);
        ::close(probe);
        // Only a refused connection proves the socket dead; success or another error, such as
        // EAGAIN from a full backlog, leaves the file alone.
        if (refused != ECONNREFUSED) return orInUse;
        ::unlink(path.c_str());
    }

    const int s = NewSocket();
    if (s < 0) {
        error = errno;
        return orNoSocket;
    }
    // Bound under a private name and given its mode before it appears under the public one.
    ::unlink(temp.c_str());
    // The order matters: rename replaces the public name in one step, after listen, so clients
    // never find a socket that refuses them. It keeps the inode, so the final lstat yields the
    // identity that Close compares.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&tempAddr), sizeof(tempAddr)) != 0 ||
        ::chmod(temp.c_str(), static_cast<mode_t>(mode)) != 0 || ::listen(s, SOMAXCONN) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0 || ::lstat(path.c_str(), &st) != 0) {
        error = errno;
        ::close(s);
        ::unlink(temp.c_str());
        return orCannotListen;
    }
    FHandle = s;
    FPath = path;
    FDevice = st.st_dev;
    FInode = st.st_ino;
    FGroup = st.st_gid;
    return orOpened;
}

void TLocalListener::Close() {
    if (FHandle < 0) return;
    ::close(FHandle);
    FHandle = -1;
    TLockFile lock;
    // Covers the compare and the unlink, so that a listener opening the same path cannot swap the
    // file between them.
    lock.AcquireWaiting(LockPath(FPath));
    // Only our own socket file goes; another listener may have made the one there now.
    struct stat st {};
    if (::lstat(FPath.c_str(), &st) == 0 && st.st_dev == FDevice && st.st_ino == FInode)
        ::unlink(FPath.c_str());
}

TLocalListener::TAcceptResult TLocalListener::Accept(TLocalSocket& client, int& error) {
    const int fd = ::accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
        client = TLocalSocket(fd);
        error = 0;
        return arAccepted;
    }
    error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO)
        return arNone;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) return arBusy;
    return arFailed;
}

}  // namespace orvik::platform
