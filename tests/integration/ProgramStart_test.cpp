/*
 * Starts the built program as a child process and checks its behaviour from outside: exit status,
 * console output, log files, lock files, listening sockets and the files it leaves. The
 * environment handed to the child chooses its shape, a service when no display is named and a
 * desktop application when a display or Qt platform is. Tests share a fixture that gives them a
 * data folder and a base environment, then follow one path: write a configuration, start the
 * program, wait for a known line, act on it, and check what remains after SIGTERM. The wait comes
 * first because the line proves the program has reached the phase under test.
 */
#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "core/AppRunner.h"
#include "core/AppStateUnit.h"
#include "core/ConfigFiles.h"
#include "core/DevicesUnit.h"
#include "foundation/XmlUnit.h"
#include "platform/LockFile.h"
#include "tests/integration/DemoConfig.h"
#include "tests/support/ModbusServer.h"
#include "tests/support/WaitUntil.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

// Root is the data folder of one test and Env the service-shape environment. Desktop tests copy
// Env and put display variables back, so the base map stays as SetUp left it.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder carries the test's name, which keeps locks, logs and unit files of tests
        // running side by side apart.
        Root = test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The display variables and INVOCATION_ID, which systemd sets for its services, are unset
        // so that the session running the tests can't change which shape the program takes.
        // ORVIK_UNIT_DIR points the install test's unit file into Root.
        Env = {{"ALLUSERSPROFILE", Root},
               {"DISPLAY", test::TChildProcess::Unset},
               {"WAYLAND_DISPLAY", test::TChildProcess::Unset},
               {"QT_QPA_PLATFORM", test::TChildProcess::Unset},
               {"INVOCATION_ID", test::TChildProcess::Unset},
               {"ORVIK_UNIT_DIR", Root + "/units"}};
    }
    // Every log file of the data folder (each process writes its own).
    std::string LogsText() const {
        std::string text;
        // With the error_code overload a folder that doesn't exist yet gives an empty iteration
        // instead of an exception, so callers may poll before the program has made its logs.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Root + "/Orvik/logs", error))
            text += test::ReadFile(entry.path().string());
        return text;
    }
    // Rereads the joined logs every 50 ms until the text shows up or the time is over. The text
    // may come from any process that logged under Root, including one that has already ended, so a
    // match doesn't tell which process wrote it.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (LogsText().find(text) == std::string::npos) {
            // The clock is looked at after a failed search, so text that is already there is found
            // even with a timeout of zero.
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    std::string Root;
    std::map<std::string, std::string> Env;
};

// The TCP sockets a process and its children (the OPC UA helper) listen on, as ss lists them.
std::string ListeningSockets(pid_t pid) {
    // The shell loop covers the process and its direct children, not grandchildren. The comma
    // after the pid keeps 12 from matching 123, and the closing true gives the command status 0
    // when grep finds nothing. An empty result means that none of them listens.
    const std::string p = std::to_string(pid);
    return test::RunCommand("for p in " + p + " $(pgrep -P " + p +
                            "); do ss -ltnpH | grep \"pid=$p,\"; done; true");
}
// Waits up to the time for a listener on the port.
bool Listens(std::uint16_t port, std::chrono::milliseconds timeout = 0ms) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (test::RunCommand("ss -ltnH 'sport = :" + std::to_string(port) + "'").empty()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}
}  // namespace

