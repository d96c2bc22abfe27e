// Downloading the controller's parameter base: the request and answer frames, then whole runs by
// FTP (Debian's pyftpdlib on 127.0.0.1), over a serial line (the simulator on a pty) and over TCP
// (the simulator, or a scripted peer for broken answers).
#include "drivers/heat/XParamsLoader.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/CryptUnit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using test::TBytes;

// The payload is the same on every transport tried here: the device number, function 0x14, 00 01,
// then the record number high byte first. Serial and RtuOverTcp append a two-byte CRC, while
// ModbusTcp puts a six-byte header in front and carries no CRC. In that header the id goes low
// byte first (0x1234 becomes 34 12) but the length, 6, goes high byte first.
TEST(AbakLoaderFrames, RequestsAreFramedPerTransport) {
    struct Case {
        std::uint16_t Record;
        TAbakTransport Transport;
        std::uint16_t TcpId;
        std::string Wire;
    };
    for (const Case& c : std::vector<Case>{
             {0, TAbakTransport::Serial, 0, "01 14 00 01 00 00 60 09"},
             {1, TAbakTransport::Serial, 0, "01 14 00 01 00 01 A1 C9"},
             {0, TAbakTransport::RtuOverTcp, 0, "01 14 00 01 00 00 60 09"},
             {0, TAbakTransport::ModbusTcp, 1, "01 00 00 00 00 06 01 14 00 01 00 00"},
             {0x0102, TAbakTransport::ModbusTcp, 0x1234, "34 12 00 00 00 06 01 14 00 01 01 02"},
         }) {
        const auto pdu = MakeAbakRecordRequest(1, c.Record);
        EXPECT_EQ(FrameAbakRequest(pdu, c.Transport, c.TcpId), Hex(c.Wire)) << c.Wire;
    }
    // The counter wraps early: 65534 is followed by 1, so neither 0 nor 65535 comes out as the
    // next id. Zero serves as the value before the first request, which therefore carries id 1.
    for (const auto& [previous, next] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {0, 1}, {1, 2}, {65533, 65534}, {65534, 1}, {65535, 1}})
        EXPECT_EQ(NextAbakTcpId(previous), next) << previous;
}

// An answer passes two gates. UnframeAbakAnswer strips the CRC or the TCP header and yields
// nothing when the frame does not hold together; ParseAbakRecordAnswer then looks at the payload's
// own byte count or exception code. An exception answer with a good CRC passes the first gate,
// since it is a valid frame.
TEST(AbakLoaderFrames, AnswersAreCheckedBeforeTheyAreRead) {
    const TBytes tcpRequest = Hex("07 00 00 00 00 06 01 14 00 01 00 00");
    const TBytes rtuRequest = Hex("01 14 00 01 00 00 60 09");
    struct Case {
        std::string Answer;
        TAbakTransport Transport;
        std::optional<std::string> Pdu;
    };
    for (const Case& c : std::vector<Case>{
             {"01 14 02 00 02 3C 31", TAbakTransport::Serial, "01 14 02 00 02"},
             {"01 14 02 00 02 3C 30", TAbakTransport::Serial, std::nullopt},  // bad CRC
             {"01 94 02 CF 01", TAbakTransport::RtuOverTcp, "01 94 02"},
             {"3C", TAbakTransport::Serial, std::nullopt},
             {"07 00 00 00 00 05 01 14 02 00 02", TAbakTransport::ModbusTcp, "01 14 02 00 02"},
             {"08 00 00 00 00 05 01 14 02 00 02", TAbakTransport::ModbusTcp, std::nullopt},  // another id
             {"07 00 00 00 00 09 01 14 02 00 02", TAbakTransport::ModbusTcp, std::nullopt},  // length beyond
             {"07 00 00 00 00 03 01 14 02 00 02", TAbakTransport::ModbusTcp, std::nullopt},  // length short
             {"07 00 00 00", TAbakTransport::ModbusTcp, std::nullopt},
         }) {
        // The request is needed because a TCP answer must repeat its first two bytes, here 07 00.
        // The header length must also match exactly: five bytes follow it in these cases, so 9 and
        // 3 are both refused.
        const TBytes& request = c.Transport == TAbakTransport::ModbusTcp ? tcpRequest : rtuRequest;
        const auto pdu = UnframeAbakAnswer(Hex(c.Answer), c.Transport, request);
        // Stopping here on a mismatch is what allows c.Pdu to be dereferenced below: once both
        // sides agree, a present pdu means a present expectation.
        ASSERT_EQ(pdu.has_value(), c.Pdu.has_value()) << c.Answer;
        if (pdu) {
            EXPECT_EQ(*pdu, Hex(*c.Pdu)) << c.Answer;
        }
    }

    const auto count = ParseAbakRecordAnswer(Hex("01 14 02 00 02"));
    ASSERT_TRUE(count && !count->IsException);
    EXPECT_EQ(count->Data, Hex("00 02"));
    // 0x94 is function 0x14 with the top bit set, which marks an exception; the byte after it is
    // the code, 2.
    const auto error = ParseAbakRecordAnswer(Hex("01 94 02"));
    ASSERT_TRUE(error && error->IsException);
    EXPECT_EQ(error->ExceptionCode, 2);
    // In order: a byte count of 5 with two bytes behind it, an answer with no byte count, an
    // exception with no code, and a lone device number.
    for (const char* garbled : {"01 14 05 00 02", "01 14", "01 94", "01"})
        EXPECT_FALSE(ParseAbakRecordAnswer(Hex(garbled))) << garbled;
}

