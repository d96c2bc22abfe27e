/*
 * Turns a file into a lock through flock. Both acquire calls go through Take, which opens or
 * creates the file, locks it and keeps the descriptor until Release. The file is left in place, so
 * later holders lock the same one, and the kernel drops the lock when a holder dies.
 */
#include "platform/LockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik::platform {

bool TLockFile::Acquire(const std::string& path, std::string* error) {
    return Take(path, false, error);
}

bool TLockFile::AcquireWaiting(const std::string& path, std::string* error) {
    return Take(path, true, error);
}

bool TLockFile::Take(const std::string& path, bool wait, std::string* error) {
    // Drops any lock this object holds first, even if the new one then cannot be taken.
    Release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    int rc;
    // A signal may end the wait early: wait again.
    while ((rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        const int e = errno;
        ::close(fd);
        if (error) *error = std::strerror(e);
        errno = e;
        return false;
    }
    FFd = fd;
    return true;
}

void TLockFile::Release() {
    if (FFd >= 0) {
        ::flock(FFd, LOCK_UN);
        ::close(FFd);
        FFd = -1;
    }
}

bool TLockFile::IsHeld(const std::string& path) {
    // Without O_CREAT, asking about a missing file does not create it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // flock locks belong to the open file description, so our own holder conflicts too.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace orvik::platform
