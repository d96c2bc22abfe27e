/*
 * Turns the sources XML into a tree of TSourceNode. ParseSourcesDocument finds root/sources and
 * AddChildren copies the elements below it in document order.
 */
#include "diagnostics/SourcesDocument.h"

#include <pugixml.hpp>

namespace orvik::diagnostics {

namespace {
// Iterates each level, recursing only to the bounded depth.
void AddChildren(const pugi::xml_node& parent, std::vector<TSourceNode>& out, int level) {
    // Counting starts at 1, so a group on level 32 is still added but its children are not.
    if (level > kMaxSourcesDepth) return;
    for (pugi::xml_node element = parent.first_child(); element; element = element.next_sibling()) {
        // Comments and text between elements are no nodes of the tree.
        if (element.type() != pugi::node_element) continue;
        TSourceNode node;
        node.Caption = element.attribute("caption").as_string();
        node.IsGroup = std::string_view(element.name()) == "group";
        if (node.IsGroup)
            AddChildren(element, node.Children, level + 1);
        else
            node.Name = element.attribute("name").as_string();
        out.push_back(std::move(node));
    }
}
}  // namespace

std::vector<TSourceNode> ParseSourcesDocument(std::string_view xmlText) {
    pugi::xml_document document;
    if (!document.load_buffer(xmlText.data(), xmlText.size(), pugi::parse_default, pugi::encoding_utf8))
        return {};
    // A lookup on an absent node gives an empty node again, so one test of the result covers both
    // names.
    const pugi::xml_node sources = document.child("root").child("sources");
    std::vector<TSourceNode> nodes;
    if (sources) AddChildren(sources, nodes, 1);
    return nodes;
}

}  // namespace orvik::diagnostics
