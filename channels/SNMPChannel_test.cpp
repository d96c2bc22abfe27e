/*
 * Runs the channel against an SNMP agent and, in the later tests, against a port where nobody
 * answers. A TSNMPJob plays the device: it holds the block and its task, queues them and waits
 * until the channel ends the task. The fixture starts the agent and captures the log, and
 * MakeChannel points a channel at the agent's port. The tests then judge the decoded reply, the
 * raw datagrams in the log and the number of client objects made.
 */
#include "channels/SNMPChannel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "channels/ChannelsList.h"
#include "channels/testing/ChannelTestSupport.h"
#include "core/ConfigSpace.h"
#include "foundation/CryptUnit.h"
#include "foundation/XmlUnit.h"
#include "tests/support/Snmpd.h"
#include "tests/support/TestSupport.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent gives the host's node name here, so the tests can compare it with uname -n. The final
// .0 picks the single instance of a scalar object.
const char* const SysName = "1.3.6.1.2.1.1.5.0";
const char* const SysContact = "1.3.6.1.2.1.1.4.0";

// Command output ends in a newline that the SNMP value does not have.
std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Gives an empty string for a missing variable as well as for an empty value; a test of absence
// has to ask MIBGet itself.
std::string ValueText(const TSNMPRec& rec, const char* oid) {
    const TSNMPVarBind* v = rec.MIBGet(oid);
    return v ? std::string(v->Value.begin(), v->Value.end()) : std::string();
}

// What an SNMP device hands the channel: a block with its query, in a task.
struct TSNMPJob {
    // The task points to the block, and the queue to the task, so a job must stay where it is
    // while queued. The tests declare each job ahead of the channel that runs it, so that it is
    // destroyed after that channel.
    TSNMPBlock Block;
    TChannelTask Task;

    // A GET names its variable with a Null value, while a SET carries the value to write.
    explicit TSNMPJob(const char* oid, bool writeable = false, const std::string& value = {}) {
        if (writeable)
            Block.FQuery.MIBAdd(oid, value);
        else
            Block.FQuery.MIBAdd(oid, SNMPType::Null);
        Block.FWriteable = writeable;
        Task.SetData(&Block);
    }
    void Queue(TChannel& channel) {
        // Without this, a second run of the same job could pass on the value left by the first.
        Block.FReply.Clear();
        test::QueueTask(channel, Task, {}, Block.FWriteable);
    }
    // True says that the task was finished in time, not that the exchange succeeded; failed
    // exchanges finish their tasks too, so the reply needs its own check.
    bool Run(TChannel& channel, int timeoutMs = 10000) {
        Queue(channel);
        return test::WaitFinished(Task, timeoutMs);
    }
};

class SNMPChannelTest : public ::testing::Test {
protected:
    // The agent has to be up before MakeChannel asks for its port.
    void SetUp() override { Agent.Start(); }

    std::unique_ptr<TSNMPChannel> MakeChannel(int version, const std::string& user = {}) {
        auto channel = std::make_unique<TSNMPChannel>();
        channel->SetName("SNMP1");
        channel->FHost = "127.0.0.1";
        channel->FPort = Agent.GetPort();
        channel->FVersion = version;
        // Shorter than the 10000 ms a job waits, so a lost reply ends the task through the
        // channel's own time-out first.
        channel->SetTimeout(3000);
        // Naming a user turns on authentication and privacy with both passwords; the two algorithm
        // types are left for the test to choose.
        if (!user.empty()) {
            channel->FUser = user;
            channel->FAtrLevel = AuthPriv;
            channel->FPassword = "authpass123";
            channel->FCryptPassword = "privpass123";
        }
        return channel;
    }

    test::TSnmpd Agent;
    test::TChannelLogCapture Log;
};

