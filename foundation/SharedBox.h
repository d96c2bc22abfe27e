#pragma once
// An immutable value shared by reference count: one pointer wide, the count and the value in one
// allocation. The value is never changed after creation, so copies share it freely across threads.
#include <atomic>
#include <cstddef>
#include <utility>

namespace orvik {

template <typename T>
class TSharedBox {
public:
    // The empty value of T: no allocation (and what a moved-from box reads as).
    TSharedBox() noexcept = default;
    explicit TSharedBox(T value) {
        // Empty texts and arrays are common and need no node of their own.
        if constexpr (requires { value.empty(); })
            if (value.empty()) return;
        FNode = new TNode(std::move(value));
    }
    TSharedBox(const TSharedBox& other) noexcept : FNode(other.FNode) {
        // A new owner needs no ordering: the value was published to it with the pointer.
        if (FNode) FNode->Count.fetch_add(1, std::memory_order_relaxed);
    }
    TSharedBox(TSharedBox&& other) noexcept : FNode(std::exchange(other.FNode, nullptr)) {}
    TSharedBox& operator=(const TSharedBox& other) noexcept {
        TSharedBox(other).Swap(*this);
        return *this;
    }
    TSharedBox& operator=(TSharedBox&& other) noexcept {
        TSharedBox(std::move(other)).Swap(*this);
        return *this;
    }
    ~TSharedBox() { Release(); }

    const T& Get() const noexcept { return FNode ? FNode->Value : EmptyValue(); }
    const T& operator*() const noexcept { return Get(); }
    const T* operator->() const noexcept { return &Get(); }

    void Swap(TSharedBox& other) noexcept { std::swap(FNode, other.FNode); }

    friend bool operator==(const TSharedBox& a, const TSharedBox& b) {
        return a.FNode == b.FNode || a.Get() == b.Get();
    }

private:
    struct TNode {
        explicit TNode(T&& value) : Value(std::move(value)) {}
        std::atomic<std::size_t> Count{1};
        const T Value;
    };

    static const T& EmptyValue() noexcept {
        static const T empty{};
        return empty;
    }

    void Release() noexcept {
        // The last owner must see every other owner's reads done before it frees the node.
        if (FNode && FNode->Count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete FNode;
    }

    TNode* FNode = nullptr;
};

}  // namespace orvik
