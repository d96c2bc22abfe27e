/*
 * Exercises the parameter catalogue through a small device with two read blocks and one write
 * block, and a channel served by hand. The first test needs no run: it checks lookup, grouping,
 * binding and the saved parameter name. The second starts the device, checks how tags spread over
 * the blocks, then drives a write by alternating ProcessQueue and Serve. The first byte of a
 * request tells which block it came from.
 */
#include "core/DeviceWithParams.h"

#include <gtest/gtest.h>

#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/DeviceFixtures.h"

namespace orvik {

namespace {
using DeviceWithParams::TParam;
using DeviceWithParams::TParamBlock;
using DeviceWithParams::TParamTag;
using TBytes = std::vector<std::uint8_t>;

class TServedChannel : public test::TManualChannel {
public:
    TServedChannel() { SetConnectedState(csConnected); }
    std::unique_ptr<TUniqueObject> CreateUnique() const override {
        return std::make_unique<TServedChannel>();
    }
    // Answers the first queued task (write queue first) with one byte; its request, empty if none.
    TBytes Serve() {
        TBytes request;
        // One byte is enough, as ProcessBlockData takes any answer that is not empty as good.
        test::TManualChannel::Serve(TBytes{1}, &request);
        return request;
    }
};

// Catalogue: "Темп.T1" (read R1, write W1), "Темп.T2" (read R1, read-only, poll once), "P" (read R2).
class TCatalogueDevice : public TParamsDevice {
public:
    std::unique_ptr<TDevice> CloneSelf() const override {
        auto copy = std::make_unique<TCatalogueDevice>();
        // Init comes before Assign so that the copy has its own group, blocks and catalogue, with
        // parameters pointing at its own blocks.
        copy->Init();
        copy->Assign(*this);
        return copy;
    }
    void GetDeviceID(TVariant& value) override { value = TVariant(1); }
    // Counts catalogue builds, so a test can tell that Init makes just one.
    int Generated = 0;
    TParamBlock *R1 = nullptr, *R2 = nullptr, *W1 = nullptr;

    // Call it after Init, which sets up group G, and before Start, which binds the tags. The
    // device takes over the tag; the returned pointer is for the test's checks.
    TParamTag* MakeTag(const std::string& name, const std::string& intName, std::uint32_t period) {
        auto* tag = new TParamTag();
        tag->SetName(name);
        tag->FIntName = intName;
        tag->SetPeriod(0, period);
        tag->SetPeriod(1, period);
        tag->SetGroup(GetGroups().FindGroup("G"));
        tag->SetFullName("Устройство.G." + name);
        AddTag(tag);
        return tag;
    }

protected:
    void SpecificInit() override {
        TParamsDevice::SpecificInit();
        FDeviceType = dtModbus;
        auto* group = new TGroup(true);
        group->SetName("G");
        FGroups->Add(group);
    }
    void GenerateParams() override {
        // Empties the catalogue first, so no parameter is left pointing at the blocks cleared
        // below.
        TParamsDevice::GenerateParams();
        ++Generated;
        FReadBlocks.Clear();
        FWriteBlocks.Clear();
        R1 = new TParamBlock();
        R2 = new TParamBlock();
        W1 = new TParamBlock();
        W1->FWriteable = true;
        FReadBlocks.Add(R1);
        FReadBlocks.Add(R2);
        FWriteBlocks.Add(W1);
        // AddParam hands back the stored parameter, which lets the block be attached after the
        // insertion.
        AddParam(std::make_unique<TParam>("T1", "Темп", "Температура 1", false, varWord, 0, false))
            ->FReadBlock = R1;
        FindParam("Темп.T1")->FWriteBlock = W1;
        // Shares R1 with T1, so tags with different periods meet in one block; it gets no write
        // block, which makes a write to it fail.
        AddParam(std::make_unique<TParam>("T2", "Темп", "Температура 2", true, varSmallint, 1, true))
            ->FReadBlock = R1;
        AddParam(std::make_unique<TParam>("P", "", "Давление", false, varDouble, 2, false))->FReadBlock = R2;
    }
    bool ProcessCheckSecondChannelData(int) override { return true; }
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) override {
        // The position in the read list marks the request: R1 sends 0x10 and R2 sends 0x11.
        AddTaskToChannelQueue(task, block, channelIndex,
                              TBytes{std::uint8_t(0x10 + FReadBlocks.IndexOf(block))});
    }
    void PrepareWriteTask(TChannelTask* task, TBlock* block, int channelIndex) override {
        AddTaskToChannelQueue(task, block, channelIndex, TBytes{0x80});
    }
    std::uint16_t ProcessBlockData(TBlock*, std::span<const std::uint8_t> answer) override {
        return answer.empty() ? OPC_QUALITY_COMM_FAILURE : OPC_QUALITY_GOOD;
    }
};
}  // namespace

