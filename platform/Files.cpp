/*
 * Wraps POSIX file calls so that errors come back as return values and results through reference
 * parameters. Descriptors handed out belong to the caller, who ends them with CloseFile;
 * ReadWholeFile opens and closes its own. It reads through ReadSome and so shares its retry after
 * a signal.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvik::platform {

namespace {
TFileStatus StatusOf(const struct stat& st) {
    TFileStatus status;
    if (S_ISREG(st.st_mode))
        status.Kind = TFileKind::Regular;
    else if (S_ISDIR(st.st_mode))
        status.Kind = TFileKind::Directory;
    else if (S_ISFIFO(st.st_mode))
        status.Kind = TFileKind::Fifo;
    else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        status.Kind = TFileKind::Device;
    else if (S_ISSOCK(st.st_mode))
        status.Kind = TFileKind::Socket;
    // A negative size would turn into a huge unsigned number, so it becomes 0.
    status.Size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    status.Links = static_cast<std::uint64_t>(st.st_nlink);
    return status;
}
}  // namespace

int ReadWholeFile(const std::string& path, std::string& data) {
    data.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    char buffer[65536];
    int error = 0;
    // Reads until a read returns nothing instead of relying on the reported size, which is 0 for
    // many /proc entries.
    for (;;) {
        std::size_t got = 0;
        error = ReadSome(fd, buffer, sizeof buffer, got);
        if (error != 0 || got == 0) break;
        data.append(buffer, got);
    }
    ::close(fd);
    // After a failure the caller gets no partial content.
    if (error != 0) data.clear();
    return error;
}

int GetFileStatus(const std::string& path, TFileStatus& status) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    status = StatusOf(st);
    return 0;
}

int GetFileStatus(int fd, TFileStatus& status) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    status = StatusOf(st);
    return 0;
}

int OpenForReading(const std::string& path, int& fd) {
    // O_NONBLOCK stays set on the descriptor, so a later ReadSome on a FIFO that has a writer but
    // no data returns EAGAIN.
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int CreateFile(const std::string& path, const TCreateFile& how, int& fd) {
    // Append without Exclusive still empties an existing file first. The mode applies only to a
    // newly created file, and the umask narrows it.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (how.Exclusive ? O_EXCL : O_TRUNC) | (how.Append ? O_APPEND : 0);
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(how.Mode));
    return fd < 0 ? errno : 0;
}

int ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int WriteAll(int fd, std::string_view data, std::size_t& written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4
        // with 6 left.
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

int SyncFile(int fd) {
    return ::fsync(fd) != 0 ? errno : 0;
}

int CloseFile(int fd) {
    // Not retried on EINTR: Linux has already released the number, and a second close could hit a
    // descriptor just opened by another thread.
    return ::close(fd) != 0 ? errno : 0;
}

int MakePipe(int (&fds)[2]) {
    return ::pipe2(fds, O_CLOEXEC) != 0 ? errno : 0;
}

bool IsReadable(const std::string& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

void WriteStdErr(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Stopping at 0 as well keeps a write that makes no progress from looping forever.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

int MakeDirectory(const std::string& path, unsigned mode) {
    // An existing folder gives EEXIST and keeps its mode.
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return errno;
    // mkdir applies the umask and drops set-group-id: the mode is set again as asked.
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0 ? errno : 0;
}

}  // namespace orvik::platform