TEST_F(Program, ServiceShapeStartsHoldsItsLockAndStopsOnSigterm) {
    const std::string out = Root + "/out.txt";
    // A configuration of its own, with the OPC UA server on a free port (tests run side by side).
    const std::string config = Root + "/c.cfx";
    test::WriteFile(config, "<root><opcua idents=\"False\"><server port=\"" +
                                std::to_string(test::UnusedTcpPort()) + "\"/></opcua></root>");
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-CONFIG:" + config}, Env, out);
    // The lines checked below are looked up in one reading taken after this wait, so they must
    // have been written by the time polling starts.
    ASSERT_TRUE(test::WaitForText(out, "Запуск опроса устройств", 20s)) << test::ReadFile(out);
    const std::string text = test::ReadFile(out);
    EXPECT_NE(text.find("Запуск Orvik, version is ("), std::string::npos);
    EXPECT_NE(text.find("Текущий пользователь: "), std::string::npos);
    EXPECT_NE(text.find("Orvik запускается как служба"), std::string::npos);
    EXPECT_NE(text.find("Загрузка конфигурации из файла: " + config), std::string::npos);
    EXPECT_NE(text.find("Конфигурация загружена"), std::string::npos);
    EXPECT_TRUE(platform::TLockFile::IsHeld(Root + "/Orvik/orvik_service"));

    const std::string out2 = Root + "/out2.txt";
    test::TChildProcess second;
    // Same environment, hence the same data folder and the same lock: this start must fail while
    // the first process holds it. It writes to a file of its own so the first server's output
    // stays intact for the check after its stop.
    second.Start(ORVIK_BINARY, {}, Env, out2);
    EXPECT_NE(second.Wait(20s), 0);
    EXPECT_NE(test::ReadFile(out2).find("Ошибка создания мьютекса: "), std::string::npos)
        << test::ReadFile(out2);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0);
    EXPECT_NE(test::ReadFile(out).find("Останов Orvik сервера"), std::string::npos) << test::ReadFile(out);
    // Checked after Wait has returned, when the process that held the lock is gone.
    EXPECT_FALSE(platform::TLockFile::IsHeld(Root + "/Orvik/orvik_service"));
}

TEST_F(Program, DesktopStartBesideTheServiceOnlyObserves) {
    test::TDemoRun demo;
    ASSERT_NO_FATAL_FAILURE(test::StartDemo(Root, demo));
    const std::string out = Root + "/service.txt";
    test::TChildProcess service;
    service.Start(ORVIK_BINARY, {"-CONFIG:" + demo.Config}, Env, out);
    // The observer is started once the service has the device and the OPC UA port, so that a
    // disturbance by the second process would show as a lost link or a closed port.
    ASSERT_TRUE(test::WaitForText(out, "Устройство \"Demo\": Есть связь.", 30s)) << test::ReadFile(out);
    ASSERT_TRUE(Listens(demo.OPCUAPort, 30s));

    auto desktopEnv = Env;
    // DISPLAY asks for the desktop shape, while the offscreen platform spares Qt a connection to
    // that display. With DISPLAY alone the same value ends the program, as a later test shows.
    desktopEnv["DISPLAY"] = ":97";
    desktopEnv["QT_QPA_PLATFORM"] = "offscreen";
    test::TChildProcess observer;
    observer.Start(ORVIK_BINARY, {"-CONFIG:" + demo.Config}, desktopEnv, Root + "/observer.txt");
    ASSERT_TRUE(WaitForLog(RunnerTexts::ObserverWaits, 30s)) << LogsText();
    const std::string logs = LogsText();
    EXPECT_NE(logs.find(RunnerTexts::ServiceRunning), std::string::npos);
    EXPECT_NE(logs.find("Orvik запускается как оконное приложение"), std::string::npos);
    // The desktop shape has a lock name of its own, orvik beside orvik_service. An observer leaves
    // it free, and opens no listening socket either.
    EXPECT_FALSE(platform::TLockFile::IsHeld(Root + "/Orvik/orvik"));
    EXPECT_EQ(ListeningSockets(observer.Pid()), "");
    observer.Signal(SIGTERM);
    EXPECT_EQ(observer.Wait(20s), 0);

    // The service went on undisturbed: still serving, still polling, never lost the device.
    EXPECT_TRUE(service.Running());
    EXPECT_TRUE(Listens(demo.OPCUAPort));
    // This reads the service's own output, so messages of the observer can't affect the result.
    EXPECT_EQ(test::ReadFile(out).find("Не отвечает"), std::string::npos) << test::ReadFile(out);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(20s), 0);
    demo.Simulator.Signal(SIGTERM);
    demo.Simulator.Wait(10s);
}

TEST_F(Program, AConfigurationThatCannotBeLoadedStartsNoRunAndServesNothing) {
    const std::string out = Root + "/out.txt";
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-CONFIG:/no/such.cfx"}, Env, out);
    // The refusal to run is waited for first; only then does the absence of the run's start line
    // and of listeners mean anything. The process itself stays up and still needs a SIGTERM to
    // end.
    ASSERT_TRUE(test::WaitForText(out, RunnerTexts::NoConfigNoRun, 20s)) << test::ReadFile(out);
    const std::string text = test::ReadFile(out);
    EXPECT_NE(text.find("Файл \"/no/such.cfx\" не существует"), std::string::npos) << text;
    EXPECT_EQ(text.find(RunnerTexts::RunStart), std::string::npos) << text;
    EXPECT_EQ(ListeningSockets(server.Pid()), "");
    EXPECT_TRUE(server.Running());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0);
}

