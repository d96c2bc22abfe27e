#pragma once
// Elements of a configuration file that this build cannot read (a device type, a channel kind or a
// section whose code is not here, or a device whose settings failed to load): kept as they were
// read and written back unchanged on save, so that opening and saving a file never loses part of
// it.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/ConfigSpace.h"
#include "foundation/XmlUnit.h"

namespace orvik {

// One element with its attributes, text and children, copied out of the document it was read from.
class TKeptElement {
public:
    TKeptElement(const TXmlNode& element, std::size_t position);
    TXmlNode GetElement() const { return FDoc->document_element(); }
    // Where it stood: the index its object would have had in its list (the list's count when the
    // element was read). Saving writes it just before the object now at that index.
    std::size_t GetPosition() const { return FPosition; }
    // Appends the element to parent. The XML form gets an exact copy (every attribute in its order,
    // empty ones too, and the text). In the JSON form a collection is an array of objects: below an
    // array the element is an object of its attributes (its text as "#text") and children; below an
    // object it is an array, holding that object when the element has attributes or text, or else
    // one object per child element. parentIsArray tells which kind parent is in the JSON form.
    void Save(INode& parent, bool parentIsArray) const;

private:
    std::unique_ptr<TXmlDocument> FDoc;
    std::size_t FPosition;
};

// The kept elements of a configuration, by section ("devices", "channels", "opcdaservers", ...).
class TKeptElements {
public:
    void Keep(const std::string& section, const TXmlNode& element, std::size_t position);
    void Clear() { FElements.clear(); }
    bool IsEmpty() const { return FElements.empty(); }
    std::vector<const TKeptElement*> Get(const std::string& section) const;
    // Writes the kept elements of the section whose position is position (with last set, also
    // those past it) into the section's node, which is an array in the JSON form unless
    // sectionIsArray says otherwise.
    void SaveAt(const std::string& section, std::size_t position, bool last, INode& sectionNode,
                bool sectionIsArray = true) const;

private:
    struct TEntry {
        std::string Section;
        std::unique_ptr<TKeptElement> Element;
    };
    std::vector<TEntry> FElements;  // in the order they were read
};

}  // namespace orvik
