/*
 * Wraps a few system calls that describe the computer and the process. The functions are
 * independent and share no state; a failed call comes back as an errno value, an empty result or
 * zero.
 */
#include "platform/SysInfoCalls.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik::platform {

int GetFileSystemStats(const std::string& path, TFileSystemStats& stats) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return errno;
    // Written only after the call succeeded, so on an error the caller's earlier figures stay.
    stats.Blocks = st.f_blocks;
    stats.FreeBlocks = st.f_bfree;
    stats.FragmentSize = st.f_frsize;
    stats.FileSystemId = st.f_fsid;
    return 0;
}

std::string GetMachineName() {
    struct utsname u {};
    if (::uname(&u) != 0) return {};
    return u.machine;
}

unsigned OnlineProcessorCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, which a plain cast would turn into a huge count.
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

bool IsEffectiveRoot() {
    return ::geteuid() == 0;
}

std::vector<std::pair<std::string, std::string>> GetInterfaceAddresses() {
    std::vector<std::pair<std::string, std::string>> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const struct ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface can be listed without an address, and the family is read through that
        // pointer next.
        if (!a->ifa_addr || !a->ifa_name) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST] = {};
        // NI_NUMERICHOST keeps this from asking a name server. An address that cannot be written
        // as text is skipped and the rest still listed.
        if (::getnameinfo(a->ifa_addr, size, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        out.emplace_back(a->ifa_name, host);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace orvik::platform
