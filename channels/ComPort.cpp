/*
 * Drives a serial line in two layers. The driver turns a port name into a device path, opens it,
 * applies line settings and moves raw bytes; the channel runs a thread that takes queued tasks and
 * turns them into a send followed by receive passes. Settings flow from the channel's current set
 * into the driver's wanted set, and reach the device when the port is opened or just before a
 * send. The thread works on the port while it runs, so Stop ends the thread before it closes the
 * port. A driver failure leaves a system error code whose text becomes the channel's error
 * message.
 */
#include "channels/ComPort.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "platform/KeyStore.h"
#include "platform/SerialPort.h"

namespace orvik {

std::string ResolveSerialPortName(const std::string& portName, bool* mapped) {
    std::string name = portName;
    // Files made on Windows may carry the device prefix.
    if (name.rfind("\\\\.\\", 0) == 0) name.erase(0, 4);
    std::string path;
    if (!name.empty() && name[0] == '/') {
        // The alias is looked up before the COMn rule, so a machine can redirect COM7, which would
        // otherwise become /dev/ttyS6. An empty alias counts as none.
        path = name;
    } else if (auto alias = MachineKeys().ReadString(SerialPortAliasesKey, name); alias && !alias->empty()) {
        path = *alias;
    } else {
        const std::string upper = UpperAscii(name);
        const bool isCom =
            upper.size() > 3 && upper.rfind("COM", 0) == 0 &&
            std::all_of(upper.begin() + 3, upper.end(), [](unsigned char c) { return std::isdigit(c); });
        long number = 0;
        // The length limit leaves at most five digits, which stol can hold. COM12 gives 12 and so
        // /dev/ttyS11; COM0 and longer numbers leave 0 here and fall through to the plain form,
        // such as /dev/COM0.
        if (isCom && upper.size() <= 8) number = std::stol(upper.substr(3));
        if (number >= 1)
            path = "/dev/ttyS" + std::to_string(number - 1);
        else
            path = "/dev/" + name;
    }
    // The comparison is with the name as given, so dropping the Windows prefix counts as mapping
    // too.
    if (mapped) *mapped = path != portName;
    return path;
}

bool SerialPortExists(const std::string& portName) {
    // Without this check an empty name with no alias would resolve to the directory /dev/.
    return !portName.empty() && platform::CheckTerminalDevice(ResolveSerialPortName(portName)) == 0;
}

// ---- TComPortDriver ------------------------------------------------------------------------------

TComPortDriver::TComPortDriver() : FPort(std::make_unique<platform::TSerialPort>()) {}

// Defined here because destroying FPort needs the complete TSerialPort type, which the header only
// declares.
TComPortDriver::~TComPortDriver() {
    ClosePort();
}

bool TComPortDriver::IsOpen() const {
    return FPort->IsOpen();
}

std::string TComPortDriver::GetLastErrorText() const {
    return platform::SystemErrorText(FLastError);
}

// Forgets the last applied settings before opening, because a newly opened device must be
// configured even when the wanted settings are the same as before. If applying them fails,
// SetSettings has closed the port again, so false means that no port is left open.
bool TComPortDriver::OpenPort() {
    FLastSettings.Reset();
    FFirstSetSettings = true;
    ClosePort();
    FDevicePath = ResolveSerialPortName(FSettings.FPortName);
    if (!FPort->Open(FDevicePath)) {
        FLastError = FPort->GetLastError();
        return false;
    }
    return SetSettings(&FSettings);
}

bool TComPortDriver::SetSettings(const TComPortSettings* settings) {
    const TComPortSettings& s = settings ? *settings : FSettings;
    if (!FPort->IsOpen()) {
        FLastError = EBADF;
        return false;
    }
    // FLastSettings holds something meaningful only after one successful apply; the flag keeps a
    // freshly reset copy from matching by chance and skipping the first apply.
    if (!FFirstSetSettings && FLastSettings.Compare(s)) return true;
    platform::TSerialLineSettings line;
    line.BaudRate = s.FBaudRate;
    line.DataBits = s.FByteSize;
    line.Parity = s.FParity;
    line.StopBits = s.FStopBits;
    line.RTSMode = s.FRTSMode;
    line.DTRMode = s.FDTRMode;
    line.CTSFlow = s.FCTSEnable;
    line.DSRFlow = s.FDSREnable;
    unsigned notes = 0;
    if (!FPort->Apply(line, &notes)) {
        FLastError = FPort->GetLastError();
        FPort->Close();
        return false;
    }
    // Notes, flag and copy change together and only on success, so they describe what the device
    // really took.
    FLastNotes = notes;
    FFirstSetSettings = false;
    FLastSettings.Assign(s);
    return true;
}

void TComPortDriver::ClosePort() {
    FPort->Close();
}

// Pending input goes first so that late bytes of an earlier answer are not taken for the reply to
// this request.
bool TComPortDriver::Send(std::span<const std::uint8_t> data) {
    if (!FPort->FlushInput()) {
        FLastError = FPort->GetLastError();
        return false;
    }
    // The write may take 2 × interval a byte plus 200 ms.
    const long long timeout = 200LL + 2LL * FSettings.FInterval * static_cast<long long>(data.size());
    if (!FPort->Write(data.data(), data.size(), static_cast<int>(std::min<long long>(timeout, INT_MAX)))) {
        FLastError = FPort->GetLastError();
        return false;
    }
    return true;
}

// The silence is measured from the start of the call until the first byte, then from the latest
// read. A quiet line therefore returns 0 with success set; a failure returns the bytes gathered so
// far with success false, so callers must check both.
std::size_t TComPortDriver::Receive(std::span<std::uint8_t> recData, bool& success) {
    success = false;
    if (!FPort->IsOpen()) {
        FLastError = EBADF;
        return 0;
    }
    const std::int64_t interval = FSettings.FInterval;
    std::int64_t stamp = static_cast<std::int64_t>(NowAsInt64());
    std::size_t total = 0;
    for (;;) {
        const std::size_t room = recData.size() - total;
        if (room > 0) {
            const long n = FPort->ReadSome(recData.data() + total, std::min(room, QueueSize));
            if (n < 0) {
                FLastError = FPort->GetLastError();
                return total;
            }
            if (n > 0) {
                total += static_cast<std::size_t>(n);
                stamp = static_cast<std::int64_t>(NowAsInt64());
                // A full buffer ends the answer at once, without waiting for the silence.
                if (total == recData.size()) break;
            }
        }
        const std::int64_t quiet = static_cast<std::int64_t>(NowAsInt64()) - stamp;
        if (quiet > interval) break;
        // Sleeps until a byte comes or the silence is long enough.
        if (FPort->WaitReadable(static_cast<int>(interval - quiet + 1)) < 0) {
            FLastError = FPort->GetLastError();
            return total;
        }
    }
    success = true;
    return total;
}

std::size_t TComPortDriver::SendReceive(std::span<const std::uint8_t> sendData,
                                        std::span<std::uint8_t> recData) {
    if (!FPort->IsOpen() || !Send(sendData)) return 0;
    // FTimeout covers the wait for the first byte; from then on the interval in Receive decides
    // where the answer ends.
    if (FPort->WaitReadable(static_cast<int>(std::min<std::uint32_t>(FSettings.FTimeout, INT_MAX))) != 1)
        return 0;
    bool success = false;
    const std::size_t n = Receive(recData.first(std::min<std::size_t>(recData.size(), 255)), success);
    // A partial answer cut off by an error is reported as 0, the same as silence.
    return success ? n : 0;
}

// ---- TSerialSettings -----------------------------------------------------------------------------

const TSettingsTable<TChannelSettings>& TSerialSettings::Settings() {
    using R = TSettingRows<TChannelSettings, TSerialSettings>;
    // The ranges are also what a client may write to a running channel.
    static const R::TTable table =
        R::Table(&TChannelSettings::Settings(),
                 {
                     R::Text("port", R::Field<&TSerialSettings::FPortName>(), "COM1"),
                     R::Int("baud", R::Field<&TSerialSettings::FBaudRate>(), 9600).Range(50, 4000000),
                     R::Enum("byte", R::Field<&TSerialSettings::FByteSize>(), 8, {7, 8}),
                     R::Int("parity", R::Field<&TSerialSettings::FParity>(), 0).Range(0, 4),
                     R::Int("bits", R::Field<&TSerialSettings::FStopBits>(), 0).Range(0, 2),
                     R::Int("rts", R::Field<&TSerialSettings::FRTSMode>(), 0).Range(0, 3),
                     R::Int("dtr", R::Field<&TSerialSettings::FDTRMode>(), 0).Range(0, 2),
                     R::Bool("cts", R::Field<&TSerialSettings::FCTSEnable>(), false),
                     R::Bool("dsr", R::Field<&TSerialSettings::FDSREnable>(), false),
                 });
    // The table is a function-local static, built on the first call and shared by later ones.
    return table;
}

// ---- TSerialChannel ------------------------------------------------------------------------------

TSerialChannel::TSerialChannel() {
    FChannelType = ctSerial;
    InitSettings(std::make_unique<TSerialSettings>(), std::make_unique<TSerialSettings>(),
                 std::make_unique<TSerialSettings>());
    // The cast relies on InitSettings having just been given TSerialSettings objects. These values
    // hold for a channel made in code; loading a configuration can give others for absent keys,
    // such as delay 10 instead of 0.
    auto& s = static_cast<TSerialSettings&>(*FConfigSettings);
    s.FPortName = "COM1";
    s.FBaudRate = 9600;
    s.FParity = 0;
    s.FByteSize = 8;
    s.FStopBits = 0;
    s.FTimeout = 1000;
    s.FInterval = 4;
    s.FDelay = 0;
}

TSerialChannel::~TSerialChannel() {
    // The thread uses FComPort and FInBuff and calls overrides of this class, so it has to end
    // before these members are destroyed.
    if (GetStarted() || HasChannelThread()) Stop();
}

void TSerialChannel::LoadSettings(const TXmlNode& node) {
    TChannel::LoadSettings(node);
    LoadConfigured(TSerialSettings::Settings(), node);
    LoadConfigured(TChannelSettings::Settings(), node, "enabledisc", "enabledisc");
}

void TSerialChannel::SaveSettings(INode& node) {
    TChannel::SaveSettings(node);
    node.AppendString("type", "serial");
    SaveConfigured(TSerialSettings::Settings(), node);
    // Written last and apart from the other common settings, which puts enabledisc after the
    // serial keys in the saved node. The configuration test fixes this order.
    SaveConfigured(TChannelSettings::Settings(), node, "enabledisc", "enabledisc");
}

std::string TSerialChannel::GetShortDescription() {
    return fmt::sprintf("%s (%s)", GetName(), GetPortName());
}

std::string TSerialChannel::GetShortLogInfo() {
    return GetPortName();
}

// Fills the driver's wanted settings without touching an open port. The delay is not copied, since
// SendStep reads it from the channel's settings itself.
void TSerialChannel::SetDriverSettings() {
    ReadCurrSettings<TSerialSettings>([this](const TSerialSettings& s) {
        FComPort.SetPortName(s.FPortName);
        FComPort.SetBaudRate(s.FBaudRate);
        FComPort.SetParity(s.FParity);
        FComPort.SetByteSize(s.FByteSize);
        FComPort.SetStopBits(s.FStopBits);
        FComPort.SetTimeout(s.FTimeout);
        FComPort.SetInterval(s.FInterval);
        FComPort.SetRTSMode(s.FRTSMode);
        FComPort.SetDTRMode(s.FDTRMode);
        FComPort.SetCTSEnable(s.FCTSEnable);
        FComPort.SetDSREnable(s.FDSREnable);
        return 0;
    });
}

void TSerialChannel::LogPortNotes() {
    // Keeps the notes not yet logged in this run: if bits 11 are reported and 01 is already
    // logged, 10 remains. Start clears the record.
    const unsigned fresh = FComPort.GetLastNotes() & ~FLoggedNotes;
    if (fresh == 0) return;
    FLoggedNotes |= fresh;
    const std::string desc = GetShortDescription();
    if (fresh & platform::snStopBitsOneAndHalf) SaveAppLog(fmt::sprintf(ComPortTexts::StopBitsNote, desc));
    if (fresh & platform::snModemLines) SaveAppLog(fmt::sprintf(ComPortTexts::ModemLinesNote, desc));
    if (fresh & platform::snRTSToggle) SaveAppLog(fmt::sprintf(ComPortTexts::RTSToggleNote, desc));
    if (fresh & (platform::snDSRFlow | platform::snDTRHandshake))
        SaveAppLog(fmt::sprintf(ComPortTexts::FlowNote, desc));
}

bool TSerialChannel::Connect() {
    // True means that this call opened the port; a channel already connected gets false and keeps
    // its port as it is.
    if (GetConnectedState() == csConnected) return false;
    SetDriverSettings();
    bool mapped = false;
    const std::string path = ResolveSerialPortName(FComPort.GetPortName(), &mapped);
    // Remembering the path keeps repeated attempts to open the port from logging the same mapping
    // again.
    if (mapped && path != FLoggedMapping) {
        FLoggedMapping = path;
        SaveAppLog(fmt::sprintf(ComPortTexts::PortMapped, FComPort.GetPortName(), path));
    }
    if (FComPort.OpenPort()) {
        SetConnectedState(csConnected);
        // OpenPort has applied the settings by now, so the notes belong to this opening.
        LogPortNotes();
        return true;
    }
    SetErrorMessage(FComPort.GetLastErrorText());
    return false;
}

void TSerialChannel::Disconnect() {
    TChannel::Disconnect();
    // The state, not the port, decides: after a failed SetSettings the driver has already closed
    // the port, but the closing still has to be logged and the state changed.
    if (GetConnectedState() == csConnected) {
        SaveAppLog(fmt::sprintf(ComPortTexts::ClosePort, GetShortDescription()));
        FComPort.ClosePort();
        SetConnectedState(csDisconnected);
    }
}

void TSerialChannel::CloseConnection() {
    FComPort.ClosePort();
}

bool TSerialChannel::DoSend() {
    const std::vector<std::uint8_t> request(FTask->GetSendData().begin(), FTask->GetSendData().end());
    SaveBuffToLog(request, true);
    const bool sent = FComPort.Send(request);
    // Taken after the write returns, so the answer timeout in ReceiveStep does not include the
    // time spent writing.
    FSendTime.store(Now());
    return sent;
}

bool TSerialChannel::DoReceive(std::uint32_t maxSize) {
    // The buffer grows to the largest request of the run and is reused; the span below still
    // limits this read to maxSize.
    if (FInBuff.size() < maxSize) FInBuff.resize(maxSize);
    bool success = false;
    const std::size_t count = FComPort.Receive(std::span(FInBuff.data(), maxSize), success);
    const std::span<const std::uint8_t> answer(FInBuff.data(), count);
    SaveBuffToLog(answer, false);
    FTask->SetRecBuff(answer);
    return success;
}

bool TSerialChannel::SetConnectionSetting() {
    // Tasks may carry different line settings, so this runs before every send; the driver skips
    // the work when they equal the last applied ones.
    const bool ok = FComPort.SetSettings(FTask->GetConnectionSettings());
    if (ok) LogPortNotes();
    return ok;
}

void TSerialChannel::SendStep() {
    const std::int64_t delay =
        ReadCurrSettings<TSerialSettings>([](const TSerialSettings& s) { return s.FDelay; });
    // The task stays chosen for a later pass while the pause lasts. With delay 150 and the last
    // data at 1000, sending starts at 1150.
    if (Now() - FLastDataCame.load() < delay) {
        FSuspend = true;
        return;
    }
    if (!SetConnectionSetting()) {
        SetErrorMessage(FComPort.GetLastErrorText());
        Disconnect();
        return;
    }
    ClearIncomingBuffer();
    try {
        FSending = DoSend();
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(ChannelTexts::ChannelError, GetShortDescription(), e.what()));
        FSending = false;
    }
    if (FTask) FTask->SetSendTime(Now());
    if (!FSending) {
        SetErrorMessage(FComPort.GetLastErrorText());
        Disconnect();
    }
    // The pause counts from the send until an answer moves the stamp. After a silent peer with
    // timeout 1000 and delay 150 it has therefore already passed.
    FLastDataCame.store(Now());
}