TEST(ParamsDevice, TheCatalogueIsBuiltAtInitAndKeyedByFullName) {
    TCatalogueDevice device;
    device.Init();
    EXPECT_EQ(device.Generated, 1);
    ASSERT_EQ(device.GetParamsCount(), 3u);
    EXPECT_EQ(device.FindParam("Темп.T2"), device.GetParam(1));
    EXPECT_EQ(device.FindParam("P"), device.GetParam(2));
    // The bare name is no key for a parameter that has a group.
    EXPECT_EQ(device.FindParam("T2"), nullptr);
    EXPECT_EQ(device.GetParam(3), nullptr);
    // Groups come in order of first use: T1 and T2 share one entry, and the empty name of P counts
    // as a group too.
    EXPECT_EQ(device.GetParamsGroups(), (std::vector<std::string>{"Темп", ""}));
    const auto ungrouped = device.GetParamsList("");
    ASSERT_EQ(ungrouped.size(), 1u);
    EXPECT_EQ(ungrouped[0].first, "P");
    EXPECT_EQ(device.GetParamsList("Темп").size(), 2u);
    // Without a group the full name is just "P", which is taken; the count below shows that
    // nothing was added.
    EXPECT_THROW(device.AddParam(std::make_unique<TParam>("P", "", "", false, varWord, 9, false)), Exception);
    EXPECT_EQ(device.GetParamsCount(), 3u);

    TParamTag created;
    created.BindParam(device.FindParam("Темп.T2"), true);
    EXPECT_EQ(created.GetName(), "T2");
    EXPECT_EQ(created.GetDescription(), "Температура 2");
    EXPECT_TRUE(created.FPollOnce);
    EXPECT_EQ(created.GetVarType(), varSmallint);
    EXPECT_EQ(created.GetAccessType(), TTagAccessType::atRead);
    EXPECT_EQ(created.FIntName, "Темп.T2");
    TParamTag renamed;
    renamed.SetName("Мой");
    // Binding an existing tag: the user's name stays, while access comes from the parameter.
    renamed.BindParam(device.FindParam("P"), false);
    EXPECT_EQ(renamed.GetName(), "Мой");
    EXPECT_EQ(renamed.GetAccessType(), TTagAccessType::atFull);

    // The internal name persists and survives a copy.
    renamed.SetGroup(device.GetGroups().FindGroup("G"));
    // Goes through the text form, so both the saving and the parsing of the name are covered.
    auto config = CreateXmlConfig();
    renamed.SaveSettings(*config->GetRootNode()->AppendNode("tag"));
    TXmlDocument doc;
    LoadXmlText(doc, config->GetAsText());
    TParamTag loaded;
    loaded.LoadSettings(doc.child("root").child("tag"));
    EXPECT_EQ(loaded.FIntName, "P");
    auto copy = loaded.CloneSelf();
    // The clone comes back as a base pointer; the cast shows that it kept the derived type.
    ASSERT_NE(dynamic_cast<TParamTag*>(copy.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TParamTag*>(copy.get())->FIntName, "P");
}

TEST(ParamsDevice, TagsAreBoundAtStartAndBlocksTakeTheShortestPeriod) {
    TServedChannel channel;
    TCatalogueDevice device;
    device.Init();
    device.SetChannel(0, &channel);
    TParamTag* slow = device.MakeTag("a", "Темп.T1", 5000);
    TParamTag* fast = device.MakeTag("b", "Темп.T2", 1000);
    // Has the shortest period of the three, but its name is not in the catalogue, so the 100 must
    // not reach any block.
    TParamTag* lost = device.MakeTag("c", "Нет.Такого", 100);
    device.Start(true);

    EXPECT_EQ(slow->FParam, device.FindParam("Темп.T1"));
    EXPECT_EQ(lost->FParam, nullptr);
    EXPECT_EQ(device.R1->GetTags().GetCount(), 2u);
    // The smaller of 5000 and 1000, the periods of the two tags in R1.
    EXPECT_EQ(device.R1->GetPeriod(0), 1000u);
    EXPECT_EQ(device.R1->GetPeriod(1), 1000u);
    EXPECT_TRUE(device.R1->GetEnable());
    EXPECT_EQ(device.R2->GetPeriod(0), 0xFFFFFFFFu);  // nobody needs P: never read
    EXPECT_FALSE(device.R2->GetEnable());
    EXPECT_EQ(device.W1->GetTags().GetCount(), 1u);
    // Holding a tag does not enable a write block; a queued write does.
    EXPECT_FALSE(device.W1->GetEnable());
    // The tag is bound here, so the null comes from its parameter having no write block.
    EXPECT_EQ(device.PrepareWriteBlock(fast), nullptr);
    EXPECT_EQ(device.PrepareWriteBlock(slow), device.W1);

    // A write to a, and to b whose parameter has no write block.
    auto task = device.CreateWriteTask(nullptr);
    slow->SetWriteValue(TVariant(7));
    fast->SetWriteValue(TVariant(8));
    // The order of adding gives the indexes used below: 0 for slow, 1 for fast.
    task->AddTag(slow, 0);
    task->AddTag(fast, 0);
    {
        // The inner braces release the section before the queue is processed.
        TOPCWriteSectionGuard section;
        device.AddWriteTask(task.get());
    }
    std::vector<TBytes> requests;
    // Each round lets the device queue its requests and then answers one; the limit of four keeps
    // a task that never gets ready from hanging the test.
    for (int i = 0; i < 4 && !task->GetReady(); ++i) {
        device.ProcessQueue();
        requests.push_back(channel.Serve());
    }
    EXPECT_TRUE(task->GetReady());
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0], TBytes{0x80});  // the write goes before any read
    EXPECT_EQ(task->GetWriteTask(0).Error, HR_S_OK);
    // Results are kept per tag, so the failed write to b leaves the success of a untouched.
    EXPECT_EQ(task->GetWriteTask(1).Error, HR_E_FAIL);
    EXPECT_FALSE(device.W1->GetEnable());  // written: disabled again
    // Read requests may still be waiting unanswered after the loop, so both queues are emptied
    // before the stop.
    channel.GetReadQueue().Clear();
    channel.GetWriteQueue().Clear();
    device.Stop();
}

}  // namespace orvik
