#pragma once
// The physical network adapters (interfaces of /sys/class/net backed by a device) and their
// traffic rates, from the kernel's statistics counters between two collections.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class TNetworkAdapterInfo {
public:
    enum TStat { BytesIn, BytesOut, PacketsIn, PacketsOut, ErrorsIn, ErrorsOut, StatCount };

    const std::string& GetAdapterName() const { return FAdapterName; }
    const std::string& GetDescription() const { return FDescription; }
    const std::string& GetProductName() const { return FProductName; }
    const std::string& GetMacAddress() const { return FMacAddress; }
    const std::string& GetManufacturer() const { return FManufacturer; }
    const std::string& GetServiceName() const { return FServiceName; }
    const std::string& GetGuid() const { return FGuid; }
    const std::string& GetNetworkAddresses() const { return FNetworkAddresses; }
    std::uint64_t GetSpeed() const { return FSpeed; }
    std::uint64_t GetMaxSpeed() const { return FMaxSpeed; }
    bool GetPhysicalAdapter() const { return FPhysicalAdapter; }
    // Rates per second; the error slots hold the kernel's totals. Safe to read from any thread.
    std::uint64_t GetStat(TStat stat) const { return FStats[stat].load(std::memory_order_relaxed); }
    std::uint64_t GetBytesPerSecIn() const { return GetStat(BytesIn); }
    std::uint64_t GetBytesPerSecOut() const { return GetStat(BytesOut); }
    std::uint64_t GetPacketsPerSecIn() const { return GetStat(PacketsIn); }
    std::uint64_t GetPacketsPerSecOut() const { return GetStat(PacketsOut); }
    std::uint64_t GetErrorsPerSecIn() const { return GetStat(ErrorsIn); }
    std::uint64_t GetErrorsPerSecOut() const { return GetStat(ErrorsOut); }

    void ResetStat();

private:
    friend class TNetworkPerfMonitor;
    std::string FAdapterName;
    std::string FDescription;
    std::string FProductName;
    std::string FMacAddress;
    std::string FManufacturer;
    std::string FServiceName;
    std::string FGuid;
    std::string FNetworkAddresses;
    std::uint64_t FSpeed = 0;
    std::uint64_t FMaxSpeed = 0;
    bool FPhysicalAdapter = false;
    std::array<std::atomic<std::uint64_t>, StatCount> FStats{};
    // The counters at the last collection; written by the collecting thread only.
    std::array<std::uint64_t, StatCount> FLast{};
    bool FHasLast = false;
};

using TNetworkAdapterList = std::vector<std::shared_ptr<TNetworkAdapterInfo>>;

class TNetworkPerfMonitor {
public:
    using TClock = std::chrono::steady_clock;

    explicit TNetworkPerfMonitor(std::string root = "/");
    // The physical adapters under the root, by name.
    static TNetworkAdapterList GetNetworkAdapters(const std::string& root = "/");
    // Arms the next collection: it only samples, since rates need two samples.
    void Initialize(const TNetworkAdapterList& adapters);
    void Collect(const TNetworkAdapterList& adapters) { Collect(adapters, TClock::now()); }
    void Collect(const TNetworkAdapterList& adapters, TClock::time_point now);

private:
    std::string FRoot;  // ends with "/"
    bool FFirst = true;
    TClock::time_point FLastTime{};
};

}  // namespace orvik
