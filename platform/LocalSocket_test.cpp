/*
 * Exercises the listener, connections, stream pairs, waker and poll wait against real kernel
 * sockets inside one process. Tests that need files make their own temporary folder. The Connect
 * helper opens a listener, connects and only then accepts, which works on one thread because the
 * kernel completes a connection into the listener's queue. Several checks depend on what an
 * earlier step left in a queue or at a path, so their order within a test counts.
 */
#include "platform/LocalSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvik::platform {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// 0 stands for a missing file, so a comparison with an inode taken earlier also fails when the
// path is gone.
std::uint64_t Inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A connected pair through a listener at path: the client's end and the server's.
void Connect(TLocalListener& listener, const std::string& path, TLocalSocket& client, TLocalSocket& server) {
    int error = 0;
    // A failed ASSERT_EQ ends only this helper, so the caller wraps it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(listener.Open(path, 0660, error), TLocalListener::orOpened) << error;
    ASSERT_EQ(client.Connect(path), 0);
    ASSERT_EQ(listener.Accept(server, error), TLocalListener::arAccepted) << error;
}

}  // namespace

TEST(LocalSocket, PathsThatDoNotFitASocketAddressAreRefusedWithoutTouchingTheFolder) {
    const std::string dir = test::MakeTempDir("long");
    // Keeps the subtraction below from wrapping around: at 89 bytes, the shortest path still gets
    // 107 - 89 - 1 = 17 letters.
    ASSERT_LT(dir.size(), 90u);
    // 107 bytes fit the address itself, but not the private name it is bound under first.
    for (const std::size_t length : {std::size_t(107), std::size_t(108), std::size_t(300)}) {
        const std::string path = dir + "/" + std::string(length - dir.size() - 1, 'p');
        ASSERT_EQ(path.size(), length);
        TLocalListener listener;
        int error = 0;
        EXPECT_EQ(listener.Open(path, 0660, error), TLocalListener::orPathTooLong) << length;
        EXPECT_FALSE(listener.IsOpen());
        EXPECT_FALSE(Exists(path + ".lock")) << "a refused path leaves nothing behind";
        // Connect uses no private name, so a 107-byte path fits it and only 108 and more are
        // refused.
        if (length >= 108) {
            TLocalSocket client;
            EXPECT_EQ(client.Connect(path), ENAMETOOLONG);
            EXPECT_FALSE(client.IsValid());
        }
    }
}

