/*
 * Exercises a tag from its start to its reports: a value and quality go in through SetVQT or
 * SetQuality, come out of GetValue scaled, inverted, bounded or replaced on failure, and go on to
 * an OPC DA callback, an MQTT broker link and an OPC UA hook. UpdateOnChange joins the change test
 * to those consumers, while ConvertWriteValue and SetWriteValue cover the opposite way, from a
 * client to the raw value. Settings, hooks, client counts, the link factory and the current
 * configuration are process-wide, so the fixture and the broker helper put them back between
 * tests. The last two tests need no tag: one covers the lock around OPC writes, the other the
 * quality texts and status codes.
 */
#include "core/TagsUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "core/Config.h"
#include "core/GroupUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"
#include "tests/support/LogCapture.h"

namespace orvik {

namespace {
// Restores every process-wide thing a tag test touches.
class TagTest : public ::testing::Test {
protected:
    // Settings go back to their defaults first, so a fail action or zero-value switch set by an
    // earlier test cannot change what a tag reads here. The capture is attached before the test
    // body runs, so it also sees lines logged while a tag starts.
    void SetUp() override {
        AppSettings().Reset();
        StartLogs();
        Capture = std::make_shared<test::TLogCapture>();
        AddLogsConsumer(Capture);
    }
    // The hooks and the link factory may hold lambdas that refer to locals of the test body. Those
    // locals are already destroyed when this runs, so the lambdas have to be dropped here, before
    // a later test can reach them.
    void TearDown() override {
        TagHooks() = TTagHooks{};
        SetMQTTBrokerLinkFactory({});
        // Tests raise these counts to 1 to have DA and OPC UA reports made; back at zero, the next
        // test starts with no clients.
        SetOPCClientsCount(0);
        SetOPCUAClientsCount(0);
        AppSettings().Reset();
        StopLogs();
    }
    std::shared_ptr<test::TLogCapture> Capture;

