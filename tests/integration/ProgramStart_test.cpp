#include <gtest/gtest.h>
#include <signal.h>

#include "platform/LockFile.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"

namespace orvik {

namespace {
using namespace std::chrono_literals;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        Root = test::MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        Env = {{"ALLUSERSPROFILE", Root},
               {"DISPLAY", test::TChildProcess::Unset},
               {"WAYLAND_DISPLAY", test::TChildProcess::Unset},
               {"INVOCATION_ID", test::TChildProcess::Unset},
               {"ORVIK_UNIT_DIR", Root + "/units"}};
    }
    std::string Root;
    std::map<std::string, std::string> Env;
};
}  // namespace

TEST_F(Program, ServiceShapeStartsHoldsItsLockAndStopsOnSigterm) {
    const std::string out = Root + "/out.txt";
    // A configuration of its own, with the OPC UA server on a free port (tests run side by side).
    const std::string config = Root + "/c.cfx";
    test::WriteFile(config, "<root><opcua idents=\"False\"><server port=\"" + std::to_string(test::UnusedTcpPort()) +
                                "\"/></opcua></root>");
    test::TChildProcess server;
    server.Start(ORVIK_BINARY, {"-CONFIG:" + config}, Env, out);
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
    second.Start(ORVIK_BINARY, {}, Env, out2);
    EXPECT_NE(second.Wait(20s), 0);
    EXPECT_NE(test::ReadFile(out2).find("Ошибка создания мьютекса: "), std::string::npos) << test::ReadFile(out2);

    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0);
    EXPECT_NE(test::ReadFile(out).find("Останов Orvik сервера"), std::string::npos) << test::ReadFile(out);
    EXPECT_FALSE(platform::TLockFile::IsHeld(Root + "/Orvik/orvik_service"));
}

TEST_F(Program, InstallWritesAUnitSystemdAccepts) {
    const std::string out = Root + "/out.txt";
    test::TChildProcess install;
    install.Start(ORVIK_BINARY, {"/INSTALL"}, Env, out);
    ASSERT_EQ(install.Wait(20s), 0) << test::ReadFile(out);
    const std::string unit = Root + "/units/OrvikService.service";
    const std::string text = test::ReadFile(unit);
    EXPECT_NE(text.find("Description=Orvik Server"), std::string::npos);
    EXPECT_NE(text.find("[Install]"), std::string::npos);
    int status = -1;
    const std::string verify = test::RunCommand("systemd-analyze verify '" + unit + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verify;

    test::TChildProcess uninstall;
    uninstall.Start(ORVIK_BINARY, {"-uninstall"}, Env, out);
    ASSERT_EQ(uninstall.Wait(20s), 0);
    EXPECT_TRUE(test::ReadFile(unit).empty());
}

}  // namespace orvik
