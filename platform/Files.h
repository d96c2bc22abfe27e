#pragma once
// Files through descriptors: every one opened close-on-exec, so a child forked by another thread
// never inherits it. Failures are returned as errno values (0: done).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::platform {

// Reads a file whole (for small files: /proc entries, settings, keys).
int ReadWholeFile(const std::string& path, std::string& data);

enum class TFileKind : std::uint8_t { Regular, Directory, Fifo, Device, Socket, Other };
struct TFileStatus {
    TFileKind Kind = TFileKind::Other;
    std::uint64_t Size = 0;
    std::uint64_t Links = 0;
};
// What the path names, following links.
int GetFileStatus(const std::string& path, TFileStatus& status);
int GetFileStatus(int fd, TFileStatus& status);

// Opens for reading without waiting (a FIFO or a terminal put at the path) and without becoming
// the controlling terminal.
int OpenForReading(const std::string& path, int& fd);
// Creates a file for writing with the mode given. Exclusive: fails with EEXIST when it exists
// (claims a name atomically); otherwise an existing file is truncated.
struct TCreateFile {
    unsigned Mode = 0640;
    bool Exclusive = false;
    bool Append = false;
};
int CreateFile(const std::string& path, const TCreateFile& how, int& fd);
// One read; 0 bytes at the end of the file. Interrupted reads are retried.
int ReadSome(int fd, char* buffer, std::size_t size, std::size_t& got);
// Writes everything unless an error stops it; written counts what went out either way.
int WriteAll(int fd, std::string_view data, std::size_t& written);
// Flushes the data to the disk.
int SyncFile(int fd);
int CloseFile(int fd);
// A pipe with both ends close-on-exec: fds[0] reads, fds[1] writes.
int MakePipe(int (&fds)[2]);
// Whether this process may read path (list it, for a folder).
bool IsReadable(const std::string& path);
// Writes to standard error, as much as it takes (a failure is ignored). Async-signal-safe.
void WriteStdErr(std::string_view text);

// Creates one folder and gives it exactly the mode (set-group-id included, whatever the umask).
int MakeDirectory(const std::string& path, unsigned mode);

}  // namespace orvik::platform
