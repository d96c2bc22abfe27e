// The SNMP device: its settings, its blocks and requests, reply records into tag values, write
// values into bindings, failures and the enable switch on a line the test plays; then against a
// real snmpd through the SNMP channel.
#include "sources/SNMPUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "channels/testing/ChannelTestSupport.h"
#include "core/ConfigSpace.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceWrite.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualLineRig.h"
#include "tests/support/Snmpd.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace orvik {
namespace {

using namespace std::chrono_literals;
using TBytes = std::vector<std::uint8_t>;

// Dotted OIDs end in the instance number, .0 for a scalar. The expected octets in the tests are
// the BER form of these texts, so changing one means changing the hex that goes with it.
const char* const SysDescr = "1.3.6.1.2.1.1.1.0";
const char* const SysUpTime = "1.3.6.1.2.1.1.3.0";
const char* const SysContact = "1.3.6.1.2.1.1.4.0";
const char* const SysName = "1.3.6.1.2.1.1.5.0";
const char* const SysLocation = "1.3.6.1.2.1.1.6.0";
const char* const HrSystemDate = "1.3.6.1.2.1.25.1.2.0";

// Steps three characters at a time: two hex digits and one separator, so "30 0C" gives the octets
// 30 and 0C. An empty string gives no octets, and a trailing single digit is left out. Text that
// is not hex makes std::stoi throw, which fails the test.
TBytes Bytes(const std::string& hex) {
    TBytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const TBytes& bytes) {
    return GetStringFromHex(bytes, true);
}

// One binding as on the wire ("30 .. 06 .. <value>") into the record's form.
TSNMPVarBind Binding(const std::string& hex) {
    const TBytes bytes = Bytes(hex);
    // Enter hands the content of the SEQUENCE to inner, and the next two reads follow the wire
    // order, first the OID and then the value with its type code. Swapping them would read the
    // value's header as an OID.
    TBerReader outer(bytes), inner(bytes);
    TSNMPVarBind bind;
    std::span<const std::uint8_t> content;
    EXPECT_TRUE(outer.Enter(SNMPType::Sequence, inner));
    EXPECT_TRUE(inner.ReadOID(bind.OID));
    EXPECT_TRUE(inner.Read(bind.ValueType, content));
    // The span does not own its octets, so they are copied into the record before the local buffer
    // goes out of scope.
    bind.Value.assign(content.begin(), content.end());
    return bind;
}

// The bindings of a query as the message carries them ("30 <len> 30 .. 30 ..").
std::string BindingsHex(const TSNMPRec& query) {
    // Works on a copy, because the version, community and request id set below are there only to
    // make the message encodable and must not leak into the query the test recorded.
    TSNMPRec rec = query;
    rec.FVersion = SNMP_V2C;
    rec.FCommunity = "korvan";
    rec.FID = 1;
    const auto message = EncodeSNMPMessage(rec);
    if (!message) return "not encodable";
    // The varbind list is the last element of the PDU: after the three INTEGERs of the PDU header.
    const std::string text = Hex(*message);
    // The search text is error status 0, error index 0 and the tag of the binding list. Its first
    // six octets take 18 characters with their spaces, so at + 18 lands on the "30" of the list.
    // When the pattern is absent the whole message is returned, which puts it in the failed
    // comparison's output.
    const std::size_t at = text.find("02 01 00 02 01 00 30 ");
    return at == std::string::npos ? text : text.substr(at + 18);
}

// With the default error status of 0 this is a successful v2c reply; an empty list of bindings is
// still a Response PDU, which the device treats differently from a default record standing for
// silence.
TSNMPRec Response(std::vector<TSNMPVarBind> binds, std::int32_t errorStatus = 0) {
    TSNMPRec rec;
    rec.FVersion = SNMP_V2C;
    rec.FPDUType = SNMPPDU::Response;
    rec.FErrorStatus = errorStatus;
    rec.FVarBinds = std::move(binds);
    return rec;
}

// A line that plays the agent: the test's responder gives the reply record of each query.
class TSNMPLine : public test::TConnectedLine {
public:
    using TResponder = std::function<TSNMPRec(const TSNMPRec& query, bool writeable)>;
    // Answers the first queued task; false when none is queued.
    bool Serve(const TResponder& responder) {
        // The write queue is looked at first, so a queued write is answered before a read that is
        // waiting at the same time. One call answers one task.
        for (TTasksQueue* q : {&GetWriteQueue(), &GetReadQueue()}) {
            if (q->GetIsEmpty()) continue;
            // The pointer is fetched before the entry is deleted from the queue, since the task is
            // still filled and finished after it has left the queue.
            TChannelTask* task = q->GetItem(0);
            q->Delete(0);
            auto* block = dynamic_cast<TSNMPBlock*>(task->GetData());
            if (block) {
                // The query is copied before the responder runs, so the test can look at it after
                // the block has been reused. Queries and Writes grow together, and the same index
                // in both means the same request.
                Queries.push_back(block->FQuery);
                Writes.push_back(block->FWriteable);
                block->FReply = responder(block->FQuery, block->FWriteable);
                // The reply travels in FReply; the single octet only marks that something was
                // received. An empty Response and a default record both leave the buffer empty,
                // yet the quality test expects 16 for the one and 24 for the other, so the
                // difference has to come from the record.
                if (!block->FReply.FVarBinds.empty()) task->SetRecBuff(TBytes{0x30});
            }
            // Finishing comes last, when the reply and the buffer are in place, because a finished
            // task is what the device picks up on its next step.
            task->SetFinished(true);
            return true;
        }
        return false;
    }
    std::vector<TSNMPRec> Queries;
    std::vector<bool> Writes;
};

// An agent that knows the OIDs of values (sysDescr, sysUpTime ... as bindings) and echoes writes.
struct TFakeAgent {
    // Left empty, as in TFakeAgent{}, the agent answers a read with a Response without bindings
    // and still accepts writes.
    std::vector<TSNMPVarBind> Values;
    TSNMPRec operator()(const TSNMPRec& query, bool writeable) const {
        // Echoing the query's bindings with error status 0 is how an agent confirms a SetRequest.
        if (writeable) return Response(query.FVarBinds);
        std::vector<TSNMPVarBind> binds;
        // Goes through the query in its own order, so the reply keeps that order. An OID missing
        // from Values gets no binding at all, not an exception value; tests that need the
        // exception value build it themselves.
        for (const TSNMPVarBind& q : query.FVarBinds)
            for (const TSNMPVarBind& v : Values)
                if (v.OID == q.OID) binds.push_back(v);
        return Response(binds);
    }
};

// Puts a device on a played line and steps it by hand, with no processing thread. The usual order
// is Add for the tags, then Start, then Poll or ServeAll; a request is queued by the device,
// answered by Line.Serve, and taken over by the next ProcessQueue.
class TSNMPRig {
public:
    TSNMPRig() {
        test::JoinGroupOnLine(Device, "Snmp1", Line);
        // The group at index 0 is the one the tags join in Add, so the helper above has to run
        // first. The device owns it and the rig keeps a plain pointer.
        Group = Device.GetGroups().GetItem(0);
    }
    // Runs before the members are destroyed, so the device is stopped while both it and the line
    // still exist.
    ~TSNMPRig() { test::StopOnLine(Device, Line); }

