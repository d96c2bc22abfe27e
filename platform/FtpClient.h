#pragma once
// Fetching one file from an FTP server (passive mode, binary), for workers that download from a
// controller, and one small text over HTTP(S), for the new-version check. No logging: the outcome
// says at which stage it failed and the library's own text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvik::platform {

struct TFtpGetRequest {
    std::string Host;
    std::uint16_t Port = 21;
    std::string User;
    std::string Password;  // sent in the clear, as FTP does; never logged here
    std::string FileName;  // taken literally (no directory change), whatever characters it holds
    std::uint32_t ConnectTimeoutMs = 0;
    // The longest wait for a server reply, and the longest silence of a running transfer.
    std::uint32_t ResponseTimeoutMs = 0;
    std::size_t MaxSize = 64u << 20;  // a larger file is refused
    // Asked while the transfer runs; true aborts it.
    std::function<bool()> Stop;
};

struct TFtpGetResult {
    bool Ok = false;
    // False when the failure came before the server accepted the login (resolve, connect, login,
    // time-out while connecting).
    bool LoggedIn = false;
    bool Stopped = false;
    std::string ErrorText;  // the library's text for the failure
};

TFtpGetResult FtpGetFile(const TFtpGetRequest& request, std::vector<std::uint8_t>& data);

struct THttpGetRequest {
    std::string Url;  // http:// or https:// only, also after a redirect
    std::uint32_t ConnectTimeoutMs = 10000;
    std::uint32_t TotalTimeoutMs = 30000;
    std::size_t MaxSize = 64u << 10;  // a larger answer is refused
    // Asked while the transfer runs; true aborts it.
    std::function<bool()> Stop;
};

struct THttpGetResult {
    bool Ok = false;  // a 2xx answer, whole
    bool Stopped = false;
    long Status = 0;        // the HTTP status of the last answer, 0 when none came
    std::string ErrorText;  // the library's text for the failure
};

// GET with redirects followed (at most 5); a status of 400 or above is a failure.
THttpGetResult HttpGetText(const THttpGetRequest& request, std::string& text);

}  // namespace orvik::platform
