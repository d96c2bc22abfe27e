/*
 * Builds and searches the tree of dotted item IDs and produces the name lists that DA and HDA
 * browsing hand out. AddItemID splits an ID, makes its branches through NewBranch and hangs the
 * item below the last one; Find follows the same parts down again. The two list functions read the
 * finished tree, walking one level or, for a flat browse, all levels. Each branch owns its
 * children, so a node pointer lasts only until a branch above it is cleared or destroyed. Nothing
 * here locks, so callers must keep the tree unchanged while they use it.
 */
#include "servers/OpcNamespace.h"

#include <fmt/printf.h>

#include <optional>

#include "foundation/AuxilFunctions.h"
#include "servers/OpcServerTexts.h"

namespace orvik {

namespace {

constexpr HRESULT OpcInvalidFilter = MakeHResult(0xC0040009u);

// Works on code points, not bytes, so that a "?" in a mask takes one whole character.
// NextUtf8CodePoint moves pos forward, which is why the loop has no step of its own.
std::u32string UpperCodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(ToUpperCodePoint(NextUtf8CodePoint(text, pos)));
    return out;
}

}  // namespace

std::string TNamespaceNode::Path() const {
    std::vector<const TNamespaceNode*> chain;
    // The root is the node without a parent and adds no name. The chain runs from leaf to top, so
    // it is read backwards below.
    for (const TNamespaceNode* n = this; n && n->Parent(); n = n->Parent()) chain.push_back(n);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The delimiter goes before each name but the first, even an empty one: the ID "A." has
        // the parts "A" and "" and comes back as "A.".
        if (!path.empty() || it != chain.rbegin()) path += OpcPathDelimiter;
        path += (*it)->Name();
    }
    return path;
}

// An empty branch does not count as history. If the first child in name order is an item, its mark
// answers for the branch; if it is a branch, every child must be history.
bool TItemIdList::GetHistory() const {
    if (FChildren.empty()) return false;
    const TNamespaceNode& first = *FChildren.begin()->second;
    if (!first.IsBranch()) return first.GetHistory();
    for (const auto& [name, child] : FChildren)
        if (!child->GetHistory()) return false;
    return true;
}

// Looser than GetHistory: when the first child is a branch, one child branch that answers true is
// enough. Items answer false to this call, so an item's mark counts here only when it comes first.
bool TItemIdList::GetOneHistory() const {
    if (FChildren.empty()) return false;
    const TNamespaceNode& first = *FChildren.begin()->second;
    if (!first.IsBranch()) return first.GetHistory();
    for (const auto& [name, child] : FChildren)
        if (child->GetOneHistory()) return true;
    return false;
}

TItemIdList* TItemIdList::NewBranch(const std::string& name) {
    auto it = FChildren.find(name);
    if (name.empty() || (it != FChildren.end() && !it->second->IsBranch()))
        throw EOpcServer(fmt::sprintf(SOpcInvalidBranchName, name));
    // The check above has ruled out an item under this name, so the cast holds.
    if (it != FChildren.end()) return static_cast<TItemIdList*>(it->second.get());
    auto branch = std::make_unique<TItemIdList>(this, name);
    TItemIdList* result = branch.get();
    FChildren.emplace(name, std::move(branch));
    return result;
}

TNamespaceNode* TItemIdList::AddItemID(std::string_view itemId, TAccessRights rights, TVarType varType,
                                       const std::string& description, bool history, bool keepExisting) {
    std::vector<std::string> parts = ParseItemId(itemId);
    TItemIdList* branch = this;
    // "A.B.C" makes or reuses A and B and leaves C as the item name. If a later part throws,
    // branches made before it stay: "N.X..Y" leaves N and X behind.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) branch = branch->NewBranch(parts[i]);
    std::string& leaf = parts.back();
    if (auto it = branch->FChildren.find(leaf); it != branch->FChildren.end()) {
        // The node found may be a branch as well as an item. With keepExisting it is returned
        // unchanged, and the rights, type and description passed in are dropped.
        if (!keepExisting) throw Exception(fmt::sprintf(SOpcDuplicateItemId, leaf));
        return it->second.get();
    }
    auto item = std::make_unique<TNamespaceItem>(branch, leaf, rights, varType, description, history);
    TNamespaceNode* result = item.get();
    // The item took its copy of the name above; only now may leaf be moved away to become the key.
    branch->FChildren.emplace(std::move(leaf), std::move(item));
    return result;
}

