/*
 * Connects to the log socket and reads it through a notifier on the main thread, passing joined
 * messages to the message handler. Lost connections, failed reads and requested disconnects all
 * end in Close, which resets the state for another Connect. A handler may disconnect or destroy
 * the client while a read is under way; FInHandler, FDisconnecting and FAlive exist for that.
 */
#include "diagnostics/PipeClient.h"

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>

#include "foundation/AuxilFunctions.h"
#include "platform/HostInfo.h"

namespace orvik::diagnostics {

namespace {
// Packets read in one go, so a chatty server cannot starve the window.
constexpr int kReadBatch = 64;

bool IsThisComputer(const std::string& serverName) {
    // An empty name or "." means this computer; other names are compared with the host name
    // regardless of ASCII case.
    if (serverName.empty() || serverName == ".") return true;
    return UpperAscii(serverName) == UpperAscii(platform::GetHostName());
}
}  // namespace

TPipeClient::TPipeClient() : FPipeName(kPipeDefaultName), FReceiver(std::make_unique<QObject>()) {}

// The flag is shared with a posted disconnect and a running OnReadable, which learn from it that
// the object is gone.
TPipeClient::~TPipeClient() {
    *FAlive = false;
    FOnDisconnect = nullptr;
    Close(false);
}

void TPipeClient::CheckNotConnected() const {
    if (GetConnected() || FPipe.IsValid()) throw EPipeException(kPipeClientConnected);
}

void TPipeClient::SetPipeName(const std::string& name) {
    CheckNotConnected();
    FPipeName = name;
}

void TPipeClient::SetServerName(const std::string& name) {
    CheckNotConnected();
    FServerName = name;
}

bool TPipeClient::Connect(int /*waitMs*/, bool start) {
    if (GetConnected()) return true;
    // A valid socket without a notifier was opened with start false; a later call with start true
    // just begins reading.
    if (!FPipe.IsValid()) {
        if (!IsThisComputer(FServerName)) return false;
        platform::TLocalSocket socket;
        if (socket.Connect(PipePath(FPipeName)) != 0) return false;
        FPipe = std::move(socket);
        FReassembler = TPipeReassembler();
    }
    if (start) StartReading();
    return GetConnected() || FPipe.IsValid();
}

void TPipeClient::StartReading() {
    FNotifier = new QSocketNotifier(FPipe.GetHandle(), QSocketNotifier::Read, FReceiver.get());
    QObject::connect(FNotifier, &QSocketNotifier::activated, FReceiver.get(), [this] { OnReadable(); });
}

void TPipeClient::Disconnect() {
    if (FDisconnecting) return;
    if (FInHandler > 0) {
        // Not under the reading that raised the event: done once it has returned.
        FDisconnecting = true;
        // Keeps further packets out until the posted Close runs.
        if (FNotifier) FNotifier->setEnabled(false);
        QMetaObject::invokeMethod(
            FReceiver.get(),
            [this, alive = FAlive] {
                if (!*alive) return;
                FDisconnecting = false;
                Close(true);
            },
            Qt::QueuedConnection);
        return;
    }
    Close(true);
}

void TPipeClient::Close(bool raise) {
    const bool wasReading = FNotifier != nullptr;
    if (FNotifier) {
        FNotifier->setEnabled(false);
        // It may be the sender of the signal being served.
        FNotifier->deleteLater();
        FNotifier = nullptr;
    }
    FPipe.Close();
    FRcvStream.Clear();
    FReassembler = TPipeReassembler();
    // Raised last, when the state is already reset, so the handler can connect again.
    if (raise && wasReading && FOnDisconnect) FOnDisconnect();
}

void TPipeClient::OnReadable() {
    const std::shared_ptr<bool> alive = FAlive;
    for (int batch = 0; batch < kReadBatch && FNotifier && !FDisconnecting; ++batch) {
        const platform::TIoResult next = FPipe.PeekSize();
        if (next.WouldBlock) return;
        // A size of 0 means that the server has closed its end.
        if (next.Error || next.Count == 0) {
            Close(true);
            return;
        }
        FRcvStream.Clear();
        // The buffer takes the peeked size, because a packet socket discards what does not fit.
        FRcvStream.SetSize(next.Count);
        const platform::TIoResult got = FPipe.Receive(FRcvStream.Memory().data(), next.Count);
        if (got.Error) {
            Close(true);
            return;
        }
        ++FInHandler;
        try {
            FReassembler.Feed(FRcvStream, [this](TPipeStream& message) {
                if (FOnMessage) FOnMessage(message);
            });
        } catch (...) {
            if (*alive) --FInHandler;
            throw;
        }
        // The handler may have destroyed the client, so no member can be touched from here on.
        if (!*alive) return;
        --FInHandler;
        FRcvStream.Clear();
    }
}

}  // namespace orvik::diagnostics
