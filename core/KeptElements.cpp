#include "core/KeptElements.h"

namespace orvik {

namespace {
void SaveElement(const TXmlNode& element, INode& node, bool nodeIsArray) {
    for (const pugi::xml_attribute attribute : element.attributes())
        node.AppendString(attribute.name(), attribute.value());
    for (const TXmlNode child : element.children()) {
        if (child.type() != pugi::node_element) continue;
        INodePtr childNode = nodeIsArray ? node.AppendNode(child.name()) : node.AppendArray(child.name());
        if (childNode) SaveElement(child, *childNode, !nodeIsArray);
    }
}
}  // namespace

TKeptElement::TKeptElement(const TXmlNode& element, std::size_t position)
    : FDoc(std::make_unique<TXmlDocument>()), FPosition(position) {
    FDoc->append_copy(element);
}

void TKeptElement::Save(INode& parent, bool parentIsArray) const {
    const TXmlNode element = GetElement();
    INodePtr node = parentIsArray ? parent.AppendNode(element.name()) : parent.AppendArray(element.name());
    if (node) SaveElement(element, *node, !parentIsArray);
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

void TKeptElements::SaveAt(const std::string& section, std::size_t position, bool last, INode& sectionNode) const {
    for (const TEntry& entry : FElements) {
        if (entry.Section != section) continue;
        const std::size_t p = entry.Element->GetPosition();
        if (p == position || (last && p > position)) entry.Element->Save(sectionNode, true);
    }
}

}  // namespace orvik
