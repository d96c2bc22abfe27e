/*
 * Fetches a controller's parameter base on a worker thread and files it on disk for a later load.
 * Execute runs Connect, which creates the exchange and picks the transport, then one of the two
 * readers, then StoreBase, and closes the line before raising the finished flag. The Modbus reader
 * asks for its records through SendRecieve, which relies on the frame functions at the top; these
 * hold no state and need no line. Device, channel and FTP settings are plain fields the worker
 * reads, so they must be set before Start. Progress is shared under a lock and the result flags
 * are atomic.
 */
#include "drivers/heat/XParamsLoader.h"

#include <fmt/printf.h>

#include <chrono>
#include <mutex>

#include "channels/Channel.h"
#include "channels/ChannelExchange.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/XParams.h"
#include "drivers/modbus/Modbus.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

// ---- Frames ----

std::array<std::uint8_t, 6> MakeAbakRecordRequest(std::uint8_t id, std::uint16_t record) {
    // Unit 1 and record 300 (0x012C) give 01 14 00 01 01 2C.
    return {id,
            AbakReadRecordFunction,
            0x00,
            0x01,
            static_cast<std::uint8_t>(record >> 8),
            static_cast<std::uint8_t>(record)};
}

std::vector<std::uint8_t> FrameAbakRequest(std::span<const std::uint8_t> pdu, TAbakTransport transport,
                                           std::uint16_t tcpId) {
    if (transport != TAbakTransport::ModbusTcp) return MakeModbusRTUPacket(pdu);
    // Transaction id 0x0102 and a six-byte request give the header 02 01 00 00 00 06.
    std::vector<std::uint8_t> frame{
        static_cast<std::uint8_t>(tcpId),           static_cast<std::uint8_t>(tcpId >> 8), 0x00, 0x00,
        static_cast<std::uint8_t>(pdu.size() >> 8), static_cast<std::uint8_t>(pdu.size())};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

std::optional<std::vector<std::uint8_t>> UnframeAbakAnswer(std::span<const std::uint8_t> answer,
                                                           TAbakTransport transport,
                                                           std::span<const std::uint8_t> request) {
    if (transport != TAbakTransport::ModbusTcp) {
        // Three bytes are the least that leave something once the two CRC bytes are cut off. RTU
        // frames carry no transaction id, so the request is not consulted here.
        if (answer.size() < 3 || !CheckModbusCRC(answer)) return std::nullopt;
        return std::vector<std::uint8_t>(answer.begin(), answer.end() - 2);
    }
    // The id is compared byte by byte with the request as sent, so its byte order does not matter.
    // The size test also keeps the subtraction below from wrapping.
    if (answer.size() < 6 || request.size() < 2 || answer[0] != request[0] || answer[1] != request[1])
        return std::nullopt;
    // A 17-byte answer must state 11 here; a frame cut short or followed by extra bytes is
    // refused.
    const std::size_t length = static_cast<std::size_t>(answer[4] << 8 | answer[5]);
    if (length != answer.size() - 6) return std::nullopt;
    return std::vector<std::uint8_t>(answer.begin() + 6, answer.end());
}

std::optional<TAbakRecordAnswer> ParseAbakRecordAnswer(std::span<const std::uint8_t> pdu) {
    if (pdu.size() < 2) return std::nullopt;
    TAbakRecordAnswer record;
    // Modbus marks an exception by setting the top bit of the function code: 01 94 02 is a refusal
    // of function 0x14 with code 2.
    if (pdu[1] & 0x80) {
        if (pdu.size() < 3) return std::nullopt;
        record.IsException = true;
        record.ExceptionCode = pdu[2];
        return record;
    }
    if (pdu.size() < 3) return std::nullopt;
    const std::size_t count = pdu[2];
    // The size is known to be at least 3 here, so the unsigned subtraction cannot wrap. Bytes
    // beyond the count are ignored.
    if (count > pdu.size() - 3) return std::nullopt;
    record.Data.assign(pdu.begin() + 3, pdu.begin() + 3 + static_cast<std::ptrdiff_t>(count));
    return record;
}

std::string AbakRecordText(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    if (bytes.size() % 2 != 0) bytes.push_back(0);
    // The bytes "badc" become "abcd".
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (b == 0) break;
        text.push_back(static_cast<char>(b));
    }
    return text;
}

std::uint16_t NextAbakTcpId(std::uint16_t previous) {
    const std::uint16_t next = static_cast<std::uint16_t>(previous + 1);
    // After 65534 comes 1, as it does after 65535. Zero is never handed out, so a counter starting
    // at 0 gives 1 first.
    return next == 0xFFFF || next == 0 ? 1 : next;
}

// ---- The worker ----

TAbakXparamsLoader::TAbakXparamsLoader() : TThreadEx(XParamsLoaderTexts::ThreadName) {}

TAbakXparamsLoader::~TAbakXparamsLoader() {
    // The thread must have ended before the members it uses are destroyed.
    Stop();
}

