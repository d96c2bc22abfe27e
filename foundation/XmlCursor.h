#pragma once
// Attribute reads for loaders that read many keys of one element (a large configuration reads
// millions): each attribute is found once, mostly without comparing names.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/XmlUnit.h"

namespace orvik {

// Names a loader asks an element for as a group (keys it skips together when the element has none
// of them).
class TAttributeNameSet {
public:
    void Add(const char* name);

private:
    friend class TAttributeCursor;
    std::vector<const char*> FNames;
    std::uint64_t FBits[4] = {0, 0, 0, 0};
};

// An element's attributes looked up in the order a loader reads them: each look-up tries the
// attribute after the one found last before it searches the element from its start, so keys read
// in their saved order cost one comparison each instead of one per attribute before them (a
// hundred-thousand-tag file reads millions). An element naming a key twice, which no save writes,
// may give the later of the two. The element must outlive the cursor, unchanged. One cursor serves
// every part of an element's load (a copy keeps a place to read from again).
//
// The element's attributes are listed once, at the first look-up: the parser's accessors are calls
// into its library, and a list read in place costs a few instructions a key.
class TAttributeCursor {
public:
    explicit TAttributeCursor(const TXmlNode& node) : FNode(node) {}
    // As AttributeText.
    const char* Text(const char* name) {
        if (!FListed) List();
        const TItem* items = Items();
        if (FNext < FCount && SameName(items[FNext].Name, name)) return items[FNext++].Value;
        if (!MayHave(name)) return nullptr;
        // Keys read in order with some skipped are found a few places on; the rest from the start.
        for (std::size_t i = FNext; i < FCount; ++i)
            if (SameName(items[i].Name, name)) {
                FNext = i + 1;
                return items[i].Value;
            }
        for (std::size_t i = 0; i < FNext && i < FCount; ++i)
            if (SameName(items[i].Name, name)) {
                FNext = i + 1;
                return items[i].Value;
            }
        return nullptr;
    }
    // True when the element has no attribute of that name. A loader skips a group of keys the
    // element lacks at the cost of a bit test a key.
    bool Lacks(const char* name) {
        if (!FListed) List();
        if (!MayHave(name)) return true;
        const TItem* items = Items();
        for (std::size_t i = 0; i < FCount; ++i)
            if (SameName(items[i].Name, name)) return false;
        return true;
    }

    // True when the element has none of the names: one test for most elements.
    bool LacksAll(const TAttributeNameSet& names) {
        if (!FListed) List();
        if (!((FNames[0] & names.FBits[0]) | (FNames[1] & names.FBits[1]) | (FNames[2] & names.FBits[2]) |
              (FNames[3] & names.FBits[3])))
            return true;
        for (const char* name : names.FNames)
            if (!Lacks(name)) return false;
        return true;
    }

private:
    friend class TAttributeNameSet;
    struct TItem {
        const char* Name = nullptr;
        const char* Value = nullptr;
    };
    // Elements of up to this many attributes (every tag and device a save writes without MQTT
    // keys) are listed without an allocation.
    static constexpr std::size_t InlineItems = 32;

    // One of 256 bits stands for a name, from its first three letters: names an element leaves out
    // are then mostly known missing without a search.
    static unsigned NameBit(const char* name) {
        const auto a = static_cast<unsigned char>(name[0]);
        if (!a) return 0;
        const auto b = static_cast<unsigned char>(name[1]);
        const unsigned c = b ? static_cast<unsigned char>(name[2]) : 0u;
        // Weights under which a tag's saved keys and the MQTT and scale keys it usually leaves out
        // take bits of their own.
        return (a + b * 3u + c * 11u) & 255u;
    }
    static bool SameName(const char* a, const char* b) {
        while (*a && *a == *b) ++a, ++b;
        return *a == *b;
    }
    bool MayHave(const char* name) const {
        const unsigned bit = NameBit(name);
        return (FNames[bit >> 6] >> (bit & 63u)) & 1u;
    }
    const TItem* Items() const { return FMore.empty() ? FInline : FMore.data(); }
    void List() {
        FListed = true;
        if (!FNode) return;
        for (pugi::xml_attribute a = FNode.first_attribute(); a; a = a.next_attribute()) {
            const TItem item{a.name(), a.value()};
            if (FCount < InlineItems) {
                FInline[FCount] = item;
            } else {
                if (FMore.empty()) FMore.assign(FInline, FInline + FCount);
                FMore.push_back(item);
            }
            ++FCount;
            const unsigned bit = NameBit(item.Name);
            FNames[bit >> 6] |= std::uint64_t{1} << (bit & 63u);
        }
    }

    TXmlNode FNode;
    bool FListed = false;
    std::size_t FCount = 0;
    // The attribute after the one found last.
    std::size_t FNext = 0;
    std::uint64_t FNames[4] = {0, 0, 0, 0};
    TItem FInline[InlineItems];
    // Every attribute of a larger element.
    std::vector<TItem> FMore;
};

inline void TAttributeNameSet::Add(const char* name) {
    FNames.push_back(name);
    const unsigned bit = TAttributeCursor::NameBit(name);
    FBits[bit >> 6] |= std::uint64_t{1} << (bit & 63u);
}

// The typed reads below on a text already found (null: the attribute is missing), with the same
// rules.
std::int64_t AttributeTextInt(const char* text, std::int64_t def);
double AttributeTextFloat(const char* text, double def);
bool AttributeTextBool(const char* text, bool def);

}  // namespace orvik