TEST_F(SNMPChannelTest, CommunityGetSendsTheMessageAndReadsTheHostName) {
    // Head holds the expected start of the message after its outer header. The two cases differ in
    // the third byte, as version 1 is sent as 0 and version 2c as 1.
    struct Case {
        int Version;
        const char* Head;
    };
    const std::string target = "127.0.0.1:" + std::to_string(Agent.GetPort());
    for (const Case& c : {Case{SNMP_V1, "02 01 00 04 06 6B 6F 72 76 61 6E A0"},
                          Case{SNMP_V2C, "02 01 01 04 06 6B 6F 72 76 61 6E A0"}}) {
        SCOPED_TRACE(c.Version);
        TSNMPJob job(SysName);
        auto channel = MakeChannel(c.Version);
        // A name of its own for each round keeps the first round's log lines out of the second
        // round's counts.
        const std::string name = "SNMP" + std::to_string(c.Version);
        channel->SetName(name);
        channel->Start();
        ASSERT_TRUE(job.Run(*channel));
        EXPECT_EQ(job.Block.FReply.FPDUType, SNMPPDU::Response);
        EXPECT_EQ(job.Block.FReply.FVersion, c.Version);
        EXPECT_EQ(ValueText(job.Block.FReply, SysName), Trim(test::RunCommand("uname -n")));
        channel->Stop();

        const auto sends = Log.Find(target + ";SEND;", name);
        ASSERT_EQ(sends.size(), 1u);
        // "30 <length> " and then version, community and the GetRequest tag.
        const std::string& text = sends[0].Text;
        // Adding 7 skips the four characters of ";30 " and the two-digit length with its space.
        // Twelve bytes as hex pairs with eleven spaces between them make the 35 characters
        // compared.
        const std::size_t bytesAt = text.find(";30 ");
        ASSERT_NE(bytesAt, std::string::npos) << text;
        EXPECT_EQ(text.substr(bytesAt + 7, 35), c.Head) << text;
        EXPECT_EQ(Log.Count(target + ";REC;", name), 1u);
    }
}

TEST_F(SNMPChannelTest, WriteBlockSetsWithTheWriteCommunityAndARefusalComesBackAsErrorStatus) {
    TSNMPJob set(SysContact, true, "orvik-test");
    TSNMPJob refused(SysContact, true, "other");
    auto channel = MakeChannel(SNMP_V2C);
    channel->Start();
    ASSERT_TRUE(set.Run(*channel));
    EXPECT_EQ(set.Block.FReply.FErrorStatus, 0);
    const auto sends = Log.Find(";SEND;", "SNMP1");
    ASSERT_EQ(sends.size(), 1u);
    // The write community "tesmold" and the SetRequest tag.
    EXPECT_NE(sends[0].Text.find("04 07 74 65 73 6D 6F 6C 64 A3"), std::string::npos) << sends[0].Text;
    // Read back through the agent helper, so the check does not rest on the channel's own encoding
    // and decoding.
    const std::string shown = Agent.Get("-v2c -c korvan", SysContact);
    EXPECT_NE(shown.find("STRING: \"orvik-test\""), std::string::npos) << shown;
    channel->Stop();

    // A write with the read community: the agent refuses it (noAccess), the channel hands that on.
    channel->FWriteCommunity = "korvan";
    // A restart of the same object: Start has to clear the signal left by the Stop above, or the
    // wait for this reply would end at once.
    channel->Start();
    ASSERT_TRUE(refused.Run(*channel));
    EXPECT_EQ(refused.Block.FReply.FPDUType, SNMPPDU::Response);
    // A refusal is still a decoded reply, so it arrives as an error status in the block and not as
    // a channel failure.
    EXPECT_EQ(refused.Block.FReply.FErrorStatus, 6);
    channel->Stop();
}

TEST_F(SNMPChannelTest, V3UsersGetWithAuthenticationAndPrivacy) {
    struct Case {
        const char* User;
        int AtrType, PrivType;
    };
    // The two users differ in both hash and cipher, so each round takes another pair of
    // algorithms.
    for (const Case& c : {Case{"orvikv3", AuthSHA1, PrivAES}, Case{"orvikdes", AuthMD5, PrivDES}}) {
        SCOPED_TRACE(c.User);
        TSNMPJob job(SysName);
        auto channel = MakeChannel(SNMP_V3, c.User);
        channel->FAtrType = c.AtrType;
        channel->FPrivacyType = c.PrivType;
        channel->Start();
        // The same job runs twice on one channel, which makes the client count below meaningful.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(job.Run(*channel));
            EXPECT_EQ(job.Block.FReply.FFlags, AuthPriv);
            EXPECT_EQ(ValueText(job.Block.FReply, SysName), Trim(test::RunCommand("uname -n")));
        }
        // The engine learnt once serves the second request too.
        EXPECT_EQ(channel->GetClientsMade(), 1u);
        channel->Stop();
    }
    // Covers the log lines of both users: neither password may show up as text in them.
    for (const auto& line : Log.Lines()) {
        EXPECT_EQ(line.Text.find("authpass123"), std::string::npos) << line.Text;
        EXPECT_EQ(line.Text.find("privpass123"), std::string::npos) << line.Text;
    }
}

