#pragma once
// History reads carried to the devices: one operation per device touched by a read, one values set
// per requested history tag. The requester builds and queues the operations inside the OPC write
// section and owns them; the device-processing thread fills the sets, sets the result flags and
// marks each operation ready once; the requester reads the sets only after that.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/WriteTaskUnit.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/ListUnit.h"
#include "foundation/Variants.h"

namespace orvik {

class IDispatcher;
class TTag;
class THistoryTag;
class THistoryOperation;

// OPC HDA success code that tells the client more values are available. The COM layer's OPC
// header declares it too; whichever a unit includes first defines it.
#ifndef ORVIK_OPC_S_MOREDATA_DEFINED
#define ORVIK_OPC_S_MOREDATA_DEFINED
inline constexpr HRESULT OPC_S_MOREDATA = static_cast<HRESULT>(0x40041003u);
#endif

// Time stamps within a millisecond of each other are equal; otherwise the smaller is earlier.
// Result -1, 0 or 1.
int CompareHistoryTime(TDateTime a, TDateTime b);

struct THistoryValue {
    TVariant Value;
    TDateTime TimeStamp;
    std::uint32_t Quality = 0;
};

class THistoryValuesSet {
public:
    THistoryValuesSet() = default;
    THistoryValuesSet(const THistoryValuesSet&) = delete;
    THistoryValuesSet& operator=(const THistoryValuesSet&) = delete;

    std::size_t Add(const TVariant& value, std::uint32_t quality, TDateTime timeStamp);
    std::size_t GetCount() const { return FValues.size(); }
    // Null at or beyond the end.
    const THistoryValue* GetValue(std::size_t index) const;
    void ClearResults() { FValues.clear(); }
    // Trims the values to the operation's range, count and bounds; when the count leaves values out,
    // the result becomes OPC_S_MOREDATA.
    void ProcessBounds(const THistoryOperation& operation);
    void Sort(bool ascending);

    THistoryTag* FTag = nullptr;  // not owned
    TDateTime FAdwiseTime;        // last delivery of an advised read
    std::uint32_t FhClient = 0;
    std::uint32_t FhServer = 0;  // index of the tag in the global tag list
    HRESULT FQuality = HR_S_OK;  // this item's result

private:
    std::vector<std::unique_ptr<THistoryValue>> FValues;
};

class THistoryOperation {
public:
    // The cancel flag belongs to the requester and must outlive the operation; null means none.
    explicit THistoryOperation(const std::atomic<bool>* canceled = nullptr) : Canceled(canceled) {}
    THistoryOperation(const THistoryOperation&) = delete;
    THistoryOperation& operator=(const THistoryOperation&) = delete;

    // Index of the new set.
    std::size_t AddValuesSet(std::uint32_t serverHandle, THistoryTag* tag);
    std::size_t GetItemsCount() const { return FTagsSets.size(); }
    // Null at or beyond the end.
    THistoryValuesSet* GetItems(std::size_t index) const;
    // First set of the tag, null when none.
    THistoryValuesSet* GetValuesSetByTag(const TTag* tag) const;
    void ClearResults();

    bool GetCanceled() const { return Canceled != nullptr && Canceled->load(); }
    bool GetReady() const { return FReady.Get(); }
    // Set last, after the sets and the flags below are final.
    void SetReady(bool value) { FReady.Set(value); }
    bool WaitReady(std::chrono::milliseconds timeout, IDispatcher* pump = nullptr) const {
        return FReady.Wait(timeout, pump);
    }

    // Written by the device before it sets ready; read by the requester after.
    bool FSuccess = true;
    bool FDataPresent = false;
    // The request; 0 = open at that end, count 0 = no limit.
    TDateTime FStartTime;
    TDateTime FEndTime;
    std::uint32_t FCount = 0;
    bool FBound = false;
    const std::atomic<bool>* Canceled;  // not owned

private:
    std::vector<std::unique_ptr<THistoryValuesSet>> FTagsSets;
    TReadyFlag FReady;
};

// A device's pending operations (not owning) or a requester's own (owning).
class THistoryOperationsList {
public:
    explicit THistoryOperationsList(bool ownsObjects) : FOpersList(ownsObjects) {}

    std::size_t Add(THistoryOperation* operation) { return FOpersList.Add(operation); }
    void Delete(std::size_t index) { FOpersList.Delete(index); }
    void Remove(THistoryOperation* operation) { FOpersList.Remove(operation); }
    void Clear() { FOpersList.Clear(); }
    std::size_t GetCount() const { return FOpersList.GetCount(); }
    // Null at or beyond the end.
    THistoryOperation* GetOperation(std::size_t index) const { return FOpersList.GetItem(index); }
    // True when every operation is ready within the time (see TReadyFlag::Wait).
    bool WaitAllReady(std::chrono::milliseconds timeout, IDispatcher* pump = nullptr) const;
    // A device's list only: empties it and answers every operation failed, without values.
    void FailAll();
    // A device's list only: takes out every canceled operation and answers it ready without values.
    // True when the head (the one the device was serving) went, so the device drops its walk state.
    bool RemoveCancelled();

private:
    TObjList<THistoryOperation> FOpersList;
};

}  // namespace orvik
