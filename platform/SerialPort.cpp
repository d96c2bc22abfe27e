#include "platform/SerialPort.h"

// termios2 (any speed through BOTHER) lives in the kernel's headers, which clash with <termios.h>:
// this unit uses the kernel's forms only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>

#include "platform/Files.h"

namespace orvik::platform {

std::string SystemErrorText(int error) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

bool TSerialPort::Fail(int error) {
    FLastError = error;
    return false;
}

std::string TSerialPort::GetLastErrorText() const {
    return SystemErrorText(FLastError);
}

bool TSerialPort::Open(const std::string& path) {
    Close();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(errno);
    if (!::isatty(fd)) {
        ::close(fd);
        return Fail(ENOTTY);
    }
    // TIOCEXCL keeps other openers out (root passes it), flock also stops cooperating root processes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return Fail(error);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        const int error = errno;
        ::close(fd);
        return Fail(error);
    }
    FHandle = fd;
    FPath = path;
    FLastError = 0;
    return true;
}

void TSerialPort::Close() {
    if (FHandle < 0) return;
    ::ioctl(FHandle, TIOCNXCL);
    ::close(FHandle);  // also drops the flock
    FHandle = -1;
}

unsigned SerialControlFlags(const TSerialLineSettings& s, unsigned* notes) {
    unsigned flags = 0;
    unsigned note = snNone;
    switch (s.DataBits) {
        case 5:
            flags |= CS5;
            break;
        case 6:
            flags |= CS6;
            break;
        case 7:
            flags |= CS7;
            break;
        default:
            flags |= CS8;
            break;
    }
    switch (s.Parity) {
        case 1:
            flags |= PARENB | PARODD;
            break;
        case 2:
            flags |= PARENB;
            break;
        case 3:
            flags |= PARENB | CMSPAR | PARODD;
            break;  // mark: parity bit always 1
        case 4:
            flags |= PARENB | CMSPAR;
            break;  // space: parity bit always 0
        default:
            break;
    }
    if (s.StopBits == 1) note |= snStopBitsOneAndHalf;
    if (s.StopBits != 0) flags |= CSTOPB;
    if (s.RTSMode == 2 || s.CTSFlow) flags |= CRTSCTS;
    if (s.DSRFlow) note |= snDSRFlow;
    if (notes) *notes |= note;
    return flags;
}

bool TSerialPort::Apply(const TSerialLineSettings& s, unsigned* notes) {
    unsigned note = snNone;
    if (notes) *notes = snNone;
    if (FHandle < 0) return Fail(EBADF);
    struct termios2 tio {};
    if (::ioctl(FHandle, TCGETS2, &tio) != 0) return Fail(errno);

    // Raw mode: no line editing, no translation, no echo, no signals.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CREAD | CLOCAL | SerialControlFlags(s, &note);

    // BOTHER takes the speed as a number, standard or not.
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = s.BaudRate;
    tio.c_ospeed = s.BaudRate;
    if (::ioctl(FHandle, TCSETS2, &tio) != 0) return Fail(errno);

    // Direction control for RS-485 adapters; ports without it keep RTS on.
    bool rtsOn = s.RTSMode == 1 || s.RTSMode == 2;
    if (s.RTSMode == 3) {
        struct serial_rs485 rs485 {};
        rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        if (::ioctl(FHandle, TIOCSRS485, &rs485) != 0) {
            note |= snRTSToggle;
            rtsOn = true;
        }
    }
    if (s.DTRMode == 2) note |= snDTRHandshake;
    const bool dtrOn = s.DTRMode == 1 || s.DTRMode == 2;
    // Handshake leaves RTS to the driver; a pseudo terminal has no modem lines at all.
    if (s.RTSMode != 2) {
        const int bit = TIOCM_RTS;
        if (::ioctl(FHandle, rtsOn ? TIOCMBIS : TIOCMBIC, &bit) != 0) note |= snModemLines;
    }
    {
        const int bit = TIOCM_DTR;
        if (::ioctl(FHandle, dtrOn ? TIOCMBIS : TIOCMBIC, &bit) != 0) note |= snModemLines;
    }
    if (notes) *notes = note;
    FLastError = 0;
    return true;
}

bool TSerialPort::FlushInput() {
    if (FHandle < 0) return Fail(EBADF);
    if (::ioctl(FHandle, TCFLSH, TCIFLUSH) != 0) return Fail(errno);
    return true;
}

bool TSerialPort::Write(const std::uint8_t* data, std::size_t size, int timeoutMs) {
    if (FHandle < 0) return Fail(EBADF);
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(FHandle, data + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return Fail(errno);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Fail(ETIMEDOUT);
        pollfd p{FHandle, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return Fail(errno);
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail(EIO);
    }
    return true;
}

long TSerialPort::ReadSome(std::uint8_t* data, std::size_t size) {
    if (FHandle < 0) return Fail(EBADF), -1;
    if (size == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(FHandle, data, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return 0;
        Fail(errno);
        return -1;
    }
}

int TSerialPort::WaitReadable(int timeoutMs) {
    if (FHandle < 0) return Fail(EBADF), -1;
    pollfd p{FHandle, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (r < 0) {
        if (errno == EINTR) return 0;
        Fail(errno);
        return -1;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
        Fail(EBADF);
        return -1;
    }
    // A hung-up tty (unplugged adapter, closed pty master) polls readable for ever: it is readable
    // only while bytes are really waiting.
    if (p.revents & (POLLHUP | POLLERR)) {
        int waiting = 0;
        if (::ioctl(FHandle, FIONREAD, &waiting) == 0 && waiting > 0) return 1;
        Fail(EIO);
        return -1;
    }
    return (p.revents & POLLIN) ? 1 : 0;
}

int CheckTerminalDevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISCHR(st.st_mode)) return ENOTTY;
    const unsigned devMajor = major(st.st_rdev), devMinor = minor(st.st_rdev);
    // Each line: driver name, device prefix, major, minor or minor range, type.
    std::string drivers;
    if (ReadWholeFile("/proc/tty/drivers", drivers) != 0)
        return 0;  // no table to ask: a character device will do
    std::istringstream lines(drivers);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, prefix, minors, type;
        unsigned driverMajor = 0;
        if (!(fields >> name >> prefix >> driverMajor >> minors >> type) || driverMajor != devMajor) continue;
        unsigned first = 0, last = 0;
        const auto dash = minors.find('-');
        try {
            first = static_cast<unsigned>(std::stoul(minors.substr(0, dash)));
            last = dash == std::string::npos ? first
                                             : static_cast<unsigned>(std::stoul(minors.substr(dash + 1)));
        } catch (const std::exception&) {
            continue;
        }
        if (devMinor < first || devMinor > last) continue;
        return type.rfind("system", 0) == 0 || type == "pty:master" ? ENOTTY : 0;
    }
    return ENOTTY;
}

}  // namespace orvik::platform
