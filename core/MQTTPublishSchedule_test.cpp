#include "core/MQTTPublishSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Config.h"
#include "core/MQTTBrokerSettings.h"
#include "core/SettingsUnit.h"
#include "core/TagsUnit.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// A broker link that keeps a tag's publish state as the real one does for the cases drawn here:
// away, a change waits (pending); a tag whose publications fail stays pending; a sent value is
// recorded with the cycle it went in.
class TScheduleTestLink : public IMQTTBrokerLink {
public:
    void Start() override {}
    void Stop() override {}
    void Loop() override {}
    TMQTTBrokerState GetState() const override {
        return Connected ? TMQTTBrokerState::mqttConnected : TMQTTBrokerState::mqttDisconnected;
    }
    void Publish(TTag& tag) override {
        TTagMQTT& mqtt = *tag.HeldMQTT();
        if (!Connected || Failing(tag)) {
            mqtt.FMQTTPending = true;
            return;
        }
        const TVariant value = tag.GetValue();
        if (value.IsNull()) {  // no payload for it: nothing to send, the next change is offered
            mqtt.FMQTTPending = false;
            return;
        }
        const std::uint64_t now = NowAsInt64();
        if (mqtt.FMQTTLastPublishTime != 0)
            ShortestGap = std::min(ShortestGap, now - mqtt.FMQTTLastPublishTime);
        Sent.push_back(std::to_string(Cycle) + ":" + tag.GetFullName() + "=" + value.AsString());
        mqtt.FMQTTLastPublishTime = now;
        mqtt.FMQTTPublished = true;
        mqtt.FMQTTPending = false;
        mqtt.FMQTTValue = value;
    }

    bool Connected = false;
    int Cycle = 0;
    std::function<bool(const TTag&)> Failing = [](const TTag&) { return false; };
    std::vector<std::string> Sent;
    std::uint64_t ShortestGap = UINT64_MAX;  // between two publications of one tag, ms
};

// A configuration of published tags on one broker, run on the test link.
class TPublishRun {
public:
    TPublishRun(std::uint32_t period, int tags) {
        SetConfiguration(&FConfig);
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FName = "B";
        broker->FPublishPeriod = period;
        FBroker = broker.get();
        FConfig.GetMQTTBrokers().AddBroker(std::move(broker));
        for (int i = 0; i < tags; ++i) {
            auto tag = std::make_unique<TSimpleTag>();
            tag->SetVarType(varInteger);
            tag->SetFullName("D.G.T" + std::to_string(i));
            tag->EditMQTT().FMQTTBroker = "B";
            tag->EditMQTT().FMQTTBrokerGuid = FBroker->GetUniqueNumber();
            tag->EditMQTT().FMQTTTopic = "t" + std::to_string(i);
            tag->EditMQTT().FMQTTPublish = true;
            tag->Start(nullptr, false);
            Tags.push_back(tag.get());
            FConfig.GetTagsList().Add(tag.get());
            FOwned.push_back(std::move(tag));
        }
        FConfig.PrepareMQTTTopics();
        SetMQTTBrokerLinkFactory([this](TMQTTBroker&) {
            auto link = std::make_unique<TScheduleTestLink>();
            Link = link.get();
            return link;
        });
        FBroker->Start();
    }
    ~TPublishRun() { SetMQTTBrokerLinkFactory({}); }

    // The broker's connection as the real link makes it: every published tag goes out, forced.
    void Connect() {
        Link->Connected = true;
        for (TTag* tag : Tags) tag->PublishToMQTT(true);
    }

    // The configuration's tag list does not own its tags: they go after it.
    std::vector<std::unique_ptr<TSimpleTag>> FOwned;
    TConfiguration FConfig;
    TMQTTBroker* FBroker = nullptr;
    TScheduleTestLink* Link = nullptr;
    std::vector<TTag*> Tags;
};

