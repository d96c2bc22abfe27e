// The server program's stop in each phase of its OPC UA server: while the server starts, while it
// serves, and while its helper is started again. Each ends the program; the time each took is
// printed, never asserted (a loaded machine is slow).
#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "opcua/NodeLib.h"
#include "opcua/NodeLibTexts.h"
#include "servers/OPCUAServer.h"
#include "tests/integration/DemoConfig.h"
#include "tests/support/Process.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"
#include "tests/support/WaitUntil.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// The OPC UA helpers started for a data folder: their command line names its client certificate
// folder. Found by that rather than by parent, so a helper left behind by its program shows too.
std::vector<pid_t> StopTestHelpers(const std::string& root) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = test::ReadFile(entry.path().string() + "/cmdline");
        for (char& c : line)
            if (c == 0) c = ' ';
        if (line.find("helper.js") != std::string::npos && line.find(" " + root + "/") != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// The threads of the process that let SIGTERM or SIGINT through, by name: any of them would take a
// stop signal and end the process by its default action.
std::vector<std::string> ThreadsTakingStopSignals(pid_t pid) {
    std::vector<std::string> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        const std::string status = test::ReadFile(entry.path().string() + "/status");
        const std::size_t at = status.find("SigBlk:");
        if (at == std::string::npos) continue;  // gone meanwhile
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        const unsigned long long stops = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
        if ((blocked & stops) != stops) out.push_back(test::ReadFile(entry.path().string() + "/comm"));
    }
    return out;
}

// Files the program wrote under its data folder.
std::size_t FilesWritten(const std::string& root) {
    std::size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root + "/Orvik", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file()) ++n;
    return n;
}

// The OPC UA certificate root of the program whose ALLUSERSPROFILE is root.
std::string StopTestCertificatesRoot(const std::string& root) {
    return root + "/Orvik/PKI/opcua";
}

// The server's certificate root the program makes at a first start, made once per test build by the
// same helper: at a high load its key takes most of a minute, which a test of stopping a server that
// serves would otherwise spend before it can begin. Empty when it could not be made.
std::string StopTestPremadeCertificates() {
    const std::string shared = test::BuildSharedDir("ua-server-certificate");
    const std::string root = shared + "/opcua";
    // Test processes run side by side: one makes it, the others wait for it.
    const int lock = ::open((shared + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return {};
    const bool made = CreateSertificate(UaUtf8ToUtf16(root).c_str(), 0, 1);
    ::close(lock);
    return made ? root : std::string();
}

class ProgramStop : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of each round's own (--gtest_repeat): a data folder left by the last round is not
        // a first start, and its out.txt would hold that round's lines.
        static int round = 0;
        Root = test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 std::string("_") + std::to_string(++round));
        Out = Root + "/out.txt";
        ASSERT_NO_FATAL_FAILURE(test::StartDemo(Root, Demo));
    }
    void TearDown() override {
        Demo.Simulator.Signal(SIGTERM);
        Demo.Simulator.Wait(10s);
    }
    // The demo configuration in the service shape; with premade, its certificate is in place before a
    // first start (only the test of the certificate's making makes its own).
    void StartServer(bool premade = true) {
        if (premade &&
            !std::filesystem::exists(StopTestCertificatesRoot(Root) + "/own/certs/certificate.pem")) {
            const std::string made = StopTestPremadeCertificates();
            ASSERT_FALSE(made.empty());
            std::filesystem::create_directories(StopTestCertificatesRoot(Root));
            std::filesystem::copy(
                made + "/own", StopTestCertificatesRoot(Root) + "/own",
                std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        }
        Server.Start(ORVIK_BINARY, {"-CONFIG:" + Demo.Config},
                     {{"ALLUSERSPROFILE", Root},
                      {"DISPLAY", test::TChildProcess::Unset},
                      {"WAYLAND_DISPLAY", test::TChildProcess::Unset},
                      {"QT_QPA_PLATFORM", test::TChildProcess::Unset},
                      {"INVOCATION_ID", test::TChildProcess::Unset}},
                     Out);
    }
    bool WaitForLine(const std::string& text) { return test::WaitForText(Out, text, 60s); }
    // SIGTERM now: the program ends with status 0 and its closing line, and leaves no helper.
    void StopAndMeasure(const char* phase) {
        const auto sent = std::chrono::steady_clock::now();
        Server.Signal(SIGTERM);
        const int status = Server.Wait(60s);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
        std::printf("[ measured ] stop %s: %.2f s\n", phase, took.count());
        EXPECT_EQ(status, 0) << Tail();
        EXPECT_NE(test::ReadFile(Out).find(RunnerTexts::Stop), std::string::npos) << Tail();
        EXPECT_TRUE(test::WaitUntil([&] { return StopTestHelpers(Root).empty(); }, 60s));
    }
    std::string Tail() const {
        const std::string text = test::ReadFile(Out);
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }
    std::size_t Count(const std::string& part) const {
        const std::string text = test::ReadFile(Out);
        std::size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
        return n;
    }
    std::string Root, Out;
    test::TDemoRun Demo;
    test::TChildProcess Server;
};
}  // namespace

