#pragma once
// Object lists that own their objects or not, as chosen at construction. A clone never owns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvik {

template <typename T>
class TObjList {
public:
    explicit TObjList(bool ownObjects = true) : FOwnObjects(ownObjects) {}
    TObjList(const TObjList&) = delete;
    TObjList& operator=(const TObjList&) = delete;
    TObjList(TObjList&& o) noexcept : FItems(std::move(o.FItems)), FOwnObjects(o.FOwnObjects) {
        o.FItems.clear();
    }
    ~TObjList() { Clear(); }

    std::size_t Add(T* obj) {
        FItems.push_back(obj);
        return FItems.size() - 1;
    }
    // For an owning list: the list takes the object over.
    std::size_t Add(std::unique_ptr<T> obj) { return Add(obj.release()); }
    void Insert(std::size_t index, T* obj) {
        if (index > FItems.size()) index = FItems.size();
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(index), obj);
    }
    void Delete(std::size_t index) {
        if (index >= FItems.size()) return;
        T* obj = FItems[index];
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
        if (FOwnObjects) delete obj;
    }
    // Takes the object out without freeing it.
    T* Extract(T* obj) {
        const long i = IndexOf(obj);
        if (i < 0) return nullptr;
        FItems.erase(FItems.begin() + i);
        return obj;
    }
    void Remove(T* obj) {
        const long i = IndexOf(obj);
        if (i >= 0) Delete(static_cast<std::size_t>(i));
    }
    long IndexOf(const T* obj) const {
        for (std::size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i] == obj) return static_cast<long>(i);
        return -1;
    }
    void Clear() {
        std::vector<T*> items;
        items.swap(FItems);
        if (FOwnObjects)
            for (T* obj : items) delete obj;
    }
    void Exchange(std::size_t a, std::size_t b) {
        if (a < FItems.size() && b < FItems.size()) std::swap(FItems[a], FItems[b]);
    }
    void Move(std::size_t from, std::size_t to) {
        if (from >= FItems.size() || to >= FItems.size()) return;
        T* obj = FItems[from];
        FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(from));
        FItems.insert(FItems.begin() + static_cast<std::ptrdiff_t>(to), obj);
    }
    std::size_t GetCount() const { return FItems.size(); }
    T* GetItem(std::size_t index) const { return index < FItems.size() ? FItems[index] : nullptr; }
    T* operator[](std::size_t index) const { return GetItem(index); }
    bool GetOwnObjects() const { return FOwnObjects; }
    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

    // Same objects, same order, not owning.
    std::unique_ptr<TObjList> CloneSelf() const {
        auto copy = std::make_unique<TObjList>(false);
        copy->FItems = FItems;
        return copy;
    }

private:
    std::vector<T*> FItems;
    bool FOwnObjects;
};

// An open-addressing index of positions in a list its user keeps: a slot holds position + 1 (0 is
// free), at most half full. The keys live once, in the user's list (lists of 100,000 tags are
// common); the user hashes and compares them. Equal keys share one probe run, which ends at a free
// slot.
class THashIndex {
public:
    // Calls visit(position) for each position in the probe run of the hash while it returns true.
    template <typename F>
    void Probe(std::size_t hash, F visit) const {
        if (FSlots.empty()) return;
        const std::size_t mask = FSlots.size() - 1;
        for (std::size_t i = hash & mask; FSlots[i] != 0; i = (i + 1) & mask)
            if (!visit(static_cast<std::size_t>(FSlots[i] - 1))) return;
    }
    // Indexes the last item of a list that has just grown to count items; hashOf(position) is the
    // hash of an item's key.
    template <typename H>
    void Append(std::size_t count, H hashOf) {
        if (count * 2 > FSlots.size())
            Rebuild(count, hashOf);
        else
            Place(hashOf(count - 1), count - 1);
    }
    // Every item of a list of count items anew.
    template <typename H>
    void Rebuild(std::size_t count, H hashOf) {
        FSlots.clear();
        if (count == 0) return;
        std::size_t size = 8;
        while (size < count * 2) size *= 2;
        FSlots.assign(size, 0);
        for (std::size_t i = 0; i < count; ++i) Place(hashOf(i), i);
    }
    void Clear() { FSlots.clear(); }

private:
    void Place(std::size_t hash, std::size_t position) {
        const std::size_t mask = FSlots.size() - 1;
        std::size_t i = hash & mask;
        while (FSlots[i] != 0) i = (i + 1) & mask;
        FSlots[i] = static_cast<std::uint32_t>(position + 1);
    }
    std::vector<std::uint32_t> FSlots;
};