// Each record is a row of 16-bit words with their two bytes exchanged. 3F 3C 6D 78 00 6C turns
// into 3C 3F 78 6D 6C 00, which reads "<?xml" up to the zero. Whatever follows the first zero
// after swapping is dropped, so the third case loses its last pair.
TEST(AbakLoaderFrames, RecordTextsArePairSwappedAndEndAtAZero) {
    struct Case {
        std::string Data;
        std::string Text;
    };
    for (const Case& c : std::vector<Case>{
             {"3F 3C 6D 78 00 6C", "<?xml"},
             // Seven bytes are read as eight: the added zero lands before the seventh byte.
             {"3F 3C 6D 78 20 6C 41", "<?xml "},
             {"3C 61 00 62 3C 63", "a<b"},
             {"", ""},
             {"F2 C5", "\xC5\xF2"},  // 8-bit text stays as the controller sent it
         })
        EXPECT_EQ(AbakRecordText(Hex(c.Data)), c.Text) << c.Data;
}

// A version-43 base in windows-1251 with one entry a tag can bind to (register 5, a float).
std::string Base43(std::size_t padTo = 0) {
    std::string text = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n" +
                       Utf8ToAnsi(
                           "<root version=\"43\"><device caption=\"ИВК АБАК+\">"
                           "<mgroup caption=\"Новая группа\" regbase=\"1\">"
                           "<msubgroup caption=\"Новые\" regsubbase=\"+0\">"
                           "<param tag=\"P_NEW_ENTRY\"><pName>Новый параметр</pName>"
                           "<address>5</address><type>float</type><point>3</point></param>"
                           "</msubgroup></mgroup></device></root>\r\n");
    // The spaces go after the closing root tag, where XML allows white space, so the padded text
    // still parses. The text is in a single-byte encoding by now, so padTo counts bytes and a
    // multiple of the record size fills the last record exactly. A text already longer than padTo
    // is left whole.
    if (text.size() < padTo) text.append(padTo - text.size(), ' ');
    return text;
}

