#pragma once
// A set of the node table's small fixed-size keys (node ids, name fingerprints) over the keyed
// list's hash index: the keys once in an array, their positions in the index. A node-based set costs
// several times more per key, and an address space has hundreds of thousands of nodes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/ListUnit.h"

namespace orvik::nodelib {

template <typename K, typename THash>
class TNodeKeySet {
public:
    bool Contains(const K& key) const {
        bool found = false;
        FIndex.Probe(THash{}(key), [&](std::size_t position) {
            found = FKeys[position] == key;
            return !found;
        });
        return found;
    }
    // False when the key was there already.
    bool Insert(const K& key) {
        if (Contains(key)) return false;
        FKeys.push_back(key);
        FIndex.Append(FKeys.size(), [this](std::size_t position) { return THash{}(FKeys[position]); });
        return true;
    }

private:
    std::vector<K> FKeys;
    THashIndex FIndex;
};

// Node ids come in runs; the multiplier spreads them over the index.
struct TNodeIdHash {
    std::size_t operator()(std::uint32_t id) const {
        return static_cast<std::size_t>(id) * 0x9E3779B97F4A7C15ull >> 7;
    }
};

}  // namespace orvik::nodelib