// One seeded run of a plant's events, each cycle ended by cycle(run).
std::vector<std::string> RunEvents(std::uint32_t period, unsigned seed,
                                   const std::function<void(TPublishRun&)>& cycle) {
    TPublishRun run(period, 40);
    std::vector<bool> failing(run.Tags.size(), false);
    run.Link->Failing = [&](const TTag& tag) {
        for (std::size_t i = 0; i < run.Tags.size(); ++i)
            if (run.Tags[i] == &tag) return static_cast<bool>(failing[i]);
        return false;
    };
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int c = 0; c < 400; ++c) {
        run.Link->Cycle = c;
        for (int e = pick(6); e > 0; --e) {
            TTag& tag = *run.Tags[static_cast<std::size_t>(pick(static_cast<int>(run.Tags.size())))];
            switch (pick(9)) {
                case 0:
                case 1:
                case 2:  // a new value from the device
                    tag.TakeAnswer(TVariant(pick(5)), OPC_QUALITY_GOOD, TDateTime(0), false);
                    break;
                case 3: {  // a value that changes and changes back within one cycle
                    const TVariant was = tag.GetValue();
                    tag.TakeAnswer(TVariant(99), OPC_QUALITY_GOOD, TDateTime(0), false);
                    tag.TakeAnswer(was.IsNull() ? TVariant(0) : was, OPC_QUALITY_GOOD, TDateTime(0), false);
                    break;
                }
                case 4:  // the device is lost: the quality falls with no change report
                    tag.SetQuality(OPC_QUALITY_COMM_FAILURE);
                    break;
                case 5:  // and is back
                    tag.SetQuality(OPC_QUALITY_GOOD);
                    if (pick(2)) tag.UpdateOnChange();
                    break;
                case 6:  // the broker refuses this tag's publications for a while
                    failing[static_cast<std::size_t>(std::find(run.Tags.begin(), run.Tags.end(), &tag) -
                                                     run.Tags.begin())]
                        .flip();
                    break;
                case 7:  // the broker goes away
                    run.Link->Connected = false;
                    break;
                case 8:  // and comes back
                    if (!run.Link->Connected) run.Connect();
                    break;
            }
        }
        cycle(run);
    }
    return run.Link->Sent;
}

}  // namespace

TEST(MQTTPublishSchedule, TakesEachDueVisitOnceInPublishOrderAndTheEarliestAskedForWins) {
    TMQTTPublishSchedule schedule;
    TSimpleTag a, b, c;
    const std::uint32_t ia = schedule.Add(a), ib = schedule.Add(b), ic = schedule.Add(c);
    schedule.Offer(ic, 10);
    schedule.Offer(ia, 30);
    schedule.Offer(ia, 20);  // earlier: wins
    schedule.Offer(ib, 20);
    schedule.Offer(ib, 50);  // later than the one asked for: nothing
    std::vector<TTag*> due;
    schedule.TakeDue(5, due);
    EXPECT_TRUE(due.empty());
    schedule.TakeDue(25, due);
    EXPECT_EQ(due, (std::vector<TTag*>{&a, &b, &c}));  // the list's order, not the ticks'
    schedule.TakeDue(1000, due);
    EXPECT_TRUE(due.empty());  // each visit taken once; a's overtaken 30 is gone with it
    schedule.Offer(ib, 0);
    schedule.TakeDue(0, due);
    EXPECT_EQ(due, (std::vector<TTag*>{&b}));
    schedule.Reset();
    schedule.TakeDue(1000, due);
    EXPECT_TRUE(due.empty());
}

// The cycle visits only what its schedule holds; the broker must see what a walk over every
// published tag at every cycle made it see: the same values, in the same cycles and order.
TEST(MQTTPublishSchedule, ABrokerSeesWhatAWalkOverEveryTagEveryCycleWouldSend) {
    AppSettings().Reset();
    const auto walk = [](TPublishRun& run) {
        for (TTag* tag : run.Tags) tag->PublishToMQTT(false);
    };
    const auto scheduled = [](TPublishRun& run) { run.FConfig.MQTTPublish(); };
    // Period 0: only changes; an hour: the period never ends within the run, so only what is left to
    // send (never sent, pending, quality) is due.
    for (const std::uint32_t period : {0u, 3600000u}) {
        for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
            const std::vector<std::string> expected = RunEvents(period, seed, walk);
            const std::vector<std::string> got = RunEvents(period, seed, scheduled);
            EXPECT_GT(expected.size(), 100u);
            EXPECT_EQ(got, expected) << "period " << period << ", seed " << seed;
        }
    }
}

TEST(MQTTPublishSchedule, AnUnchangedValueIsVisitedAgainOnlyWhenItsPeriodEnds) {
    AppSettings().Reset();
    TPublishRun run(40, 3);
    run.Connect();
    for (TTag* tag : run.Tags) tag->TakeAnswer(TVariant(1), OPC_QUALITY_GOOD, TDateTime(0), false);
    run.Link->Sent.clear();
    // No change: each republication comes by the period, never sooner, and always again.
    while (run.Link->Sent.size() < 9) {
        run.FConfig.MQTTPublish();
        std::this_thread::yield();
    }
    EXPECT_GE(run.Link->ShortestGap, 40u);
    // All three tags went in each round, in list order.
    for (std::size_t i = 0; i < run.Link->Sent.size(); ++i)
        EXPECT_NE(run.Link->Sent[i].find("T" + std::to_string(i % 3) + "="), std::string::npos) << i;
}

}  // namespace orvik
