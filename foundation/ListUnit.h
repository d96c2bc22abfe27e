#pragma once
// Object lists that own their objects or not, as chosen at construction. A clone never owns.
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik {

template <typename T>
class TObjList {
public:
    explicit TObjList(bool ownObjects = true) : FOwnObjects(ownObjects) {}
    TObjList(const TObjList&) = delete;
    TObjList& operator=(const TObjList&) = delete;
    TObjList(TObjList&& o) noexcept : FItems(std::move(o.FItems)), FOwnObjects(o.FOwnObjects) { o.FItems.clear(); }
    ~TObjList() { Clear(); }

    std::size_t Add(T* obj) {
        FItems.push_back(obj);
        return FItems.size() - 1;
    }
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
        FIndex.emplace(HashKey(key), FItems.size() - 1);
        return FItems.size() - 1;
    }
    // The first item with the key, or -1.
    long FindByKey(const std::string& key) const {
        long found = -1;
        const auto [first, last] = FIndex.equal_range(HashKey(key));
        for (auto it = first; it != last; ++it)
            if ((found < 0 || it->second < static_cast<std::size_t>(found)) && FItems[it->second].first == key)
                found = static_cast<long>(it->second);
        return found;
    }
    long IndexOf(const T* obj) const {
        for (std::size_t i = 0; i < FItems.size(); ++i)
            if (FItems[i].second == obj) return static_cast<long>(i);
        return -1;
    }
    T* GetItem(long index) const { return InRange(index) ? FItems[static_cast<std::size_t>(index)].second : nullptr; }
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
        FIndex.clear();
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
        FIndex.clear();
        for (std::size_t i = 0; i < FItems.size(); ++i) FIndex.emplace(HashKey(FItems[i].first), i);
    }
    std::vector<std::pair<std::string, T*>> FItems;
    // Hash of the key -> index: the keys live once, in FItems (lists of 100,000 tags are common).
    std::unordered_multimap<std::size_t, std::size_t> FIndex;
    bool FOwnObjects;
};

}  // namespace orvik
