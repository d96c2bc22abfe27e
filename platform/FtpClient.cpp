/*
 * Downloads one FTP file into a byte vector, or one HTTP(S) answer into a string, each through a
 * fresh libcurl handle that blocks until the transfer ends. A transfer record on the caller's
 * stack is handed to the callbacks, which append data, enforce the size limit and note why they
 * broke off. After the transfer those notes are turned into the result, because libcurl itself
 * would report only a write error or an aborted callback. The FTP side also tracks the login and
 * times silences itself. On failure the output is emptied, so no partial content reaches the
 * caller.
 */
#include "platform/FtpClient.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>

namespace orvik::platform {

namespace {

using TClock = std::chrono::steady_clock;

// State shared by the FTP callbacks of one transfer. Request and Data are borrowed from the caller
// and must outlive the curl handle. Stopped, TooLarge and Stalled record which callback ended the
// transfer.
struct TTransfer {
    const TFtpGetRequest* Request = nullptr;
    std::vector<std::uint8_t>* Data = nullptr;
    bool LoggedIn = false;
    bool Stopped = false;
    bool TooLarge = false;
    bool Stalled = false;
    std::size_t Seen = 0;  // bytes received at the last progress call
    TClock::time_point LastData{};
};

// call_once lets several threads start their first transfer together while the library's global
// set-up runs a single time.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t OnData(char* bytes, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the buffer never exceeds the limit: with MaxSize 100 and 90
    // bytes held, a block of 10 is taken and a block of 11 refused.
    if (t->Data->size() + n > t->Request->MaxSize) {
        t->TooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    t->Data->insert(t->Data->end(), bytes, bytes + n);
    return n;
}

// FTP server replies arrive here line by line; "230" is the accepted login.
std::size_t OnReply(char* bytes, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const std::size_t n = size * count;
    if (n >= 3 && bytes[0] == '2' && bytes[1] == '3' && bytes[2] == '0' && !t->LoggedIn) {
        t->LoggedIn = true;
        // Starts the silence clock at the login. Without it the first progress call after the
        // login would measure from the clock's epoch and could report a stall at once.
        t->LastData = TClock::now();
    }
    return n;
}

// Called by libcurl during the transfer; a non-zero return aborts it. Stop is asked first, so the
// caller can also cancel while the connection or login is still pending.
int OnProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* t = static_cast<TTransfer*>(user);
    if (t->Request->Stop && t->Request->Stop()) {
        t->Stopped = true;
        return 1;
    }
    if (!t->LoggedIn) return 0;  // the connect and reply time-outs rule until then
    const auto received = static_cast<std::size_t>(now);
    const TClock::time_point at = TClock::now();
    // A changed byte count restarts the silence clock, so a slow transfer may run for any length
    // of time as long as data keeps arriving.
    if (received != t->Seen) {
        t->Seen = received;
        t->LastData = at;
        return 0;
    }
    if (at - t->LastData > std::chrono::milliseconds(t->Request->ResponseTimeoutMs)) {
        t->Stalled = true;
        return 1;
    }
    return 0;
}

// The control and data connections must not leak into child processes.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string MakeUrl(const TFtpGetRequest& request, CURL* curl) {
    std::string host = request.Host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    std::string url = "ftp://" + host + ":" + std::to_string(request.Port) + "/";
    // Every character of the name stays the name's own: a backslash or a colon is no path syntax.
    if (char* escaped =
            curl_easy_escape(curl, request.FileName.data(), static_cast<int>(request.FileName.size()))) {
        url += escaped;
        curl_free(escaped);
    }
    return url;
}

// The HTTP counterpart of TTransfer. It has no login or silence fields, since a total time-out
// bounds the whole request.
struct THttpTransfer {
    const THttpGetRequest* Request = nullptr;
    std::string* Text = nullptr;
    bool Stopped = false;
    bool TooLarge = false;
};

std::size_t OnHttpData(char* bytes, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<THttpTransfer*>(user);
    const std::size_t n = size * count;
    if (t->Text->size() + n > t->Request->MaxSize) {
        t->TooLarge = true;
        return 0;
    }
    t->Text->append(bytes, n);
    return n;
}

int OnHttpProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<THttpTransfer*>(user);
    if (t->Request->Stop && t->Request->Stop()) {
        t->Stopped = true;
        return 1;
    }
    return 0;
}

}  // namespace

TFtpGetResult FtpGetFile(const TFtpGetRequest& request, std::vector<std::uint8_t>& data) {
    GlobalInit();
    TFtpGetResult result;
    data.clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.ErrorText = curl_easy_strerror(CURLE_FAILED_INIT);
        return result;
    }
    TTransfer transfer;
    transfer.Request = &request;
    transfer.Data = &data;
    const std::string url = MakeUrl(request, curl);
    // This option takes whole seconds, so the milliseconds are rounded up: 1500 becomes 2. A
    // result of 0 is raised to 1 below, since 0 would not set a limit of no time but select the
    // library's default.
    const long responseSeconds = static_cast<long>((request.ResponseTimeoutMs + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.User.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.Password.c_str());
    // Sends the whole path with the retrieve command instead of changing directory first, which
    // keeps the name literal.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(curl, CURLOPT_FTPPORT, nullptr);  // passive
    curl_easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, responseSeconds > 0 ? responseSeconds : 1L);
    // Refuses early when the server announces the size; OnData covers the case where it does not.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxSize));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnReply);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    // The progress callback is called only with this set to 0; cancelling and stall detection
    // depend on it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    // Cleaning up may still talk to the server and so call OnReply, which is why transfer has to
    // be alive here.
    curl_easy_cleanup(curl);
    result.LoggedIn = transfer.LoggedIn;
    result.Stopped = transfer.Stopped;
    if (code == CURLE_OK) {
        result.Ok = true;
        return result;
    }
    data.clear();
    // Stalls and oversized data end in a callback, so code would name only the abort; the text of
    // the real cause is put in its place.
    if (transfer.Stalled)
        result.ErrorText = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
    else if (transfer.TooLarge)
        result.ErrorText = curl_easy_strerror(CURLE_FILESIZE_EXCEEDED);
    else
        result.ErrorText = curl_easy_strerror(code);
    return result;
}

THttpGetResult HttpGetText(const THttpGetRequest& request, std::string& text) {
    GlobalInit();
    THttpGetResult result;
    text.clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.ErrorText = curl_easy_strerror(CURLE_FAILED_INIT);
        return result;
    }
    THttpTransfer transfer;
    transfer.Request = &request;
    transfer.Text = &text;
    curl_easy_setopt(curl, CURLOPT_URL, request.Url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Holds redirects to the same two protocols, so an answer cannot send the request on to
    // another scheme such as file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.ConnectTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.TotalTimeoutMs));
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.MaxSize));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnHttpData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnHttpProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    const CURLcode code = curl_easy_perform(curl);
    // Must be read before the handle is freed. It is filled on failure too, so a 404 is still
    // visible to the caller.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.Status);
    curl_easy_cleanup(curl);
    result.Stopped = transfer.Stopped;
    if (code == CURLE_OK) {
        result.Ok = true;
        return result;
    }
    text.clear();
    result.ErrorText = curl_easy_strerror(transfer.TooLarge ? CURLE_FILESIZE_EXCEEDED : code);
    return result;
}

}  // namespace orvik::platform
