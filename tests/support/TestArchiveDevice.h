#pragma once
// A test-only archive device: history tags over an in-memory archive of (time, value, quality),
// served in its history step as the archive drivers serve theirs (inside the OPC write section,
// trimmed with ProcessBounds, sorted, marked ready last). It has no channel. Switches for the
// requester's bad days: no connection (every operation given up: no values, not successful), slow
// (an operation is served only once it has waited SlowMs), and never serves (operations stay
// queued). Only test binaries include it.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/DevicesUnit.h"
#include "core/HistoryUnit.h"
#include "core/OPCWriteSection.h"
#include "core/TagsUnit.h"

namespace orvik::test {

class TTestArchiveDevice final : public TDevice {
public:
    struct TRow {
        TDateTime Time;
        TVariant Value;
        std::uint32_t Quality = 192;
    };

    // A history tag name in group groupName (made when missing); at the front of the history tags
    // when first, so every tag after it moves one place in the run's tag list.
    THistoryTag* AddHistoryTag(const std::string& groupName, const std::string& name, bool first = false) {
        TGroup* group = GetGroups().FindGroup(groupName);
        if (!group) {
            auto made = std::make_unique<TGroup>(true);
            made->SetName(groupName);
            group = made.get();
            GetGroups().Add(std::move(made));
        }
        auto tag = std::make_unique<THistoryTag>();
        tag->SetName(name);
        tag->SetDescription("History of " + name);
        tag->SetVarType(varDouble);
        tag->SetAccessType(TTagAccessType::atRead);
        tag->SetGroup(group);
        tag->SetOwner(this);
        THistoryTag* raw = tag.get();
        FHistoryTags.Add(std::move(tag));
        if (first)
            for (long i = static_cast<long>(FHistoryTags.GetCount()) - 1; i > 0; --i)
                FHistoryTags.Exchange(i, i - 1);
        return raw;
    }
    void AddRow(const TTag* tag, TRow row) {
        std::lock_guard g(FArchiveLock);
        FArchive[tag].push_back(std::move(row));
    }
    std::size_t Queued() {
        TOPCWriteSectionGuard section;
        return FHistOperations.GetCount();
    }

    std::atomic<bool> NoConnection{false};
    std::atomic<bool> NeverServes{false};
    std::atomic<int> SlowMs{0};
    // Operations served (or given up) so far.
    std::atomic<int> Served{0};

    std::unique_ptr<TDevice> CloneSelf() const override { return std::make_unique<TTestArchiveDevice>(); }
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<THistoryTag>(); }
    bool ChannelsConnected() override { return true; }

    bool ProcessQueue() override {
        TOPCWriteSectionGuard section;
        if (NeverServes) return false;
        while (THistoryOperation* operation = FHistOperations.GetOperation(0)) {
            if (SlowMs > 0) {
                const auto now = std::chrono::steady_clock::now();
                if (operation != FWaiting) {
                    FWaiting = operation;
                    FSince = now;
                }
                if (now - FSince < std::chrono::milliseconds(SlowMs.load())) return false;
            }
            FWaiting = nullptr;
            FHistOperations.Delete(0);
            Serve(*operation);
            ++Served;
            // The requester may free it from here on.
            operation->SetReady(true);
        }
        return false;
    }

protected:
    void SpecificInit() override {}
    void InitVariablesOnStart() override {}
    bool ProcessChannelsDisconnectedState() override { return true; }
    bool ProcessCheckSecondChannelData(int) override { return false; }
    TBlock* GetCheckSecondChannelBlock() override { return nullptr; }
    void ProcessIncomingData() override {}
    void ProcessWriteQueue() override {}
    bool EnableReadData() override { return false; }
    void PrepareReadTask(TChannelTask*, TBlock*, int, int) override {}

private:
    void Serve(THistoryOperation& operation) {
        operation.ClearResults();
        if (NoConnection) {
            operation.FSuccess = false;
            return;
        }
        operation.FSuccess = true;
        if (operation.GetCanceled()) return;
        // A subscription cycle asks for neither end: each set gets what is newer than its last time.
        const bool advise = operation.FStartTime.Value() == 0 && operation.FEndTime.Value() == 0;
        std::lock_guard g(FArchiveLock);
        for (std::size_t i = 0; i < operation.GetItemsCount(); ++i) {
            THistoryValuesSet* set = operation.GetItems(i);
            const auto rows = FArchive.find(set->FTag);
            if (rows == FArchive.end()) continue;
            for (const TRow& row : rows->second)
                if (!advise || CompareHistoryTime(row.Time, set->FAdwiseTime) > 0)
                    set->Add(row.Value, row.Quality, row.Time);
            set->Sort(true);
            if (advise) {
                if (set->GetCount() > 0) set->FAdwiseTime = set->GetValue(set->GetCount() - 1)->TimeStamp;
            } else {
                set->ProcessBounds(operation);
            }
            if (set->GetCount() > 0) operation.FDataPresent = true;
        }
    }

    std::mutex FArchiveLock;
    std::map<const TTag*, std::vector<TRow>> FArchive;
    const THistoryOperation* FWaiting = nullptr;
    std::chrono::steady_clock::time_point FSince;
};

}  // namespace orvik::test
