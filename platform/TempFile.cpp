/*
 * Keeps data in a file without a lasting name, read and written at explicit offsets, so no file
 * position is shared between calls. Create must succeed before the other operations; calling it
 * again drops the old file and its data. Close may be repeated, as the handle returns to -1.
 */
#include "platform/TempFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace orvik::platform {

int TTempFile::Create() {
    Close();
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    // With O_TMPFILE, O_EXCL keeps the file from being linked to a name later.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without O_TMPFILE: a named file, unlinked at once.
        std::string name = dir + "/PMMXXXXXX";
        // mkostemp replaces the X characters in name itself, which gives unlink the real path.
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return errno;
        ::unlink(name.c_str());
    }
    FHandle = fd;
    return 0;
}

void TTempFile::Close() {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
}

int TTempFile::WriteAt(std::uint64_t offset, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(FHandle, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may be partial: if 6 of 10 bytes went out, the next pass writes 4 at offset + 6.
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::size_t TTempFile::ReadAt(std::uint64_t offset, void* data, std::size_t count) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(FHandle, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // End of file and a real error both stop here, so a short count does not tell them apart.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

bool TTempFile::Truncate() {
    return ::ftruncate(FHandle, 0) == 0;
}

}  // namespace orvik::platform
