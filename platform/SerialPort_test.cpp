#include "platform/SerialPort.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik::platform {
namespace {

using test::Hex;
using test::TPtyPair;

struct termios2 LineOf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    struct termios2 tio {};
    ::ioctl(fd, TCGETS2, &tio);
    ::close(fd);
    return tio;
}

TEST(SerialPort, OpensOnlyTerminalsAndOnlyOnce) {
    TPtyPair pty;
    TSerialPort port;
    ASSERT_TRUE(port.Open(pty.GetSlavePath())) << port.GetLastErrorText();
    TSerialPort second;
    EXPECT_FALSE(second.Open(pty.GetSlavePath()));
    EXPECT_EQ(second.GetLastError(), EBUSY);
    port.Close();
    EXPECT_TRUE(second.Open(pty.GetSlavePath())) << "closing must release the port";

    const std::string file = test::MakeTempDir("serial") + "/plain";
    test::WriteFile(file, "x");
    for (const std::string& path : {file, std::string("/dev/null")}) {
        TSerialPort other;
        EXPECT_FALSE(other.Open(path)) << path;
        EXPECT_EQ(other.GetLastError(), ENOTTY) << path;
        EXPECT_FALSE(other.IsOpen());
    }
    TSerialPort missing;
    EXPECT_FALSE(missing.Open("/dev/orvik-no-such-port"));
    EXPECT_EQ(missing.GetLastError(), ENOENT);
}

TEST(SerialPort, FramingAndSpeedReachTheLine) {
    struct Case {
        TSerialLineSettings Settings;
        tcflag_t Expected;  // the framing bits
        unsigned Note;
    };
    const Case cases[] = {
        {{9600, 8, 0, 0, 0, 0, false, false}, CS8, snNone},
        {{19200, 7, 2, 2, 0, 0, false, false}, CS7 | PARENB | CSTOPB, snNone},
        {{250000, 8, 1, 0, 0, 0, false, false}, CS8 | PARENB | PARODD, snNone},  // not a standard speed
        {{31250, 8, 3, 0, 0, 0, false, false}, CS8 | PARENB | PARODD | CMSPAR, snNone},  // mark
        {{1200, 8, 4, 0, 0, 0, false, false}, CS8 | PARENB | CMSPAR, snNone},            // space
        {{9600, 6, 0, 1, 0, 0, false, false}, CS6 | CSTOPB, snStopBitsOneAndHalf},
        {{9600, 9, 0, 0, 2, 0, false, false}, CS8 | CRTSCTS, snNone},
        {{9600, 8, 0, 0, 0, 0, true, true}, CS8 | CRTSCTS, snDSRFlow},
    };
    // A pseudo terminal forces 8 data bits without parity; the rest must reach it.
    const tcflag_t kept = PARODD | CMSPAR | CSTOPB | CRTSCTS;
    TPtyPair pty;
    TSerialPort port;
    ASSERT_TRUE(port.Open(pty.GetSlavePath()));
    for (const Case& c : cases) {
        unsigned flagNotes = 0;
        EXPECT_EQ(SerialControlFlags(c.Settings, &flagNotes), c.Expected) << c.Settings.BaudRate;
        EXPECT_EQ(flagNotes, c.Note);
        unsigned notes = 0;
        ASSERT_TRUE(port.Apply(c.Settings, &notes)) << port.GetLastErrorText();
        const auto tio = LineOf(pty.GetSlavePath());
        EXPECT_EQ(tio.c_cflag & kept, c.Expected & kept) << c.Settings.BaudRate;
        EXPECT_EQ(tio.c_ospeed, c.Settings.BaudRate);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(notes & ~unsigned(snModemLines), c.Note) << c.Settings.BaudRate;
    }
}

TEST(SerialPort, PseudoTerminalWithoutModemLinesStaysUsable) {
    TPtyPair pty;
    TSerialPort port;
    ASSERT_TRUE(port.Open(pty.GetSlavePath()));
    unsigned notes = 0;
    ASSERT_TRUE(port.Apply({9600, 8, 0, 0, 1, 1, false, false}, &notes));
    EXPECT_TRUE(notes & snModemLines);
    ASSERT_TRUE(port.Apply({9600, 8, 0, 0, 3, 0, false, false}, &notes));
    EXPECT_TRUE(notes & snRTSToggle);
    EXPECT_TRUE(port.IsOpen());

    const auto request = Hex("01 03 00 00 00 0A C5 CD");
    ASSERT_TRUE(port.Write(request.data(), request.size(), 200));
    EXPECT_EQ(pty.Read(request.size(), 1000), request);

    pty.Write(Hex("AA BB"));
    EXPECT_EQ(port.WaitReadable(1000), 1);
    std::uint8_t buffer[16];
    EXPECT_EQ(port.ReadSome(buffer, sizeof buffer), 2);
    EXPECT_EQ(port.ReadSome(buffer, sizeof buffer), 0) << "nothing waiting reads as 0, not an error";

    pty.Write(Hex("01 02 03"));
    EXPECT_EQ(port.WaitReadable(1000), 1);
    ASSERT_TRUE(port.FlushInput());
    EXPECT_EQ(port.WaitReadable(20), 0);
}

TEST(SerialPort, HangUpIsAnErrorNotEndlessInput) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    char name[256] = {};
    ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
    TSerialPort port;
    ASSERT_TRUE(port.Open(name));
    ::close(master);
    EXPECT_EQ(port.WaitReadable(1000), -1);
    std::uint8_t byte = 0;
    EXPECT_FALSE(port.Write(&byte, 1, 100));
}

}  // namespace
}  // namespace orvik::platform
