/*
 * Lists the computer's hardware network adapters and measures their traffic from the text files
 * Linux keeps under sys/class/net. GetNetworkAdapters builds the list with each adapter's fixed
 * details; Initialize then drops old baselines, and repeated Collect calls turn counters into
 * figures. The monitor keeps the time of the last collection, while each adapter keeps its own
 * last sample, so the same adapter objects have to be passed from call to call. The first
 * collection after Initialize only records a baseline and publishes nothing.
 */
#include "sources/NetworkPerf.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <string_view>

#include "platform/Files.h"
#include "platform/SysInfoCalls.h"

namespace orvik {
namespace {

// The order must match the statistic indexes of TNetworkAdapterInfo, because Collect uses one
// index for both the file and the published value.
constexpr std::array<const char*, TNetworkAdapterInfo::StatCount> StatFiles{
    "rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "rx_errors", "tx_errors"};

// An empty root becomes "/", so the paths built from it are absolute and lead to the live system.
std::string WithSlash(std::string root) {
    if (root.empty() || root.back() != '/') root += '/';
    return root;
}

// A file that cannot be read gives the same empty text as an empty file. The comparison is made on
// unsigned characters because bytes of non-ASCII text may be negative as char and would be cut off
// the end.
std::string ReadLine(const std::string& path) {
    std::string data;
    if (platform::ReadWholeFile(path, data) != 0) return {};
    while (!data.empty() && static_cast<unsigned char>(data.back()) <= ' ') data.pop_back();
    return data;
}

// "0x1af4" -> "1af4".
std::string HexId(const std::string& path) {
    std::string id = ReadLine(path);
    if (id.starts_with("0x") || id.starts_with("0X")) id = id.substr(2);
    return id;
}

// False for a missing file, text that does not start with a number, or a number too large for 64
// bits; the value is then left as it was.
bool ReadCounter(const std::string& path, std::uint64_t& value) {
    const std::string text = ReadLine(path);
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    return r.ec == std::errc() && !text.empty();
}

}  // namespace

// Only the published figures are cleared. The baselines stay, so the next collection can still
// work out a rate.
void TNetworkAdapterInfo::ResetStat() {
    for (auto& s : FStats) s.store(0, std::memory_order_relaxed);
}

TNetworkPerfMonitor::TNetworkPerfMonitor(std::string root) : FRoot(WithSlash(std::move(root))) {}

TNetworkAdapterList TNetworkPerfMonitor::GetNetworkAdapters(const std::string& rootText) {
    namespace fs = std::filesystem;
    const std::string root = WithSlash(rootText);
    std::vector<std::string> names;
    std::error_code ec;
    // The error code form does not throw for a missing directory; the list simply comes out empty.
    fs::directory_iterator it(root + "sys/class/net", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code linkEc;
        // Only interfaces backed by hardware have the "device" link; virtual ones lack it.
        if (fs::exists(it->path() / "device", linkEc)) names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; sorting gives the same order of adapters on every call.
    std::sort(names.begin(), names.end());

    const auto addresses = platform::GetInterfaceAddresses();
    TNetworkAdapterList list;
    for (const std::string& name : names) {
        const std::string dir = root + "sys/class/net/" + name + "/";
        auto a = std::make_shared<TNetworkAdapterInfo>();
        a->FAdapterName = name;
        std::error_code driverEc;
        // The link's last component is the driver's name: a target ending in "drivers/virtio_net"
        // gives "virtio_net". It also serves as the description when the interface has no alias.
        const auto driver = fs::read_symlink(dir + "device/driver", driverEc);
        const std::string driverName = driverEc ? std::string() : driver.filename().string();
        const std::string alias = ReadLine(dir + "ifalias");
        a->FDescription = alias.empty() ? driverName : alias;
        const std::string vendor = HexId(dir + "device/vendor"), device = HexId(dir + "device/device");
        // Identifiers "0x1af4" and "0x1000" give "1af4:1000". The name stays empty only if both
        // are missing.
        if (!vendor.empty() || !device.empty()) a->FProductName = vendor + ":" + device;
        a->FMacAddress = ReadLine(dir + "address");
        std::transform(a->FMacAddress.begin(), a->FMacAddress.end(), a->FMacAddress.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        a->FServiceName = driverName;
        for (const auto& [ifName, address] : addresses) {
            if (ifName != name) continue;
            if (!a->FNetworkAddresses.empty()) a->FNetworkAddresses += ", ";
            a->FNetworkAddresses += address;
        }
        // Mb/s; -1 (or nothing) while the link is down.
        const std::string speed = ReadLine(dir + "speed");
        long long mbits = 0;
        // Empty text leaves the preset zero. A speed of 1000 becomes 1000000000 bits per second.
        std::from_chars(speed.data(), speed.data() + speed.size(), mbits);
        a->FSpeed = mbits > 0 ? static_cast<std::uint64_t>(mbits) * 1000000 : 0;
        a->FPhysicalAdapter = true;
        list.push_back(std::move(a));
    }
    return list;
}

void TNetworkPerfMonitor::Initialize(const TNetworkAdapterList& adapters) {
    FFirst = true;
    // An adapter's own flag is needed besides the monitor's, since an adapter that joins the list
    // later has no sample to compare with.
    for (const auto& a : adapters)
        if (a) a->FHasLast = false;
}

void TNetworkPerfMonitor::Collect(const TNetworkAdapterList& adapters, TClock::time_point now) {
    const bool first = FFirst;
    // Has to be taken before the last time is overwritten. On the first call the span means
    // nothing, and the flag keeps it from being used.
    const double seconds = std::chrono::duration<double>(now - FLastTime).count();
    FFirst = false;
    FLastTime = now;
    for (const auto& a : adapters) {
        if (!a) continue;
        const std::string dir = FRoot + "sys/class/net/" + a->FAdapterName + "/statistics/";
        std::array<std::uint64_t, TNetworkAdapterInfo::StatCount> sample{};
        std::array<bool, TNetworkAdapterInfo::StatCount> read{};
        for (int i = 0; i < TNetworkAdapterInfo::StatCount; ++i)
            read[i] = ReadCounter(dir + StatFiles[i], sample[i]);
        if (!first && a->FHasLast) {
            for (int i = 0; i < TNetworkAdapterInfo::StatCount; ++i) {
                // A counter that could not be read keeps its last published figure.
                if (!read[i]) continue;
                std::uint64_t value = sample[i];
                // Bytes and packets become rates per second, rounded down: from 1000 to 6000 in 2
                // s gives 2500. Errors are published as the running totals the system reports.
                // Without elapsed time the rate is zero, which avoids a division by zero.
                if (i < TNetworkAdapterInfo::ErrorsIn) {
                    // A counter that went back (interface reset) counts as no traffic.
                    const std::uint64_t delta = sample[i] >= a->FLast[i] ? sample[i] - a->FLast[i] : 0;
                    value =
                        seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(delta) / seconds) : 0;
                }
                a->FStats[i].store(value, std::memory_order_relaxed);
            }
        }
        for (int i = 0; i < TNetworkAdapterInfo::StatCount; ++i)
            if (read[i]) a->FLast[i] = sample[i];
        a->FHasLast = true;
    }
}

}  // namespace orvik