    // A started tag of a type, holding a value at good quality, its change reported once.
    static std::unique_ptr<TSimpleTag> Started(TVarType type) {
        // Type and name are set before Start, and the name is what log lines are later searched
        // for. No SetVQT is made here, so a new tag reads as null until the test gives it a value.
        auto tag = std::make_unique<TSimpleTag>();
        tag->SetVarType(type);
        tag->SetFullName("Dev.G.T");
        tag->Start(nullptr, false);
        return tag;
    }
    // Started, and when scaled its raw 0..1000 shown as 0..100.
    static std::unique_ptr<TSimpleTag> StartedScaled(TVarType type, bool scaled) {
        auto tag = Started(type);
        if (scaled) {
            tag->FEnableScale = true;
            // Just the two maxima are changed; both minima keep their defaults. A shown value is
            // therefore a tenth of the raw one: 50.5 is raw 505, and 4000 would be raw 40000.
            tag->ChangeScale([](TTagScale& s) {
                s.FMaxRaw = TVariant(1000);
                s.FMaxEu = TVariant(100);
            });
        }
        return tag;
    }
};

double AsD(const TVariant& v) {
    return v.AsDouble();
}

// A broker link that hands each publish it is asked for to the test.
class TTagTestLink : public IMQTTBrokerLink {
public:
    explicit TTagTestLink(std::function<void(TTag&)> onPublish) : FOnPublish(std::move(onPublish)) {}
    void Start() override {}
    void Stop() override {}
    void Loop() override {}
    void Publish(TTag& tag) override { FOnPublish(tag); }
    // A constant connected state keeps the link out of the result: whether a publish arrives is
    // then decided by the tag's and the broker's own rules.
    TMQTTBrokerState GetState() const override { return TMQTTBrokerState::mqttConnected; }

private:
    std::function<void(TTag&)> FOnPublish;
};

// The current configuration with one broker in use, started on a test link: the road a tag's
// publish takes in a run. The fixture's tear-down forgets the link factory.
class TTagTestBrokerRun {
public:
    // The order matters. The configuration must be current for a tag to find its broker, and the
    // link factory must be in place before the broker starts, or it would not run on the test
    // link.
    TTagTestBrokerRun(std::uint32_t publishPeriod, std::function<void(TTag&)> onPublish) {
        SetConfiguration(&FConfig);
        auto broker = std::make_unique<TMQTTBroker>();
        broker->FPublishPeriod = publishPeriod;
        broker->FInUse = true;
        // The pointer is taken before the move because AddBroker receives the ownership; it serves
        // to start the broker afterwards, while FConfig keeps it alive.
        TMQTTBroker* raw = broker.get();
        FConfig.GetMQTTBrokers().AddBroker(std::move(broker));
        // The factory copies the callback into the link it makes instead of moving it, so it can
        // be asked for a link more than once.
        SetMQTTBrokerLinkFactory([onPublish = std::move(onPublish)](TMQTTBroker&) {
            return std::make_unique<TTagTestLink>(onPublish);
        });
        raw->Start();
    }

private:
    TConfiguration FConfig;  // leaves the current slot when it goes
};
}  // namespace

// One tag is taken through a chain of steps that build on each other. The in-range 500 must come
// before the 1200, since it is the last good value that ltLastValue later falls back to.
TEST_F(TagTest, ScaledTagWithBoundsReadsAndWrites) {
    auto tag = Started(varWord);
    tag->FEnableScale = true;
    // The reference is kept and edited throughout the test. GetValue follows such edits without a
    // new SetVQT, so limits are applied when the value is read, not when it is stored.
    TTagScale& scale = tag->EditScale();
    scale.FMinRaw = 0;
    scale.FMaxRaw = 1000;
    scale.FMinEu = 0;
    scale.FMaxEu = 100;
    scale.FEnableBounds = true;
    scale.FResultMin = 0;  // the EU range, as a load with limit source SCALE copies it
    scale.FResultMax = 100;

    // Raw 500 of 0..1000 is half the range, so it reads 50 of 0..100. The result is a double
    // although the tag itself is a word, because scaling can give fractions.
    tag->SetVQT(500, OPC_QUALITY_GOOD, TDateTime(0));
    EXPECT_EQ(tag->GetValue().Type(), varDouble);
    EXPECT_DOUBLE_EQ(AsD(tag->GetValue()), 50.0);

    // Raw 1200 scales to 120, which is above the upper bound of 100.
    tag->SetVQT(1200, OPC_QUALITY_GOOD, TDateTime(0));
    EXPECT_DOUBLE_EQ(AsD(tag->GetValue()), 100.0);  // ltBounds substitutes the bound

    scale.FLimitType = TLimitType::ltLastValue;
    EXPECT_DOUBLE_EQ(AsD(tag->GetValue()), 50.0);  // the last in-range value

    scale.FBoundsTime = 30;
    // The sleep must outlast the bounds time of 30, or the read below would still give the held 50
    // instead of the real 120.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_DOUBLE_EQ(AsD(tag->GetValue()), 120.0);  // hidden no longer than the bounds time

    tag->SetQuality(OPC_QUALITY_COMM_FAILURE);
    EXPECT_DOUBLE_EQ(AsD(tag->GetValue()), 120.0);  // bounds apply to good values only

    // Writes go the other way, and the bounds come first: 150 is cut to 100 and becomes raw 1000,
    // not 1500; -10 is cut to 0; 55 lies inside and becomes 550. The result has the tag's own
    // type, a 16-bit word, and the bad quality left from the step above does not hold the write
    // back.
    tag->SetWriteValue(150);
    EXPECT_EQ(tag->GetWriteValue(), TVariant(static_cast<std::uint16_t>(1000)));
    tag->SetWriteValue(-10);
    EXPECT_EQ(tag->GetWriteValue(), TVariant(static_cast<std::uint16_t>(0)));
    tag->SetWriteValue(55);
    EXPECT_EQ(tag->GetWriteValue(), TVariant(static_cast<std::uint16_t>(550)));

    // FMinRaw is 0 as well, so scaling would divide by a width of zero. The 7 must come back as a
    // word, not as a double.
    scale.FMaxRaw = 0;  // zero-width raw range: the unscaled value of the tag's type
    tag->SetVQT(7, OPC_QUALITY_GOOD, TDateTime(0));
    EXPECT_EQ(tag->GetValue(), TVariant(static_cast<std::uint16_t>(7)));
}

TEST_F(TagTest, NullInversionAndFailValues) {
    auto tag = Started(varBoolean);
    EXPECT_TRUE(tag->GetValue().IsNull());
    EXPECT_EQ(tag->GetValueAsString(), "(Null)");
    // Inversion works in both directions: a stored true reads as false, and a written true goes
    // out as false, so a client sees one consistent sense.
    tag->FEnableInverse = true;
    tag->SetVQT(true, OPC_QUALITY_GOOD, TDateTime(0));
    EXPECT_EQ(tag->GetValue(), TVariant(false));
    tag->SetWriteValue(true);
    EXPECT_EQ(tag->GetWriteValue(), TVariant(false));

    struct Case {
        std::uint8_t FailAction;
        TTagAccessType Access;
        TVarType Type;
        TVariant Expected;
    };
    // Action 0 keeps the last value 9, action 1 puts in the empty value of the type (0 for a
    // number, an empty text for a string), and action 2 clears the value to null. A tag with write
    // access is the exception to action 2: it gets 0 instead of null.
    for (const auto& c : std::vector<Case>{
             {0, TTagAccessType::atFull, varInteger, TVariant(static_cast<std::int32_t>(9))},
             {1, TTagAccessType::atFull, varInteger, TVariant(static_cast<std::int32_t>(0))},
             {1, TTagAccessType::atFull, varOleStr, TVariant("")},
             {2, TTagAccessType::atFull, varInteger, TVariant::Null()},
             {2, TTagAccessType::atWrite, varInteger, TVariant(static_cast<std::int32_t>(0))},
         }) {
        AppSettings().FailAction = c.FailAction;
        auto t = Started(c.Type);
        t->SetAccessType(c.Access);
        t->SetVQT(9, OPC_QUALITY_GOOD, TDateTime(0));
        t->SetFailValue();  // good quality: untouched
        EXPECT_FALSE(t->GetValue().IsNull());
        t->SetQuality(OPC_QUALITY_COMM_FAILURE);
        t->SetFailValue();
        EXPECT_EQ(t->GetValue(), c.Expected) << int(c.FailAction);
    }
}

// By the floating-point rules NaN differs from itself, so a plain comparison would report a steady
// NaN at every poll. The tag treats NaN to NaN as unchanged, and likewise a swing between the two
// infinities, but a step from NaN to a number is a change.
TEST_F(TagTest, ChangeTestsFollowTheNaNAndInfinityRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double First, Second;
        bool Changed;
    };
    for (const auto& c : std::vector<Case>{
             {nan, nan, false}, {inf, -inf, false}, {nan, 1.5, true}, {1.5, 1.5, false}, {1.5, 2.5, true}}) {
        auto tag = Started(varDouble);
        tag->SetVQT(c.First, OPC_QUALITY_GOOD, TDateTime(0));
        tag->UpdateOnChange();  // the first report after start always happens
        tag->SetVQT(c.Second, OPC_QUALITY_GOOD, TDateTime(0));
        EXPECT_EQ(tag->GetValueChanged(), c.Changed) << c.First << " -> " << c.Second;
    }
    auto tag = Started(varInteger);
    tag->SetVQT(5, OPC_QUALITY_GOOD, TDateTime(0));
    tag->UpdateOnChange();
    // The value stays 5; the drop in quality alone must count as a change, because a client judges
    // the value by it.
    tag->SetQuality(OPC_QUALITY_UNCERTAIN);
    EXPECT_TRUE(tag->GetValueChanged());  // same value, other quality
    tag->UpdateOnChange();
    EXPECT_FALSE(tag->GetValueChanged());
    // GetValueChanged uses the flag up: the first call answers true and the second false with
    // nothing else touched. It is therefore not a plain query, and calling it once more before a
    // report would swallow a forced one.
    tag->FPollFlag = true;  // a forced report
    EXPECT_TRUE(tag->GetValueChanged());
    EXPECT_FALSE(tag->GetValueChanged());
}

