#pragma once
// Attribute reads for loaders that read many keys of one element (a large configuration reads
// millions): each attribute is found once, mostly without comparing names.
#include <cstdint>

#include "foundation/XmlUnit.h"

namespace orvik {

// An element's attributes looked up in the order a loader reads them: each look-up tries the
// attribute after the one found last before it searches the element from its start, so keys read
// in their saved order cost one comparison each instead of one per attribute before them (a
// hundred-thousand-tag file reads millions). An element naming a key twice, which no save writes,
// may give the later of the two. The element must outlive the cursor, unchanged. One cursor serves
// every part of an element's load (a copy keeps a place to read from again).
class TAttributeCursor {
public:
    explicit TAttributeCursor(const TXmlNode& node) : FNode(node) {}
    // As AttributeText.
    const char* Text(const char* name);
    // True when the element surely has no attribute of that name (false: it may have one). A
    // loader skips a group of keys the element lacks at the cost of two bit tests a key.
    bool Lacks(const char* name);

private:
    void Index();

    TXmlNode FNode;
    pugi::xml_attribute FNext;
    // The element's names as bits of a small hash, taken at the first key not found next: most
    // keys a file leaves out are then known missing without a search.
    bool FIndexed = false;
    std::uint64_t FNames[4] = {0, 0, 0, 0};
};

// The typed reads below on a text already found (null: the attribute is missing), with the same
// rules.
std::int64_t AttributeTextInt(const char* text, std::int64_t def);
double AttributeTextFloat(const char* text, double def);
bool AttributeTextBool(const char* text, bool def);

}  // namespace orvik
