/*
 * Runs the file helpers against real temporary directories and checks that failures come back as
 * errno values, that descriptors are closed on exec and that path kinds are told apart. Failures
 * are provoked with missing paths, a directory in place of a file, and descriptor -1.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/TestSupport.h"

namespace orvik::platform {

TEST(Files, FailuresComeBackAsErrnoValues) {
    const std::string dir = test::MakeTempDir("files");
    // Filled beforehand, so the check below proves that a failed read empties the caller's string.
    std::string data = "stale";
    EXPECT_EQ(ReadWholeFile(dir + "/missing", data), ENOENT);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(ReadWholeFile(dir, data), EISDIR);

    TFileStatus status;
    EXPECT_EQ(GetFileStatus(dir + "/missing", status), ENOENT);
    EXPECT_EQ(GetFileStatus(-1, status), EBADF);
    int fd = -1;
    EXPECT_EQ(OpenForReading(dir + "/missing", fd), ENOENT);
    EXPECT_EQ(MakeDirectory(dir + "/missing/child", 0700), ENOENT);
    EXPECT_EQ(MakeDirectory(dir, 0700), EEXIST);
    std::size_t n = 0;
    EXPECT_EQ(WriteAll(-1, "x", n), EBADF);
    EXPECT_EQ(n, 0u);
}

TEST(Files, ExclusiveCreateRefusesAnExistingFileAndNoDescriptorOutlivesExec) {
    const std::string path = test::MakeTempDir("files") + "/claimed.txt";
    int fd = -1;
    ASSERT_EQ(CreateFile(path, {.Mode = 0600, .Exclusive = true}, fd), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(CloseFile(fd), 0);
    int second = -1;
    EXPECT_EQ(CreateFile(path, {.Mode = 0600, .Exclusive = true}, second), EEXIST);
    // A refused creation must leave -1 here, so that it cannot be mistaken for an open descriptor.
    EXPECT_EQ(second, -1);
    ASSERT_EQ(OpenForReading(path, fd), 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(CloseFile(fd), 0);
}

TEST(Files, KindsOtherThanRegularAreToldApart) {
    const std::string dir = test::MakeTempDir("files");
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    struct Case {
        std::string Path;
        TFileKind Kind;
    };
    for (const auto& c : std::vector<Case>{{dir, TFileKind::Directory},
                                           {dir + "/fifo", TFileKind::Fifo},
                                           {"/dev/null", TFileKind::Device}}) {
        TFileStatus status;
        ASSERT_EQ(GetFileStatus(c.Path, status), 0) << c.Path;
        EXPECT_EQ(status.Kind, c.Kind) << c.Path;
    }
    // The FIFO has no writer: opening it must not wait for one.
    int fd = -1;
    ASSERT_EQ(OpenForReading(dir + "/fifo", fd), 0);
    EXPECT_EQ(CloseFile(fd), 0);
}

TEST(Files, DirectoryModeIgnoresTheUmask) {
    const std::string path = test::MakeTempDir("files") + "/shared";
    // Under this mask a plain mkdir could give at most 02700 for the requested 02770. The mask
    // belongs to the whole process, so it is put back before the first ASSERT, which would leave
    // the function early.
    const mode_t old = ::umask(077);
    const int error = MakeDirectory(path, 02770);
    ::umask(old);
    ASSERT_EQ(error, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits but keeps setgid (02000) in the comparison.
    EXPECT_EQ(st.st_mode & 07777, 02770u);
}

}  // namespace orvik::platform