TEST_F(Program, SigtermDuringALongStartEndsItPromptly) {
    // Enough devices that the load and the start take a while; their channel leads nowhere.
    std::string config = "<root><channels><channel name=\"C\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
                         std::to_string(test::UnusedTcpPort()) +
                         "\"/></channels><opcua idents=\"False\"><server port=\"0\"/></opcua><devices>";
    // 1500 devices with 40 tags each make 60,000 tags, with addresses 0 to 39 repeated in each
    // device.
    for (int d = 0; d < 1500; ++d) {
        config += "<device type=\"modbus\" name=\"D" + std::to_string(d) +
                  "\" channel=\"C\"><groups><group name=\"G\"/></groups><tags>";
        for (int t = 0; t < 40; ++t)
            config += "<tag name=\"T" + std::to_string(t) + "\" type=\"18\" group=\"G\" addr=\"" +
                      std::to_string(t) + "\" space=\"2\"/>";
        config += "</tags></device>";
    }
    test::WriteFile(Root + "/big.cfx", config + "</devices></root>");
    const std::string out = Root + "/out.txt";
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-CONFIG:" + Root + "/big.cfx"}, Env, out);
    // The first line comes once the program holds the stop signals for its watcher: a SIGTERM sent
    // then waits for the watcher, which reads it as the start begins, long before the load's devices
    // and the run's start are through, whatever the test's own pace.
    ASSERT_TRUE(test::WaitForText(out, RunnerTexts::Start, 20s)) << test::ReadFile(out);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(60s), 0);
    const std::string text = test::ReadFile(out);
    EXPECT_NE(text.find(StopRequestedText), std::string::npos)
        << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    EXPECT_NE(text.find(RunnerTexts::Stop), std::string::npos);
}

TEST_F(Program, SigtermDuringTheLoadOfAHugeDeviceNameEndsIt) {
    // A 50 MB device name would be copied into every tag's full name; the load refuses it.
    std::string config =
        "<root><opcua idents=\"False\"><server port=\"0\"/></opcua><devices>"
        "<device type=\"modbus\" name=\"";
    // 50 << 20 is 52,428,800 bytes. Copied into the full names of 40 tags it would come to about 2
    // GB.
    config.append(std::size_t{50} << 20, 'N');
    config += "\"><groups><group name=\"G\"/></groups><tags>";
    for (int t = 0; t < 40; ++t)
        config += "<tag name=\"T" + std::to_string(t) + "\" type=\"18\" group=\"G\" addr=\"" +
                  std::to_string(t) + "\" space=\"2\"/>";
    test::WriteFile(Root + "/huge.cfx", config + "</tags></device></devices></root>");
    config.clear();
    const std::string out = Root + "/out.txt";
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-CONFIG:" + Root + "/huge.cfx"}, Env, out);
    ASSERT_TRUE(test::WaitForText(out, "Загрузка конфигурации из файла", 20s)) << test::ReadFile(out);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(60s), 0);
    const std::string text = test::ReadFile(out);
    // Never the name itself in the log.
    ASSERT_LT(text.size(), std::size_t{1} << 20);
    // The expected message is built from the limit and the actual length, 52428800, so it can be
    // matched without the name.
    const std::string refused =
        fmt::sprintf(DeviceTexts::NameTooLong, MaxDeviceNameBytes, std::size_t{50} << 20);
    // Either line is right, depending on whether the load reached the name or the SIGTERM was
    // noticed first.
    EXPECT_TRUE(text.find(refused) != std::string::npos || text.find(StopRequestedText) != std::string::npos)
        << text;
    EXPECT_NE(text.find(RunnerTexts::Stop), std::string::npos) << text;
}

