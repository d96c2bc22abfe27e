/*
 * Looks for a newer published version about once a day and reports it through a callback. Start
 * checks the settings and the time of the last check, then starts a thread that fetches a text,
 * reads a version from its first line and compares it with the program's own. The fetch is passed
 * in, with HttpFetch as the HTTP one. The destructor raises the stop flag the fetch polls and
 * joins the thread, which therefore never outlives the object.
 */
#include "ui/main/window/UpdateCheck.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "platform/FtpClient.h"
#include "platform/Threads.h"

namespace orvik {

namespace {
constexpr std::int64_t UpdateCheckInterval = 24 * 60 * 60;

// Splits at the dots into numbers: "1.10.2" gives 1, 10, 2. One bad part rejects the whole text,
// so "1..2", "1." and "v1" give nothing.
std::optional<std::vector<std::uint64_t>> VersionParts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Digits only: no sign, no blank, no empty part, nothing too large.
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
}  // namespace

// Compares part by part as numbers, so "1.10" is above "1.9". Missing parts count as zero, which
// makes "1.2" equal to "1.2.0". An unreadable side gives no order at all.
std::optional<int> CompareVersions(std::string_view left, std::string_view right) {
    const auto a = VersionParts(left), b = VersionParts(right);
    if (!a || !b) return std::nullopt;
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        const std::uint64_t x = i < a->size() ? (*a)[i] : 0, y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<std::string> VersionOfText(std::string_view text) {
    // A text saved with a byte-order mark still reads.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // Only the first line counts, and trimming also drops the "\r" of a Windows line ending.
    const std::string_view line = TrimBlanks(text.substr(0, text.find('\n')));
    if (!VersionParts(line)) return std::nullopt;
    return std::string(line);
}

std::string DownloadPageOf(const std::string& versionUrl, const std::string& page) {
    if (!page.empty()) return page;
    // The folder: up to the last "/" of the path, never into the scheme's "//".
    const std::size_t scheme = versionUrl.find("://");
    const std::size_t pathStart = scheme == std::string::npos ? 0 : versionUrl.find('/', scheme + 3);
    if (pathStart == std::string::npos) return versionUrl + "/";
    // The query and fragment go first, so that a "/" inside them is not taken for the end of the
    // folder.
    const std::string path = versionUrl.substr(0, versionUrl.find_first_of("?#", pathStart));
    return path.substr(0, path.rfind('/') + 1);
}

// Both times are in seconds: after a check at 1000 the next is due from 87400. A last time in the
// future, as after the clock was set back, counts as due at once.
bool UpdateCheckDue(std::int64_t last, std::int64_t now) {
    return now < last || now - last >= UpdateCheckInterval;
}

TUpdateCheck::TFetch TUpdateCheck::HttpFetch() {
    return
        [](const std::string& url, const std::function<bool()>& stop, std::string& text, std::string& error) {
            platform::THttpGetRequest request;
            request.Url = url;
            request.Stop = stop;
            const platform::THttpGetResult result = platform::HttpGetText(request, text);
            // A stopped fetch leaves the error empty, and the thread then ends without a log line.
            if (!result.Ok && !result.Stopped) error = result.ErrorText;
            return result.Ok;
        };
}

TUpdateCheck::TUpdateCheck(std::string ownVersion, TFetch fetch)
    : FOwnVersion(std::move(ownVersion)), FFetch(std::move(fetch)) {}

TUpdateCheck::~TUpdateCheck() {
    // The flag must be set before the join, or the join would wait for the fetch to run its full
    // course.
    FStop = true;
    if (FThread.joinable()) FThread.join();
}

bool TUpdateCheck::Start(TFound found, std::int64_t now) {
    TAppSettings& settings = AppSettings();
    const std::string url = settings.GetUpdateUrl();
    // A finished thread stays joinable until it is joined, so a second Start on the same object is
    // refused even after the first check has ended.
    if (FThread.joinable() || !settings.CheckUpdate || url.empty() ||
        !UpdateCheckDue(settings.LastUpdateCheck, now))
        return false;
    // Kept before the fetch: a server that does not answer is asked again only the next day.
    settings.LastUpdateCheck = now;
    SaveAppSettings();
    const std::string page = DownloadPageOf(url, settings.GetUpdatePage());
    // The address, page and callback are held by the thread itself, so it does not read the
    // settings for them. The callback runs on this thread, not on the caller's.
    FThread = platform::StartThread("UpdateCheck", [this, url, page, found = std::move(found)] {
        std::string text, error;
        if (!FFetch(
                url, [this] { return FStop.load(); }, text, error)) {
            if (!error.empty()) SaveAppLog(fmt::sprintf(UpdateCheckTexts::FetchFailed, url, error));
            return;
        }
        const std::optional<std::string> newest = VersionOfText(text);
        // No order means that either the fetched text or the program's own version could not be
        // read; both end in the same log line.
        const std::optional<int> order = newest ? CompareVersions(*newest, FOwnVersion) : std::nullopt;
        if (!order) {
            SaveAppLog(fmt::sprintf(UpdateCheckTexts::NoVersion, url));
            return;
        }
        if (*order <= 0) return;
        SaveAppLog(fmt::sprintf(UpdateCheckTexts::NewVersion, *newest));
        found(TNewVersion{*newest, page});
    });
    return true;
}

}  // namespace orvik