// Shared bench for the download tests: pick a channel with UseSerial or UseTcp, call Run, then
// look at the folder, the log and the loader. The loader gets plain pointers to Channel and
// Device, so both have to outlive its run.
class XParamsLoaderRun : public ::testing::Test {
protected:
    void SetUp() override {
        Device.Init();
        Device.SetName("A1");
        Device.FID = 1;
        // This counts the repeats after the first attempt: with 2, a request that gets no usable
        // answer goes out three times, which later tests check on the wire.
        Device.FTryCount = 2;
        Device.FTryDelay = 100;
    }
    void UseSerial(const std::string& path) {
        auto channel = std::make_unique<TSerialChannel>();
        channel->SetPortName(path);
        channel->SetTimeout(500);
        channel->SetInterval(20);
        Channel = std::move(channel);
    }
    void UseTcp(std::uint16_t port, std::uint32_t timeout = 500) {
        auto channel = std::make_unique<TEthernetChannel>();
        channel->SetHost("127.0.0.1");
        channel->SetPort(port);
        channel->SetTimeout(timeout);
        channel->SetInterval(20);
        Channel = std::move(channel);
    }
    // Runs a download to its end, as the settings form does.
    void Run(bool ftp, std::uint16_t ftpPort = AbakFtpPort) {
        // A new loader for each run keeps the success flag and the positions of an earlier run out
        // of the checks. The channel must be chosen before this point, because its pointer is
        // handed over here; a null Channel is passed on as it is.
        Loader = std::make_unique<TAbakXparamsLoader>();
        Loader->SetChannel(Channel.get());
        Loader->FDevice = &Device;
        Loader->FEnableFTP = ftp;
        Loader->FFtpPort = ftpPort;
        Loader->Start();
        ASSERT_TRUE(test::WaitUntil([&] { return Loader->GetFinished(); }, 60s));
        Loader->Stop();
    }
    // A missing file gives an empty string, so a comparison with the expected base fails with a
    // readable difference instead of an error while reading.
    std::string Stored(std::uint16_t version) const {
        const std::string file = XParamsFileName(Scope.Folder(), version);
        return std::filesystem::is_regular_file(file) ? test::ReadFile(file) : std::string();
    }
    // Counts every entry in the folder instead of looking for version 43, so a leftover temporary
    // or partial file under another name is noticed too. It dereferences Loader and therefore
    // belongs after a run has been started.
    bool OnlyTheDefaultBase() const {
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Scope.Folder()))
            ++files;
        return files == 1 && !Loader->GetSuccess();
    }

    test::TXParamsScope Scope;
    test::TLogCaptureScope Logs;
    TAbakDevice Device;
    std::unique_ptr<TChannel> Channel;
    std::unique_ptr<TAbakXparamsLoader> Loader;
};

// ---- FTP ----

class FtpServer {
public:
    // Serves dir with the controller's account; a port nothing listens on when not started.
    explicit FtpServer(const std::string& dir) : FPort(test::UnusedTcpPort()) {
        FOutput = test::MakeTempDir("ftpd") + "/out.txt";
        test::WriteFile(FOutput, "");
        FProcess.Start("/usr/bin/python3",
                       {"-m", "pyftpdlib", "-i", "127.0.0.1", "-p", std::to_string(FPort), "-d", dir, "-u",
                        AbakTexts::DefaultFtpUser, "-P", AbakTexts::DefaultFtpPassword},
                       {}, FOutput);
        // The port can be used only once the server has announced itself, so the constructor
        // blocks until that text shows up in the output or 20 seconds pass. Tests have to check
        // Up() before they connect.
        FUp = test::WaitForText(FOutput, "starting FTP server", 20s);
    }
    // Ends the child and waits for it, so that no server outlives the test or the loop pass that
    // made it. A child that has already exited is not signalled.
    ~FtpServer() {
        if (FProcess.Running()) {
            FProcess.Signal(SIGTERM);
            FProcess.Wait(10s);
        }
    }
    bool Up() const { return FUp; }
    std::uint16_t Port() const { return FPort; }
    std::string Output() const { return test::ReadFile(FOutput); }

private:
    std::uint16_t FPort;
    std::string FOutput;
    bool FUp = false;
    test::TChildProcess FProcess;
};

