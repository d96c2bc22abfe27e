// The Abak+ archives as an OPC HDA client reads them: the controller's simulator on 127.0.0.1 over
// Modbus TCP, the device loaded from a configuration file and polled by the program's run next to
// the server tests' Modbus device, and raw reads and an item write through the server object made
// by ProgID; the contract hour is also written by an OPC UA client through the run's OPC UA server.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>

#include "core/TagHooks.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/testing/XParamsTestSupport.h"
#include "foundation/OPCQuality.h"
#include "servers/OPCUAServer.h"
#include "servers/OpcDaServer.h"
#include "servers/OpcRegistration.h"
#include "tests/support/OpcClientKit.h"
#include "tests/support/OpcGroupsTestFixture.h"
#include "tests/support/Process.h"
#include "tests/support/TestPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/UaTestClient.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;

// The simulator chooses its port itself and prints it after this prefix; SetUp cuts the number out
// of that line.
constexpr const char* PortLine = "abak-sim: tcp ";
// The daily archive command as the simulator traces it: day 6, month 3, 2024, hour 10, archive 2,
// kind 2, the read flag.
constexpr const char* DailyCommandAt10 =
    " 01 10 2A 30 00 0A 14 00 06 00 03 07 E8 00 0A 00 02 00 02 00 00 00 00 00 00 00 01\n";

// Starts the simulator, learns its port, then loads a configuration that points the device at that
// port. The order is fixed, because the port goes into the configuration text. The run itself
// starts only with a test's first HDA client.
class AbakHda : public test::OpcServerObjectFixture {
protected:
    void SetUp() override {
        // In POSIX notation the minus means east of Greenwich, so this is UTC+3. The expected
        // archive stamps are turned from local time to file time, so the zone must not depend on
        // the machine.
        FixTimeZone("MSK-3");
        OpcServerObjectFixture::SetUp();
        SimOut = test::MakeTempDir("abak-hda") + "/sim.txt";
        test::WriteFile(SimOut, "");  // a repeated run must not find the last port
        // Port 0 lets the system pick a free one. The clock is set to 10 March 2024, later than
        // every archive day the tests ask for, and the simulator is given 120 seconds, so a test
        // has to finish within them.
        Sim.Start(ORVIK_ABAK_SIM,
                  {"--tcp", "0", "--trace", "--clock", "2024-03-10 15:00:30", "--archive-delay", "0",
                   "--seconds", "120"},
                  {}, SimOut);
        std::string port;
        test::WaitUntil(
            [&] {
                // The port is taken only once its line has ended. A half-written line could
                // otherwise yield a cut number, such as 50 out of 50213.
                const std::string text = test::ReadFile(SimOut);
                const std::size_t at = text.find(PortLine);
                if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
                port =
                    text.substr(at + std::strlen(PortLine), text.find('\n', at) - at - std::strlen(PortLine));
                return true;
            },
            20s);
        ASSERT_FALSE(port.empty()) << test::ReadFile(SimOut);
        // The controller as a configuration file names it: the "abakplus" type on a TCP channel.
        const std::string file = test::MakeTempDir("abak-hda-cfg") + "/abak.cfx";
        // OpcUaSection is virtual and SetUp runs after construction, so a derived fixture's
        // section gets into the text here.
        test::WriteFile(
            file, "<root><channels><channel name=\"Net\" type=\"ethernet\" host=\"127.0.0.1\" port=\"" +
                      port + "\" timeout=\"1000\" interval=\"20\" delay=\"0\"/></channels>" + OpcUaSection() +
                      "<groups/><devices>"
                      "<device type=\"abakplus\" name=\"A1\" enable=\"True\" channel=\"Net\" "
                      "usechannel=\"True\" id=\"1\" period1=\"100\" enableopc=\"True\"/>"
                      "</devices></root>");
        // The "abakplus" type has to be registered before the file that names it is loaded.
        RegisterAbak();
        ASSERT_TRUE(Config.LoadConfig(file));
        const long index = Config.GetDevices().FindDeviceByFullName("A1");
        // A negative index means that the device is not in the configuration.
        ASSERT_GE(index, 0);
        Abak = dynamic_cast<TAbakDevice*>(Config.GetDevices().GetDevice(static_cast<std::size_t>(index)));
        ASSERT_TRUE(Abak);
        // The tests address tags by full names that begin with the device, such as "A1.", so the
        // names are brought up to date after loading.
        Config.GetDevices().UpdateTagsNames();
    }
    // The base fixture goes down first, while the simulator can still answer, and the simulator is
    // ended after it. GoogleTest calls this even when SetUp stopped at a failed ASSERT, so Abak
    // may still be null here.
    void TearDown() override {
        OpcServerObjectFixture::TearDown();
        Sim.Signal(SIGTERM);
        Sim.Wait(10s);
    }

