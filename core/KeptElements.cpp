/*
 * Keeps copies of XML elements under a section name, together with their positions, and writes
 * them back when that section is saved. Each copy sits in a document of its own and so does not
 * depend on the tree it came from. Saving first offers the target a direct XML copy; if the target
 * does not take it, the element is rebuilt from objects and arrays.
 */
#include "core/KeptElements.h"

namespace orvik {

namespace {
constexpr const char* JsonTextKey = "#text";

bool IsText(const TXmlNode& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// Joins only the direct text pieces: <a>x<b/>y</a> gives "xy".
std::string TextOf(const TXmlNode& element) {
    std::string text;
    for (const TXmlNode child : element.children())
        if (IsText(child)) text += child.value();
    return text;
}

// One element still to be written into a node of the JSON form.
struct TPending {
    // A pugi node is a handle that owns nothing, so the source document must outlive the work
    // list.
    TXmlNode Element;
    INodePtr Target;
    bool TargetIsArray;
};

// The children are pushed last first so that they are taken, and appended, in their order.
void PushChildren(std::vector<TPending>& pending, const TXmlNode& element, const INodePtr& target,
                  bool targetIsArray) {
    for (TXmlNode child = element.last_child(); child; child = child.previous_sibling())
        if (child.type() == pugi::node_element) pending.push_back({child, target, targetIsArray});
}

void FillObject(std::vector<TPending>& pending, const TXmlNode& element, const INodePtr& object) {
    for (const pugi::xml_attribute attribute : element.attributes())
        object->AppendString(attribute.name(), attribute.value());
    if (const std::string text = TextOf(element); !text.empty()) object->AppendString(JsonTextKey, text);
    PushChildren(pending, element, object, false);
}

// A work list instead of recursion: no nesting depth can exhaust the stack.
void SaveJson(const TXmlNode& element, INode& parent, bool parentIsArray) {
    std::vector<TPending> pending;
    const auto place = [&pending](const TXmlNode& e, INode& target, bool targetIsArray) {
        if (targetIsArray) {
            if (INodePtr object = target.AppendNode(e.name())) FillObject(pending, e, object);
            return;
        }
        // Under an object, an element becomes an array of its own name. <list><item a="1"/></list>
        // gives the array "list" holding one object with "a" set to "1".
        INodePtr array = target.AppendArray(e.name());
        if (!array) return;
        // An array has no place for attributes or text, so they go into a single object inside it,
        // and the children follow them there.
        if (e.first_attribute() || !TextOf(e).empty()) {
            if (INodePtr object = array->AppendNode(e.name())) FillObject(pending, e, object);
        } else {
            PushChildren(pending, e, array, true);
        }
    };
    place(element, parent, parentIsArray);
    while (!pending.empty()) {
        // Taken out before the pop, because place pushes onto the same vector and a reference into
        // it would not survive.
        const TPending item = std::move(pending.back());
        pending.pop_back();
        place(item.Element, *item.Target, item.TargetIsArray);
    }
}
}  // namespace

TKeptElement::TKeptElement(const TXmlNode& element, std::size_t position)
    : FDoc(std::make_unique<TXmlDocument>()), FPosition(position) {
    FDoc->append_copy(element);
}

void TKeptElement::Save(INode& parent, bool parentIsArray) const {
    if (parent.AppendXmlCopy(GetElement())) return;
    SaveJson(GetElement(), parent, parentIsArray);
}

void TKeptElements::Keep(const std::string& section, const TXmlNode& element, std::size_t position) {
    FElements.push_back({section, std::make_unique<TKeptElement>(element, position)});
}

std::vector<const TKeptElement*> TKeptElements::Get(const std::string& section) const {
    std::vector<const TKeptElement*> out;
    for (const TEntry& entry : FElements)
        if (entry.Section == section) out.push_back(entry.Element.get());
    return out;
}

void TKeptElements::SaveAt(const std::string& section, std::size_t position, bool last, INode& sectionNode,
                           bool sectionIsArray) const {
    for (const TEntry& entry : FElements) {
        if (entry.Section != section) continue;
        const std::size_t p = entry.Element->GetPosition();
        // With last set, positions beyond the current one are written too, so elements kept past
        // the section's present end are not lost. At position 2, for example, one kept at 5 is
        // written as well. Elements come out in the order they were kept, not sorted by position.
        if (p == position || (last && p > position)) entry.Element->Save(sectionNode, sectionIsArray);
    }
}

}  // namespace orvik