// The stored copy must equal the served bytes, still in windows-1251 and with its CRLF ends: the
// loader reads the version, 43, out of the text but does not re-encode what it writes.
TEST_F(XParamsLoaderRun, FtpStoresTheFileByteForByteUnderItsVersion) {
    const std::string dir = test::MakeTempDir("ftproot");
    const std::string base = Base43();
    test::WriteFile(dir + "/" + XParamsLoaderTexts::FtpFileName, base);
    FtpServer server(dir);
    ASSERT_TRUE(server.Up()) << server.Output();
    UseTcp(server.Port());
    Run(true, server.Port());

    EXPECT_TRUE(Loader->GetSuccess()) << ::testing::PrintToString(Logs.Capture().Lines());
    EXPECT_EQ(Stored(43), base);
    // Version 43 is in the list of known versions, ahead of the default 42, although its parsed
    // form is not kept, as the check for a null base below shows.
    EXPECT_EQ(XParamsList().GetVersions(), (std::vector<std::uint16_t>{43, 42}));
    // The positions count records, and an FTP transfer has none, so both stay at zero even after a
    // success.
    EXPECT_EQ(Loader->GetPosition(), 0);
    EXPECT_EQ(Loader->GetMaxPosition(), 0);
    // The temporary base is not in the loaded list.
    EXPECT_EQ(XParamsList().GetXparamByVersion(43), nullptr);

    // The password is in no log line, and the saved device holds only its enciphered form.
    EXPECT_FALSE(Logs.Capture().Contains(AbakTexts::DefaultFtpPassword));
    TXmlDocument doc;
    TXmlNode element = doc.append_child("device");
    Device.SaveSettings(*CreateXmlNode(element));
    const std::string saved = GetAttributeValue(element, "ftppassword");
    EXPECT_EQ(saved.find(AbakTexts::DefaultFtpPassword), std::string::npos);
    // The round trip matters as much as the hiding: the saved form has to decipher to the same
    // password, and a second device loaded from this element must hold the plain text again, ready
    // for a login.
    EXPECT_EQ(DecryptPassword(saved), AbakTexts::DefaultFtpPassword);
    EXPECT_EQ(GetAttributeValue(element, "ftpuser"), AbakTexts::DefaultFtpUser);
    TAbakDevice reloaded;
    reloaded.Init();
    reloaded.LoadSettings(element);
    EXPECT_EQ(reloaded.FFtpPassword, AbakTexts::DefaultFtpPassword);
}

// The wording depends on the stage. A refused login and a refused connection both count as having
// no FTP link, while a missing file is a read error that names the file on the controller. None of
// the three may leave a file behind or put the password in the log.
TEST_F(XParamsLoaderRun, FtpFailuresAreWordedByWhereTheyHappened) {
    const std::string dir = test::MakeTempDir("ftproot");
    test::WriteFile(dir + "/" + XParamsLoaderTexts::FtpFileName, Base43());
    const std::string empty = test::MakeTempDir("ftpempty");
    struct Case {
        std::string Name;
        std::string Dir;  // empty: no server
        std::string Password;
        std::string Line;
    };
    for (const Case& c : std::vector<Case>{
             {"wrong password", dir, "wrong", "Не удалось установить связь по FTP - Login denied"},
             {"missing file", empty, AbakTexts::DefaultFtpPassword,
              "Ошибка чтения файла \"A:\\ASSEMBLY\\xparams.XML\" из ИВК АБАК - Remote file not found"},
             {"no server", "", AbakTexts::DefaultFtpPassword,
              "Не удалось установить связь по FTP - Couldn't connect to server"},
         }) {
        SCOPED_TRACE(c.Name);
        // Drops the lines gathered so far, so that a message from the previous case cannot satisfy
        // this one.
        Logs.Capture().Take();
        // Declared inside the loop so that each case's server is stopped before the next starts.
        // For the case without a directory it stays empty, and the port keeps a number on which
        // nothing was started.
        std::optional<FtpServer> server;
        std::uint16_t port = test::UnusedTcpPort();
        if (!c.Dir.empty()) {
            server.emplace(c.Dir);
            ASSERT_TRUE(server->Up()) << server->Output();
            port = server->Port();
        }
        Device.FFtpPassword = c.Password;
        // The server holds back its answer to a failed login for a few seconds.
        UseTcp(port, 4000);
        Run(true, port);
        EXPECT_TRUE(Logs.Capture().WaitFor(c.Line)) << ::testing::PrintToString(Logs.Capture().Lines());
        EXPECT_TRUE(OnlyTheDefaultBase());
        EXPECT_FALSE(Logs.Capture().Contains(c.Password));
    }
}

// ---- Serial and TCP ----

// The largest record the simulator serves: the base texts below span two or three of them.
constexpr std::size_t Record = 250;