TEST_F(SNMPChannelTest, WrongPasswordGivesNoValueAndTheNextRequestWorks) {
    TSNMPJob job(SysName);
    auto channel = MakeChannel(SNMP_V3, "orvikv3");
    channel->FAtrType = AuthSHA1;
    channel->FPrivacyType = PrivAES;
    channel->FPassword = "wrongpass123";
    channel->Start();
    ASSERT_TRUE(job.Run(*channel));
    // Checked through MIBGet because ValueText could not tell a missing variable from an empty
    // one.
    EXPECT_EQ(job.Block.FReply.MIBGet(SysName), nullptr);
    // The agent answered (a report): no socket failure, so the client object stays.
    EXPECT_EQ(Log.Count(";REC;", "SNMP1"), 1u);
    // Set before the task is queued: the queue's lock hands it to the channel's thread.
    channel->FPassword = "authpass123";
    ASSERT_TRUE(job.Run(*channel));
    EXPECT_EQ(ValueText(job.Block.FReply, SysName), Trim(test::RunCommand("uname -n")));
    // Still one client: DoSend copies the password from the channel for each request, so the
    // corrected one works without a reconnect.
    EXPECT_EQ(channel->GetClientsMade(), 1u);
    channel->Stop();
}

// Saves a channel and loads it back, then loads hand-written elements with plain keys and runs one
// of them against the agent.
TEST_F(SNMPChannelTest, SecretsAreSavedEncipheredAndOldPlainKeysStillLoad) {
    auto channel = MakeChannel(SNMP_V3, "orvikv3");
    channel->FAtrType = AuthSHA1;
    channel->FPrivacyType = PrivAES;
    const IConfigPtr config = CreateXmlConfig();
    channel->SaveSettings(*config->GetRootNode()->AppendNode("channel"));
    const std::string file = test::TempRoot() + "/snmp.cfx";
    config->Save(file);
    const std::string text = test::ReadFile(file);
    // Searches the whole file, so a password would be found under any key.
    EXPECT_EQ(text.find("authpass123"), std::string::npos);
    EXPECT_EQ(text.find("privpass123"), std::string::npos);

    auto doc = CreateXmlDomDocument();
    ASSERT_TRUE(doc->load_string(text.c_str()));
    const TXmlNode element = doc->document_element().child("channel");
    std::vector<std::string> keys;
    for (const auto& a : element.attributes()) keys.push_back(a.name());
    // The tail is the type plus the eleven rows of the channel's own table, in table order.
    // Attributes of the base class stand before it and are left out of the comparison.
    const std::vector<std::string> tail(keys.end() - 12, keys.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"type", "host", "port", "readcomm", "writecomm", "atrlevel",
                                              "atrtype", "privtype", "snmpversion", "user", "encpassword",
                                              "enccryptpassword"}));
    EXPECT_FALSE(element.attribute("password"));
    EXPECT_FALSE(element.attribute("cryptpassword"));
    TSNMPChannel back;
    back.LoadSettings(element);
    EXPECT_EQ(back.FPassword, "authpass123");
    EXPECT_EQ(back.FCryptPassword, "privpass123");
    EXPECT_EQ(back.FUser, "orvikv3");

    // A file of before: plain keys only. Beside new keys, the new ones win.
    const std::string port = std::to_string(Agent.GetPort());
    auto old = CreateXmlDomDocument();
    ASSERT_TRUE(old->load_string(("<channels>"
                                  "<channel type=\"snmp\" name=\"Old\" host=\"127.0.0.1\" port=\"" +
                                  port +
                                  "\" snmpversion=\"3\" atrlevel=\"2\" atrtype=\"1\" privtype=\"2\" "
                                  "user=\"orvikv3\" password=\"authpass123\" cryptpassword=\"privpass123\"/>"
                                  "<channel type=\"snmp\" name=\"Both\" password=\"plain\" encpassword=\"" +
                                  EncryptPassword("ciphered") + "\"/></channels>")
                                     .c_str()));
    // Registering null first hands back the creator in force, which is put back once the list is
    // loaded, so this test leaves the shared registry as it found it.
    const TChannelCreator previous = RegisterChannelKind(ChannelKeys::SNMP, nullptr);
    RegisterSNMPChannel();
    TSNMPJob job(SysName);
    TChannelsList list;
    list.LoadSettings(old->document_element(), nullptr);
    RegisterChannelKind(ChannelKeys::SNMP, previous);
    ASSERT_EQ(list.GetCount(), 2u);
    auto* loaded = dynamic_cast<TSNMPChannel*>(list.GetChannel(0));
    ASSERT_NE(loaded, nullptr);
    // LoadSettings takes "plain" first and the table then overwrites it with the deciphered value.
    EXPECT_EQ(dynamic_cast<TSNMPChannel*>(list.GetChannel(1))->FPassword, "ciphered");
    // Comparing strings would not show that the plain passwords are usable, so the loaded channel
    // also makes an authenticated, encrypted request.
    loaded->Start();
    ASSERT_TRUE(job.Run(*loaded));
    EXPECT_EQ(ValueText(job.Block.FReply, SysName), Trim(test::RunCommand("uname -n")));
    loaded->Stop();
}

