#pragma once
// Which published tags the processing thread visits in a cycle. A change is published when it
// happens; a cycle only has to offer what is left: a value still to go (never sent, or pending
// while a publication failed), a value waiting for good quality, and the publish period's
// republication. Visiting every published tag every cycle to find those would cost a plant of
// 100,000 published tags a core while nothing changes, so each of them is offered here with the
// tick its visit falls due, and a cycle takes only the visits due.
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <utility>
#include <vector>

namespace orvik {

class TTag;

class TMQTTPublishSchedule {
public:
    static constexpr std::uint64_t NoVisit = std::numeric_limits<std::uint64_t>::max();

    // A run's list is built anew: every visit is forgotten.
    void Reset();
    // The tag's place in the broker's publish order; the tag lives for the run.
    std::uint32_t Add(TTag& tag);
    // The tag is to be visited once the tick reaches due; an earlier visit already asked for wins
    // (that visit asks again for what it still needs). Any thread.
    void Offer(std::uint32_t index, std::uint64_t due);
    // The tags whose visit is due at now, in publish order (the order the tags were added), each
    // taken once: a visit asks again for the next one.
    void TakeDue(std::uint64_t now, std::vector<TTag*>& due);
    std::size_t GetCount() const;

private:
    using TEntry = std::pair<std::uint64_t, std::uint32_t>;  // due, index
    // Lock order: a tag's field lock may be held when this is taken; nothing is taken under it.
    mutable std::mutex FLock;
    std::vector<TTag*> FTags;
    std::vector<std::uint64_t> FVisitAt;  // the visit asked for, NoVisit for none
    // An entry whose due is no longer its tag's FVisitAt was overtaken by an earlier one: dropped.
    std::priority_queue<TEntry, std::vector<TEntry>, std::greater<TEntry>> FHeap;
    std::vector<std::uint32_t> FTaken;
};

}  // namespace orvik