// The desktop shape on Qt's offscreen platform: a Modbus TCP device on a libmodbus slave is polled
// only when the desktop's autostart names the program.
TEST_F(Program, DesktopShapeRunsByAutorunOnlyAndEndsOnSigterm) {
    test::TModbusServer slave{test::TModbusServer::TMode::mTcp};
    slave.Start();
    const std::string config = Root + "/modbus.cfx";
    test::WriteFile(config,
                    "<root><channels><channel name=\"C\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
                        std::to_string(slave.GetPort()) +
                        "\"/></channels><opcua idents=\"False\"><server port=\"" +
                        std::to_string(test::UnusedTcpPort()) +
                        "\"/></opcua><devices><device type=\"modbus\" name=\"D\" channel=\"C\">"
                        "<groups><group name=\"G\"/></groups><tags><tag name=\"T\" type=\"18\" "
                        "group=\"G\" addr=\"0\" space=\"2\"/></tags></device></devices></root>");
    auto desktopEnv = Env;
    desktopEnv["QT_QPA_PLATFORM"] = "offscreen";
    // Moves the autostart folder under Root, so an entry in the tester's own account has no
    // influence and the test can add its own.
    desktopEnv["XDG_CONFIG_HOME"] = Root + "/xdg";
    // The round without autostart has to come first: both rounds log into the same folder and
    // count requests on the same slave, and the first one checks that no run line and no request
    // exist yet.
    for (const bool autorun : {false, true}) {
        SCOPED_TRACE(autorun);
        if (autorun) {
            std::filesystem::create_directories(Root + "/xdg/autostart");
            test::WriteFile(Root + "/xdg/autostart/ORVIK.desktop",
                            "[Desktop Entry]\nType=Application\nName=ORVIK\nExec=orvik\n");
        }
        const std::string out = Root + "/desktop" + std::to_string(autorun) + ".txt";
        test::TChildProcess desktop;
        desktop.Start(ORVIK_BINARY, {"-CONFIG:" + config}, desktopEnv, out);
        ASSERT_TRUE(WaitForLog("Orvik запускается как оконное приложение", 30s)) << LogsText();
        ASSERT_TRUE(WaitForLog("Конфигурация загружена", 30s)) << LogsText();
        // Without autostart the wait lasts its full 3 seconds, since it is waiting for something
        // that must not happen. With autostart it ends at the first matching request, and 20
        // seconds is just the upper bound.
        const bool polled = test::WaitUntil([&] { return slave.CountRequests(3, 0) > 0; },
                                            autorun ? 20s : std::chrono::seconds(3));
        EXPECT_EQ(polled, autorun);
        // The log writer keeps its own pace: the run's line may follow the first request.
        if (autorun)
            EXPECT_TRUE(WaitForLog(RunnerTexts::RunStart, 30s)) << LogsText();
        else
            EXPECT_EQ(LogsText().find(RunnerTexts::RunStart), std::string::npos) << LogsText();
        desktop.Signal(SIGTERM);
        EXPECT_EQ(desktop.Wait(30s), 0) << test::ReadFile(out);
        EXPECT_FALSE(platform::TLockFile::IsHeld(Root + "/Orvik/orvik"));
    }
}

TEST_F(Program, ADisplayThatIsNotThereIsNamedAndEndsTheProgram) {
    auto desktopEnv = Env;
    desktopEnv["DISPLAY"] = ":97";  // no X server here answers on :97
    const std::string out = Root + "/out.txt";
    test::TChildProcess desktop;
    desktop.Start(ORVIK_BINARY, {}, desktopEnv, out);
    // No SIGTERM is sent here: the program has to end by itself, with status 1, and name the
    // display both on its output and in the log.
    EXPECT_EQ(desktop.Wait(30s), 1);
    const std::string line = fmt::sprintf(RunnerTexts::NoDisplay, ":97");
    EXPECT_NE(test::ReadFile(out).find(line), std::string::npos) << test::ReadFile(out);
    EXPECT_NE(LogsText().find(line), std::string::npos);
}

