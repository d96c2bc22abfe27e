/*
 * Carries one blocking request and answer over a serial port or a TCP connection, opened from a
 * copy of a channel's settings. The constructor fixes the kind, and the later calls branch on it:
 * serial work goes to the port driver, TCP work to a socket waited on with an epoll made for that
 * one call. Open must succeed before Send or Receive; otherwise Send fails and Receive gives
 * nothing. Open and Send report a failure as text, while a failed Receive shows only as a short or
 * empty answer. The FTP fetch takes just the host and time-out from here and needs no open line.
 */
#include "channels/ChannelExchange.h"

#include <algorithm>
#include <cerrno>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "foundation/AuxilFunctions.h"
#include "platform/FtpClient.h"
#include "platform/Sockets.h"

namespace orvik {

namespace {
// The largest answer taken from a serial line in one exchange.
constexpr std::size_t SerialAnswerLimit = 65536;
}  // namespace

// Both the type tag and the real class of the channel must match a kind, otherwise FKind stays
// ekNone and Open refuses. FComDriver is made exactly when FKind becomes ekSerial, so the serial
// branches below use it without a null check.
TChannelExchange::TChannelExchange(TChannel& channel) {
    FTimeout = channel.GetTimeout();
    FInterval = channel.GetInterval();
    if (channel.GetChannelType() == ctSerial) {
        if (auto* serial = dynamic_cast<TSerialChannel*>(&channel)) {
            FKind = ekSerial;
            FComDriver = std::make_unique<TComPortDriver>();
            FComDriver->SetPortName(serial->GetPortName());
            FComDriver->SetBaudRate(serial->GetBaudRate());
            FComDriver->SetParity(serial->GetParity());
            FComDriver->SetByteSize(serial->GetByteSize());
            FComDriver->SetStopBits(serial->GetStopBits());
            FComDriver->SetTimeout(FTimeout);
            FComDriver->SetInterval(FInterval);
            FComDriver->SetRTSMode(serial->GetRTSMode());
            FComDriver->SetDTRMode(serial->GetDTRMode());
            FComDriver->SetCTSEnable(serial->GetCTSEnable());
            FComDriver->SetDSREnable(serial->GetDSREnable());
        }
    } else if (channel.GetChannelType() == ctEthernet) {
        if (auto* tcp = dynamic_cast<TEthernetChannel*>(&channel)) {
            FKind = ekTcp;
            FHost = tcp->GetHost();
            FPort = tcp->GetPort();
            FIPv6 = !tcp->GetIPv4();
        }
    }
}

TChannelExchange::~TChannelExchange() {
    // Frees the descriptor when a caller returns early without closing.
    Close();
}

bool TChannelExchange::IsOpen() const {
    if (FKind == ekSerial) return FComDriver->IsOpen();
    return FSocket >= 0;
}

bool TChannelExchange::Open(std::string& error) {
    // A second Open drops the earlier line first; without this OpenTcp would overwrite FSocket and
    // lose the old descriptor.
    Close();
    if (FKind == ekSerial) {
        if (FComDriver->OpenPort()) return true;
        error = FComDriver->GetLastErrorText();
        return false;
    }
    if (FKind == ekTcp) return OpenTcp(error);
    error = platform::SystemErrorText(EINVAL);
    return false;
}

// Takes the host as a literal address first and asks the resolver only when that fails. FSocket is
// set at the very end, so a failed attempt leaves the object closed.
bool TChannelExchange::OpenTcp(std::string& error) {
    platform::TSocketAddress target;
    if (!platform::MakeSocketAddress(FHost, FPort, FIPv6, target)) {
        // A worker thread may wait for the name server.
        const std::string address = platform::ResolveHostAddress(FHost, FIPv6, error);
        if (address.empty()) return false;
        if (!platform::MakeSocketAddress(address, FPort, FIPv6, target)) {
            error = platform::SystemErrorText(EINVAL);
            return false;
        }
    }
    int code = 0;
    const int fd = platform::CreateTcpSocket(target.Family, code);
    if (fd < 0) {
        error = platform::SystemErrorText(code);
        return false;
    }
    const platform::TConnectResult result = platform::ConnectSocket(fd, target, code);
    if (result == platform::crInProgress) {
        platform::TEpoll epoll;
        std::vector<platform::TEpoll::TEvent> events;
        // Widened before the addition so that a large time-out does not wrap at 32 bits. A
        // time-out of 3000 gives a limit of 4000 ms.
        const std::int64_t limit = static_cast<std::int64_t>(FTimeout) + 1000;
        const std::int64_t start = NowAsSignedInt64();
        // The result if the loop runs out of time; each other way out of the wait overwrites it.
        code = ETIMEDOUT;
        if (epoll.IsValid() && epoll.Add(fd, platform::evWrite)) {
            // The rest is worked out anew after each wait, so a wait that ends without an event
            // does not restart the limit: with 4000 ms allowed and 1500 gone, the next wait gets
            // at most 2500.
            for (std::int64_t left = limit; left > 0; left = limit - (NowAsSignedInt64() - start)) {
                const int n = epoll.Wait(events, static_cast<int>(left));
                if (n < 0) {
                    code = epoll.GetLastError();
                    break;
                }
                if (n > 0) {
                    // Becoming writable only says that the attempt has ended. The socket's pending
                    // error says how, and 0 means connected.
                    code = platform::GetSocketPendingError(fd);
                    break;
                }
            }
        } else {
            code = epoll.GetLastError();
        }
    } else if (result == platform::crConnected) {
        code = 0;
    }
    if (code != 0) {
        // The descriptor is still a local here and Close would not find it, so it has to be closed
        // by hand.
        platform::CloseSocket(fd);
        error = platform::SystemErrorText(code);
        return false;
    }
    FSocket = fd;
    return true;
}

void TChannelExchange::Close() {
    if (FComDriver) FComDriver->ClosePort();
    if (FSocket >= 0) {
        platform::CloseSocket(FSocket);
        // Resetting to -1 makes a repeated Close harmless and IsOpen false.
        FSocket = -1;
    }
}

// A TCP write may take only part of the data, so the loop goes on from what was taken: if 4 of 10
// bytes go out, the next call offers 6 from offset 4. Empty data succeeds without touching the
// socket. The time allowed covers the whole request, not each part.
bool TChannelExchange::Send(std::span<const std::uint8_t> data, std::string& error) {
    if (!IsOpen()) {
        error = platform::SystemErrorText(EBADF);
        return false;
    }
    if (FKind == ekSerial) {
        if (FComDriver->Send(data)) return true;
        error = FComDriver->GetLastErrorText();
        return false;
    }
    platform::TEpoll epoll;
    std::vector<platform::TEpoll::TEvent> events;
    // The socket is added to the epoll once, at the first write that takes nothing; epoll refuses
    // to add the same descriptor twice.
    bool watching = false;
    std::size_t sent = 0;
    const std::int64_t start = NowAsSignedInt64();
    while (sent < data.size()) {
        int code = 0;
        const long n = platform::SendSocket(FSocket, data.data() + sent, data.size() - sent, code);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && code != EAGAIN && code != EWOULDBLOCK && code != EINTR) {
            error = platform::SystemErrorText(code);
            return false;
        }
        // The peer does not take more: wait for room, as long as an answer may take.
        const std::int64_t left = static_cast<std::int64_t>(FTimeout) + 1000 - (NowAsSignedInt64() - start);
        // The time is checked first, so the error text below can tell a time-out from an epoll
        // failure. A wait that ends with no event is not a failure: the write is tried again and
        // the next check of the time decides.
        if (left <= 0 || (!watching && !(watching = epoll.Add(FSocket, platform::evWrite))) ||
            epoll.Wait(events, static_cast<int>(left)) < 0) {
            error = platform::SystemErrorText(left <= 0 ? ETIMEDOUT : epoll.GetLastError());
            return false;
        }
    }
    return true;
}