// The DA callback throws on each report, yet MQTT and OPC UA still get theirs, in a fixed order,
// and the exception does not leave UpdateOnChange.
TEST_F(TagTest, FanOutRunsEveryConsumerEvenWhenOPCDAThrows) {
    std::vector<std::string> order;
    const TTagTestBrokerRun brokers(0, [&](TTag& t) {
        order.push_back("MQTT");
        // A last publish time of zero stands for a tag that has not gone out yet, so the callback
        // stamps a nonzero one to record the publish as done.
        t.EditMQTT().FMQTTLastPublishTime = 1;
        t.EditMQTT().FMQTTValue = t.GetValue();
    });
    std::vector<TOPCUATagValue> pushed;
    std::vector<std::int32_t> pushedValues;
    TagHooks().OPCUAUpdateTagValue = [&](const TOPCUATagValue& v) {
        order.push_back("OPCUA");
        pushed.push_back(v);
        // A null is noted as -1, so the list keeps one entry per push and stays in step with the
        // pushed records.
        pushedValues.push_back(v.Value.IsNull() ? -1 : static_cast<std::int32_t>(v.Value.AsInt64()));
        return true;
    };
    SetOPCClientsCount(1);
    SetOPCUAClientsCount(1);

    auto tag = Started(varInteger);
    // Each road is switched on per tag: MQTT by the publish flag and the index of the run's
    // broker, OPC UA by a handle. The 7 is there to be recognised in the pushed record.
    tag->EditMQTT().FMQTTPublish = true;
    tag->EditMQTT().FMQTTBrokerIndex = 0;
    tag->FOPCUAHandle = 7;
    tag->SetUpdateEvent([&](const TVariant&, std::uint16_t, std::uint64_t) {
        order.push_back("DA");
        throw Exception("client gone");
    });
    tag->SetVQT(42, OPC_QUALITY_GOOD, TDateTime(0));
    tag->UpdateOnChange();
    tag->SetVQT(43, OPC_QUALITY_GOOD, TDateTime(0));
    tag->UpdateOnChange();

    EXPECT_EQ(order, (std::vector<std::string>{"DA", "MQTT", "OPCUA", "DA", "MQTT", "OPCUA"}));
    // Two reports threw but one line is expected, so a client that keeps failing does not fill the
    // log.
    EXPECT_EQ(Capture->CountLine("Сбой в процедуре OnDataChange - Dev.G.T"), 1u);
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0].Handle, 7u);
    EXPECT_EQ(pushed[0].Quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(pushedValues, (std::vector<std::int32_t>{42, 43}));

    // Same value, worse quality: MQTT is not forced and with period 0 stays quiet; OPC UA gets the
    // status, and with failaction 2 no value.
    order.clear();
    AppSettings().FailAction = 2;
    tag->SetQuality(OPC_QUALITY_UNCERTAIN);
    tag->UpdateOnChange();
    EXPECT_EQ(order, (std::vector<std::string>{"DA", "OPCUA"}));
    EXPECT_EQ(pushed.back().Quality, OPC_QUALITY_UNCERTAIN);
    EXPECT_TRUE(pushed.back().Value.IsNull());
}

