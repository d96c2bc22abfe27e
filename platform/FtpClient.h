#pragma once
// Fetching one file from an FTP server (passive mode, binary), for workers that download from a
// controller. No logging: the outcome says at which stage it failed and the library's own text.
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

}  // namespace orvik::platform
