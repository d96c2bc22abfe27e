#include "foundation/LogsClasses.h"

#include <gtest/gtest.h>

namespace orvik {

namespace {
class TTestConsumer : public ILogsConsumer {
public:
    explicit TTestConsumer(std::vector<std::string> sources) : FSources(std::move(sources)) {}
    std::vector<std::string> GetSources() const override { return FSources; }
    void AddLog(const ILogRecordPtr& record) override {
        Got.push_back(record->GetSourceName() + ":" + record->GetLogString());
    }
    void Clear() override { Got.clear(); }
    std::vector<ILogRecordPtr> ExtractLogs() override { return {}; }
    std::vector<std::string> Got;

private:
    std::vector<std::string> FSources;
};

ILogRecordPtr Rec(const std::string& source, const std::string& text) {
    return std::make_shared<TAppLogRecord>(source, TDateTime(1), text);
}
}  // namespace

TEST(LogRecord, RendersTheLogLine) {
    const TDateTime t = TDateTime::Encode(2024, 3, 5, 14, 7, 9, 42);
    TAppLogRecord r("APPLICATION", t, "Старт; и всё");
    EXPECT_EQ(r.GetLog(), "05.03.2024 14:07:09.042;APPLICATION;Старт; и всё");
    EXPECT_EQ(r.GetTimeStampAsString(), "05.03.2024 14:07:09.042");
    EXPECT_EQ(r.GetLogTime(), t);
    EXPECT_EQ(r.GetSourceCode(), 1u);
    EXPECT_EQ(TChannelLogRecord("c", t, "").GetSourceCode(), 2u);
    EXPECT_EQ(TOPCUALogRecord("c", t, "").GetSourceCode(), 16u);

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

    for (const char* name : {"A", "a", "*", "Never registered"}) hub->AddLog(Rec(name, "t"));

    EXPECT_EQ(all->Got, (std::vector<std::string>{"A:t", "a:t", "*:t", "Never registered:t"}));
    EXPECT_EQ(starAndA->Got, (std::vector<std::string>{"A:t", "*:t"}));
    EXPECT_EQ(onlyA->Got, (std::vector<std::string>{"A:t"}));
    EXPECT_TRUE(none->Got.empty());

    hub->RemoveConsumer(onlyA);
    EXPECT_TRUE(hub->HasConsumerEntry("A"));  // starAndA still bound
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
        TLogRecordQueue queue{Rec("S", "1"), Rec("S", "2"), Rec("S", "3")};
        source->AddLogsList(queue);
        EXPECT_TRUE(queue.empty());
        source->AddLog(Rec("S", "4"));
        hub->RemoveSource(source);
        hub->RemoveSource(nullptr);
        EXPECT_EQ(hub->GetSourceCount(), 0u);
    }
    EXPECT_EQ(consumer->Got, (std::vector<std::string>{"S:1", "S:2", "S:3", "S:4"}));
    source->AddLog(Rec("S", "after"));  // the hub is gone: dropped, no crash
    EXPECT_EQ(consumer->Got.size(), 4u);

    TLogsSource lonely("L");
    lonely.AddLog(Rec("L", "dropped"));  // never added to a hub
}

}  // namespace orvik