    // The default period of 60000 ms keeps a block from coming due again within a test. Without it
    // ServeAll would find a new request after each answer and run to its limit.
    TSNMPTag* Add(const std::string& name, const std::string& oid, std::uint8_t asn, TVarType type,
                  std::uint8_t decode = 0, std::uint32_t period = 60000,
                  TTagAccessType access = TTagAccessType::atFull) {
        auto tag = std::make_unique<TSNMPTag>();
        tag->SetName(name);
        tag->FOID = oid;
        tag->SetSNMPDataType(asn);
        tag->FDecodeIndex = decode;
        tag->SetVarType(type);
        tag->SetAccessType(access);
        tag->SetPeriod(0, period);
        tag->SetPeriod(1, period);
        tag->SetGroup(Group);
        // The plain pointer is taken before release() gives the tag to the device; it stays usable
        // for as long as the device keeps the tag.
        TSNMPTag* raw = tag.get();
        Device.AddTag(tag.release());
        return raw;
    }
    void Start() {
        Device.UpdateTagsNames();
        Device.Start(true);
    }
    // Steps the device until it queued a request; false when it queued none.
    bool Poll() {
        // One step need not produce a request, so up to five are allowed. The loop stops at the
        // first queued request, which leaves it unanswered for the caller to serve or inspect.
        for (int i = 0; i < 5 && Line.Queued() == 0; ++i) Device.ProcessQueue();
        return Line.Queued() > 0;
    }
    // Every request answered by the responder until none is queued; the number answered.
    int ServeAll(const TSNMPLine::TResponder& responder, int limit = 40) {
        int served = 0;
        // Each round queues a request, answers it and steps the device once so that it takes the
        // reply. Reaching limit ends the loop without asking whether more would follow, so a test
        // that needs an exact count has to call Poll once more.
        while (served < limit && Poll()) {
            Line.Serve(responder);
            Device.ProcessQueue();
            ++served;
        }
        return served;
    }
    // Gives null for an unknown name, but the tests use the result directly, so the name must be
    // one the device has.
    TSystemTag* System(const std::string& name) {
        for (std::size_t i = 0; i < Device.GetSystemTags().GetCount(); ++i)
            if (auto* tag = Device.GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return static_cast<TSystemTag*>(tag);
        return nullptr;
    }
    bool Connected() { return System("Connected")->GetValue().AsBool(); }

    // Declared before Device, so it is destroyed after it: the device holds a pointer to its
    // channel until its own destructor has run.
    TSNMPLine Line;
    TSNMPDevice Device;
    TGroup* Group = nullptr;
};

// ---- settings ----

TEST(SNMPDevice, NewAndLoadedTagsAndTheDeviceKeys) {
    TSNMPTag fresh;
    EXPECT_EQ(fresh.GetName(), "sysDescr");
    EXPECT_EQ(fresh.GetDescription(), "Описание объекта");
    EXPECT_EQ(fresh.FOID, SysDescr);
    EXPECT_EQ(fresh.FASNType, 4);
    EXPECT_EQ(fresh.FDecodeIndex, 0);
    EXPECT_TRUE(fresh.GetReadOnly());
    EXPECT_EQ(fresh.GetVarType(), varOleStr);
    EXPECT_EQ(fresh.GetVarTypeAsString(), "OCTET STRING (" + TTag::VarTypeName(varOleStr) + ")");
    // Code 68 has no name, so the text starts with the blank that precedes the bracket. The value
    // type in the brackets does not depend on the ASN.1 code.
    fresh.SetSNMPDataType(68);
    EXPECT_EQ(fresh.GetVarTypeAsString(), " (" + TTag::VarTypeName(varOleStr) + ")");

    TSNMPDevice device;
    device.Init();
    EXPECT_TRUE(device.FAllTagsBad);
    EXPECT_TRUE(device.GetEnableEditDevice());
    EXPECT_TRUE(device.GetEnableSwitchPoll());
    EXPECT_TRUE(device.GetEnableChangeTagsGroupSettings());
    EXPECT_TRUE(device.GetAddEmptyGroup());
    EXPECT_FALSE(device.GetEnableExport());
    EXPECT_EQ(device.GetDeviceType(), dtSNMP);
    std::string typeText;
    device.GetDeviceTypeString(typeText);
    EXPECT_EQ(typeText, "SNMP");
    EXPECT_EQ(device.FMaxBlockSize, 10);
    EXPECT_EQ(device.FTryCount, 3u);
    EXPECT_EQ(device.FTryDelay, 1000u);

    // A file's element: the tag of an unknown group goes into the default group, a tag without
    // "asntype" is INTEGER.
    auto doc = CreateXmlDomDocument();
    // The element leaves out trydelay, and tag a also leaves out decodeindex, so the checks below
    // show both that given values are read and that absent ones fall back to 1000 and 0. A
    // paramscount of -1 has to survive loading as it is, without being clamped to a positive size.
    ASSERT_TRUE(doc->load_string(
        "<device type=\"snmp\" name=\"S\" paramscount=\"-1\" trycount=\"5\">"
        "<groups><group name=\"G\"/><group name=\"H\" visible=\"False\"/></groups><tags>"
        "<tag name=\"a\" group=\"G\" type=\"3\" oid=\"1.3.6.1.2.1.1.7.0\"/>"
        "<tag name=\"b\" group=\"Lost\" type=\"8\" oid=\"1.3.6.1.2.1.1.5.0\" asntype=\"4\"/>"
        "<tag name=\"c\" group=\"G\" type=\"8\" oid=\"1.3.6.1.2.1.1.3.0\" asntype=\"67\" decodeindex=\"1\"/>"
        "</tags></device>"));
    TSNMPDevice loaded;
    loaded.Init();
    loaded.LoadSettings(doc->document_element());
    EXPECT_EQ(loaded.FMaxBlockSize, -1);
    EXPECT_EQ(loaded.FTryCount, 5u);
    EXPECT_EQ(loaded.FTryDelay, 1000u);
    ASSERT_EQ(loaded.GetTags().GetCount(), 3u);
    auto* a = dynamic_cast<TSNMPTag*>(loaded.GetTags().GetItem(0));
    EXPECT_EQ(loaded.GetTags().GetItem(1)->GetFullName(), "S.Группа.b");
    auto* c = dynamic_cast<TSNMPTag*>(loaded.GetTags().GetItem(2));
    ASSERT_TRUE(a && c);
    EXPECT_EQ(a->FASNType, 2);
    EXPECT_EQ(a->FDecodeIndex, 0);
    EXPECT_EQ(a->GetFullName(), "S.G.a");
    EXPECT_EQ(c->FASNType, 67);
    EXPECT_EQ(c->FDecodeIndex, 1);

    // Saved and read back through a clone; a tag of an invisible group is not saved.
    auto hidden = std::make_unique<TSNMPTag>();
    hidden->SetName("h");
    // Visibility is set on the group directly, so the check on saving does not depend on how the
    // file's visible attribute was read.
    TGroup* h = loaded.GetGroups().FindGroup("H");
    ASSERT_NE(h, nullptr);
    h->SetVisible(false);
    hidden->SetGroup(h);
    loaded.AddTag(hidden.release());
    auto clone = loaded.CloneSelf();
    auto* copy = dynamic_cast<TSNMPDevice*>(clone.get());
    ASSERT_NE(copy, nullptr);
    // The source holds four tags by now, the three loaded ones and h; the copy has three because
    // the one in the invisible group is left behind.
    EXPECT_EQ(copy->GetTags().GetCount(), 3u);
    EXPECT_EQ(copy->FTryCount, 5u);
    const IConfigPtr config = CreateXmlConfig();
    INodePtr node = config->GetRootNode()->AppendNode("device");
    loaded.SaveSettings(*node);
    const std::string file = test::TempRoot() + "/snmp.cfx";
    config->Save(file);
    const std::string text = test::ReadFile(file);
    EXPECT_NE(text.find("paramscount=\"-1\""), std::string::npos) << text;
    EXPECT_NE(text.find("trycount=\"5\""), std::string::npos) << text;
    // Searching for the three attributes as one string also fixes their order in the saved
    // element, not just their values.
    EXPECT_NE(text.find("oid=\"1.3.6.1.2.1.1.3.0\" asntype=\"67\" decodeindex=\"1\""), std::string::npos)
        << text;
    EXPECT_EQ(text.find("name=\"h\""), std::string::npos) << text;

    // A value the tag cannot hold: quality 16, the value stays, nothing raised.
    TSNMPTag number;
    number.SetVarType(varInteger);
    // A valid value and good quality are set first, so that the failed conversion below can show
    // both halves of the rule: the quality changes to 16 and the 5 stays.
    number.SetValue(TVariant(5));
    number.SetQuality(OPC_QUALITY_GOOD);
    EXPECT_NO_THROW(number.SetValue(TVariant("Linux")));
    EXPECT_EQ(number.GetQuality(), OPC_QUALITY_SENSOR_FAILURE);
    EXPECT_EQ(number.GetRawValue(), TVariant(5));
}

// ---- blocks and requests ----

TEST(SNMPDevice, ReadBlocksFollowTagOrderPeriodsAndTheBlockSize) {
    struct Case {
        int Tags;
        int OtherPeriodAt;  // -1: none
        std::vector<std::size_t> Sizes;
    };
    // Only neighbours in tag order share a block. Twelve equal tags split at the block size into
    // 10 and 2. With another period at index 5 they split into t0 to t4, t5 alone, and t6 to t11,
    // giving 5, 1 and 6; the last group is not merged back into the first although the periods
    // match. In the third case the middle tag separates two tags of equal period.
    for (const Case& c : {Case{12, -1, {10, 2}}, Case{12, 5, {5, 1, 6}}, Case{3, 1, {1, 1, 1}}}) {
        SCOPED_TRACE(c.OtherPeriodAt);
        TSNMPRig rig;
        for (int i = 0; i < c.Tags; ++i)
            rig.Add("t" + std::to_string(i), "1.3.6.1.4.1.99." + std::to_string(i) + ".0", 2, varInteger, 0,
                    i == c.OtherPeriodAt ? 5000 : 60000);
        // A write-only tag has no place in a read block.
        rig.Add("w", SysContact, 4, varOleStr, 0, 60000, TTagAccessType::atWrite);
        rig.Start();
        // The agent knows no values, which is enough here: an empty Response is not repeated, so
        // each block is recorded once and the sizes can be compared directly.
        rig.ServeAll(TFakeAgent{});
        std::vector<std::size_t> sizes;
        for (const TSNMPRec& q : rig.Line.Queries) {
            EXPECT_EQ(q.FVarBinds.front().ValueType, SNMPType::Null);
            sizes.push_back(q.FVarBinds.size());
        }
        EXPECT_EQ(sizes, c.Sizes);
        EXPECT_EQ(std::count(rig.Line.Writes.begin(), rig.Line.Writes.end(), true), 0);
    }
}

TEST(SNMPDevice, GetRequestOfTwoTagsIsEncodedAsOnTheWire) {
    TSNMPRig rig;
    rig.Add("sysDescr", SysDescr, 4, varOleStr);
    rig.Add("sysUpTime", SysUpTime, 67, varInt64);
    rig.Start();
    ASSERT_TRUE(rig.Poll());
    rig.Line.Serve(TFakeAgent{});
    ASSERT_EQ(rig.Line.Queries.size(), 1u);
    // Each binding holds an OID of 2 + 8 octets and a NULL of 2, which makes 12 or 0C; with its
    // own header it is 14, and two of them make 28 or 1C. The first two arcs 1.3 share one octet,
    // 40 * 1 + 3 = 43 or 2B.
    const std::string bindings =
        "30 1C 30 0C 06 08 2B 06 01 02 01 01 01 00 05 00 30 0C 06 08 2B 06 01 02 01 01 03 00 05 00";
    EXPECT_EQ(BindingsHex(rig.Line.Queries[0]), bindings);
    TSNMPRec whole = rig.Line.Queries[0];
    // The version, community and request id are filled in by the test, as no real channel takes
    // part. The PDU type and the bindings come from the device's query.
    whole.FVersion = SNMP_V2C;
    whole.FCommunity = "korvan";
    whole.FID = 1;
    const auto message = EncodeSNMPMessage(whole);
    ASSERT_TRUE(message);
    // The lengths nest: the binding list takes 30 octets and the three header INTEGERs 9, so the
    // PDU A0 holds 39 or 27. Version (3), community (8) and the PDU with its header (41) add up to
    // 52 or 34.
    EXPECT_EQ(Hex(*message),
              "30 34 02 01 01 04 06 6B 6F 72 76 61 6E A0 27 02 01 01 02 01 00 02 01 00 " + bindings);
}

TEST(SNMPDevice, ReserveChannelIsProbedWithTheFirstTagAtTenTimesTheLongestPeriods) {
    // Declared outside the inner scope so that it outlives the rig, whose device keeps a pointer
    // to it until it is destroyed.
    TSNMPLine reserve;
    {
        TSNMPRig rig;
        // The second channel is set before Start, because the probe block is checked right after
        // starting.
        rig.Device.SetChannel(1, &reserve);
        rig.Add("name", SysName, 4, varOleStr, 0, 2000);
        rig.Add("descr", SysDescr, 4, varOleStr, 0, 3000);
        rig.Start();
        TBlock* probe = rig.Device.FCheckBlock;
        ASSERT_NE(probe, nullptr);
        // The longest tag period is 3000, and ten times that is 30000. The period comes from the
        // second tag while the probe's single OID is the first tag's, so the two are chosen
        // independently.
        EXPECT_EQ(probe->GetPeriod(0), 30000u);
        EXPECT_EQ(probe->GetPeriod(1), 30000u);
        EXPECT_EQ(probe->GetTags().GetCount(), 1u);
        // Poll watches the main line only, so the probe needs its own loop over the reserve queue.
        for (int i = 0; i < 5 && reserve.Queued() == 0; ++i) rig.Device.ProcessQueue();
        ASSERT_TRUE(
            reserve.Serve(TFakeAgent{{Binding("30 0F 06 08 2B 06 01 02 01 01 05 00 04 03 61 62 63")}}));
        ASSERT_EQ(reserve.Queries.size(), 1u);
        ASSERT_EQ(reserve.Queries[0].FVarBinds.size(), 1u);
        EXPECT_EQ(reserve.Queries[0].FVarBinds[0].OID, SysName);
        // The reply is already in the block at this point, but the state changes only when the
        // next device step processes it, which the check after ProcessQueue shows.
        EXPECT_FALSE(rig.System("ResConnected")->GetValue().AsBool());
        rig.Device.ProcessQueue();
        EXPECT_TRUE(rig.System("ResConnected")->GetValue().AsBool());
    }
    // The rig stops its device on the main line only, so what is left in the reserve queue is
    // dropped by hand before the line goes.
    reserve.GetReadQueue().Clear();
}

// ---- reply records into values ----

TEST(SNMPDevice, BindingsDecodeByTypeAndDecodeIndex) {
    const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";  // "Привет"
    TBytes greeting(cp1251.begin(), cp1251.end());
    // The header announces 04 06, six octets of text, and the Windows-1251 octets are appended to
    // match. The outer length 12 is 18: ten for the OID and eight for the string.
    TBytes greetingBinding = Bytes("30 12 06 08 2B 06 01 02 01 01 06 00 04 06");
    greetingBinding.insert(greetingBinding.end(), greeting.begin(), greeting.end());
    struct Case {
        const char* Name;
        std::uint8_t Asn, Decode;
        TVarType Type;
        std::string Binding;
        TVariant Value;  // Null: no value for the tag
    };
    const TVariant bytes = TVariant::FromBytes(Bytes("00 1A 2B 3C 4D 5E"));
    const std::string descr = "30 17 06 08 2B 06 01 02 01 01 01 00 04 0B 4C 69 6E 75 78 20 6F 72 76 69 6B";
    // The ticks 00 83 D6 00 are 8640000 hundredths, or 86400 seconds, exactly 24 hours. The
    // leading 00 keeps the number positive, since BER takes a set top bit as the sign.
    const std::string uptime = "30 10 06 08 2B 06 01 02 01 01 03 00 43 04 00 83 D6 00";
    const std::string mac = "30 12 06 08 2B 06 01 02 01 02 06 00 04 06 00 1A 2B 3C 4D 5E";
    // Six octets reach only to the minutes. DateAndTime needs at least eight, so the tag gets no
    // value instead of a date with invented seconds.
    const std::string date = "30 13 06 09 2B 06 01 02 01 19 01 02 00 04 06 07 E8 03 05 0E 1E";
    // In the long uptime 123456789 ticks are 1234567 whole seconds, the rest being dropped: 342
    // hours leave 3367 seconds, which are 56 minutes and 7 seconds. In the full date the last
    // octet counts tenths, so 07 becomes 700 ms. The INTEGER FF 38 read by an OCTET STRING tag
    // gives "-200", so the type in the binding decides how the octets are read, not the type set
    // on the tag.
    const std::vector<Case> cases{
        {"descr", 4, 0, varOleStr, descr, TVariant("Linux orvik")},
        {"uptime", 67, 0, varInt64, uptime, TVariant(std::int64_t{8640000})},
        {"uptime text", 67, 1, varOleStr, uptime, TVariant("24 ч. 0 мин. 0 сек. (8640000)")},
        {"uptime long", 67, 1, varOleStr, "30 10 06 08 2B 06 01 02 01 01 03 00 43 04 07 5B CD 15",
         TVariant("342 ч. 56 мин. 7 сек. (123456789)")},
        {"mac", 4, 1, varOleStr, mac, TVariant("00-1A-2B-3C-4D-5E")},
        {"date", 4, 2, varDate, "30 15 06 09 2B 06 01 02 01 19 01 02 00 04 08 07 E8 03 05 0E 1E 2D 07",
         TVariant(TDateTime::Encode(2024, 3, 5, 14, 30, 45, 700))},
        {"short date", 4, 2, varDate, date, TVariant::Null()},
        {"bytes", 4, 3, varArray | varByte, mac, bytes},
        {"opaque", 68, 0, varArray | varByte, "30 12 06 08 2B 06 01 02 01 02 06 00 44 06 00 1A 2B 3C 4D 5E",
         bytes},
        {"integer for a string", 4, 0, varOleStr, "30 0E 06 08 2B 06 01 02 01 01 07 00 02 02 FF 38",
         TVariant("-200")},
        {"counter", 65, 0, varLongWord, "30 11 06 08 2B 06 01 02 01 01 07 00 41 05 00 FF FF FF FF",
         TVariant(std::uint32_t{4294967295u})},
        {"ip address", 64, 0, varOleStr, "30 10 06 08 2B 06 01 02 01 01 07 00 40 04 7F 00 00 01",
         TVariant("127.0.0.1")},
        {"object id", 6, 0, varOleStr, "30 12 06 08 2B 06 01 02 01 01 02 00 06 06 2B 06 01 04 01 07",
         TVariant("1.3.6.1.4.1.7")},
        {"code page", 4, 0, varOleStr, Hex(greetingBinding), TVariant("Привет")},
        {"no such object", 4, 0, varOleStr, "30 0E 06 0A 2B 06 01 04 01 86 8D 1F 01 00 80 00",
         TVariant::Null()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TSNMPVarBind bind = Binding(c.Binding);
        TSNMPTag tag;
        tag.FOID = bind.OID;
        tag.SetSNMPDataType(c.Asn);
        tag.FDecodeIndex = c.Decode;
        tag.SetVarType(c.Type);
        TVariant value;
        const bool decoded = SNMPDecodeValue(tag, bind, value);
        // A null expected value stands for "no value for this tag", so decoding has to report
        // false there, and the rest of the case is skipped.
        EXPECT_EQ(decoded, !c.Value.IsNull());
        if (!decoded) continue;
        // Good quality is set beforehand because SetValue lowers it to 16 on a failed conversion.
        // The check after it therefore proves that the decoded value also fits the tag's own type.
        tag.SetQuality(OPC_QUALITY_GOOD);
        tag.SetValue(value);
        EXPECT_EQ(tag.GetQuality(), OPC_QUALITY_GOOD);
        EXPECT_TRUE(VarSameValue(tag.GetRawValue(), c.Value))
            << VarToStr(tag.GetRawValue()) << " / " << VarToStr(c.Value);
    }
}

TEST(SNMPDevice, ReplyQualitiesOfABlock) {
    // sysDescr, sysUpTime and a tag the agent lacks, in one block.
    const TSNMPVarBind descr =
        Binding("30 17 06 08 2B 06 01 02 01 01 01 00 04 0B 4C 69 6E 75 78 20 6F 72 76 69 6B");
    const TSNMPVarBind uptime = Binding("30 10 06 08 2B 06 01 02 01 01 03 00 43 04 00 83 D6 00");
    const TSNMPVarBind lacking = Binding("30 0E 06 0A 2B 06 01 04 01 86 8D 1F 01 00 80 00");
    // A Report PDU whose list ("30 11 ...") holds one binding: usmStatsUnknownUserNames = 1.
    TSNMPRec report;
    report.FPDUType = SNMPPDU::Report;
    // A Report carries a counter under an OID that none of the block's tags has. The device has to
    // recognise it by the PDU type, before it matches bindings to tags.
    report.FVarBinds = {Binding("30 0F 06 0A 2B 06 01 06 03 0F 01 01 03 00 41 01 01")};
    struct Case {
        const char* Name;
        TSNMPRec Reply;
        std::vector<std::uint16_t> Qualities;  // sysDescr, sysUpTime, lacking
        int Sends;
        const char* Logged;
    };
    // An exception value and an absent binding cost only their own tag, which gets 16. A Report
    // gives 12 and an empty Response 16 to the whole block, each after one send, since the agent
    // did answer. A nonzero error status and silence count as failed tries: the first send and
    // three repeats, four in all, before the block gets 24.
    const std::vector<Case> cases{
        {"good", Response({descr, uptime, lacking}), {192, 192, 16}, 1, nullptr},
        {"missing binding", Response({descr, uptime}), {192, 192, 16}, 1, nullptr},
        {"report",
         report,
         {12, 12, 12},
         1,
         "Устройство \"Snmp1\": SNMP report: OID = \"1.3.6.1.6.3.15.1.1.3.0\", counter = 1."},
        {"no bindings", Response({}), {16, 16, 16}, 1, "Устройство \"Snmp1\": Нет данных в ответе."},
        {"error status", Response({descr, uptime}, 2), {24, 24, 24}, 4, nullptr},
        {"silence", TSNMPRec{}, {24, 24, 24}, 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TLogCaptureScope logs;
        TSNMPRig rig;
        TSNMPTag* tags[] = {rig.Add("sysDescr", SysDescr, 4, varOleStr),
                            rig.Add("sysUpTime", SysUpTime, 67, varOleStr, 1),
                            rig.Add("lacking", lacking.OID, 2, varInteger)};
        rig.Start();
        // The limit equals the expected number of sends, so this proves that at least that many go
        // out. The Poll further down proves that no other follows.
        const int sends = rig.ServeAll([&](const TSNMPRec&, bool) { return c.Reply; }, c.Sends);
        EXPECT_EQ(sends, c.Sends);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tags[i]->GetQuality(), c.Qualities[i]) << i;
        EXPECT_EQ(rig.System("SentPackets")->GetValue().AsUInt64(), static_cast<std::uint64_t>(c.Sends));
        // After its repeats nothing more is sent before the try delay.
        EXPECT_FALSE(rig.Poll());
        const bool failed = c.Qualities[0] == OPC_QUALITY_COMM_FAILURE;
        // The device counts as connected only in the cases with good values. MainConnected stays
        // true for a Report or an empty Response as well, because the channel itself delivered an
        // answer.
        EXPECT_EQ(rig.Connected(), c.Qualities[0] == OPC_QUALITY_GOOD);
        EXPECT_EQ(rig.System("MainConnected")->GetValue().AsBool(), !failed);
        if (c.Qualities[0] == OPC_QUALITY_GOOD) {
            EXPECT_EQ(VarToStr(tags[0]->GetRawValue()), "Linux orvik");
            EXPECT_EQ(VarToStr(tags[1]->GetRawValue()), "24 ч. 0 мин. 0 сек. (8640000)");
        }
        if (c.Logged) {
            EXPECT_TRUE(logs.Capture().Contains(c.Logged)) << c.Logged;
        }
    }
}

// ---- writes ----

TEST(SNMPDevice, WriteValuesBecomeBindingsOrAreRefused) {
    struct Case {
        std::uint8_t Asn, Decode;
        TVariant Value;
        std::string Binding;  // empty: not sent
    };
    // The unsigned 4294967295 takes five octets, a leading 00 before FF FF FF FF, as four would
    // read as -1. -200 fits in two, FF 38. The refused values lie just outside what a type holds:
    // 3000000000 is above the signed 32-bit limit, 4294967296 is one above the unsigned one, and
    // 256 is too large for an address octet. A MAC address can be read but not written.
    const std::vector<Case> cases{
        {4, 0, TVariant("orvik-test"),
         "30 18 30 16 06 08 2B 06 01 02 01 01 04 00 04 0A 6F 72 76 69 6B 2D 74 65 73 74"},
        {4, 0, TVariant("Ж"), "30 0F 30 0D 06 08 2B 06 01 02 01 01 04 00 04 01 C6"},
        {4, 2, TVariant(TDateTime::Encode(2024, 3, 5)),
         "30 16 30 14 06 08 2B 06 01 02 01 01 04 00 04 08 07 E8 03 05 00 00 00 00"},
        {4, 3, TVariant::FromBytes(Bytes("01 FF")), "30 10 30 0E 06 08 2B 06 01 02 01 01 04 00 04 02 01 FF"},
        {2, 0, TVariant("-200"), "30 10 30 0E 06 08 2B 06 01 02 01 01 04 00 02 02 FF 38"},
        {66, 0, TVariant("4294967295"), "30 13 30 11 06 08 2B 06 01 02 01 01 04 00 42 05 00 FF FF FF FF"},
        {64, 0, TVariant("10.0.0.1"), "30 12 30 10 06 08 2B 06 01 02 01 01 04 00 40 04 0A 00 00 01"},
        {6, 0, TVariant("1.3.6.1"), "30 11 30 0F 06 08 2B 06 01 02 01 01 04 00 06 03 2B 06 01"},
        {4, 1, TVariant("00-1A-2B-3C-4D-5E"), ""},
        {4, 3, TVariant("not an array"), ""},
        {2, 0, TVariant("abc"), ""},
        {2, 0, TVariant("3000000000"), ""},
        {64, 0, TVariant("1.2.3"), ""},
        {64, 0, TVariant("1.2.3.256"), ""},
        {66, 0, TVariant("4294967296"), ""},
        {65, 0, TVariant("-1"), ""},
        {6, 0, TVariant("1.x"), ""},
    };
    for (const Case& c : cases) {
        // The index comes from the address of c within the vector, so the loop has to take c by
        // reference; a copy would lie outside the array.
        SCOPED_TRACE(std::to_string(&c - cases.data()) + ": type " + std::to_string(c.Asn));
        TSNMPTag tag;
        tag.FOID = SysContact;
        tag.SetSNMPDataType(c.Asn);
        tag.FDecodeIndex = c.Decode;
        TSNMPVarBind bind;
        const bool sent = SNMPEncodeValue(tag, c.Value, bind);
        EXPECT_EQ(sent, !c.Binding.empty());
        if (!sent) continue;
        TSNMPRec query;
        query.FVarBinds = {bind};
        EXPECT_EQ(BindingsHex(query), c.Binding);
    }
    // The date-and-time of the agent's clock, prepared only (a test never sets a real clock).
    TSNMPTag date;
    date.FOID = HrSystemDate;
    // The ASN.1 type keeps its default, OCTET STRING, which is the type the date decoding works
    // on.
    date.FDecodeIndex = sdDateTime;
    TSNMPVarBind bind;
    // The value is text with the day first: 05.03.2024 has to come out as 07 E8 03 05, year 2024,
    // month 3, day 5. The time octets are zero.
    ASSERT_TRUE(SNMPEncodeValue(date, TVariant("05.03.2024 00:00:00.000"), bind));
    TSNMPRec query;
    query.FVarBinds = {bind};
    EXPECT_EQ(BindingsHex(query),
              "30 17 30 15 06 09 2B 06 01 02 01 19 01 02 00 04 08 07 E8 03 05 00 00 00 00");
}

TEST(SNMPDevice, WriteTasksSendOneSetRequestOfTheTagsThatCanGo) {
    TSNMPRig rig;
    TSNMPTag* contact = rig.Add("sysContact", SysContact, 4, varOleStr);
    TSNMPTag* name = rig.Add("sysName", SysName, 4, varOleStr);
    TSNMPTag* location = rig.Add("sysLocation", SysLocation, 4, varOleStr);
    TSNMPTag* mac = rig.Add("mac", "1.3.6.1.2.1.2.2.1.6.1", 4, varOleStr, sdMacAddress);
    TSNMPTag* number = rig.Add("services", "1.3.6.1.2.1.1.7.0", 2, varInteger);
    rig.Start();
    // Answers the initial reads, which are then not due for another minute, so the queries
    // recorded by run below come from writes alone.
    rig.ServeAll(TFakeAgent{});
    // Queues the writes as one task and steps the device until the task is ready, ten rounds at
    // most. It returns one result per value, in the order given. Poll may queue nothing, which is
    // the normal course when no value can be sent: the task then ends without a request.
    const auto run = [&](const std::vector<std::pair<TTag*, TVariant>>& values) {
        rig.Line.Queries.clear();
        rig.Line.Writes.clear();
        auto task = test::QueueTagWrites(rig.Device, values);
        for (int i = 0; i < 10 && !task->GetReady(); ++i) {
            if (rig.Poll()) rig.Line.Serve(TFakeAgent{});
            rig.Device.ProcessQueue();
        }
        EXPECT_TRUE(task->GetReady());
        std::vector<HRESULT> results;
        for (std::size_t i = 0; i < task->GetResultsCount(); ++i)
            results.push_back(task->GetWriteTask(i).Error);
        return results;
    };

    EXPECT_EQ(run({{contact, TVariant("orvik-test")}}), std::vector<HRESULT>{HR_S_OK});
    ASSERT_EQ(rig.Line.Queries.size(), 1u);
    EXPECT_TRUE(rig.Line.Writes[0]);
    EXPECT_EQ(BindingsHex(rig.Line.Queries[0]),
              "30 18 30 16 06 08 2B 06 01 02 01 01 04 00 04 0A 6F 72 76 69 6B 2D 74 65 73 74");
    // The agent had no values for the initial read, so this text can only come from the write
    // itself.
    EXPECT_EQ(VarToStr(contact->GetRawValue()), "orvik-test");

    // Three tags written in one task go out as one SetRequest with three bindings, not as three
    // requests.
    EXPECT_EQ(run({{contact, TVariant("a")}, {name, TVariant("b")}, {location, TVariant("c")}}),
              (std::vector<HRESULT>{HR_S_OK, HR_S_OK, HR_S_OK}));
    ASSERT_EQ(rig.Line.Queries.size(), 1u);
    EXPECT_EQ(rig.Line.Queries[0].FVarBinds.size(), 3u);

    // A tag that cannot be encoded fails alone, at its own place in the results, while the other
    // one is still sent in a request holding just its binding.
    EXPECT_EQ(run({{mac, TVariant("00-1A-2B-3C-4D-5E")}, {contact, TVariant("d")}}),
              (std::vector<HRESULT>{HR_E_FAIL, HR_S_OK}));
    ASSERT_EQ(rig.Line.Queries.size(), 1u);
    ASSERT_EQ(rig.Line.Queries[0].FVarBinds.size(), 1u);
    EXPECT_EQ(rig.Line.Queries[0].FVarBinds[0].OID, SysContact);

    // With no tag left to send, the task still has to end, and no empty SetRequest may go out.
    EXPECT_EQ(run({{number, TVariant("abc")}}), std::vector<HRESULT>{HR_E_FAIL});
    EXPECT_TRUE(rig.Line.Queries.empty());

    // A write the agent does not answer fails after its repeats.
    rig.Line.Queries.clear();
    auto task = test::QueueTagWrites(rig.Device, {{contact, TVariant("e")}});
    for (int i = 0; i < 20 && !task->GetReady(); ++i) {
        // A default record stands for no answer, so the device repeats the request until its tries
        // are used up.
        if (rig.Poll()) rig.Line.Serve([](const TSNMPRec&, bool) { return TSNMPRec{}; });
        rig.Device.ProcessQueue();
    }
    ASSERT_TRUE(task->GetReady());
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_E_FAIL);
    // One first send and the default three repeats.
    EXPECT_EQ(rig.Line.Queries.size(), 4u);
}

TEST(SNMPDevice, DisabledDeviceShowsUncertainAndFailsItsWrites) {
    TSNMPRig rig;
    TSNMPTag* descr = rig.Add("sysDescr", SysDescr, 4, varOleStr);
    TSNMPTag* contact = rig.Add("sysContact", SysContact, 4, varOleStr);
    rig.Start();
    // Both tags get a value first, so that the uncertain quality checked below is a change made by
    // the switch and not a starting state.
    rig.ServeAll(
        TFakeAgent{{Binding("30 17 06 08 2B 06 01 02 01 01 01 00 04 0B 4C 69 6E 75 78 20 6F 72 76 69 6B"),
                    Binding("30 0D 06 08 2B 06 01 02 01 01 04 00 04 01 41")}});
    EXPECT_EQ(descr->GetQuality(), OPC_QUALITY_GOOD);
    auto task = test::QueueTagWrites(rig.Device, {{contact, TVariant("x")}});
    // Setting the write value only requests the switch; ProcessSystemTags carries it out.
    rig.System("Enable")->SetWriteValue(TVariant(false));
    rig.Device.ProcessSystemTags();
    // The queue has not been processed since the write was queued, so it is the switching off that
    // ends the waiting write.
    EXPECT_TRUE(task->GetReady());
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(descr->GetQuality(), OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(contact->GetQuality(), OPC_QUALITY_UNCERTAIN);
    for (TBlock* block : rig.Device.GetReadBlocks()) EXPECT_EQ(block->FQuality, OPC_QUALITY_UNCERTAIN);
    // Nothing goes out while disabled; a write queued now fails too.
    EXPECT_FALSE(rig.Poll());
    auto later = test::QueueTagWrites(rig.Device, {{contact, TVariant("y")}});
    // A write queued after the switch has no such event to end it, so it needs ordinary device
    // steps, and these have to fail it without queueing a request.
    for (int i = 0; i < 5 && !later->GetReady(); ++i) rig.Device.ProcessQueue();
    ASSERT_TRUE(later->GetReady());
    EXPECT_EQ(later->GetWriteTask(0).Error, HR_E_FAIL);
    EXPECT_EQ(rig.Line.Queued(), 0u);
}

// ---- against snmpd ----

std::string Trim(std::string text) {
    // Prepares snmpget output for comparison: trailing line ends and blanks go first, since a
    // closing quote is recognised only as the last character. One enclosing pair of quotes is then
    // removed; a single quote alone is kept, as the size check asks for two characters.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    return text;
}

// Runs the device against a real agent through a real channel. A test calls Make, adds its tags,
// calls Start and then steps the device with RunUntil; the device has no thread of its own here,
// so nothing advances between those calls.
class SNMPDeviceAgent : public ::testing::Test {
protected:
    void SetUp() override { Agent.Start(); }
    void TearDown() override { Drop(); }

    // The device goes before the channel, both in stopping and in destruction, because it holds a
    // plain pointer to the channel. The null checks allow a call before Make and a second one from
    // TearDown. Group points into the destroyed device until Make sets it again.
    void Drop() {
        if (Device) Device->Stop();
        if (Channel) Channel->Stop();
        Device.reset();
        Channel.reset();
    }
    void Make(int version, const std::string& user = {}) {
        // Starting from nothing lets one test call Make repeatedly, once per protocol version.
        Drop();
        Channel = std::make_unique<TSNMPChannel>();
        Channel->SetName("Agent");
        Channel->FHost = "127.0.0.1";
        Channel->FPort = Agent.GetPort();
        Channel->FVersion = version;
        Channel->SetTimeout(500);
        Channel->FUser = user;
        Device = std::make_unique<TSNMPDevice>();
        Device->Init();
        Device->SetName("Snmp1");
        // Without a delay a failed block is tried again at once, so the tests need not wait out
        // the default second.
        Device->FTryDelay = 0;
        auto group = std::make_unique<TGroup>(true);
        group->SetName("System");
        Group = group.get();
        Device->GetGroups().Add(group.release());
        Device->SetChannel(0, Channel.get());
    }
    TSNMPTag* Add(const std::string& name, const std::string& oid, std::uint8_t asn, TVarType type,
                  std::uint8_t decode = 0) {
        auto tag = std::make_unique<TSNMPTag>();
        tag->SetName(name);
        tag->FOID = oid;
        tag->SetSNMPDataType(asn);
        tag->FDecodeIndex = decode;
        tag->SetVarType(type);
        tag->SetAccessType(TTagAccessType::atFull);
        // The short period makes blocks come due again and again while RunUntil steps the device,
        // which the tests rely on to notice an agent that goes away or returns.
        tag->SetPeriod(0, 200);
        tag->SetPeriod(1, 200);
        tag->SetGroup(Group);
        TSNMPTag* raw = tag.get();
        Device->AddTag(tag.release());
        return raw;
    }
    // The channel is started before the device, so that requests queued by the device find it
    // running. Tags must be added before this call.
    void Start() {
        Device->UpdateTagsNames();
        Channel->Start();
        Device->Start(true);
    }
    // Runs the device as the processing thread would until done holds; false after the limit.
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        // System tags are handled before the queue, and the condition is checked after each step,
        // at intervals of about 2 ms. Conditions may therefore collect what they see along the
        // way, as long as they only look at the device from this thread.
        return test::WaitUntil(
            [&] {
                Device->ProcessSystemTags();
                Device->ProcessQueue();
                return done();
            },
            limit, 2ms);
    }
    TTag* SystemTag(const std::string& name) {
        for (std::size_t i = 0; i < Device->GetSystemTags().GetCount(); ++i)
            if (TTag* tag = Device->GetSystemTags().GetItem(static_cast<long>(i)); tag->GetName() == name)
                return tag;
        return nullptr;
    }
    // A missing tag counts as not connected, so the function can be used inside a wait condition.
    bool Connected() {
        TTag* tag = SystemTag("Connected");
        return tag && tag->GetValue().AsBool();
    }

    test::TSnmpd Agent;
    test::TChannelLogCapture Log;
    std::unique_ptr<TSNMPChannel> Channel;
    std::unique_ptr<TSNMPDevice> Device;
    TGroup* Group = nullptr;
};

TEST_F(SNMPDeviceAgent, ReadsWhatSnmpgetReadsAndWritesWhatItThenShows) {
    Make(SNMP_V2C);
    TSNMPTag* descr = Add("sysDescr", SysDescr, 4, varOleStr);
    TSNMPTag* uptime = Add("sysUpTime", SysUpTime, 67, varOleStr, 1);
    TSNMPTag* contact = Add("sysContact", SysContact, 4, varOleStr);
    Start();
    // The three tags share a period and fit in one block, so a single reply serves them all, and
    // waiting for the first is enough for the checks that follow.
    ASSERT_TRUE(RunUntil([&] { return descr->GetQuality() == OPC_QUALITY_GOOD; }));
    EXPECT_EQ(VarToStr(descr->GetRawValue()), Trim(Agent.Get("-v2c -c korvan -Oqv", SysDescr)));
    // The uptime moves on between two reads, so only the form of the text is checked, not its
    // numbers.
    EXPECT_NE(VarToStr(uptime->GetRawValue()).find(" ч. "), std::string::npos);
    EXPECT_TRUE(Connected());

    auto task = test::QueueTagWrites(*Device, {{contact, TVariant("orvik-test")}});
    ASSERT_TRUE(RunUntil([&] { return task->GetReady(); }));
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
    // Asks the agent through snmpget instead of the device, which shows that the value arrived and
    // was not merely stored in the tag.
    EXPECT_EQ(Trim(Agent.Get("-v2c -c korvan -Oqv", SysContact)), "orvik-test");
    // One SetRequest with the write community and the one binding.
    const auto sets = Log.Find(" 74 65 73 6D 6F 6C 64 A3 ");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_NE(
        sets[0].Text.find("30 18 30 16 06 08 2B 06 01 02 01 01 04 00 04 0A 6F 72 76 69 6B 2D 74 65 73 74"),
        std::string::npos)
        << sets[0].Text;
}

TEST_F(SNMPDeviceAgent, UnknownV3UserGetsAReport) {
    Make(SNMP_V3, "nobodyknown");
    TSNMPTag* descr = Add("sysDescr", SysDescr, 4, varOleStr);
    Start();
    // An SNMPv3 agent answers a user it does not know with a Report, and the device turns that
    // into device failure. Communication failure here would mean that the Report had been taken
    // for silence.
    ASSERT_TRUE(RunUntil([&] { return descr->GetQuality() == OPC_QUALITY_DEVICE_FAILURE; }))
        << descr->GetQuality();
}

TEST_F(SNMPDeviceAgent, AnOIDTheAgentLacksFailsTheBlockInV1AndOnlyTheTagInV2c) {
    for (int version : {SNMP_V1, SNMP_V2C}) {
        SCOPED_TRACE(version);
        Make(version);
        TSNMPTag* descr = Add("sysDescr", SysDescr, 4, varOleStr);
        TSNMPTag* lacking = Add("lacking", "1.3.6.1.4.1.99999.1.0", 2, varInteger);
        Start();
        // SNMPv1 has no exception values, so one unknown name makes the agent reject the whole
        // request with an error status, and the good tag in the same block fails with it. In v2c
        // the exception sits in one binding and the other values still arrive.
        const std::uint16_t expected =
            version == SNMP_V1 ? OPC_QUALITY_COMM_FAILURE : OPC_QUALITY_SENSOR_FAILURE;
        ASSERT_TRUE(RunUntil([&] { return lacking->GetQuality() == expected; })) << lacking->GetQuality();
        EXPECT_EQ(descr->GetQuality(), version == SNMP_V1 ? OPC_QUALITY_COMM_FAILURE : OPC_QUALITY_GOOD);
        // Four sends of the one block: the first and the three repeats.
        if (version == SNMP_V1) {
            // The log is shared by both passes of the loop. The count is exact because v1 runs
            // first; after a v2c pass its sends would be counted too.
            EXPECT_EQ(Log.Count(";SEND;", "Agent"), 4u);
        }
    }
}

TEST_F(SNMPDeviceAgent, AStoppedAgentIsACommunicationFailureUntilItIsBack) {
    Make(SNMP_V2C);
    TSNMPTag* descr = Add("sysDescr", SysDescr, 4, varOleStr);
    Start();
    ASSERT_TRUE(RunUntil([&] { return descr->GetQuality() == OPC_QUALITY_GOOD; }));
    // The device is not stepped again until the agent is gone, and its last request has ended: no try
    // is on its way while the agent goes, so every try from here on meets a stopped agent.
    ASSERT_TRUE(test::WaitUntil([&] { return !Device->GetTask()->GetActive(); }, 60s));
    Agent.Stop();
    // Remembers where the log stood when the agent was gone, so that the search for received data
    // further down skips the earlier, successful exchanges.
    const std::size_t stopped = Log.Lines().size();
    TTag* sent = SystemTag("SentPackets");
    ASSERT_NE(sent, nullptr);
    const std::uint64_t sentBefore = sent->GetValue().AsUInt64();
    bool sawSixteen = false;
    ASSERT_TRUE(RunUntil([&] {
        // Checked on each step, because a wrong quality could appear briefly and be replaced
        // before the wait ends. A lost agent has to lead from good to 24 without passing through
        // 16, the quality of an empty answer.
        sawSixteen = sawSixteen || descr->GetQuality() == OPC_QUALITY_SENSOR_FAILURE;
        return descr->GetQuality() == OPC_QUALITY_COMM_FAILURE && !Connected();
    }));
    EXPECT_FALSE(sawSixteen);
    // The first try and the three repeats. Not every try is a send: a failed exchange drops the client
    // object and ends the queued tasks empty, the repeat queued meanwhile among them.
    EXPECT_GE(sent->GetValue().AsUInt64() - sentBefore, 4u);
    const auto lines = Log.Lines();
    EXPECT_TRUE(std::none_of(lines.begin() + static_cast<long>(stopped), lines.end(), [](const auto& line) {
        return line.Source == "Agent" && line.Text.find(";REC;") != std::string::npos;
    }));
    // The channel keeps the port it was given in Make, so the restarted agent has to listen on the
    // same one. Nothing is restarted on the device's side: its own retries have to find the agent
    // again.
    Agent.Start();
    ASSERT_TRUE(RunUntil([&] { return descr->GetQuality() == OPC_QUALITY_GOOD && Connected(); }));
}

}  // namespace
}  // namespace orvik
