/*
 * Checks how a record is rendered, which consumers the hub hands it to, and whether a source's
 * advance answer agrees with what is then delivered. A recording consumer turns each record it
 * takes into "source:text", so a test can compare both content and order with plain string lists.
 * Everything runs on one thread, so the recorded list is read without a lock. The steps inside a
 * test build on each other: later checks rely on the consumers added or removed before them.
 */
#include "foundation/LogsClasses.h"

#include <gtest/gtest.h>

namespace orvik {

namespace {
class TTestConsumer : public ILogsConsumer {
public:
    // The default mask has all bits set, so any kind with at least one bit is taken.
    explicit TTestConsumer(std::vector<std::string> sources, std::uint32_t kinds = ~0u)
        : FSources(std::move(sources)), FKinds(kinds) {}
    std::vector<std::string> GetSources() const override { return FSources; }
    void AddLog(const ILogRecordPtr& record) override {
        // Filters with the same TakesKind the hub asks, so an answer from HasListeners can be
        // compared with what really arrives.
        if (TakesKind(record->GetSourceCode()))
            Got.push_back(record->GetSourceName() + ":" + record->GetLogString());
    }
    bool TakesKind(std::uint32_t code) const override { return (code & FKinds) != 0; }
    void Clear() override { Got.clear(); }
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
    std::vector<std::string> Got;

private:
    std::vector<std::string> FSources;
    std::uint32_t FKinds;
};

ILogRecordPtr Rec(const std::string& source, const std::string& text) {
    // Any time but 0 would do: 0 would make the record read the clock.
    return std::make_shared<TAppLogRecord>(source, TDateTime(1), text);
}
}  // namespace

TEST(LogRecord, RendersTheLogLine) {
    // The one-digit day, month, hour, minute and second and the 42 milliseconds show the zero
    // padding, and the semicolon in the text shows that nothing is escaped.
    const TDateTime t = TDateTime::Encode(2024, 3, 5, 14, 7, 9, 42);
    TAppLogRecord r("APPLICATION", t, "Старт; и всё");
    EXPECT_EQ(r.GetLog(), "05.03.2024 14:07:09.042;APPLICATION;Старт; и всё");
    EXPECT_EQ(r.GetTimeStampAsString(), "05.03.2024 14:07:09.042");
    EXPECT_EQ(r.GetLogTime(), t);
    EXPECT_EQ(r.GetSourceCode(), 1u);
    EXPECT_EQ(TChannelLogRecord("c", t, "").GetSourceCode(), 2u);
    EXPECT_EQ(TOPCUALogRecord("c", t, "").GetSourceCode(), 16u);
    // Whatever source made it, a record is one line: each run of breaks is one blank.
    EXPECT_EQ(TChannelLogRecord("c", t, "a\n\rb \nc\r\n\r\nd").GetLog(), "05.03.2024 14:07:09.042;c;a b c d");

    // The record reads the clock after this line, so its time cannot be earlier; the check allows
    // one millisecond of slack.
    const TDateTime before = TDateTime::Now();
    TLogRecord now("A", TDateTime(0), "x");
    EXPECT_GE(now.GetLogTime(), before.IncMilliSeconds(-1));
}

TEST(LogHub, RoutesByTheStarRuleAndExactNames) {
    auto hub = std::make_shared<TLogs>();
    auto all = std::make_shared<TTestConsumer>(std::vector<std::string>{"*"});
    auto starAndA = std::make_shared<TTestConsumer>(std::vector<std::string>{"*", "A"});
    auto onlyA = std::make_shared<TTestConsumer>(std::vector<std::string>{"A"});
    auto none = std::make_shared<TTestConsumer>(std::vector<std::string>{});
    for (auto& c : {all, starAndA, onlyA, none}) hub->AddConsumer(c);

    // "a" shows that names are matched with case, and "*" that a source of that name reaches a
    // consumer listing "*" among others, as a literal name.
    for (const char* name : {"A", "a", "*", "Never registered"}) hub->AddLog(Rec(name, "t"));

    EXPECT_EQ(all->Got, (std::vector<std::string>{"A:t", "a:t", "*:t", "Never registered:t"}));
    EXPECT_EQ(starAndA->Got, (std::vector<std::string>{"A:t", "*:t"}));
    EXPECT_EQ(onlyA->Got, (std::vector<std::string>{"A:t"}));
    EXPECT_TRUE(none->Got.empty());

    hub->RemoveConsumer(onlyA);
    EXPECT_TRUE(hub->HasConsumerEntry("A"));  // starAndA still bound
    // This consumer was the last one bound to "A" and the only one bound to "*", so both table
    // entries must go with it.
    hub->RemoveConsumer(starAndA);
    EXPECT_FALSE(hub->HasConsumerEntry("A"));
    EXPECT_FALSE(hub->HasConsumerEntry("*"));
    hub->ClearConsumers();
    hub->AddLog(Rec("A", "u"));
    EXPECT_EQ(all->Got.back(), "A:u");  // all-sources consumers stay
}

TEST(LogHub, ABatchArrivesInQueueOrderAndSourcesOutliveTheHubSafely) {
    auto source = std::make_shared<TLogsSource>("S");
    auto consumer = std::make_shared<TTestConsumer>(std::vector<std::string>{"S"});
    {
        auto hub = std::make_shared<TLogs>();
        hub->AddConsumer(consumer);
        hub->AddSource(source);
        // A named queue is needed because AddLogsList takes it by reference and drains it.
        TLogRecordQueue queue{Rec("S", "1"), Rec("S", "2"), Rec("S", "3")};
        source->AddLogsList(queue);
        EXPECT_TRUE(queue.empty());
        source->AddLog(Rec("S", "4"));
        hub->RemoveSource(source);
        hub->RemoveSource(nullptr);
        EXPECT_EQ(hub->GetSourceCount(), 0u);
    }
    EXPECT_EQ(consumer->Got, (std::vector<std::string>{"S:1", "S:2", "S:3", "S:4"}));
    // The source still has the handlers the hub gave it, but they hold the hub weakly and find it
    // gone.
    source->AddLog(Rec("S", "after"));  // the hub is gone: dropped, no crash
    EXPECT_EQ(consumer->Got.size(), 4u);

    TLogsSource lonely("L");
    lonely.AddLog(Rec("L", "dropped"));  // never added to a hub
}

TEST(LogHub, ASourceHasListenersExactlyWhenARecordOfItsKindWouldReachSomeone) {
    auto a = std::make_shared<TLogsSource>("A");
    auto b = std::make_shared<TLogsSource>("B");
    // This false answer is now kept in the source. Adding the source to the hub sets its handler
    // and moves the version, so the next question is asked afresh.
    EXPECT_FALSE(a->HasListeners(lscChannel)) << "no hub";
    auto hub = std::make_shared<TLogs>();
    hub->AddSource(a);
    hub->AddSource(b);
    EXPECT_FALSE(a->HasListeners(lscChannel)) << "no consumer";

    // A file writer that leaves channel records out, and a viewer bound to A alone.
    auto appOnly = std::make_shared<TTestConsumer>(std::vector<std::string>{"*"}, lscApplication);
    auto onlyA = std::make_shared<TTestConsumer>(std::vector<std::string>{"A"});
    hub->AddConsumer(appOnly);
    hub->AddConsumer(onlyA);
    struct Case {
        TLogsSource* source;
        std::uint32_t kind;
        bool listened;
    };
    // Channel records of A count as listened through onlyA alone, since appOnly's mask gives 2 & 1
    // = 0. B has only appOnly, so just its application records get through.
    for (const Case& c : {Case{a.get(), lscChannel, true}, Case{b.get(), lscChannel, false},
                          Case{b.get(), lscApplication, true}, Case{b.get(), lscMQTT, false}}) {
        EXPECT_EQ(c.source->HasListeners(c.kind), c.listened) << c.source->GetName() << " " << c.kind;
        // The answer matches where a record of that kind goes.
        const std::size_t before = appOnly->Got.size() + onlyA->Got.size();
        // Sent whatever the answer was: AddLog does not consult HasListeners, so an unwanted
        // record still reaches the hub and must be turned down there or by the consumer.
        c.source->AddLog(std::make_shared<TLogRecord>(c.source->GetName(), TDateTime(1), "r", c.kind));
        EXPECT_EQ(appOnly->Got.size() + onlyA->Got.size() > before, c.listened);
    }
    hub->RemoveConsumer(onlyA);
    // A's kept answer for this kind was true, so false here shows that removing a consumer makes
    // it stale.
    EXPECT_FALSE(a->HasListeners(lscChannel));
    hub->AddConsumer(std::make_shared<TTestConsumer>(std::vector<std::string>{"*"}));
    EXPECT_TRUE(b->HasListeners(lscChannel));
    // Drops the only owner of the hub. B has just kept a true answer for channel records, so the
    // check below fails unless the hub's destruction moves the version.
    hub.reset();
    EXPECT_FALSE(b->HasListeners(lscChannel)) << "the hub is gone";
}

}  // namespace orvik