    // The configuration's OPC UA server, none unless a test asks for one.
    virtual std::string OpcUaSection() const { return ""; }

    // A client's server object, once the device has read the controller's clock.
    void ConnectOnceClockRead(ComPtr<IOPCHDA_Server>& server) {
        // Creating the server object has to come first: the run begins with the first client, and
        // without it the clock would stay at zero until the wait runs out. A failed ASSERT leaves
        // only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(test::CreateOpcServer(test::ServerProgID, server), S_OK);
        ASSERT_TRUE(test::WaitUntil([&] { return Abak->GetAbakDateTime().Value() != 0; }, 60s))
            << test::ReadFile(SimOut);
    }
    // Searches the device's system tags by short name and returns the full one, which clients use
    // as the item name. An empty text means that there is no such tag.
    std::string ContractHourName() const {
        for (std::size_t i = 0; i < Abak->GetAbakSystemTags().GetCount(); ++i)
            if (TTag* tag = Abak->GetAbakSystemTags().GetItem(static_cast<long>(i));
                tag->GetName() == "ContractHour")
                return tag->GetFullName();
        return {};
    }

    test::TXParamsScope Scope;
    test::TChildProcess Sim;
    std::string SimOut;
    TAbakDevice* Abak = nullptr;  // owned by the configuration
};

// bString set to 1 makes the server take the time from szTime instead of the file time field. The
// tests write it as day.month.year, so 05.03.2024 is 5 March.
OPCHDA_TIME AbakHdaTextTime(const std::string& text) {
    OPCHDA_TIME t;
    t.bString = 1;
    t.szTime = text;
    return t;
}