TEST_F(TagTest, AnAnswerTakenInOneHoldIsStoredAndReportedAsStepByStep) {
    // The same answers given to one tag through TakeAnswer and to its twin step by step: both hold
    // and report the same, with every fail action.
    struct Answer {
        TVariant Value;
        std::uint16_t Quality;
        bool Poll;
    };
    // The row order matters, as each answer is judged against the one before: a first value, a
    // repeat, a change, a repeat forced by the poll flag, a lost connection given twice, a null, a
    // recovery, and a text that is no integer.
    const std::vector<Answer> answers{
        {TVariant(5), OPC_QUALITY_GOOD, false},          {TVariant(5), OPC_QUALITY_GOOD, false},
        {TVariant(6), OPC_QUALITY_GOOD, false},          {TVariant(6), OPC_QUALITY_GOOD, true},
        {TVariant(6), OPC_QUALITY_COMM_FAILURE, false},  {TVariant(6), OPC_QUALITY_COMM_FAILURE, false},
        {TVariant::Null(), OPC_QUALITY_BAD, false},      {TVariant(7), OPC_QUALITY_GOOD, false},
        {TVariant("не число"), OPC_QUALITY_GOOD, false},
    };
    SetOPCClientsCount(1);
    for (const std::uint8_t action : {0, 1, 2}) {
        AppSettings().FailAction = action;
        auto taken = Started(varInteger);
        auto stepped = Started(varInteger);
        std::vector<std::string> reports[2];
        for (int i = 0; i < 2; ++i)
            (i ? stepped : taken)
                ->SetUpdateEvent([&reports, i](const TVariant& v, std::uint16_t q, std::uint64_t) {
                    reports[i].push_back(v.IsNull() ? "null/" + std::to_string(q)
                                                    : v.AsString() + "/" + std::to_string(q));
                });
        for (const Answer& a : answers) {
            // Both tags get one and the same stamp, so a difference between them cannot come from
            // the clock.
            const TDateTime stamp = TDateTime::Now();
            bool threw[2] = {false, false};
            // Either road may throw, for instance on the text given to an integer tag. What is
            // checked is that both do so for the same answer and hold the same value and quality
            // afterwards.
            try {
                taken->TakeAnswer(a.Value, a.Quality, stamp, a.Poll);
            } catch (const std::exception&) {
                threw[0] = true;
            }
            try {
                // This sequence is what TakeAnswer has to equal. SetFailValue looks at the quality
                // SetVQT has just stored, and the flag must be up before UpdateOnChange tests for
                // a change. It is joined with "or" so that a forced report already waiting is not
                // lost.
                stepped->SetVQT(a.Value, a.Quality, stamp);
                stepped->SetFailValue();
                stepped->FPollFlag = stepped->FPollFlag || a.Poll;
                stepped->UpdateOnChange();
            } catch (const std::exception&) {
                threw[1] = true;
            }
            EXPECT_EQ(threw[0], threw[1]);
            EXPECT_EQ(taken->GetValue(), stepped->GetValue()) << int(action);
            EXPECT_EQ(taken->GetQuality(), stepped->GetQuality()) << int(action);
        }
        EXPECT_EQ(reports[0], reports[1]) << int(action);
        // Guards against two empty lists passing as equal. The first 5, the 6, the forced 6 and
        // the fall to comm failure already make four reports.
        EXPECT_GE(reports[0].size(), 4u);
    }
}

