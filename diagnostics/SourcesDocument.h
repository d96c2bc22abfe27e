#pragma once
// The server's sources document as the log viewer's tree: groups that nest and sources named by
// the server, each with its caption.
#include <string>
#include <string_view>
#include <vector>

namespace orvik::diagnostics {

// Group nesting read at most; deeper elements are left out.
inline constexpr int kMaxSourcesDepth = 32;

struct TSourceNode {
    std::string Caption;  // empty when the element has none
    bool IsGroup = false;
    std::string Name;  // a source's name
    std::vector<TSourceNode> Children;
};

// The nodes under root/sources in document order; none when the text does not parse or either
// element is missing.
std::vector<TSourceNode> ParseSourcesDocument(std::string_view xmlText);

}  // namespace orvik::diagnostics