std::vector<std::uint8_t> TChannelExchange::Receive(const std::function<bool()>& stop,
                                                    const std::function<void(std::size_t)>& onChunk) {
    if (!IsOpen()) return {};
    return FKind == ekSerial ? ReceiveSerial(stop, onChunk) : ReceiveTcp(stop, onChunk);
}

// The time-out is counted from the start of the call and arriving bytes do not extend it. What was
// collected is returned whichever way the loop ends.
std::vector<std::uint8_t> TChannelExchange::ReceiveTcp(const std::function<bool()>& stop,
                                                       const std::function<void(std::size_t)>& onChunk) {
    std::vector<std::uint8_t> answer;
    platform::TEpoll epoll;
    if (!epoll.IsValid() || !epoll.Add(FSocket, platform::evRead)) return answer;
    std::vector<platform::TEpoll::TEvent> events;
    // A wait of 0 would return at once and take the smallest gap for the end of the answer, so an
    // interval of 0 becomes 1 ms. The upper bound keeps the value within int.
    const int wait = static_cast<int>(std::clamp<std::uint32_t>(FInterval, 1, 1u << 30));
    const std::int64_t start = NowAsSignedInt64();
    std::uint8_t chunk[4096];
    while (NowAsSignedInt64() - start < static_cast<std::int64_t>(FTimeout)) {
        if (stop && stop()) break;
        const int n = epoll.Wait(events, wait);
        if (n < 0) break;
        if (n == 0) {
            // Silence after bytes ends the answer.
            if (!answer.empty()) break;
            // Nothing has come yet: go round again, which also asks stop once per interval.
            continue;
        }
        int code = 0;
        const long got = platform::RecvSocket(FSocket, chunk, sizeof chunk, code);
        if (got > 0) {
            answer.insert(answer.end(), chunk, chunk + got);
            if (onChunk) onChunk(static_cast<std::size_t>(got));
            // Checked after the chunk is added, so the answer may pass the limit by up to one
            // chunk: with a limit of 5000, two chunks of 4096 give 8192 bytes. A size above the
            // limit is how the caller recognises the cut.
            if (FReceiveLimit != 0 && answer.size() > FReceiveLimit) break;
            continue;
        }
        // Readiness without data is no end of the answer.
        if (got < 0 && (code == EAGAIN || code == EWOULDBLOCK || code == EINTR)) continue;
        break;  // the peer closed or the read failed
    }
    return answer;
}