// The program takes the stop signals before it makes any thread: a SIGTERM from its first moment
// ends it with its stop line, or ends it before it wrote anything; and no thread of a running server
// lets one through.
TEST_F(ProgramStop, ASigtermFromTheFirstMomentEndsTheProgramCleanly) {
    StartServer(false);
    Server.Signal(SIGTERM);
    const int status = Server.Wait(60s);
    if (status == 0) {
        EXPECT_NE(test::ReadFile(Out).find(RunnerTexts::Stop), std::string::npos) << Tail();
    } else {
        EXPECT_EQ(status, 128 + SIGTERM) << Tail();
        EXPECT_EQ(FilesWritten(Root), 0u) << Tail();
    }

    StartServer();
    ASSERT_TRUE(WaitForLine(OPCUAHubTexts::Started)) << Tail();
    const std::vector<std::string> open = ThreadsTakingStopSignals(Server.Pid());
    EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
    StopAndMeasure("once every thread runs");
}

// Right after the load, while node-opcua is still loading in the helper: the start is given up,
// not waited out, so the endpoint never opens.
TEST_F(ProgramStop, SigtermDuringTheOpcUaStartEndsTheProgramWithoutServing) {
    StartServer();
    ASSERT_TRUE(WaitForLine(OPCUAHubTexts::Starting)) << Tail();
    StopAndMeasure("during the OPC UA start");
    EXPECT_NE(Count(StopRequestedText), 0u) << Tail();
    EXPECT_EQ(Count(fmt::sprintf(UaLibTexts::Started, Demo.OPCUAPort)), 0u) << Tail();
}

TEST_F(ProgramStop, SigtermToARunningServerEndsIt) {
    StartServer();
    ASSERT_TRUE(WaitForLine(OPCUAHubTexts::Started)) << Tail();
    ASSERT_TRUE(WaitForLine("Устройство \"Demo\": Есть связь.")) << Tail();
    StopAndMeasure("of a running server");
}

// The helper killed under a running server; the SIGTERM comes once its successor exists and is
// still starting. That start is not waited for, nor is the end of that helper reported as a crash.
TEST_F(ProgramStop, SigtermWhileTheHelperIsStartedAgainEndsTheProgram) {
    StartServer();
    ASSERT_TRUE(WaitForLine(OPCUAHubTexts::Started)) << Tail();
    const std::vector<pid_t> first = StopTestHelpers(Root);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(WaitForLine("перезапуск через")) << Tail();
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            const std::vector<pid_t> now = StopTestHelpers(Root);
            return now.size() == 1 && now[0] != first[0];
        },
        60s));
    StopAndMeasure("while the helper starts again");
    EXPECT_EQ(Count("аварийно завершился"), 1u) << Tail();
    EXPECT_EQ(Count(fmt::sprintf(UaLibTexts::Restarted, Demo.OPCUAPort)), 0u) << Tail();
}

// Many client applications connected, each with a subscription: the helper closes their sessions
// all at once, not one after another.
TEST_F(ProgramStop, SigtermWithFiftyClientSessionsEndsIt) {
    StartServer();
    ASSERT_TRUE(WaitForLine(OPCUAHubTexts::Started)) << Tail();
    test::TUaClient client;
    const nlohmann::json opened =
        client.Call({{"op", "sessions"},
                     {"count", 50},
                     {"url", "opc.tcp://127.0.0.1:" + std::to_string(Demo.OPCUAPort)},
                     {"pki", Root + "/clientpki"}});
    ASSERT_TRUE(opened.value("ok", false)) << opened.dump();
    ASSERT_EQ(opened["open"], 50);
    ASSERT_TRUE(test::WaitUntil([&] { return Count(OPCUAHubTexts::ClientConnected) == 50; }, 60s)) << Tail();
    StopAndMeasure("with 50 sessions");
    EXPECT_EQ(Count(OPCUAHubTexts::ClientDisconnected), 50u) << Tail();
}

// The first start in a new data folder makes the server's certificate in a helper of its own; a
// SIGTERM while it does ends that helper instead of waiting for it. The next start makes the
// certificate afresh and serves.
TEST_F(ProgramStop, SigtermWhileTheFirstCertificateIsMadeEndsItAndTheNextStartMakesIt) {
    const std::string certificate = StopTestCertificatesRoot(Root) + "/own/certs/certificate.pem";
    StartServer(false);
    ASSERT_TRUE(test::WaitUntil([&] { return !StopTestHelpers(Root).empty(); }, 60s)) << Tail();
    if (std::filesystem::exists(certificate))
        GTEST_SKIP() << "the certificate was made before the stop could be sent";
    StopAndMeasure("while the first certificate is made");
    // Ended, not waited for: it takes node-opcua's load and a key longer than the stop.
    EXPECT_FALSE(std::filesystem::exists(certificate));
    EXPECT_FALSE(std::filesystem::exists(StopTestCertificatesRoot(Root) + "/own/private/private_key.pem"));
    EXPECT_EQ(Count(OPCUAHubTexts::Starting), 0u) << Tail();
    EXPECT_EQ(Count(fmt::sprintf(UaLibTexts::CertificateFailed, "")), 0u) << Tail();

    StartServer(false);
    // The start waits for the certificate's making, whose pace is the machine's: the serving is
    // waited for once the pair is made (the program gives the making its own bound).
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            return std::filesystem::exists(certificate) ||
                   Count(fmt::sprintf(UaLibTexts::CertificateFailed, "")) != 0 || !Server.Running();
        },
        300s))
        << Tail();
    ASSERT_TRUE(WaitForLine(fmt::sprintf(UaLibTexts::Started, Demo.OPCUAPort))) << Tail();
    EXPECT_TRUE(std::filesystem::exists(certificate));
    StopAndMeasure("of the next start");
}

}  // namespace orvik
