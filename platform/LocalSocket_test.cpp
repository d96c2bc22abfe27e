#include "platform/LocalSocket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace orvik::platform {

namespace {

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t Inode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A connected pair through a listener at path: the client's end and the server's.
void Connect(TLocalListener& listener, const std::string& path, TLocalSocket& client, TLocalSocket& server) {
    int error = 0;
    ASSERT_EQ(listener.Open(path, 0660, error), TLocalListener::orOpened) << error;
    ASSERT_EQ(client.Connect(path), 0);
    ASSERT_EQ(listener.Accept(server, error), TLocalListener::arAccepted) << error;
}

}  // namespace

TEST(LocalSocket, PathsThatDoNotFitASocketAddressAreRefusedWithoutTouchingTheFolder) {
    const std::string dir = test::MakeTempDir("long");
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
        ASSERT_EQ(::link(path.c_str(), kept.c_str()), 0);
        listener.Close();
        EXPECT_FALSE(Exists(path));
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
    EXPECT_EQ(server.Receive(buffer, 4).Error, EMSGSIZE) << "a packet is never cut";

    client.Close();
    const TIoResult end = server.PeekSize();
    EXPECT_EQ(end.Error, 0);
    EXPECT_EQ(end.Count, 0u) << "the peer closed";
    const TIoResult sent = server.Send("x", 1);
    EXPECT_TRUE(IsPeerGone(sent.Error)) << sent.Error;
    EXPECT_FALSE(IsPeerGone(EMSGSIZE));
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

    const int closed = ::dup(waker.GetHandle());
    ::close(closed);
    TPollItem items[2] = {{waker.GetHandle(), pwRead}, {closed, pwRead}};
    EXPECT_EQ(WaitPoll(items, -1), 0);
    EXPECT_EQ(items[0].Ready, 0u);
    EXPECT_EQ(items[1].Ready, pwError);
}

}  // namespace orvik::platform