// ---- without an agent ----

TEST(SNMPChannel, DefaultsOfANewChannelAndOfABareElement) {
    TSNMPChannel fresh;
    EXPECT_EQ(fresh.FHost, "localhost");
    EXPECT_EQ(fresh.FPort, 161);
    EXPECT_EQ(fresh.GetTimeout(), 5000u);
    EXPECT_EQ(fresh.GetInterval(), 0u);
    EXPECT_EQ(fresh.GetDelay(), 0u);
    EXPECT_EQ(fresh.FVersion, SNMP_V1);
    EXPECT_EQ(fresh.GetShortLogInfo(), "localhost:161");
    EXPECT_EQ(fresh.GetChannelTypeString(), "SNMP");

    auto doc = CreateXmlDomDocument();
    ASSERT_TRUE(doc->load_string("<channel type=\"snmp\" name=\"S\"/>"));
    // Loading does not leave the constructor's figures standing where keys are absent: the
    // time-out goes from 5000 to 1000, the interval from 0 to 4 and the delay from 0 to 10.
    TSNMPChannel bare;
    bare.LoadSettings(doc->document_element());
    EXPECT_EQ(bare.FHost, "localhost");
    EXPECT_EQ(bare.FPort, 161);
    EXPECT_EQ(bare.FReadCommunity, "korvan");
    EXPECT_EQ(bare.FWriteCommunity, "tesmold");
    EXPECT_EQ(bare.GetTimeout(), 1000u);
    EXPECT_EQ(bare.GetInterval(), 4u);
    EXPECT_EQ(bare.GetDelay(), 10u);

    const TChannelCreator previous = RegisterChannelKind(ChannelKeys::SNMP, nullptr);
    RegisterSNMPChannel();
    // The created channel is a temporary that dies with this statement, so its pointer is compared
    // with null and not kept.
    EXPECT_NE(dynamic_cast<TSNMPChannel*>(TChannelsList::CreateChannel("snmp").get()), nullptr);
    RegisterChannelKind(ChannelKeys::SNMP, previous);
}

TEST(SNMPChannel, SendPacerSpacesSendsByTheirShareOfTheSecond) {
    // Interval 4 ms: 250 bytes a second, so 50 bytes put the next send off by 200 ms.
    TSendPacer pacer(1000 / 4);
    EXPECT_EQ(pacer.WaitBefore(1000), 0);
    pacer.Sent(1000, 50);
    EXPECT_EQ(pacer.WaitBefore(1000), 200);
    // The next send is due at 1000 + 200 = 1200, so 50 ms remain at 1150. At 1200 itself the
    // strict comparison gives no wait.
    EXPECT_EQ(pacer.WaitBefore(1150), 50);
    EXPECT_EQ(pacer.WaitBefore(1200), 0);
    // A limit of 0 makes Sent leave the due time alone, so even 5000 bytes cause no wait.
    TSendPacer none;
    none.Sent(1000, 5000);
    EXPECT_EQ(none.WaitBefore(1000), 0);
}