// The simulator serving a base in records, on a pty or (with "--tcp 0") on a TCP port.
class AbakSim {
public:
    // The pty path and the TCP port are known only at run time, so the constructor reads them from
    // the simulator's first output. Without "--tcp" among the extra arguments a pty is expected.
    // If no such line comes, both stay unset and Up() is false.
    AbakSim(const std::string& base, std::size_t recordSize, const std::vector<std::string>& extra = {}) {
        const std::string dir = test::MakeTempDir("abaksim");
        test::WriteFile(dir + "/base.xml", base);
        FOutput = dir + "/out.txt";
        test::WriteFile(FOutput, "");
        std::vector<std::string> args{"--trace",
                                      "--seconds",
                                      "120",
                                      "--base",
                                      dir + "/base.xml",
                                      "--record-size",
                                      std::to_string(recordSize)};
        args.insert(args.end(), extra.begin(), extra.end());
        const bool tcp = std::find(extra.begin(), extra.end(), "--tcp") != extra.end();
        FProcess.Start(ORVIK_ABAK_SIM, args, {}, FOutput);
        const std::string line = WaitLine(tcp ? "abak-sim: tcp " : "abak-sim: pty ");
        // std::stoul throws on an empty string, which is what WaitLine returns after a timeout;
        // hence the check.
        if (tcp && !line.empty()) FPort = static_cast<std::uint16_t>(std::stoul(line));
        if (!tcp) FPath = line;
    }
    ~AbakSim() {
        if (FProcess.Running()) {
            FProcess.Signal(SIGTERM);
            FProcess.Wait(10s);
        }
    }
    const std::string& Path() const { return FPath; }
    std::uint16_t Port() const { return FPort; }
    std::string Output() const { return test::ReadFile(FOutput); }
    bool Up() const { return !FPath.empty() || FPort != 0; }

private:
    std::string WaitLine(const std::string& prefix) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const std::string text = Output();
            const auto at = text.find(prefix);
            // The output is read while the simulator is still writing it, so a prefix without its
            // newline may be followed by half a number or path. From "abak-sim: tcp 40123" and a
            // newline, the caller gets "40123".
            if (at != std::string::npos && text.find('\n', at) != std::string::npos)
                return text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size());
            if (std::chrono::steady_clock::now() > deadline) return {};
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string FOutput;
    std::string FPath;
    std::uint16_t FPort = 0;
    test::TChildProcess FProcess;
};

using XParamsLoaderSim = XParamsLoaderRun;

// The count in record 0 is one less than the number of text records: 750 bytes in records of 250
// give a count of 2, and records 1, 2 and 3 are read.
TEST_F(XParamsLoaderSim, SerialReadsTheAnnouncedRecordsAndOneMore) {
    // Three records: record 0 announces 2.
    const std::string base = Base43(3 * Record);
    AbakSim sim(base, Record);
    ASSERT_TRUE(sim.Up()) << sim.Output();
    UseSerial(sim.Path());
    Run(false);

    EXPECT_TRUE(Loader->GetSuccess()) << ::testing::PrintToString(Logs.Capture().Lines());
    EXPECT_EQ(Stored(43), base);
    EXPECT_EQ(XParamsList().GetVersions(), (std::vector<std::uint16_t>{43, 42}));
    // The maximum is the announced count and the position is the last record read, so a complete
    // serial run ends one past its maximum.
    EXPECT_EQ(Loader->GetMaxPosition(), 2);
    EXPECT_EQ(Loader->GetPosition(), 3);
    EXPECT_TRUE(Logs.Capture().WaitFor(XParamsLoaderTexts::ReadingModbus));
    const std::string trace = sim.Output();
    for (const char* request : {"rx 01 14 00 01 00 00 60 09\n", "rx 01 14 00 01 00 01 A1 C9\n"})
        EXPECT_NE(trace.find(request), std::string::npos) << trace;
    EXPECT_NE(trace.find("rx 01 14 00 01 00 03"), std::string::npos) << trace;
    // Record 4 must not be requested: exactly one record beyond the count is tried, not a search
    // for the end.
    EXPECT_EQ(trace.find("rx 01 14 00 01 00 04"), std::string::npos) << trace;
}

