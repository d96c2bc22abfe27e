#include "opcua/NodeLibState.h"

#include <memory>
#include <mutex>

#include <fmt/printf.h>

#include "foundation/Exceptions.h"
#include "foundation/Logs.h"
#include "foundation/LogsClasses.h"

namespace orvik {

namespace nodelib {

namespace {

std::atomic<TOnUaLogEvent> GOnLog{nullptr};

std::mutex GPathsLock;
std::string GHelperFolder = ORVIK_OPCUA_HELPER_DIR;
std::string GNodeBinary = "node";

}  // namespace

std::atomic<TOnUaTagWriteEvent> GOnWrite{nullptr};
std::atomic<TOnUaSessionEvent> GOnActivate{nullptr};
std::atomic<TOnUaSessionEvent> GOnClose{nullptr};
std::atomic<TOnUaAddTagErrorEvent> GOnAddTagError{nullptr};

void Log(const std::string& source, const std::string& text) {
    if (auto cb = GOnLog.load()) {
        const std::u16string s = UaUtf8ToUtf16(source), t = UaUtf8ToUtf16(text);
        cb(s.c_str(), t.c_str());
    } else if (source.empty()) {
        SaveAppLog(text);
    }
}
void LogApp(const std::string& text) {
    Log("", text);
}
void LogException() {
    LogApp(fmt::sprintf(UaLibTexts::Error, ExceptionMessage(std::current_exception())));
}

void CallSession(const std::atomic<TOnUaSessionEvent>& event, const std::string& name) {
    if (auto cb = event.load()) {
        const std::u16string n = UaUtf8ToUtf16(name);
        cb(n.c_str());
    }
}

bool TOncePerPeriod::Take(const std::string& key, TClock::time_point now) {
    std::lock_guard g(FLock);
    std::erase_if(FLast, [&](const auto& last) { return now - last.second >= FPeriod; });
    return FLast.emplace(key, now).second;
}

std::vector<std::string> TRepeatedRefusals::Add(const std::string& key, const std::string& line,
                                                TClock::time_point now) {
    std::vector<std::string> out;
    std::lock_guard g(FLock);
    FlushLocked(now, false, out);
    auto [it, added] = FEntries.try_emplace(key, TEntry{now, 0, line});
    if (added) {
        out.push_back(line);
    } else {
        ++it->second.Count;
        it->second.Line = line;
    }
    return out;
}

std::vector<std::string> TRepeatedRefusals::Flush(TClock::time_point now, bool all) {
    std::vector<std::string> out;
    std::lock_guard g(FLock);
    FlushLocked(now, all, out);
    return out;
}

void TRepeatedRefusals::FlushLocked(TClock::time_point now, bool all, std::vector<std::string>& out) {
    for (auto it = FEntries.begin(); it != FEntries.end();) {
        if (!all && now - it->second.Since < FPeriod) {
            ++it;
            continue;
        }
        if (it->second.Count > 0)
            out.push_back(fmt::sprintf(UaLibTexts::RefusalsRepeated, it->second.Line, it->second.Count));
        it = FEntries.erase(it);
    }
}

std::optional<TClock::time_point> TRepeatedRefusals::NextDue() {
    std::lock_guard g(FLock);
    std::optional<TClock::time_point> due;
    for (const auto& [key, entry] : FEntries)
        if (entry.Count > 0 && (!due || entry.Since + FPeriod < *due)) due = entry.Since + FPeriod;
    return due;
}

void GetHelperPaths(std::string& nodeBinary, std::string& folder) {
    std::lock_guard g(GPathsLock);
    nodeBinary = GNodeBinary;
    folder = GHelperFolder;
}

}  // namespace nodelib

using namespace nodelib;

void SetOnLogEvent(TOnUaLogEvent callback) {
    GOnLog = callback;
}
void SetOnTagWriteEvent(TOnUaTagWriteEvent callback) {
    GOnWrite = callback;
}
void SetOnActivateSessionEvent(TOnUaSessionEvent callback) {
    GOnActivate = callback;
}
void SetOnCloseSessionEvent(TOnUaSessionEvent callback) {
    GOnClose = callback;
}
void SetOnAddTagErrorEvent(TOnUaAddTagErrorEvent callback) {
    GOnAddTagError = callback;
}

void SetOPCUAHelperFolder(const std::string& folder) {
    std::lock_guard g(GPathsLock);
    GHelperFolder = folder;
}
void SetOPCUANodeBinary(const std::string& path) {
    std::lock_guard g(GPathsLock);
    GNodeBinary = path;
}
std::string GetOPCUAHelperFolder() {
    std::lock_guard g(GPathsLock);
    return GHelperFolder;
}

void OPCUALogEvent(const char16_t* sourceName, const char16_t* text) {
    std::string t = UaUtf16ToUtf8(text);
    std::size_t b = 0, e = t.size();
    while (b < e && static_cast<unsigned char>(t[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(t[e - 1]) <= ' ') --e;
    t = t.substr(b, e - b);
    const std::string source = UaUtf16ToUtf8(sourceName);
    if (source.empty())
        SaveAppLog(t);
    else
        SaveLogRecord(std::make_shared<TOPCUALogRecord>(source, TDateTime(0), t));
}

void OPCUAInitLogs() {
    SetOnLogEvent(&OPCUALogEvent);
}
void OPCUADeinitLogs() {
    SetOnLogEvent(nullptr);
}

}  // namespace orvik