TEST(SNMPChannel, UnreachableAgentEndsTheQueueAndTheNextRequestGoesOutOnANewClient) {
    test::TChannelLogCapture log;
    TSNMPJob first(SysName), second(SysName), third(SysName);
    TSNMPChannel channel;
    channel.SetName("SNMP1");
    channel.FHost = "127.0.0.1";
    channel.FPort = test::FreeUdpPort();
    channel.FVersion = SNMP_V2C;
    channel.SetTimeout(1000);
    channel.Start();
    const auto started = Clock::now();
    // All three are queued well within the first one's time-out, so two are still waiting when it
    // fails.
    first.Queue(channel);
    second.Queue(channel);
    third.Queue(channel);
    for (TSNMPJob* job : {&first, &second, &third}) ASSERT_TRUE(test::WaitFinished(job->Task, 60000));
    // The first waited out its time-out; the others ended empty without being sent.
    EXPECT_GE(Clock::now() - started, 900ms);
    // QueueStep stamps a send time even after a failed exchange; a value of 1 marks the tasks that
    // ended without going out.
    EXPECT_GT(first.Task.GetSendTime(), 1);
    EXPECT_EQ(second.Task.GetSendTime(), 1);
    EXPECT_EQ(third.Task.GetSendTime(), 1);
    EXPECT_TRUE(first.Block.FReply.FVarBinds.empty());
    EXPECT_EQ(log.Count(";SEND;", "SNMP1"), 1u);
    EXPECT_EQ(log.Count(";REC;", "SNMP1"), 0u);

    // The failure dropped the client object; the loop makes the next one without a pause, and the
    // next request goes out on it.
    const auto deadline = Clock::now() + 5s;
    while (channel.GetClientsMade() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // One client came from the first Connect and one from the reconnect. The count stays at 2
    // because Connect sends nothing and so cannot fail on a dead port.
    EXPECT_EQ(channel.GetClientsMade(), 2u);
    // True although nobody answers this time either, since a timed-out task is finished too; the
    // new send time and the second SEND line prove the attempt.
    ASSERT_TRUE(second.Run(channel));
    EXPECT_GT(second.Task.GetSendTime(), 1);
    EXPECT_EQ(log.Count(";SEND;", "SNMP1"), 2u);
    channel.Stop();
}

TEST(SNMPChannel, StopEndsAPendingWaitAndTheQueueLocksStayFreeDuringIt) {
    // A peer that reads requests and never answers.
    test::TUdpSink silent;
    TSNMPJob pending(SysName), queued(SysName);
    TSNMPChannel channel;
    channel.FHost = "127.0.0.1";
    channel.FPort = silent.GetPort();
    // A minute, so that a quick end of the wait can come from Stop and not from the time-out.
    channel.SetTimeout(60000);
    channel.Start();
    pending.Queue(channel);
    // The datagram's arrival shows that QueueStep has left its first locked section and the
    // exchange is under way.
    ASSERT_TRUE(silent.WaitDatagram(10000));

    // Another thread takes both queue locks while the channel waits for the reply.
    bool readFree = false, writeFree = false;
    // TryLock reports a held lock as false where a plain lock would hang the test. The two flags
    // are read after join, so they need no synchronisation of their own.
    std::thread other([&] {
        ICritSection read, write;
        readFree = channel.GetReadQueue().TryLock(read);
        writeFree = channel.GetWriteQueue().TryLock(write);
    });
    other.join();
    EXPECT_TRUE(readFree);
    EXPECT_TRUE(writeFree);
    // Queueing during the exchange is what a device does meanwhile; the pending task must still be
    // unfinished afterwards.
    queued.Queue(channel);
    EXPECT_FALSE(pending.Task.GetFinished());

    const auto stopping = Clock::now();
    channel.Stop();
    // Far below the minute the reply would be waited for.
    EXPECT_LT(Clock::now() - stopping, 5s);
    // Stop has to finish the task on the wire and the one not yet sent, or their devices would go
    // on waiting.
    EXPECT_TRUE(pending.Task.GetFinished());
    EXPECT_TRUE(queued.Task.GetFinished());
}

}  // namespace
}  // namespace orvik