void TSerialChannel::ReceiveStep() {
    // Makes the loop pause after this pass, once the queue locks are released.
    FSuspend = true;
    if (!DoReceive(FTask->GetMaxRecSize())) {
        SetErrorMessage(FComPort.GetLastErrorText());
        Disconnect();
        FSending = false;
        return;
    }
    const std::int64_t timeout =
        ReadCurrSettings<TSerialSettings>([](const TSerialSettings& s) { return s.FTimeout; });
    // An empty pass within the timeout leaves FSending set, so the next pass listens again. Bytes
    // finish the task at once, and so does an expired timeout, with an empty answer.
    if (FTask->GetRecSize() == 0 && Now() - FSendTime.load() < timeout) return;
    if (FTask->GetRecSize() > 0) FLastDataCame.store(Now());
    FinishTask();
}

void TSerialChannel::ProcessQueue() {
    RunChannelThread([this] {
        FSending = false;
        while (!Terminated()) {
            ProcessExecuteTime();
            const TChanConnectState state = GetConnectedState();
            if (!GetActiveState()) {
                if (state == csConnected) Suspend();
                WaitStop(100);
                continue;
            }
            bool reconnect = false;
            CheckSettingsChange(ComPortTexts::SettingsChange, reconnect, [this] { SetDriverSettings(); });
            if (!OpenLine(reconnect)) continue;
            {
                // The block ends the locks before the pause below, giving other threads a chance
                // to queue tasks. After a successful send FSuspend stays false, so listening
                // starts on the next pass without a pause.
                auto locks = LockQueues();
                FSuspend = false;
                if (!ChooseTask())
                    FSuspend = true;
                else if (FSending)
                    ReceiveStep();
                else
                    SendStep();
            }
            if (FSuspend) WaitStop(1);
        }
    });
}

void TSerialChannel::Start() {
    if (HasChannelThread()) Stop();
    TChannel::Start();
    // The state of the previous run is cleared before the thread starts, because the thread uses
    // it without further locking here.
    FInBuff.clear();
    FLoggedNotes = 0;
    FLoggedMapping.clear();
    StartChannelThread();
}

void TSerialChannel::Stop() {
    // Must come first: the port and buffer released below are in use until the thread has ended.
    StopChannelThread();
    // A thread that ended on an error may have left the port open.
    FComPort.ClosePort();
    SetConnectedState(csDisconnected);
    FInBuff.clear();
    FInBuff.shrink_to_fit();
    TChannel::Stop();
}

}  // namespace orvik