// Reads into a buffer of the full limit and shrinks it to what came. The first read that brings
// bytes ends the loop, so onChunk is called at most once here.
std::vector<std::uint8_t> TChannelExchange::ReceiveSerial(const std::function<bool()>& stop,
                                                          const std::function<void(std::size_t)>& onChunk) {
    std::vector<std::uint8_t> answer(SerialAnswerLimit);
    std::size_t total = 0;
    const std::int64_t start = NowAsSignedInt64();
    // The driver ends a read by the interval's silence; until the first byte comes it is asked
    // again, for as long as the time-out allows.
    while (total == 0 && NowAsSignedInt64() - start < static_cast<std::int64_t>(FTimeout)) {
        if (stop && stop()) break;
        bool success = false;
        const std::size_t n = FComDriver->Receive(std::span(answer), success);
        // A failed read leaves total at 0, so the answer comes back empty.
        if (!success) break;
        total = n;
    }
    answer.resize(total);
    if (total > 0 && onChunk) onChunk(total);
    return answer;
}

TChannelExchange::TFtpOutcome TChannelExchange::FtpGetFile(std::uint16_t port, const std::string& user,
                                                           const std::string& password,
                                                           const std::string& fileName,
                                                           const std::function<bool()>& stop,
                                                           std::vector<std::uint8_t>& data) {
    TFtpOutcome outcome;
    // Cleared before the kind is checked, so a refused call does not leave the caller with an
    // earlier file's bytes.
    data.clear();
    if (FKind != ekTcp) {
        outcome.ErrorText = platform::SystemErrorText(EINVAL);
        return outcome;
    }
    platform::TFtpGetRequest request;
    request.Host = FHost;
    // The FTP server's own port from the caller, not the channel's FPort.
    request.Port = port;
    request.User = user;
    request.Password = password;
    request.FileName = fileName;
    request.ConnectTimeoutMs = FTimeout + 1000;
    request.ResponseTimeoutMs = FTimeout + 1000;
    request.Stop = stop;
    const platform::TFtpGetResult result = platform::FtpGetFile(request, data);
    outcome.Ok = result.Ok;
    outcome.LoggedIn = result.LoggedIn;
    outcome.Stopped = result.Stopped;
    outcome.ErrorText = result.ErrorText;
    return outcome;
}

}  // namespace orvik