void TAbakXparamsLoader::Start() {
    FConnected = false;
    FFinished.store(false);
    TThreadEx::Start();
}

void TAbakXparamsLoader::Stop() {
    // The flag goes up before the event, so a Pause woken by the event already sees the stop and
    // returns false.
    Terminate();
    FStopEvent.SetEvent();
    WaitFor();
}

int TAbakXparamsLoader::GetPosition() const {
    std::lock_guard guard(FPosCriticalSection);
    return FPosition;
}

int TAbakXparamsLoader::GetMaxPosition() const {
    std::lock_guard guard(FPosCriticalSection);
    return FMaxPosition;
}

void TAbakXparamsLoader::SetPosition(int position, std::optional<int> maximum) {
    // Position and maximum change under one lock; leaving out the maximum keeps the earlier one.
    std::lock_guard guard(FPosCriticalSection);
    FPosition = position;
    if (maximum) FMaxPosition = *maximum;
}

bool TAbakXparamsLoader::Pause(std::uint32_t ms) {
    if (GetTerminated()) return false;
    FStopEvent.WaitFor(std::chrono::milliseconds(ms));
    return !GetTerminated();
}

std::uint16_t TAbakXparamsLoader::GetTCPID() {
    // Only the worker calls this, so the counter needs no lock. Start does not reset it, and the
    // ids run on from one download to the next.
    FTCPID = NextAbakTcpId(FTCPID);
    return FTCPID;
}

std::string TAbakXparamsLoader::DeviceName() const {
    return FDevice ? FDevice->GetName() : std::string();
}

void TAbakXparamsLoader::Execute() {
    // An earlier run's success is cleared here, on the worker, so GetSuccess is to be read once
    // GetFinished gives true.
    FSuccess.store(false);
    try {
        if (Connect()) {
            const std::optional<std::string> text = FTransport == TAbakTransport::Ftp
                                                        ? LoadXmlFileFromAbak(XParamsLoaderTexts::FtpFileName)
                                                        : LoadXParamsFromModbus();
            if (text) StoreBase(*text);
        }
    } catch (...) {
        Disconnect();
        // Set on the failure path too, or a caller polling GetFinished would wait forever.
        FFinished.store(true);
        throw;  // reported at the thread's top
    }
    Disconnect();
    FFinished.store(true);
}

TAbakTransport TAbakXparamsLoader::ChooseTransport() const {
    // Needs both the exchange and the device, which Connect has checked by then. A serial channel
    // wins even when FTP is enabled.
    if (FExchange->GetKind() == TChannelExchange::ekSerial) return TAbakTransport::Serial;
    // RTU framing over TCP wins over FTP: the controller is then behind a serial gateway.
    if (FDevice->GetRTUOverIP(0)) return TAbakTransport::RtuOverTcp;
    return FEnableFTP ? TAbakTransport::Ftp : TAbakTransport::ModbusTcp;
}

bool TAbakXparamsLoader::Connect() {
    if (FConnected) return true;
    if (!FDevice) return false;
    FExchange = FChannel ? std::make_unique<TChannelExchange>(*FChannel) : nullptr;
    // Neither a serial nor a TCP client channel: no line of our own can be opened to it.
    if (!FExchange || FExchange->GetKind() == TChannelExchange::ekNone) {
        SaveAppLog(fmt::sprintf(XParamsLoaderTexts::NoLink, DeviceName()));
        FExchange.reset();
        return false;
    }
    FTransport = ChooseTransport();
    if (FTransport == TAbakTransport::Ftp) {
        // The FTP exchange connects and logs in itself, and words its own failures.
        FConnected = true;
        return true;
    }
    FExchange->SetReceiveLimit(AbakTcpAnswerLimit);
    std::string error;
    if (!FExchange->Open(error)) {
        SaveAppLog(fmt::sprintf(XParamsLoaderTexts::NoLink, DeviceName()));
        FExchange.reset();
        return false;
    }
    FConnected = true;
    return true;
}

void TAbakXparamsLoader::Disconnect() {
    // Also runs after a failed Connect, when there may be no exchange left.
    if (FExchange) FExchange->Close();
    FExchange.reset();
    FConnected = false;
}

std::optional<std::string> TAbakXparamsLoader::LoadXmlFileFromAbak(const std::string& fileName) {
    std::vector<std::uint8_t> data;
    const TChannelExchange::TFtpOutcome outcome = FExchange->FtpGetFile(
        FFtpPort, FDevice->FFtpUser, FDevice->FFtpPassword, fileName, [this] { return GetTerminated(); },
        data);
    if (outcome.Ok) return std::string(data.begin(), data.end());
    // A stop asked for by the caller is no error and is not logged.
    if (outcome.Stopped) return std::nullopt;
    if (!outcome.LoggedIn)
        SaveAppLog(XParamsLoaderTexts::FtpConnectError + outcome.ErrorText);
    else
        SaveAppLog(fmt::sprintf(XParamsLoaderTexts::FtpReadError, fileName, outcome.ErrorText));
    return std::nullopt;
}

