#pragma once
// A serial port over the kernel's tty interface: exclusive open, raw framing with any speed, modem
// lines, non-blocking reads. No logging: every failure leaves its errno in GetLastError().
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvik::platform {

// Framing and line control, in the codes the configuration files use.
struct TSerialLineSettings {
    std::uint32_t BaudRate = 9600;
    std::uint8_t DataBits = 8;  // 5..8; anything else is taken as 8
    std::uint8_t Parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::uint8_t StopBits = 0;  // 0 one, 1 one and a half, 2 two
    std::uint8_t RTSMode = 0;   // 0 off, 1 on, 2 handshake, 3 toggle (on while sending)
    std::uint8_t DTRMode = 0;   // 0 off, 1 on, 2 handshake
    bool CTSFlow = false;       // output waits for CTS
    bool DSRFlow = false;       // output waits for DSR
};

// What Apply could not do exactly as asked; the port is still usable.
enum TSerialApplyNote : unsigned {
    snNone = 0,
    snStopBitsOneAndHalf = 1,  // 1.5 stop bits do not exist here: two are used
    snModemLines = 2,          // RTS/DTR could not be set (a pseudo terminal has none)
    snRTSToggle = 4,           // the driver has no RS-485 direction control: RTS stays on
    snDSRFlow = 8,             // no DSR flow control on this platform
    snDTRHandshake = 16,       // no DTR handshake on this platform: DTR stays on
};

// The termios control-flag bits of the framing (data bits, parity, stop bits, hardware flow), and
// the notes of what cannot be had exactly. Apply uses it; apart for tests, since a pseudo terminal
// forces 8 data bits without parity.
unsigned SerialControlFlags(const TSerialLineSettings& settings, unsigned* notes = nullptr);

class TSerialPort {
public:
    TSerialPort() = default;
    TSerialPort(const TSerialPort&) = delete;
    TSerialPort& operator=(const TSerialPort&) = delete;
    ~TSerialPort() { Close(); }

    // Opens a tty device for exclusive use (no controlling terminal, close-on-exec, non-blocking).
    // A file that is not a terminal is refused (ENOTTY); a port held by someone else gives EBUSY.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return FHandle >= 0; }
    int GetHandle() const { return FHandle; }
    const std::string& GetPath() const { return FPath; }

    // Raw mode with the given framing; notes (a mask of TSerialApplyNote) tells what had to differ.
    bool Apply(const TSerialLineSettings& settings, unsigned* notes = nullptr);
    // Drops input received but not yet read.
    bool FlushInput();
    // Writes all bytes, waiting for room at most timeoutMs in all; a short write is an error (ETIMEDOUT).
    bool Write(const std::uint8_t* data, std::size_t size, int timeoutMs);
    // Reads what is there without waiting: the count (0 when nothing), -1 on error.
    long ReadSome(std::uint8_t* data, std::size_t size);
    // Waits up to timeoutMs for input: 1 readable, 0 time passed, -1 error (a hung-up line is an error).
    int WaitReadable(int timeoutMs);

    int GetLastError() const { return FLastError; }
    std::string GetLastErrorText() const;

private:
    bool Fail(int error);
    int FHandle = -1;
    int FLastError = 0;
    std::string FPath;
};

// The text of an errno value.
std::string SystemErrorText(int error);

// Whether the path names a terminal device a serial line can be: a character device served by one
// of the kernel's tty drivers (pseudo-terminal slaves included), not one of the alias devices
// (/dev/tty, /dev/console, /dev/ptmx) nor a pseudo-terminal master. Told without opening it, so an
// open port and the lines of a closed one are left alone. 0 when it is, else ENOENT, ENOTTY or the
// errno of the look-up.
int CheckTerminalDevice(const std::string& path);

}  // namespace orvik::platform
