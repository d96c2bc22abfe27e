#pragma once
// Finding OPC DA servers and resolving a server's ProgID: from the machine's class keys (the
// registry) or from the layer's OPC server list class. Free functions; nothing is kept between calls.
// There is no remote registry and no DCOM here: a host other than this computer cannot be reached.
#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "com/ComTypes.h"
#include "foundation/Exceptions.h"
#include "servers/OpcUtils.h"

namespace orvik {

namespace OpcEnumTexts {
inline constexpr const char* CannotFindServer = "Cannot find server %s";
inline constexpr const char* ClassNotRegistered = "Class not registered";
inline constexpr const char* OnHost = " on %s";
inline constexpr const char* CouldNotConnectRegistry = "Could not connect to registry on %s";
// Any activation on another computer: the servers of this process are the only ones.
inline constexpr const char* NoDcom =
    "Cannot reach %s: remote OPC DA servers need DCOM, which this system does not have";
}  // namespace OpcEnumTexts

// The DA versions a server declares, by TOpcDataAccessType.
struct TOpcDataAccessTypes {
    std::bitset<3> Bits;
    bool Has(TOpcDataAccessType t) const { return Bits.test(static_cast<std::size_t>(t)); }
    TOpcDataAccessTypes& Add(TOpcDataAccessType t) {
        Bits.set(static_cast<std::size_t>(t));
        return *this;
    }
    friend bool operator==(const TOpcDataAccessTypes&, const TOpcDataAccessTypes&) = default;
};

struct TOpcServerInfo {
    CLSID Clsid;
    std::string ProgID;
    std::string UserType;
    std::string VerIndProgID;
    std::string Vendor;
    TOpcDataAccessTypes DaTypes;
};
using TOpcServerList = std::vector<TOpcServerInfo>;

class EOpcEnum : public Exception {
public:
    using Exception::Exception;
};
// The registry of a host could not be opened.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// Option bits of GetOpcServers and GetServerInfo.
inline constexpr std::uint8_t OpcEnumOldStyle = 1;    // registry search: old-style registrations too
inline constexpr std::uint8_t OpcEnumUseOpcEnum = 2;  // the server list class instead of the registry

// The searched categories; the index is the TOpcDataAccessType a hit adds.
extern const CATID OpcDaCategories[3];

// Empty, the computer's name (any case), "localhost", "127.0.0.1" or "::1".
bool IsLocalHost(const std::string& host);
// Appends the servers of host to list.
void GetOpcServers(const std::string& host, TOpcServerList& list, std::uint8_t options);
// Resolves progID on host.
void GetServerInfo(const std::string& host, const std::string& progID, CLSID& clsid, std::string& description,
                   std::string& vendor, std::uint8_t options);
void GetServerInfoWithOpcEnum(const std::string& host, const std::string& progID, CLSID& clsid,
                              std::string& description);

}  // namespace orvik