std::optional<std::string> TAbakXparamsLoader::LoadXParamsFromModbus() {
    SaveAppLog(XParamsLoaderTexts::ReadingModbus);
    std::string text;
    int count = 0;
    int record = 0;
    while (!GetTerminated()) {
        // With a count of 2 the records asked for are 0, 1, 2 and 3. Record 0 gives the count, the
        // others are joined as text, and an exception on record 3 still ends the read well.
        const std::optional<TAbakRecordAnswer> answer = SendRecieve(static_cast<std::uint16_t>(record));
        if (!answer) return std::nullopt;
        if (answer->IsException) {
            // The last record asked for is one beyond the count, which a controller may not have.
            if (record >= 1 && record == count + 1) return text;
            SaveAppLog(fmt::sprintf(XParamsLoaderTexts::ExceptionAnswer, DeviceName(),
                                    static_cast<int>(answer->ExceptionCode)));
            return std::nullopt;
        }
        if (record == 0) {
            // SendRecieve accepts a plain answer to record 0 only with two data bytes or more, so
            // both can be read. 01 2C means 300.
            count = answer->Data[0] << 8 | answer->Data[1];
            SetPosition(0, count);
        } else {
            text += AbakRecordText(answer->Data);
        }
        // No record beyond 65535 can be asked for.
        if (record > count || record == 0xFFFF) return text;
        ++record;
        SetPosition(record);
    }
    // A stop drops the text gathered so far, so a partial base never reaches StoreBase.
    return std::nullopt;
}

std::optional<TAbakRecordAnswer> TAbakXparamsLoader::SendRecieve(std::uint16_t record) {
    const bool serial = FTransport == TAbakTransport::Serial;
    const std::array<std::uint8_t, 6> pdu = MakeAbakRecordRequest(FDevice->FID, record);
    const auto stop = [this] { return GetTerminated(); };
    const auto chunk = [serial](std::size_t n) {
        if (!serial) SaveAppLog(fmt::sprintf(XParamsLoaderTexts::ReadBytes, static_cast<int>(n)));
    };
    // A try count of 2 means three attempts with two pauses between them.
    const std::uint32_t tries = FDevice->FTryCount + 1;
    bool lastEmpty = false;
    for (std::uint32_t attempt = 0; attempt < tries; ++attempt) {
        if (GetTerminated()) return std::nullopt;
        // Each attempt takes a new id, so a late answer to an earlier attempt fails the id check
        // instead of passing for this one.
        const std::uint16_t tcpId = FTransport == TAbakTransport::ModbusTcp ? GetTCPID() : 0;
        const std::vector<std::uint8_t> request = FrameAbakRequest(pdu, FTransport, tcpId);
        std::string error;
        if (!FExchange->Send(request, error)) {
            // A failed send ends the read on TCP, but on a serial line it counts as a silent
            // attempt and is tried again.
            if (!serial) {
                SaveAppLog(XParamsLoaderTexts::TcpLost);
                return std::nullopt;
            }
            lastEmpty = true;
        } else {
            const std::vector<std::uint8_t> answer = FExchange->Receive(stop, chunk);
            if (GetTerminated()) return std::nullopt;
            lastEmpty = answer.empty();
            if (serial || answer.size() <= AbakTcpAnswerLimit) {
                if (const auto body = UnframeAbakAnswer(answer, FTransport, request)) {
                    std::optional<TAbakRecordAnswer> parsed = ParseAbakRecordAnswer(*body);
                    // Record 0 must carry the count.
                    if (parsed && (parsed->IsException || record != 0 || parsed->Data.size() >= 2))
                        return parsed;
                }
            }
        }
        if (attempt + 1 < tries && !Pause(FDevice->FTryDelay)) return std::nullopt;
    }
    // Only the last attempt counts: if it brought bytes that failed the checks, the line is not
    // reported as lost.
    if (serial && lastEmpty) SaveAppLog(XParamsLoaderTexts::SerialLost);
    return std::nullopt;
}

void TAbakXparamsLoader::StoreBase(const std::string& text) {
    try {
        // Built only to learn the version; the list gets the base when a device asks for it.
        const std::unique_ptr<TXParams> params = MakeXParamsFromText(text, XParamsLoaderTexts::FtpFileName);
        const std::string folder = GetXParamsPath();
        ForceDirectories(folder);
        // Through a temporary file: the folder scan never meets a half-written base.
        WriteFileAtomic(XParamsFileName(folder, params->GetVersion()), text);
        // The lock is recursive, so list operations inside the rescan can take it again on this
        // thread. Success is set only after the rescan, when the new version can already be found
        // in the list.
        std::lock_guard guard(XParamsList().Lock());
        LoadBasesList(true);
        FSuccess.store(true);
    } catch (const std::exception& e) {
        SaveAppLog(XParamsLoaderTexts::StoreError + std::string(e.what()));
    }
}

}  // namespace orvik