// Reads an hourly archive, changes the contract hour through the DA side of the same server
// object, then reads a daily archive and checks both the record's stamp and the command that
// reached the controller.
TEST_F(AbakHda, RawReadReturnsTheRecordsAndAWrittenContractHourMovesTheDailyCommand) {
    test::RunAsClient(Loop, [&] {
        ComPtr<IOPCHDA_Server> server;
        ASSERT_NO_FATAL_FAILURE(ConnectOnceClockRead(server));
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        // 7 and 8 are the client's own handles, which come back with the data. The server's
        // handles return in the order of the names: handles[0] is the hourly archive and
        // handles[1] the daily one.
        ASSERT_EQ(
            server->GetItemHandles(std::vector<std::string>{"A1.Архивы.Линии.Линия №1.Почасовые архивы.Vru",
                                                            "A1.Архивы.Линии.Линия №1.Посуточные архивы.Vru"},
                                   std::vector<OPCHANDLE>{7, 8}, &handles, &errors),
            S_OK);
        ComPtr<IOPCHDA_SyncRead> read;
        ASSERT_EQ(server.As(read), S_OK);

        OPCHDA_TIME start = AbakHdaTextTime("05.03.2024 10:30:00"),
                    end = AbakHdaTextTime("05.03.2024 13:00:00");
        std::vector<OPCHDA_ITEM> items;
        // The first 0 sets no limit on the number of values and the second asks for no bounding
        // values. From 10:30 to 13:00 this gives the records of 11:00 and 12:00; the one at the
        // end time itself is left out.
        ASSERT_EQ(read->ReadRaw(&start, &end, 0, 0, std::vector<OPCHANDLE>{handles[0]}, &items, &errors),
                  S_OK)
            << test::ReadFile(SimOut);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(errors[0], S_OK);
        EXPECT_EQ(items[0].hClient, 7u);
        ASSERT_EQ(items[0].pvDataValues.size(), 2u) << test::ReadFile(SimOut);
        const double expected[] = {123.5, 133.5};
        for (std::size_t k = 0; k < 2; ++k) {
            // Record k belongs to hour 11 + k: 123.5 is stamped 11:00 and 133.5 is stamped 12:00.
            const TDateTime stamp = TDateTime::Encode(2024, 3, 5, 11 + static_cast<int>(k));
            EXPECT_EQ(FileTimeToUInt64(items[0].pftTimeStamps[k]), stamp.ToFileTimeLocal());
            EXPECT_DOUBLE_EQ(items[0].pvDataValues[k].AsDouble(), expected[k]);
            EXPECT_EQ(items[0].pdwQualities[k], static_cast<DWORD>(OPC_QUALITY_GOOD));
        }

        // A client writes the contract hour; the next daily read asks for the day's record at hour 10.
        ComPtr<IOPCServer> da;
        ASSERT_EQ(server.As(da), S_OK);
        ComPtr<IOPCItemMgt> group;
        OPCHANDLE groupHandle = 0;
        DWORD revised = 0;
        ASSERT_EQ(da->AddGroup("", 1, 1000, 1, nullptr, nullptr, 2048, &groupHandle, &revised,
                               IOPCItemMgt::InterfaceId, group.ReleaseAndGetVoidAddress()),
                  S_OK);
        std::vector<OPCITEMRESULT> results;
        const std::string contractHour = ContractHourName();
        // VT_EMPTY asks for the item's own type rather than a conversion.
        ASSERT_EQ(group->AddItems(std::vector<OPCITEMDEF>{test::ItemDef(contractHour, VT_EMPTY, 9)}, &results,
                                  &errors),
                  S_OK)
            << contractHour;
        ComPtr<IOPCSyncIO> io;
        ASSERT_EQ(group.As(io), S_OK);
        ASSERT_EQ(io->Write(std::vector<OPCHANDLE>{results[0].hServer},
                            std::vector<VARIANT>{TVariant(std::uint16_t(10))}, &errors),
                  S_OK);
        // The call's result covers the write as a whole, so the item's own error is checked as
        // well.
        EXPECT_EQ(errors[0], S_OK);
        // The accepted write may reach the device later than the call returns. A daily read sent
        // before that could still ask by the old hour.
        ASSERT_TRUE(test::WaitUntil([&] { return Abak->FContractHour == 10; }, 60s));

        start = AbakHdaTextTime("05.03.2024 08:00:00");
        end = AbakHdaTextTime("07.03.2024 10:00:00");
        ASSERT_EQ(read->ReadRaw(&start, &end, 0, 0, std::vector<OPCHANDLE>{handles[1]}, &items, &errors),
                  S_OK)
            << test::ReadFile(SimOut);
        // Just one record is expected, stamped 6 March at 10:00: its hour is the contract hour
        // written above.
        ASSERT_EQ(items[0].pvDataValues.size(), 1u);
        EXPECT_EQ(FileTimeToUInt64(items[0].pftTimeStamps[0]),
                  TDateTime::Encode(2024, 3, 6, 10).ToFileTimeLocal());
        // The trace shows the command as Modbus bytes: unit 01, function 10, address 2A30, 000A
        // registers and 14 hex, or 20, data bytes. Among the data, 07 E8 is the year 2024 and the
        // 00 0A after it is hour 10.
        EXPECT_NE(test::ReadFile(SimOut).find(DailyCommandAt10), std::string::npos) << test::ReadFile(SimOut);
    });
}

// The same run with the configuration's OPC UA server on a free port of 127.0.0.1 (security None
// only, so no server key pair is needed), started with the run by the first HDA client.
class AbakHdaOpcUa : public AbakHda {
protected:
    // The port must be known before the base SetUp, which writes OpcUaSection into the
    // configuration. The hooks are saved after that SetUp but before the OPC UA server registers,
    // so the copies do not hold what the registration adds.
    void SetUp() override {
        UaPort = test::UnusedTcpPort();
        AbakHda::SetUp();
        FSavedTags = TagHooks();
        FSavedRunner = RunnerHooks();
        RegisterOPCUAServer();  // the run hooks are put back by the base fixture
    }
    // The hooks go back only after the base fixture has gone down, so they stay in place while it
    // does.
    void TearDown() override {
        AbakHda::TearDown();
        TagHooks() = FSavedTags;
        RunnerHooks() = FSavedRunner;
    }
    std::string OpcUaSection() const override {
        return "<opcua><server anonimus=\"True\" policynone=\"True\" policyb128r15=\"False\" "
               "policyb256=\"False\" policyb256s256=\"False\" policya126s256aep=\"False\" "
               "policya256s256pss=\"False\" port=\"" +
               std::to_string(UaPort) + "\" root=\"Configuration\"/></opcua>";
    }

