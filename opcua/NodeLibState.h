#pragma once
// What the library's units share: the caller's callbacks, where log lines go and where the helper
// program lives.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "opcua/NodeLib.h"

namespace orvik::nodelib {

using json = nlohmann::json;
using TClock = std::chrono::steady_clock;

// The helper's own messages name this log source; library errors go to the application log.
inline constexpr const char* ServerLogSource = "Server";

extern std::atomic<TOnUaTagWriteEvent> GOnWrite;
extern std::atomic<TOnUaSessionEvent> GOnActivate;
extern std::atomic<TOnUaSessionEvent> GOnClose;
extern std::atomic<TOnUaAddTagErrorEvent> GOnAddTagError;

// To the log callback, or without one, lines of no source to the application log.
void Log(const std::string& source, const std::string& text);
void LogApp(const std::string& text);
// The exception being handled, as a library error.
void LogException();
void CallSession(const std::atomic<TOnUaSessionEvent>& event, const std::string& name);

// Yes to a key the first time, then again only once a period has passed since the last yes: a
// client that keeps retrying is logged once a period, not on every try.
class TOncePerPeriod {
public:
    explicit TOncePerPeriod(TClock::duration period) : FPeriod(period) {}
    bool Take(const std::string& key, TClock::time_point now);

private:
    std::mutex FLock;
    const TClock::duration FPeriod;
    std::map<std::string, TClock::time_point> FLast;  // keys said yes to within the period
};

// The node binary as set (a name to look up in PATH, or a path) and the helper's folder, read
// together.
void GetHelperPaths(std::string& nodeBinary, std::string& folder);

}  // namespace orvik::nodelib