// The record after the announced ones is optional. Here record 0 announces 2; an exception at
// record 3 still gives a stored base of 500 bytes, while one at record 1 or at the count itself
// fails the whole download. The XML ends well before byte 500, so the shorter text is a full
// document.
TEST_F(XParamsLoaderSim, AnExceptionEndsTheDownloadOnlyAtTheRecordBeyondTheCount) {
    const std::string base = Base43(2 * Record) + std::string(Record, ' ');
    struct Case {
        // The number of the refused record, as text for the simulator's command line. It is not
        // the constant of the same name, which is the record size.
        std::string Record;
        bool Stored;
    };
    for (const Case& c : std::vector<Case>{{"3", true}, {"1", false}, {"0", false}}) {
        SCOPED_TRACE("record " + c.Record);
        Logs.Capture().Take();
        std::filesystem::remove(XParamsFileName(Scope.Folder(), 43));
        AbakSim sim(base, Record, {"--exception-record", c.Record});
        ASSERT_TRUE(sim.Up()) << sim.Output();
        UseSerial(sim.Path());
        Run(false);
        const std::string failure =
            "Ошибка чтения конфигурации устройства \"A1\": Устройство ответило кодом ошибки 2";
        if (c.Stored) {
            EXPECT_TRUE(Loader->GetSuccess());
            EXPECT_EQ(Stored(43), base.substr(0, 2 * Record));  // records 1 and 2
            EXPECT_FALSE(Logs.Capture().Has(failure));
        } else {
            EXPECT_TRUE(OnlyTheDefaultBase());
            EXPECT_TRUE(Logs.Capture().WaitFor(failure)) << ::testing::PrintToString(Logs.Capture().Lines());
        }
        // An exception answer is a good frame: it is not asked again.
        EXPECT_EQ(sim.Output().find("rx 01 14 00 01 00 0" + c.Record),
                  sim.Output().rfind("rx 01 14 00 01 00 0" + c.Record));
    }
}

// 500 bytes make two text records, so a run sends three requests: records 0, 1 and 2. Under Modbus
// TCP they carry the ids 1, 2 and 3; under RTU framing the same socket carries the serial form
// with its CRC.
TEST_F(XParamsLoaderSim, ModbusTcpNumbersItsRequestsAndRtuOverTcpSendsCrcFrames) {
    const std::string base = Base43(2 * Record);
    {
        AbakSim sim(base, Record, {"--tcp", "0"});
        const std::uint16_t port = sim.Port();
        ASSERT_NE(port, 0) << sim.Output();
        UseTcp(port);
        Run(false);
        EXPECT_TRUE(Loader->GetSuccess()) << ::testing::PrintToString(Logs.Capture().Lines());
        EXPECT_EQ(Stored(43), base);
        const std::string trace = sim.Output();
        for (const char* request :
             {"rx 01 00 00 00 00 06 01 14 00 01 00 00\n", "rx 02 00 00 00 00 06 01 14 00 01 00 01\n",
              "rx 03 00 00 00 00 06 01 14 00 01 00 02\n"})
            EXPECT_NE(trace.find(request), std::string::npos) << trace;
        EXPECT_TRUE(Logs.Capture().WaitFor("self.FTCPClient.IOHandler.ReadBytes: ", 3));
    }
    // Without this the second run could pass on the file left by the first.
    std::filesystem::remove(XParamsFileName(Scope.Folder(), 43));
    {
        // RTU framing over TCP is used even when FTP is chosen.
        AbakSim sim(base, Record, {"--tcp", "0", "--rtu-over-tcp"});
        const std::uint16_t port = sim.Port();
        ASSERT_NE(port, 0) << sim.Output();
        Device.SetRTUOverIP(0, true);
        UseTcp(port);
        Run(true);
        EXPECT_TRUE(Loader->GetSuccess()) << ::testing::PrintToString(Logs.Capture().Lines());
        EXPECT_EQ(Stored(43), base);
        EXPECT_NE(sim.Output().find("rx 01 14 00 01 00 00 60 09\n"), std::string::npos) << sim.Output();
    }
}

