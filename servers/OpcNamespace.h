#pragma once
// The browse tree the OPC clients walk: branches named by the parts of the item IDs, items as
// leaves, with the name masks and the lists the DA and HDA browsers hand out.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Exceptions.h"
#include "foundation/Variants.h"
#include "servers/OpcUtils.h"

namespace orvik {

// The error that carries an HRESULT through the OPC engine: every interface method answers it.
class EOpcError : public EComError {
public:
    explicit EOpcError(HRESULT code) : EComError(code) {}
};

// The engine's error without a code of its own.
class EOpcServer : public Exception {
public:
    using Exception::Exception;
};

inline constexpr char OpcPathDelimiter = '.';

class TItemIdList;

class TNamespaceNode {
public:
    TNamespaceNode(TItemIdList* parent, std::string name) : FParent(parent), FName(std::move(name)) {}
    virtual ~TNamespaceNode() = default;
    TNamespaceNode(const TNamespaceNode&) = delete;
    TNamespaceNode& operator=(const TNamespaceNode&) = delete;

    // The history test: DA browsing leaves out what GetHistory marks, HDA browsing lists it.
    virtual bool GetHistory() const = 0;
    virtual bool GetOneHistory() const = 0;
    virtual bool IsBranch() const { return false; }

    const std::string& Name() const { return FName; }
    TItemIdList* Parent() const { return FParent; }
    // The names from below the root down to this node joined by the delimiter; empty for the root.
    std::string Path() const;

private:
    TItemIdList* FParent;
    std::string FName;
};

class TNamespaceItem : public TNamespaceNode {
public:
    TNamespaceItem(TItemIdList* parent, std::string name, TAccessRights rights, TVarType varType,
                   std::string description, bool history)
        : TNamespaceNode(parent, std::move(name)),
          FAccessRights(rights),
          FVarType(varType),
          FDescription(std::move(description)),
          FHistory(history) {}
    bool GetHistory() const override { return FHistory; }
    bool GetOneHistory() const override { return false; }
    TAccessRights AccessRights() const { return FAccessRights; }
    TVarType VarType() const { return FVarType; }
    const std::string& Description() const { return FDescription; }

private:
    TAccessRights FAccessRights;
    TVarType FVarType;
    std::string FDescription;
    bool FHistory;
};

// A branch; children sorted by name, case-sensitive.
class TItemIdList : public TNamespaceNode {
public:
    explicit TItemIdList(TItemIdList* parent = nullptr, std::string name = {})
        : TNamespaceNode(parent, std::move(name)) {}

    bool GetHistory() const override;
    bool GetOneHistory() const override;
    bool IsBranch() const override { return true; }

    // Places the item below this branch, making the branches its ID names. A leaf name already used
    // raises "Duplicate Item Id %s" unless keepExisting, which gives the node already there.
    TNamespaceNode* AddItemID(std::string_view itemId, TAccessRights rights, TVarType varType,
                              const std::string& description, bool history, bool keepExisting);
    // The child branch of that name, made when missing; an empty name or one an item uses raises
    // EOpcServer "%s is an invalid branch name".
    TItemIdList* NewBranch(const std::string& name);
    // The node at path below this branch, or null.
    TNamespaceNode* Find(std::string_view path) const;
    void Clear() { FChildren.clear(); }

    std::size_t ChildCount() const { return FChildren.size(); }
    // Each child in name order.
    template <typename F>
    void ForEachChild(F&& f) const {
        for (const auto& [name, child] : FChildren) f(*child);
    }

private:
    std::map<std::string, std::unique_ptr<TNamespaceNode>, std::less<>> FChildren;
};

// The parts of an item ID between delimiters, empty parts included.
std::vector<std::string> ParseItemId(std::string_view itemId);

// A file mask compared without regard to case: "*", "?" and character sets in brackets ("[a-c]",
// "[!x]"). An invalid mask raises the OPC error OPC_E_INVALIDFILTER.
class TNameMask {
public:
    explicit TNameMask(std::string_view mask);
    bool Matches(std::string_view name) const;

private:
    struct TToken {
        enum class TKind : std::uint8_t { Char, Any, Star, Set } Kind;
        char32_t Ch = 0;
        std::vector<std::pair<char32_t, char32_t>> Ranges;
        bool Negate = false;
    };
    std::vector<TToken> FTokens;
};

// The DA browse test: the mask (when not empty), a shared right with accessFilter (when not 0), the
// type (when dataTypeFilter is not VT_EMPTY).
bool FilterFunction(const std::string& filter, TAccessRights accessFilter, TVarType dataTypeFilter,
                    const std::string& name, TAccessRights rights, TVarType varType);

// The names a DA browse of list gives, in tree order (browse type 1 branches, 2 leaves, 3 flat).
std::vector<std::string> ListOpcItems(const TItemIdList& list, std::uint32_t browseType,
                                      const std::string& filter, TVarType dataTypeFilter,
                                      TAccessRights accessFilter);

// The names an HDA browse of list gives (1 branches, 2 leaves, 3 flat, 4 items).
std::vector<std::string> ListOpcHistoryItems(const TItemIdList& list, std::uint32_t browseType);

}  // namespace orvik
