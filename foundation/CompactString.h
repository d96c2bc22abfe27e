/*
 * Keeps a text behind one owning pointer that is null exactly while the text is empty.
 * Construction and assignment from text go through the two Set overloads, which uphold that rule,
 * and moves just hand the pointer over. Reading goes through str(), which falls back on one shared
 * empty string, so callers get a valid reference in either state.
 */
#pragma once
// A text field that is empty in almost every object (a tag's MQTT topics, its last error): one
// pointer while empty instead of a whole std::string, so large configurations stay small.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvik {

class TCompactString {
public:
    TCompactString() = default;
    TCompactString(const std::string& s) { Set(std::string_view(s)); }
    TCompactString(std::string&& s) { Set(std::move(s)); }
    TCompactString(std::string_view s) { Set(s); }
    // A null pointer counts as an empty text, as it also does in assignment and comparison.
    TCompactString(const char* s) { Set(s ? std::string_view(s) : std::string_view()); }
    TCompactString(const TCompactString& o) { Set(o.str()); }
    // The source is left with a null pointer, which is a valid empty text.
    TCompactString(TCompactString&& o) noexcept = default;
    ~TCompactString() = default;

    TCompactString& operator=(const TCompactString& o) {
        if (this != &o) Set(std::string_view(o.str()));
        return *this;
    }
    TCompactString& operator=(TCompactString&& o) noexcept = default;
    TCompactString& operator=(const std::string& s) {
        Set(std::string_view(s));
        return *this;
    }
    TCompactString& operator=(std::string&& s) {
        Set(std::move(s));
        return *this;
    }
    TCompactString& operator=(std::string_view s) {
        Set(s);
        return *this;
    }
    TCompactString& operator=(const char* s) {
        Set(s ? std::string_view(s) : std::string_view());
        return *this;
    }

    // The reference holds only while this object keeps its string: emptying frees it and a move
    // takes it away.
    const std::string& str() const { return FText ? *FText : EmptyText; }
    operator const std::string&() const { return str(); }

    bool empty() const { return !FText; }
    std::size_t size() const { return FText ? FText->size() : 0; }
    std::size_t length() const { return size(); }
    const char* c_str() const { return str().c_str(); }
    const char* data() const { return str().data(); }
    void clear() { FText.reset(); }

    friend bool operator==(const TCompactString& a, const TCompactString& b) { return a.str() == b.str(); }
    friend bool operator==(const TCompactString& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const TCompactString& a, std::string_view b) {
        return std::string_view(a.str()) == b;
    }
    friend bool operator==(const TCompactString& a, const char* b) {
        return std::string_view(a.str()) == (b ? std::string_view(b) : std::string_view());
    }

private:
    // Empty texts never hold an allocation, so empty() is just the pointer test.
    void Set(std::string_view s) {
        // A string already held is assigned into rather than replaced, so its address stays the
        // same from one non-empty text to the next.
        if (s.empty())
            FText.reset();
        else if (FText)
            FText->assign(s.data(), s.size());
        else
            FText = std::make_unique<std::string>(s);
    }
    void Set(std::string&& s) {
        if (s.empty())
            FText.reset();
        else if (FText)
            *FText = std::move(s);
        else
            FText = std::make_unique<std::string>(std::move(s));
    }

    static inline const std::string EmptyText{};
    std::unique_ptr<std::string> FText;
};

// Fails the build when a member is added: the saving rests on the object being nothing but the
// unique_ptr.
static_assert(sizeof(TCompactString) == sizeof(void*));

}  // namespace orvik