// An empty path parses to one empty part, so it looks for a child with an empty name and does not
// return this branch itself.
TNamespaceNode* TItemIdList::Find(std::string_view path) const {
    const std::vector<std::string> parts = ParseItemId(path);
    const TItemIdList* branch = this;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto it = branch->FChildren.find(parts[i]);
        if (it == branch->FChildren.end()) return nullptr;
        if (i + 1 == parts.size()) return it->second.get();
        if (!it->second->IsBranch()) return nullptr;
        branch = static_cast<const TItemIdList*>(it->second.get());
    }
    return nullptr;
}

// The result always has at least one part, which AddItemID needs for its leaf: "" gives one empty
// part, and "A..B" gives "A", "" and "B".
std::vector<std::string> ParseItemId(std::string_view itemId) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = itemId.find(OpcPathDelimiter, start);
        parts.emplace_back(itemId.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

TNameMask::TNameMask(std::string_view mask) {
    // Upper-casing comes before parsing, so set bounds are folded too: "[a-c]" holds A to C, and
    // Matches folds the name the same way.
    const std::u32string m = UpperCodePoints(mask);
    for (std::size_t i = 0; i < m.size(); ++i) {
        TToken t{};
        switch (m[i]) {
            case U'*':
                // A run of stars is one star: the match then never revisits them.
                if (!FTokens.empty() && FTokens.back().Kind == TToken::TKind::Star) continue;
                t.Kind = TToken::TKind::Star;
                break;
            case U'?':
                t.Kind = TToken::TKind::Any;
                break;
            case U'[': {
                t.Kind = TToken::TKind::Set;
                ++i;
                if (i < m.size() && m[i] == U'!') {
                    t.Negate = true;
                    ++i;
                }
                // The first "]" closes the set, so it can't be a member.
                while (i < m.size() && m[i] != U']') {
                    char32_t lo = m[i], hi = lo;
                    // A dash makes a range only with a character other than "]" after it; "[a-]"
                    // holds A and the dash itself.
                    if (i + 2 < m.size() && m[i + 1] == U'-' && m[i + 2] != U']') {
                        hi = m[i + 2];
                        i += 2;
                    }
                    if (hi < lo) throw EOpcError(OpcInvalidFilter);
                    t.Ranges.emplace_back(lo, hi);
                    ++i;
                }
                // Refuses a set that is never closed, such as "[ab", and one without members, such
                // as "[]" or "[!]".
                if (i >= m.size() || t.Ranges.empty()) throw EOpcError(OpcInvalidFilter);
                break;
            }
            default:
                t.Kind = TToken::TKind::Char;
                t.Ch = m[i];
                break;
        }
        FTokens.push_back(std::move(t));
    }
}

bool TNameMask::Matches(std::string_view name) const {
    const std::u32string s = UpperCodePoints(name);
    auto one = [&](const TToken& t, char32_t c) {
        switch (t.Kind) {
            case TToken::TKind::Char:
                return t.Ch == c;
            case TToken::TKind::Any:
                return true;
            case TToken::TKind::Set: {
                bool in = false;
                for (const auto& [lo, hi] : t.Ranges) in = in || (c >= lo && c <= hi);
                // A negated set turns the result round: it takes the character when no range held
                // it.
                return in != t.Negate;
            }
            case TToken::TKind::Star:
                break;
        }
        return false;
    };
    // Every token but a star takes one character, so going back to the last star is enough: no
    // recursion, at most name length × mask length steps.
    std::size_t si = 0, ti = 0, starT = std::u32string::npos, starS = 0;
    while (si < s.size()) {
        if (ti < FTokens.size() && FTokens[ti].Kind == TToken::TKind::Star) {
            // The star first takes nothing; its token and the name position are kept for a retry.
            starT = ti++;
            starS = si;
        } else if (ti < FTokens.size() && one(FTokens[ti], s[si])) {
            ++ti;
            ++si;
        } else if (starT != std::u32string::npos) {
            // Lets the last star take one more character and retries behind it. "*AB" on "AAB": A
            // fits, B fails on the second A, so the star takes the first A and the rest fits.
            ti = starT + 1;
            si = ++starS;
        } else {
            return false;
        }
    }
    while (ti < FTokens.size() && FTokens[ti].Kind == TToken::TKind::Star) ++ti;
    // The whole mask must be used up: "A?" fails on "A", while "A*" passes because stars left over
    // may stand for nothing.
    return ti == FTokens.size();
}

bool FilterFunction(const std::string& filter, TAccessRights accessFilter, TVarType dataTypeFilter,
                    const std::string& name, TAccessRights rights, TVarType varType) {
    if (!filter.empty() && !TNameMask(filter).Matches(name)) return false;
    // One common bit is enough: filter 3 passes an item with rights 1, filter 2 does not.
    if (accessFilter.Mask != 0 && (accessFilter.Mask & rights.Mask) == 0) return false;
    if (dataTypeFilter != varEmpty && dataTypeFilter != varType) return false;
    return true;
}

namespace {

constexpr std::uint32_t BrowseBranches = 1, BrowseLeaves = 2, BrowseFlat = 3, BrowseItems = 4;

// Every item below list at any depth, each branch's children in name order.
template <typename F>
void ForEachItemBelow(const TItemIdList& list, F&& f) {
    // Depth first in name order: a branch's children are visited before its next sibling.
    std::function<void(const TItemIdList&)> walk = [&](const TItemIdList& branch) {
        // Both casts rest on IsBranch, which is true for TItemIdList and stays false for
        // TNamespaceItem.
        branch.ForEachChild([&](const TNamespaceNode& child) {
            if (child.IsBranch())
                walk(static_cast<const TItemIdList&>(child));
            else
                f(static_cast<const TNamespaceItem&>(child));
        });
    };
    walk(list);
}

}  // namespace

std::vector<std::string> ListOpcItems(const TItemIdList& list, std::uint32_t browseType,
                                      const std::string& filter, TVarType dataTypeFilter,
                                      TAccessRights accessFilter) {
    std::vector<std::string> names;
    // A bad mask fails the browse even when nothing is there to test.
    const std::optional<TNameMask> mask = filter.empty() ? std::nullopt : std::optional<TNameMask>(filter);
    auto passes = [&](const std::string& name, TAccessRights rights, TVarType type) {
        if (mask && !mask->Matches(name)) return false;
        // The mask was parsed once and tested above, so an empty filter is passed on to avoid
        // parsing it again for each item.
        return FilterFunction({}, accessFilter, dataTypeFilter, name, rights, type);
    };
    if (browseType == BrowseFlat) {
        ForEachItemBelow(list, [&](const TNamespaceItem& item) {
            if (item.GetHistory()) return;
            // A flat browse tests the mask against the full path, and a star crosses delimiters:
            // "A.*" takes "A.B.C". A leaf browse tests the bare name.
            std::string path = item.Path();
            if (passes(path, item.AccessRights(), item.VarType())) names.push_back(std::move(path));
        });
        return names;
    }
    list.ForEachChild([&](const TNamespaceNode& child) {
        if (child.GetHistory()) return;
        if (browseType == BrowseBranches && child.IsBranch()) {
            // Branches have no rights or type, so only the mask applies to them.
            if (!mask || mask->Matches(child.Name())) names.push_back(child.Name());
        } else if (browseType == BrowseLeaves && !child.IsBranch()) {
            const auto& item = static_cast<const TNamespaceItem&>(child);
            if (passes(item.Name(), item.AccessRights(), item.VarType())) names.push_back(item.Name());
        }
    });
    return names;
}

std::vector<std::string> ListOpcHistoryItems(const TItemIdList& list, std::uint32_t browseType) {
    std::vector<std::string> names;
    if (browseType == BrowseFlat) {
        ForEachItemBelow(list, [&](const TNamespaceItem& item) {
            if (item.GetHistory()) names.push_back(item.Path());
        });
        return names;
    }
    list.ForEachChild([&](const TNamespaceNode& child) {
        // A branch with both live and history branches below it can show up here and in the DA
        // list, since DA hides it only when GetHistory is true. A browse type outside 1 to 4 gives
        // an empty list.
        if (browseType == BrowseBranches ? child.IsBranch() && child.GetOneHistory()
                                         : (browseType == BrowseLeaves || browseType == BrowseItems) &&
                                               !child.IsBranch() && child.GetHistory())
            names.push_back(child.Name());
    });
    return names;
}

}  // namespace orvik