TEST(LocalSocket, ConnectToAMissingOrDeadSocketFails) {
    const std::string dir = test::MakeTempDir("connect");
    TLocalSocket client;
    EXPECT_EQ(client.Connect(dir + "/missing"), ENOENT);
    EXPECT_FALSE(client.IsValid());

    // A socket file nobody listens on any more.
    const std::string path = dir + "/dead";
    {
        TLocalListener listener;
        int error = 0;
        ASSERT_EQ(listener.Open(path, 0660, error), TLocalListener::orOpened);
        const std::string kept = dir + "/kept";
        // The hard link keeps the socket's inode alive under a second name, since Close unlinks
        // only the path it listened at.
        ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
        listener.Close();
        EXPECT_FALSE(Exists(path));
        // Puts the dead socket back. The listener's destructor does not remove it, because Close
        // returns at once on a handle already closed.
        ASSERT_EQ(::rename(kept.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(client.Connect(path), ECONNREFUSED);
    EXPECT_FALSE(client.IsValid());
}

TEST(LocalSocket, AnOccupiedPathIsLeftAloneAndCloseRemovesOnlyItsOwnFile) {
    const std::string dir = test::MakeTempDir("occupied");
    const std::string path = dir + "/sock";
    TLocalListener first;
    int error = 0;
    ASSERT_EQ(first.Open(path, 0660, error), TLocalListener::orOpened);
    const std::uint64_t live = Inode(path);
    {
        // A refused Open never sets its handle, so the destructor at the end of this block touches
        // no file.
        TLocalListener second;
        EXPECT_EQ(second.Open(path, 0660, error), TLocalListener::orInUse);
        EXPECT_FALSE(second.IsOpen());
    }
    EXPECT_EQ(Inode(path), live) << "a live listener keeps its socket";

    const std::string file = dir + "/file";
    test::WriteFile(file, "keep");
    TLocalListener other;
    EXPECT_EQ(other.Open(file, 0660, error), TLocalListener::orNotASocket);
    EXPECT_EQ(test::ReadFile(file), "keep");

    // The first listener's file went away and a second listener made its own there: closing the
    // first must not remove the second's.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    TLocalListener second;
    ASSERT_EQ(second.Open(path, 0660, error), TLocalListener::orOpened);
    // The first listener still listens on its unlinked socket; its Close finds another inode at
    // the path and leaves it.
    first.Close();
    EXPECT_TRUE(Exists(path));
    TLocalSocket client;
    EXPECT_EQ(client.Connect(path), 0);
}

TEST(LocalSocket, PeerCredentialsAndTransferErrorsOnARealPair) {
    const std::string path = test::MakeTempDir("pair") + "/sock";
    TLocalListener listener;
    TLocalSocket client, server;
    ASSERT_NO_FATAL_FAILURE(Connect(listener, path, client, server));

    TPeerCredentials cred;
    ASSERT_EQ(server.GetPeerCredentials(cred), 0);
    EXPECT_EQ(cred.Pid, ::getpid());
    EXPECT_EQ(cred.Uid, ::geteuid());
    EXPECT_EQ(cred.Uid, EffectiveUserId());
    EXPECT_EQ(cred.Gid, ::getegid());
    // A first call with size 0 only counts the groups; the max with 0 turns a failure's -1 into an
    // empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(
        static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (gid_t g : groups) EXPECT_TRUE(server.PeerHasGroup(g)) << g;
    TLocalSocket closed;
    EXPECT_EQ(closed.GetPeerCredentials(cred), EBADF);

    int error = 0;
    TLocalSocket none;
    EXPECT_EQ(listener.Accept(none, error), TLocalListener::arNone);
    EXPECT_FALSE(none.IsValid());

    EXPECT_TRUE(server.PeekSize().WouldBlock);
    ASSERT_EQ(client.Send("hello", 5).Count, 5u);
    const TIoResult next = server.PeekSize();
    EXPECT_EQ(next.Count, 5u);
    char buffer[8];
    // The peek left the packet queued, so this call meets all 5 bytes. The mismatch still consumes
    // it; otherwise the peek after the close would show 5 instead of the end.
    EXPECT_EQ(server.Receive(buffer, 4).Error, EMSGSIZE) << "a packet is never cut";

    client.Close();
    const TIoResult end = server.PeekSize();
    EXPECT_EQ(end.Error, 0);
    EXPECT_EQ(end.Count, 0u) << "the peer closed";
    const TIoResult sent = server.Send("x", 1);
    EXPECT_TRUE(IsPeerGone(sent.Error)) << sent.Error;
    EXPECT_FALSE(IsPeerGone(EMSGSIZE));
}

TEST(LocalSocket, AStreamPairTalksBothWaysNeverBlocksASendAndShutdownEndsBothDirections) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(MakeStreamSocketPair(fds), 0);
    const TLocalSocket parent(fds[0]), child(fds[1]);  // close at scope end
    for (const int fd : fds) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "no other child may inherit an end";
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the child gets a blocking end";
    }
    char buf[8];
    ASSERT_EQ(SendNoWait(fds[0], "ping", 4).Count, 4u);
    EXPECT_EQ(::read(fds[1], buf, sizeof buf), 4);
    ASSERT_EQ(SendNoWait(fds[1], "pong", 4).Count, 4u);
    EXPECT_EQ(::read(fds[0], buf, sizeof buf), 4);

    // The socket is blocking, yet a send into a full buffer comes back at once.
    const std::string chunk(65536, 'x');
    // Counts what really went in, since a stream send may take only part of a chunk.
    std::size_t queued = 0;
    TIoResult sent;
    while ((sent = SendNoWait(fds[0], chunk.data(), chunk.size())).Count > 0) queued += sent.Count;
    EXPECT_TRUE(sent.WouldBlock);
    EXPECT_EQ(sent.Error, 0);

    // A reader blocked on this end wakes with the end, and the peer reads what was queued, then the end.
    long ownRead = -1;
    // The result is 0 whether the thread reaches read before or after the shutdown, so the test
    // needs no timing.
    std::thread reader([&] { ownRead = ::read(fds[0], buf, sizeof buf); });
    ASSERT_EQ(ShutdownSocket(fds[0]), 0);
    reader.join();
    EXPECT_EQ(ownRead, 0);
    std::string big(chunk.size(), '\0');
    std::size_t drained = 0;
    // Ends on 0, the end of stream, which comes only after the queued bytes; without the shutdown
    // this blocking read would hang.
    for (ssize_t n; (n = ::read(fds[1], big.data(), big.size())) > 0;) drained += static_cast<std::size_t>(n);
    EXPECT_EQ(drained, queued);
    EXPECT_TRUE(IsPeerGone(SendNoWait(fds[1], "x", 1).Error));
    EXPECT_EQ(ShutdownSocket(-1), EBADF);
}

TEST(LocalSocket, WaitReportsTheWakerAndBadHandles) {
    TWaker waker;
    ASSERT_EQ(waker.Open(), 0);
    TPollItem item{waker.GetHandle(), pwRead};
    EXPECT_EQ(WaitPoll({&item, 1}, 0), 0);
    EXPECT_EQ(item.Ready, 0u);
    ASSERT_TRUE(waker.Signal());
    EXPECT_EQ(WaitPoll({&item, 1}, -1), 0);
    EXPECT_EQ(item.Ready, pwRead);
    ASSERT_TRUE(waker.Clear());
    EXPECT_FALSE(waker.Clear()) << "nothing left to clear";

    // Duplicating and closing yields a number that names no open descriptor.
    const int closed = ::dup(waker.GetHandle());
    ::close(closed);
    TPollItem items[2] = {{waker.GetHandle(), pwRead}, {closed, pwRead}};
    // poll reports a bad descriptor as POLLNVAL without waiting, so even an unlimited wait
    // returns, and WaitPoll maps it to pwError.
    EXPECT_EQ(WaitPoll(items, -1), 0);
    EXPECT_EQ(items[0].Ready, 0u);
    EXPECT_EQ(items[1].Ready, pwError);
}

}  // namespace orvik::platform
