#pragma once
// The system calls behind the computer information sources. Failures are returned, never logged.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvik::platform {

struct TFileSystemStats {
    std::uint64_t Blocks = 0;        // in fragments
    std::uint64_t FreeBlocks = 0;    // in fragments
    std::uint64_t FragmentSize = 0;  // bytes
    std::uint64_t FileSystemId = 0;
};
// The figures of the file system mounted at (or holding) the path; an errno value, 0 when done.
int GetFileSystemStats(const std::string& path, TFileSystemStats& stats);

// The kernel's machine name ("x86_64", "aarch64"...); empty when the kernel does not answer.
std::string GetMachineName();
// Processors online now; 0 when unknown.
unsigned OnlineProcessorCount();
// The process acts as root.
bool IsEffectiveRoot();

// Every numeric IPv4 and IPv6 address of the interfaces: (interface name, address), in the order
// the system lists them. Empty when the list cannot be read.
std::vector<std::pair<std::string, std::string>> GetInterfaceAddresses();

}  // namespace orvik::platform
