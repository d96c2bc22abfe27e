#pragma once
// Named, process-wide locks as flock'ed files: "the lock exists" means a live process holds it.
#include <string>

namespace orvik::platform {

class TLockFile {
public:
    TLockFile() = default;
    TLockFile(const TLockFile&) = delete;
    TLockFile& operator=(const TLockFile&) = delete;
    ~TLockFile() { Release(); }

    // Creates the file when missing and takes it exclusively without waiting. On failure returns
    // false with errno's text in error (EWOULDBLOCK: another holder).
    bool Acquire(const std::string& path, std::string* error = nullptr);
    // The same, but waits while another holder has it.
    bool AcquireWaiting(const std::string& path, std::string* error = nullptr);
    void Release();
    bool Held() const { return FFd >= 0; }

    // True while some process (this one included) holds the lock of that file.
    static bool IsHeld(const std::string& path);

private:
    bool Take(const std::string& path, bool wait, std::string* error);
    int FFd = -1;
};

}  // namespace orvik::platform
