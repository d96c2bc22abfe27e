#pragma once
// The new-version check of the main window. Only while "checkupdate" is on and "updateurl" names a
// version text, and at most once a day ("lastupdatecheck"), that text is fetched on a thread of its
// own and its first line compared with the program's version, part by part as numbers. With no
// address nothing is sent anywhere.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace orvik {

namespace UpdateCheckTexts {
inline constexpr const char* FetchFailed = "Не удалось проверить наличие новой версии программы (%s): %s";
inline constexpr const char* NoVersion =
    "Не удалось проверить наличие новой версии программы (%s): нет номера версии";
inline constexpr const char* NewVersion = "Доступна новая версия программы: %s";
}  // namespace UpdateCheckTexts

// "1.10.0" against "1.9.9.9": below, equal or above zero by the parts as numbers, a missing part
// reading 0; none when either text is not decimal numbers separated by dots.
std::optional<int> CompareVersions(std::string_view left, std::string_view right);
// The version on the first line of a fetched text, blanks around it dropped; none when that line is
// no version.
std::optional<std::string> VersionOfText(std::string_view text);
// The download page: the setting when it is given, else the folder of the version text's address.
std::string DownloadPageOf(const std::string& versionUrl, const std::string& page);
// A check is due a day after the last one (Unix seconds), or at once when the clock went back.
bool UpdateCheckDue(std::int64_t last, std::int64_t now);

struct TNewVersion {
    std::string Version;
    std::string Page;  // where the user downloads it
};

class TUpdateCheck {
public:
    // Fetches the text at url; false with error's text on a failure, with none when stop (asked while
    // it runs) ended it.
    using TFetch = std::function<bool(const std::string& url, const std::function<bool()>& stop,
                                      std::string& text, std::string& error)>;
    // Runs on the check's thread, and only for a newer version.
    using TFound = std::function<void(const TNewVersion&)>;

    // The fetch over HTTP(S) with the platform's client.
    static TFetch HttpFetch();

    explicit TUpdateCheck(std::string ownVersion, TFetch fetch = HttpFetch());
    // Ends a running fetch and waits for its thread.
    ~TUpdateCheck();
    TUpdateCheck(const TUpdateCheck&) = delete;
    TUpdateCheck& operator=(const TUpdateCheck&) = delete;

    // Main thread. When the settings ask for a check and one is due at now (Unix seconds), keeps the
    // time in the settings, saves them and starts the fetch; false when nothing was started.
    bool Start(TFound found, std::int64_t now);

private:
    std::string FOwnVersion;
    TFetch FFetch;
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

}  // namespace orvik