TEST_F(Program, InstallWritesAUnitSystemdAccepts) {
    const std::string out = Root + "/out.txt";
    // A relative CONFIG path becomes absolute: systemd starts services in "/".
    test::WriteFile(Root + "/rel.cfx", "<root/>");
    test::TChildProcess install;
    // The shell is there to set the working directory that the relative path is resolved against.
    // With exec the program takes the shell's place, so Wait and its status concern the program
    // itself.
    install.Start("/bin/sh",
                  {"-c", "cd '" + Root + "' && exec '" + ORVIK_BINARY + "' /INSTALL -CONFIG:rel.cfx"}, Env,
                  out);
    ASSERT_EQ(install.Wait(20s), 0) << test::ReadFile(out);
    const std::string unit = Root + "/units/OrvikService.service";
    const std::string text = test::ReadFile(unit);
    EXPECT_NE(text.find("Description=Orvik Server"), std::string::npos);
    // The whole argument is expected inside double quotes, which keeps it one word when systemd
    // splits the command line.
    EXPECT_NE(text.find("\"-CONFIG:" + Root + "/rel.cfx\""), std::string::npos) << text;
    EXPECT_NE(text.find("[Install]"), std::string::npos);
    // Starts at -1 so that a status that was not filled in fails the check. The command joins
    // stderr to stdout, so systemd's complaints appear in the failure message.
    int status = -1;
    const std::string verify = test::RunCommand("systemd-analyze verify '" + unit + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verify;

    test::TChildProcess uninstall;
    uninstall.Start(ORVIK_BINARY, {"-uninstall"}, Env, out);
    ASSERT_EQ(uninstall.Wait(20s), 0);
    EXPECT_TRUE(test::ReadFile(unit).empty());

    // A file that is not there is refused before anything is written.
    test::TChildProcess missing;
    // Runs after the uninstall, so that a unit file found at the end could not be the one from the
    // first install.
    missing.Start(ORVIK_BINARY, {"/INSTALL", "-CONFIG:" + Root + "/none.cfx"}, Env, out);
    EXPECT_NE(missing.Wait(20s), 0);
    EXPECT_NE(test::ReadFile(out).find("Файл конфигурации не найден: " + Root + "/none.cfx"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(unit));
}

// The desktop shape reads the view settings after the configuration and writes them at its end: with
// no file there, a start and a SIGTERM leave every list's defaults in view.xml.
TEST_F(Program, DesktopShapeWritesAFreshViewFileAtItsEnd) {
    const std::string config = Root + "/empty.cfx";
    test::WriteFile(config, "<root/>");
    auto desktopEnv = Env;
    desktopEnv["QT_QPA_PLATFORM"] = "offscreen";
    const std::string view = Root + "/Orvik/view.xml";
    // A view file already present would make the defaults checked below prove nothing.
    ASSERT_FALSE(std::filesystem::exists(view));
    const std::string out = Root + "/out.txt";
    test::TChildProcess desktop;
    desktop.Start(ORVIK_BINARY, {"-CONFIG:" + config}, desktopEnv, out);
    ASSERT_TRUE(WaitForLog("Конфигурация загружена", 30s)) << LogsText();
    desktop.Signal(SIGTERM);
    // The view file is read after the process has ended, because it is written at the program's
    // end.
    ASSERT_EQ(desktop.Wait(30s), 0) << test::ReadFile(out);

    const std::string text = test::ReadFile(view);
    // The file begins with the three-byte UTF-8 byte order mark.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    TXmlDocument document;
    LoadXmlDocument(document, view);
    const TXmlNode columns = document.child("root").child("columns");
    std::vector<std::string> sections;
    for (const TXmlNode& section : ChildElements(columns)) sections.push_back(section.name());
    const std::vector<std::string> order{
        "elcounter", "logica", "modbus",     "ivkabak", "dcon", "ivtm",
        "omni",      "pr6100", "vse",        "rt2010",  "snmp", "pulsarmodbus",
        "service",   "pulsar", "simulation", "vkt7",    "owen", "\xD1\x81\xD1\x81\x31\x30",
        "none",      "opcda",  "upi"};
    // Comparing whole vectors checks the order and the number of sections too, so a section added,
    // dropped or moved in the program has to be changed in this list as well.
    EXPECT_EQ(sections, order);
    const TXmlNode address = columns.child("modbus").child("AddressString");
    EXPECT_EQ(GetAttributeValue(address, "width"), "50");
    EXPECT_EQ(GetAttributeValue(address, "visible"), "True");
    // The two period columns belong to the pulsar list and must be missing from modbus, which
    // shows that the sections are not copies of one common set of columns.
    for (const char* period : {"MainPeriodString", "ResPeriodString"}) {
        EXPECT_TRUE(columns.child("pulsar").child(period)) << period;
        EXPECT_FALSE(columns.child("modbus").child(period)) << period;
    }
}

}  // namespace orvik