TEST_F(TagTest, AnUnchangedValueIsPublishedAgainByItsBrokersPeriod) {
    // A marker of this test alone: an age of 0 already means "just now", so a tag that has not
    // gone out needs another number.
    constexpr std::int64_t never = -1;
    struct Case {
        const char* What;
        std::uint32_t Period;   // the broker's, ms
        std::int64_t LastAgo;   // ms since the tag last went out
        bool Pending, Force;    // the broker was away at the last change; a changed value
        std::int32_t Index;     // the run's index of the tag's broker
        std::uint16_t Quality;  // the tag's
        bool Published;
    };
    const std::uint16_t good = OPC_QUALITY_GOOD;
    // Unforced, a tag goes out if it has not been published before, if a publish is pending, or if
    // a nonzero period has run out. Force skips those conditions, but not the last two rows:
    // without a broker at the index, or with quality that is not good, even a forced publish is
    // dropped.
    for (const Case& c : std::vector<Case>{
             {"never published", 0, never, false, false, 0, good, true},
             {"period 0: only changes", 0, 0, false, false, 0, good, false},
             {"a change", 0, 0, false, true, 0, good, true},
             {"the broker was away", 0, 0, true, false, 0, good, true},
             {"within the period", 60000, 0, false, false, 0, good, false},
             {"the period is over", 60000, 120000, false, false, 0, good, true},
             {"no broker at the index", 0, never, false, true, 1, good, false},
             {"not good", 0, never, false, true, 0, OPC_QUALITY_UNCERTAIN, false},
         }) {
        int published = 0;
        // It lives for one row, so its configuration leaves the current slot before the next row
        // puts in another one, and index 0 means this row's broker.
        const TTagTestBrokerRun brokers(c.Period, [&](TTag&) { ++published; });
        auto tag = Started(varInteger);
        tag->SetVQT(5, c.Quality, TDateTime(0));
        TTagMQTT& mqtt = tag->EditMQTT();
        mqtt.FMQTTPublish = true;
        mqtt.FMQTTBrokerIndex = c.Index;
        mqtt.FMQTTPending = c.Pending;
        // Turns the age into a point in time, with 0 for a tag not yet published. With a period of
        // 60000, an age of 120000 is overdue and an age of 0 is not.
        mqtt.FMQTTLastPublishTime = c.LastAgo == never ? 0 : NowAsInt64() - c.LastAgo;
        tag->PublishToMQTT(c.Force);
        EXPECT_EQ(published, c.Published ? 1 : 0) << c.What;
    }
    // Without a configuration there are no brokers, so nothing goes out.
    auto tag = Started(varInteger);
    tag->SetVQT(5, OPC_QUALITY_GOOD, TDateTime(0));
    tag->EditMQTT().FMQTTPublish = true;
    tag->EditMQTT().FMQTTBrokerIndex = 0;
    // Also shows that the loop's configurations took themselves out of the current slot; otherwise
    // the call below would be tested against a leftover broker.
    ASSERT_EQ(CurrentMQTTBrokers(), nullptr);
    // There is nothing to count here: the call has to return without a broker list to look into.
    tag->PublishToMQTT(true);
}

TEST_F(TagTest, AnEmptyCallbackClearsTheOneSet) {
    SetOPCClientsCount(1);
    auto tag = Started(varInteger);
    int updates = 0, typeChanges = 0;
    tag->SetUpdateEvent([&](const TVariant&, std::uint16_t, std::uint64_t) { ++updates; });
    tag->SetOnDataTypeChange([&](TTag* t) {
        EXPECT_EQ(t, tag.get());
        ++typeChanges;
    });
    tag->CallUpdateEvents();
    tag->SetVarType(varDouble);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(typeChanges, 1);

    // Calling an empty std::function throws, so an empty callback must read as "none set". The
    // calls below must neither throw nor reach the old lambdas, which is why both counters stay at
    // 1.
    tag->SetUpdateEvent({});
    tag->SetOnDataTypeChange({});
    tag->CallUpdateEvents();
    tag->SetVarType(varWord);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(typeChanges, 1);
}