// Case-sensitive, hashed list of key and object pairs; duplicate keys allowed, the first wins a
// look-up. Indexes outside the list are ignored instead of raising.
template <typename T>
class TAssociatedObjList {
public:
    explicit TAssociatedObjList(bool ownObjects = true) : FOwnObjects(ownObjects) {}
    TAssociatedObjList(const TAssociatedObjList&) = delete;
    TAssociatedObjList& operator=(const TAssociatedObjList&) = delete;
    ~TAssociatedObjList() { Clear(); }

    std::size_t Add(const std::string& key, T* obj) {
        FItems.emplace_back(key, obj);
        FIndex.Append(FItems.size(), [this](std::size_t i) { return HashKey(FItems[i].first); });
        return FItems.size() - 1;
    }
    // For an owning list: the list takes the object over.
    std::size_t Add(const std::string& key, std::unique_ptr<T> obj) { return Add(key, obj.release()); }
    // The first item with the key, or -1.
    long FindByKey(const std::string& key) const {
        long found = -1;
        FIndex.Probe(HashKey(key), [&](std::size_t index) {
            if ((found < 0 || index < static_cast<std::size_t>(found)) && FItems[index].first == key)
                found = static_cast<long>(index);
            return true;
        });
        return found;
    }
    long IndexOf(const T* obj) const {
        for (std::size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i].second == obj) return static_cast<long>(i);
        return -1;
    }
    T* GetItem(long index) const {
        return InRange(index) ? FItems[static_cast<std::size_t>(index)].second : nullptr;
    }
    const std::string& GetKey(long index) const {
        static const std::string empty;
        return InRange(index) ? FItems[static_cast<std::size_t>(index)].first : empty;
    }
    std::size_t GetCount() const { return FItems.size(); }
    void Delete(long index) {
        if (!InRange(index)) return;
        T* obj = FItems[static_cast<std::size_t>(index)].second;
        FItems.erase(FItems.begin() + index);
        Reindex();
        if (FOwnObjects) delete obj;
    }
    void Remove(T* obj) { Delete(IndexOf(obj)); }
    void Clear() {
        std::vector<std::pair<std::string, T*>> items;
        items.swap(FItems);
        FIndex.Clear();
        if (FOwnObjects)
            for (auto& [key, obj] : items) delete obj;
    }
    void Exchange(long a, long b) {
        if (!InRange(a) || !InRange(b)) return;
        std::swap(FItems[static_cast<std::size_t>(a)], FItems[static_cast<std::size_t>(b)]);
        Reindex();
    }
    void Move(long from, long to) {
        if (!InRange(from) || !InRange(to)) return;
        auto item = FItems[static_cast<std::size_t>(from)];
        FItems.erase(FItems.begin() + from);
        FItems.insert(FItems.begin() + to, item);
        Reindex();
    }
    void SetKey(const std::string& key, long index) {
        if (GetItem(index) == nullptr) return;
        FItems[static_cast<std::size_t>(index)].first = key;
        Reindex();
    }
    // Every key anew from its object, indexed once (one SetKey per item would index n times).
    template <typename F>
    void SetKeys(F keyOf) {
        for (auto& [key, obj] : FItems) key = keyOf(obj);
        Reindex();
    }
    bool GetOwnObjects() const { return FOwnObjects; }

    std::unique_ptr<TAssociatedObjList> CloneSelf() const {
        auto copy = std::make_unique<TAssociatedObjList>(false);
        copy->FItems = FItems;
        copy->FIndex = FIndex;
        return copy;
    }

private:
    bool InRange(long index) const { return index >= 0 && static_cast<std::size_t>(index) < FItems.size(); }
    static std::size_t HashKey(const std::string& key) { return std::hash<std::string>{}(key); }
    void Reindex() {
        FIndex.Rebuild(FItems.size(), [this](std::size_t i) { return HashKey(FItems[i].first); });
    }
    std::vector<std::pair<std::string, T*>> FItems;
    THashIndex FIndex;
    bool FOwnObjects;
};

}  // namespace orvik
