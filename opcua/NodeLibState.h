#pragma once
// What the library's units share: the caller's callbacks, where log lines go and where the helper
// program lives.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Refusals under the once-then-count rule: the first refusal of a key gives its line at once; later
// ones within the period are counted, and the count is said on one line once the period has passed
// (at the next refusal, the next look, or the end), after which the key starts afresh.
class TRepeatedRefusals {
public:
    explicit TRepeatedRefusals(TClock::duration period) : FPeriod(period) {}
    // The lines to log now for a refusal of key, line being its text.
    std::vector<std::string> Add(const std::string& key, const std::string& line, TClock::time_point now);
    // The count lines of keys whose period has passed, or of every key (all: the end).
    std::vector<std::string> Flush(TClock::time_point now, bool all);
    // When the next count line falls due; none while nothing is counted.
    std::optional<TClock::time_point> NextDue();

private:
    struct TEntry {
        TClock::time_point Since;
        int Count = 0;     // refusals since the line
        std::string Line;  // the latest refusal's text
    };
    void FlushLocked(TClock::time_point now, bool all, std::vector<std::string>& out);
    std::mutex FLock;
    const TClock::duration FPeriod;
    std::map<std::string, TEntry> FEntries;
};

// The node binary as set (a name to look up in PATH, or a path) and the helper's folder, read
// together.
void GetHelperPaths(std::string& nodeBinary, std::string& folder);

}  // namespace orvik::nodelib