TEST_F(TagTest, UnsupportedOPCUATypeIsLoggedOnce) {
    // Answering false is how the hook says it has no coding for a type.
    TagHooks().OPCUAUpdateTagValue = [](const TOPCUATagValue& v) { return v.Type != varInt; };
    SetOPCUAClientsCount(1);
    auto tag = Started(varInt);  // every tag type has a coding; this code has none
    tag->FOPCUAHandle = 1;
    tag->SetVQT(1.5, OPC_QUALITY_GOOD, TDateTime(0));
    // Called directly and not through UpdateOnChange, so the second push is tried although nothing
    // changed. It is refused again but must not add a second log line.
    tag->CallUpdateOPCUA();
    tag->CallUpdateOPCUA();
    EXPECT_EQ(Capture->CountLine("Unsipported data type:  for tag \"Dev.G.T\""), 1u);
}

// The reason of a refusal is what the MQTT road logs (and what the OPC UA road answers as a code):
// in Russian, the value and what is wrong with it, one line, no inner name of a type.
TEST_F(TagTest, AClientsWriteValueIsCheckedAgainstTheTagsType) {
    using F = TWriteValueFit;
    // The converted value is compared for accepted rows alone, so refusals leave it empty.
    struct Case {
        TVarType type;
        bool scaled;
        TVariant value;
        F fit;
        TVariant converted;  // what SetWriteValue is given
        std::string reason;  // of a refusal
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The rows also fix which reason wins. "70000.5" for a word is both fractional and too large
    // and is refused as fractional, while NaN counts as out of range. With scaling, the raw value
    // decides: 50.5 is fine for an integer tag because it is raw 505, and 4000 fails because raw
    // 40000 exceeds 32767. The converted value stays 50.5, in shown units, since SetWriteValue
    // does the scaling itself.
    for (const Case& c : std::vector<Case>{
             {varShortInt, false, TVariant(std::int8_t(-3)), F::wfOk, TVariant(std::int8_t(-3)), ""},
             {varShortInt, false, TVariant("-3"), F::wfOk, TVariant(std::int8_t(-3)), ""},
             {varShortInt,
              false,
              TVariant(300),
              F::wfOutOfRange,
              {},
              "значение 300 вне диапазона от -128 до 127"},
             {varWord, false, TVariant(-1), F::wfOutOfRange, {}, "значение -1 вне диапазона от 0 до 65535"},
             {varWord,
              false,
              TVariant(70000),
              F::wfOutOfRange,
              {},
              "значение 70000 вне диапазона от 0 до 65535"},
             {varInteger,
              false,
              TVariant(nan),
              F::wfOutOfRange,
              {},
              "значение NAN вне диапазона от -2147483648 до 2147483647"},
             {varSingle,
              false,
              TVariant(1e300),
              F::wfOutOfRange,
              {},
              "значение 1E300 вне диапазона от -3.40282346638529E38 до 3.40282346638529E38"},
             {varCurrency,
              false,
              TVariant(1e300),
              F::wfOutOfRange,
              {},
              "значение 1E300 вне диапазона от -922337203685477.5808 до 922337203685477.5807"},
             {varSmallint, false, TVariant("abc"), F::wfTypeMismatch, {}, "значение \"abc\" — не число"},
             {varWord, false, TVariant("abc"), F::wfTypeMismatch, {}, "значение \"abc\" — не число"},
             // an integer tag takes whole numbers only, as numbers or as texts: never rounded
             {varWord, false, TVariant(12.7), F::wfTypeMismatch, {}, "дробное значение 12.7 для целого типа"},
             {varWord,
              false,
              TVariant("12.7"),
              F::wfTypeMismatch,
              {},
              "дробное значение 12.7 для целого типа"},
             {varInt64,
              false,
              TVariant(-0.5f),
              F::wfTypeMismatch,
              {},
              "дробное значение -0.5 для целого типа"},
             {varWord, false, TVariant(13.0), F::wfOk, TVariant(std::uint16_t(13)), ""},
             {varWord, false, TVariant("1e3"), F::wfOk, TVariant(std::uint16_t(1000)), ""},
             {varWord,
              false,
              TVariant("70000.5"),
              F::wfTypeMismatch,
              {},
              "дробное значение 70000.5 для целого типа"},
             {varSingle, false, TVariant("12.7"), F::wfOk, TVariant(12.7f), ""},
             {varDate,
              false,
              TVariant("32.13.2024"),
              F::wfTypeMismatch,
              {},
              "значение \"32.13.2024\" — не дата и время"},
             // a Boolean tag takes the Boolean words only: any other text switches nothing off
             {varBoolean, false, TVariant(" Off "), F::wfOk, TVariant(false), ""},
             {varBoolean, false, TVariant("да"), F::wfOk, TVariant(true), ""},
             {varBoolean,
              false,
              TVariant("abc"),
              F::wfTypeMismatch,
              {},
              "значение \"abc\" — не логическое значение (принимаются 1 и 0, true и false, yes и no, on и "
              "off, "
              "да и нет)"},
             {varBoolean,
              false,
              TVariant("2"),
              F::wfTypeMismatch,
              {},
              "значение \"2\" — не логическое значение (принимаются 1 и 0, true и false, yes и no, on и off, "
              "да "
              "и нет)"},
             {varSmallint, false, TVariant::Null(), F::wfTypeMismatch, {}, "нет значения"},
             {varSmallint,
              false,
              TVariant::FromBytes(std::vector<std::uint8_t>{1}),
              F::wfTypeMismatch,
              {},
              "массив вместо одного значения"},
             // raw 0..1000 is 0..100: the raw value must fit, and the reason says both
             {varSmallint, true, TVariant(50.5), F::wfOk, TVariant(50.5), ""},
             {varSmallint,
              true,
              TVariant(4000.0),
              F::wfOutOfRange,
              {},
              "для значения 4000 после масштабирования значение 40000 вне диапазона от -32768 до 32767"},
             {varSmallint, true, TVariant("abc"), F::wfTypeMismatch, {}, "значение \"abc\" — не число"}}) {
        auto tag = StartedScaled(c.type, c.scaled);
        SCOPED_TRACE(::testing::PrintToString(c.value) + " for " + VarTypeAsText(c.type));
        TVariant converted;
        std::string reason;
        EXPECT_EQ(tag->ConvertWriteValue(c.value, converted, &reason), c.fit);
        if (c.fit == F::wfOk) {
            EXPECT_TRUE(VarSameValue(converted, c.converted));
            // An accepted value must leave no reason behind, or a caller that logs any non-empty
            // text would report a refusal.
            EXPECT_EQ(reason, "");
        }
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(tag->ConvertWriteValue(c.value, converted), c.fit);  // the reason is optional
    }
}

// A refusal's kind names its reason whatever the value: two values refused for one reason are one
// kind (a client's stream of them is one refusal), two reasons are two.
TEST_F(TagTest, AWriteRefusalsKindIsItsReasonNotItsValue) {
    using R = TWriteRefusal;
    struct Case {
        TVarType type;
        bool scaled;
        TVariant value;
        R kind;
    };
    // The kinds are finer than the fit: a fraction, an unreadable text, a null and an array are
    // one type mismatch there, but four kinds here. "-0.5" for a word is also below the range, yet
    // it counts as a fraction, like 2.5.
    for (const Case& c : std::vector<Case>{
             {varWord, false, TVariant(12), R::wrNone},
             {varWord, false, TVariant(2.5), R::wrFraction},
             {varWord, false, TVariant("-0.5"), R::wrFraction},
             {varWord, false, TVariant(-5), R::wrOutOfRange},
             {varWord, false, TVariant("70000"), R::wrOutOfRange},
             {varWord, false, TVariant("abc"), R::wrNotConvertible},
             {varWord, false, TVariant("xyz"), R::wrNotConvertible},
             {varWord, false, TVariant::Null(), R::wrNoValue},
             {varWord, false, TVariant::FromBytes(std::vector<std::uint8_t>{1}), R::wrNotOneValue},
             {varDate, false, TVariant("32.13.2024"), R::wrNotConvertible},
             {varBoolean, false, TVariant("maybe"), R::wrNotConvertible},
             {varSmallint, true, TVariant(4000.0), R::wrOutOfRange},
             {varSmallint, true, TVariant("abc"), R::wrNotConvertible}}) {
        auto tag = StartedScaled(c.type, c.scaled);
        SCOPED_TRACE(::testing::PrintToString(c.value) + " for " + VarTypeAsText(c.type));
        TVariant converted;
        // Starts as something other than wrNone, so the accepted row proves that the kind is
        // written on success too, not just on a refusal.
        R kind = R::wrNotOneValue;
        tag->ConvertWriteValue(c.value, converted, nullptr, &kind);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST_F(TagTest, StartValuesOfTheKinds) {
    // The default is given as text and becomes the integer 5 at Start, so the type has to be set
    // before that call.
    TDefaultValueTag def(TVariant("5"), true);
    def.SetVarType(varInteger);
    def.Start(nullptr, true);
    EXPECT_EQ(def.GetValue(), TVariant(static_cast<std::int32_t>(5)));
    EXPECT_EQ(def.GetQuality(), OPC_QUALITY_GOOD);
    EXPECT_EQ(def.FReferences.load(), TAG_MANUAL_REFERENCES);

    // With the flag off the default is ignored and the tag starts as null. After ZeroValues is
    // switched on, a second Start gives 0 of the tag's type, at uncertain quality because no
    // source has delivered it.
    TDefaultValueTag off(TVariant("5"), false);
    off.SetVarType(varInteger);
    off.Start(nullptr, false);
    EXPECT_TRUE(off.GetValue().IsNull());
    AppSettings().ZeroValues = true;
    off.Start(nullptr, false);
    EXPECT_EQ(off.GetValue(), TVariant(static_cast<std::int32_t>(0)));
    EXPECT_EQ(off.GetQuality(), OPC_QUALITY_UNCERTAIN);

    THistoryTag history;
    // Set before Start on purpose: a history tag must come through its start with the quality it
    // already had, here 16.
    history.SetVQT(3, 16, TDateTime(1));
    history.Start(nullptr, false);
    EXPECT_EQ(history.GetQuality(), 16);
    EXPECT_TRUE(history.CloneSelf()->FHistory);

    TSimpleTag untyped;
    untyped.SetVarType(varEmpty);
    untyped.SetVQT(2.5, 192, TDateTime(0));
    EXPECT_EQ(untyped.GetVarType(), varDouble);  // takes the value's own type
    // The stamp given was zero, yet the update time is large, so the tag puts in a time of its own
    // when it gets none.
    EXPECT_GT(untyped.GetUpdateTime().Value(), 40000.0);
}

TEST_F(TagTest, AGroupThatIsGoneLeavesNoDanglingReference) {
    // Declared outside the block so that it outlives both the group and the list.
    TSimpleTag tag;
    {
        TGroupList groups(true);
        auto* g = new TGroup(true);
        g->SetName("G");
        groups.Add(g);
        tag.SetGroup(g);
        EXPECT_EQ(tag.GetGroup(), g);
        // The test does not call SetGroup again, so the tag's link has to end with the removal
        // itself. Otherwise GetGroup would return a stale pointer, and GetOwnerFullPath would
        // follow it instead of giving an empty path.
        groups.Remove(g, true);
    }
    EXPECT_EQ(tag.GetGroup(), nullptr);
    EXPECT_EQ(tag.GetOwnerFullPath(), "");
}

TEST(OPCWriteSection, TryEnterFailsAtOnceWhileAnotherThreadHoldsIt) {
    TEvent held, release;
    // The holder must be another thread: the section is re-entrant, so a try from the same thread
    // would succeed and prove nothing.
    std::thread owner([&] {
        TOPCWriteSectionGuard outer;
        TOPCWriteSectionGuard inner;  // re-entrant: two leaves
        held.SetEvent();
        release.Wait();
    });
    // Waits until both guards are in place; trying earlier could find the section still free.
    held.Wait();
    // The owner is released after this line, so a try that blocked instead of failing would hang
    // the test here.
    EXPECT_FALSE(TryEnterOPCWriteSection());
    release.SetEvent();
    // After the join both guards are destroyed, so two enters have been matched by two leaves and
    // the section must be free again.
    owner.join();
    // An assert and not an expect, because leaving a section that was not entered would be wrong.
    ASSERT_TRUE(TryEnterOPCWriteSection());
    LeaveOPCWriteSection();
}

// An OPC quality byte holds the main quality in its top two bits, a substatus in the next four and
// the limit in the lowest two. So 0x45 is 64 + 4 + 1: uncertain, last usable, limit low; and 86 is
// 64 + 20 + 2: uncertain, egu exceeded, limit high. The top bits of 0x80 match no main quality,
// which leaves the limit text alone.
TEST(Quality, TextsAndStatusCodes) {
    EXPECT_EQ(QualityToStr(192), "Good limit ok");
    EXPECT_EQ(QualityToStr(24), "Bad comm failure limit ok");
    EXPECT_EQ(QualityToStr(0x45), "Uncertain last usable limit low");
    EXPECT_EQ(QualityToStr(86), "Uncertain egu exceeded limit high");
    EXPECT_EQ(QualityToStr(0x80), "limit ok");
    // OPC UA keeps the severity in the top two bits of a 32-bit status: 0 is good, 0x40000000
    // uncertain and 0x80000000 bad. The substatus is not carried over, so a comm failure of 24
    // becomes plain bad.
    EXPECT_EQ(QualityToOPCUAStatus(192), 0u);
    EXPECT_EQ(QualityToOPCUAStatus(64), 0x40000000u);
    EXPECT_EQ(QualityToOPCUAStatus(0xD8), 0x40000000u);  // good but not 192: its uncertain bit counts
    EXPECT_EQ(QualityToOPCUAStatus(24), 0x80000000u);
}

}  // namespace orvik