    // Zero until SetUp picks a port; OpcUaSection must not be used before that.
    std::uint16_t UaPort = 0;

private:
    TTagHooks FSavedTags;
    TRunnerHooks FSavedRunner;
};

// Takes the same path to the daily command as the DA test, but the contract hour arrives through
// the OPC UA server while the archive is still read over HDA.
TEST_F(AbakHdaOpcUa, ContractHourWrittenByAnOpcUaClientMovesTheDailyCommand) {
    test::RunAsClient(
        Loop,
        [&] {
            ComPtr<IOPCHDA_Server> server;
            ASSERT_NO_FATAL_FAILURE(ConnectOnceClockRead(server));
            std::vector<OPCHANDLE> handles;
            std::vector<HRESULT> errors;
            ASSERT_EQ(server->GetItemHandles(
                          std::vector<std::string>{"A1.Архивы.Линии.Линия №1.Посуточные архивы.Vru"},
                          std::vector<OPCHANDLE>{8}, &handles, &errors),
                      S_OK);
            ComPtr<IOPCHDA_SyncRead> read;
            ASSERT_EQ(server.As(read), S_OK);

            const std::string contractHour = ContractHourName();
            // The braces make a JSON array with one element, the root name given in OpcUaSection,
            // so the parts of the name can be appended.
            nlohmann::json path = {"Configuration"};
            // Splits the full name at its dots: "A1.B.C" adds "A1", "B" and "C". At the last part
            // find returns npos, the length becomes huge and substr takes the rest; the loop must
            // break there, before dot + 1 is used.
            for (std::size_t from = 0, dot;; from = dot + 1) {
                dot = contractHour.find('.', from);
                path.push_back(contractHour.substr(from, dot - from));
                if (dot == std::string::npos) break;
            }
            test::TUaClient client;
            // The client takes JSON requests and its "ok" field tells whether a step worked; the
            // reply is dumped on failure, as it holds the details.
            const nlohmann::json connected =
                client.Call({{"op", "connect"},
                             {"url", "opc.tcp://127.0.0.1:" + std::to_string(UaPort)},
                             {"pki", test::MakeTempDir("clientpki")}});
            ASSERT_TRUE(connected["ok"]) << connected.dump();
            const nlohmann::json found = client.Call({{"op", "browse"}, {"path", path}});
            ASSERT_TRUE(found["ok"]) << found.dump();
            // The node id found by browsing goes into the write. The value is sent as UInt16, the
            // same type the DA test writes.
            const nlohmann::json written = client.Call({{"op", "write"},
                                                        {"nodeId", found.value("nodeId", std::string())},
                                                        {"dataType", "UInt16"},
                                                        {"value", 10}});
            // Status 0 is Good in OPC UA.
            EXPECT_EQ(written["status"], 0) << written.dump();
            ASSERT_TRUE(test::WaitUntil([&] { return Abak->FContractHour == 10; }, 60s));
            // The log entry has to name OPC UA as the source, which shows the way the value came
            // in besides the value itself.
            EXPECT_TRUE(Capture->Has("Запись значения 10 в тег " + contractHour + ", источник OPC UA"));

            OPCHDA_TIME start = AbakHdaTextTime("05.03.2024 08:00:00"),
                        end = AbakHdaTextTime("07.03.2024 10:00:00");
            std::vector<OPCHDA_ITEM> items;
            // Only the daily archive was asked for here, so handles holds one entry and items[0]
            // is its result.
            ASSERT_EQ(read->ReadRaw(&start, &end, 0, 0, handles, &items, &errors), S_OK)
                << test::ReadFile(SimOut);
            ASSERT_EQ(items[0].pvDataValues.size(), 1u) << test::ReadFile(SimOut);
            EXPECT_EQ(FileTimeToUInt64(items[0].pftTimeStamps[0]),
                      TDateTime::Encode(2024, 3, 6, 10).ToFileTimeLocal());
            EXPECT_NE(test::ReadFile(SimOut).find(DailyCommandAt10), std::string::npos)
                << test::ReadFile(SimOut);
        },
        120s);
}

}  // namespace
}  // namespace orvik