// Each answer copies the request's id, so the id check passes and only the damaged part can cause
// the refusal. The lengths claimed are 256 with five bytes present, 0x4141 in the filler, and a
// byte count of 240 with two bytes present. The last answer is well formed, but one data byte
// cannot hold the two-byte record count.
TEST_F(XParamsLoaderRun, UnboundedOrMiscountedTcpAnswersAreFailedAttempts) {
    struct Case {
        std::string Name;
        std::function<TBytes(const TBytes&)> Answer;
    };
    for (const Case& c : std::vector<Case>{
             {"length field beyond the data",
              [](const TBytes& r) {
                  return TBytes{r[0], r[1], 0, 0, 0x01, 0x00, 0x01, 0x14, 0x02, 0x00, 0x02};
              }},
             {"4000 bytes",
              [](const TBytes& r) {
                  TBytes answer(4000, 0x41);
                  answer[0] = r[0];
                  answer[1] = r[1];
                  return answer;
              }},
             {"byte count beyond the data",
              [](const TBytes& r) {
                  return TBytes{r[0], r[1], 0, 0, 0x00, 0x05, 0x01, 0x14, 0xF0, 0x00, 0x02};
              }},
             {"record 0 without its count",
              [](const TBytes& r) { return TBytes{r[0], r[1], 0, 0, 0x00, 0x04, 0x01, 0x14, 0x01, 0x00}; }},
         }) {
        SCOPED_TRACE(c.Name);
        Logs.Capture().Take();
        test::TScriptedTcpPeer peer([&](const TBytes& request) {
            return std::vector<test::TScriptedTcpPeer::TPart>{{0, c.Answer(request)}};
        });
        UseTcp(peer.GetPort());
        Run(false);
        EXPECT_TRUE(OnlyTheDefaultBase());
        // Each of the tries asked for record 0 again.
        const auto received = peer.GetReceived();
        ASSERT_EQ(received.size(), 3u);
        // The low byte of the id comes first, so the first bytes run 1, 2, 3: a repeated request
        // takes a new id instead of reusing the old one.
        for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i][0], i + 1);
    }
}

// A line that cannot be opened and a line that stays silent are reported differently. The refused
// TCP port and the absent channel give the same message, while the pty opens normally and ends in
// the serial loss message after its tries are used up.
TEST_F(XParamsLoaderRun, NoLineToTheControllerIsReported) {
    const std::string line = "Ошибка чтения конфигурации устройства \"A1\": Нет связи с устройством";
    UseTcp(test::UnusedTcpPort());
    Run(false);
    EXPECT_TRUE(Logs.Capture().WaitFor(line));
    EXPECT_TRUE(OnlyTheDefaultBase());

    // A channel kind no line of our own can be opened on.
    Logs.Capture().Take();
    Channel.reset();
    Run(false);
    EXPECT_TRUE(Logs.Capture().WaitFor(line));

    // A serial line where nobody answers: every try goes unanswered.
    Logs.Capture().Take();
    test::TPtyPair pty;
    UseSerial(pty.GetSlavePath());
    Run(false);
    EXPECT_TRUE(Logs.Capture().WaitFor(XParamsLoaderTexts::SerialLost));
    // RTU frames have no id, so the three attempts are identical byte for byte.
    EXPECT_EQ(pty.ReadUntilQuiet(50, 2000),
              Hex("01 14 00 01 00 00 60 09 01 14 00 01 00 00 60 09 01 14 00 01 00 00 60 09"));
    EXPECT_TRUE(OnlyTheDefaultBase());
}

// The unpadded base is a little over 300 bytes, so two-byte records mean well over a hundred
// requests. Run is not used, since it waits for the end of the download.
TEST_F(XParamsLoaderSim, AStopBetweenRecordsEndsTheRunWithoutAFile) {
    // Many small records, so the stop comes while they are read.
    AbakSim sim(Base43(), 2);
    ASSERT_TRUE(sim.Up()) << sim.Output();
    UseSerial(sim.Path());
    Loader = std::make_unique<TAbakXparamsLoader>();
    Loader->SetChannel(Channel.get());
    Loader->FDevice = &Device;
    Loader->Start();
    // Two records in, the count from record 0 is known and text is arriving, so the stop hits the
    // reading loop and not the start of the run.
    ASSERT_TRUE(test::WaitUntil([&] { return Loader->GetPosition() >= 2; }, 60s));
    Loader->Stop();
    // Checked without waiting: the run must already be over when Stop returns. The position still
    // below the maximum then shows that it was cut short.
    EXPECT_TRUE(Loader->GetFinished());
    EXPECT_LT(Loader->GetPosition(), Loader->GetMaxPosition());
    EXPECT_TRUE(OnlyTheDefaultBase());
}

}  // namespace
}  // namespace orvik
