#pragma once
// An unnamed temporary file (gone once closed) for data too large to hold in memory.
// No logging: failures return errno-like codes.
#include <cstddef>
#include <cstdint>

namespace orvik::platform {

class TTempFile {
public:
    TTempFile() = default;
    TTempFile(const TTempFile&) = delete;
    TTempFile& operator=(const TTempFile&) = delete;
    ~TTempFile() { Close(); }

    // A new file in $TMPDIR (or /tmp), close-on-exec, owner-only: 0, or an errno-like code.
    int Create();
    bool IsOpen() const { return FHandle >= 0; }
    void Close();
    // Writes all count bytes at the offset: 0, or an errno-like code.
    int WriteAt(std::uint64_t offset, const void* data, std::size_t count);
    // Reads up to count bytes from the offset; the bytes read (fewer at the end or on an error).
    std::size_t ReadAt(std::uint64_t offset, void* data, std::size_t count);
    // Cuts the file to nothing; false when it cannot.
    bool Truncate();

private:
    int FHandle = -1;
};

}  // namespace orvik::platform
