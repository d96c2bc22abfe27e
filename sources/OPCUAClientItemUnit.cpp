/*
 * Builds the tree of browsed OPC UA nodes from XML and keeps the hook used for browse questions.
 * LoadGroupNode walks the group elements recursively and hands value elements to LoadValueNode;
 * both take the node identifier from GetNodeIdInfo. An element with missing or out-of-range data
 * yields null and is left out, while its siblings still load. The hook is shared state, reached
 * only under its mutex.
 */
#include "sources/OPCUAClientItemUnit.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace orvik {

namespace {

constexpr std::int64_t NoIndex = 65535;
constexpr std::int64_t NoIdType = -1;
constexpr std::int64_t NoNumericIdent = -1;
constexpr std::int64_t NoAccessLevel = 255;
constexpr std::int64_t NoType = -1;

// Guards GHook. The mutex is not recursive, so a hook called with it held would deadlock on
// setting a new hook.
std::mutex GHookLock;
TBrowseQuestionHook GHook;

bool IsElement(const TXmlNode& node, const char* name) {
    return node.type() == pugi::node_element && std::strcmp(node.name(), name) == 0;
}

}  // namespace

std::string UntrustedCertificateQuestion(const std::string& description) {
    return OPCUABrowseTexts::UntrustedHead + description + OPCUABrowseTexts::UntrustedTail;
}

void SetBrowseQuestionHook(TBrowseQuestionHook hook) {
    std::lock_guard g(GHookLock);
    GHook = std::move(hook);
}

// A copy, so the hook runs unlocked.
TBrowseQuestionHook GetBrowseQuestionHook() {
    std::lock_guard g(GHookLock);
    return GHook;
}

// Leaves varType untouched when the code is not in the table: 12 gives varDate, 13 gives false.
// Comparing in 64 bits keeps a huge code from wrapping onto a valid one.
bool UaBrowseTypeToVarType(std::int64_t code, std::uint16_t& varType) {
    static constexpr std::pair<std::int64_t, TVarType> Table[] = {
        {0, varBoolean}, {1, varShortInt}, {2, varByte},  {3, varSmallint},   {4, varWord},
        {5, varInteger}, {6, varLongWord}, {7, varInt64}, {8, varUInt64},     {9, varSingle},
        {10, varDouble}, {11, varOleStr},  {12, varDate}, {20, varLocalText}, {130, varUnixTime}};
    for (const auto& [from, to] : Table)
        if (from == code) {
            varType = to;
            return true;
        }
    return false;
}

// ---- branches ----

TOPCUAItemsGroup::TOPCUAItemsGroup(std::string browseID, TOPCItemsGroup* parent, const TUaNodeFields& node)
    : TOPCItemsGroup(std::move(browseID), std::string(), parent),
      FIndex(node.Index),
      FIdType(node.IdType),
      FIdent(node.Ident) {}

// Any type other than numeric is treated as a string. That holds for loaded branches, since
// GetNodeIdInfo lets only these two types through and stores the identifier in the matching
// variant form.
void TOPCUAItemsGroup::GetNodeId(TUaNodeId& id) const {
    if (FIdType != UaIdNumeric)
        id = MakeStringNodeId(FIndex, FIdent.AsString());
    else
        id = MakeNumericNodeId(FIndex, static_cast<std::uint32_t>(FIdent.AsUInt64()));
}

// Returns null for a branch without a usable name or node identifier, and everything below it is
// dropped with it. A branch whose children were all refused is still returned, just empty.
std::unique_ptr<TOPCUAItemsGroup> TOPCUAItemsGroup::LoadGroupNode(const TXmlNode& node,
                                                                  std::uint32_t oneLevel) {
    // Zero means a whole-tree read, where a childless branch has nothing to show. In a one-level
    // read it is kept, as its contents may simply not have been read yet.
    if (oneLevel == 0 && !node.first_child()) return nullptr;
    const std::string name = GetAttributeValue(node, "name", "");
    TUaNodeFields fields;
    if (name.empty() || !TOPCUAItem::GetNodeIdInfo(node, fields)) return nullptr;
    auto group = std::make_unique<TOPCUAItemsGroup>(name, nullptr, fields);
    // A branch of a whole-tree read holds everything below it: browsed again when it is opened or
    // picked, it would list its contents twice.
    group->FReaden = oneLevel == 0;
    for (TXmlNode child = node.first_child(); child; child = child.next_sibling())
        if (IsElement(child, "value"))
            if (auto item = TOPCUAItem::LoadValueNode(child)) group->AddItem(std::move(item));
    // A second pass, so values are added before subgroups however the XML mixes them. Each
    // subgroup was built without a parent and gets it here; the pointer stays good because moving
    // the unique_ptr does not move the group.
    for (TXmlNode child = node.first_child(); child; child = child.next_sibling())
        if (IsElement(child, "group"))
            if (auto sub = LoadGroupNode(child, oneLevel))
                group->AddGroup(std::move(sub))->FParentGroup = group.get();
    return group;
}

// ---- items ----

TOPCUAItem::TOPCUAItem(std::string browseID, std::string itemID, std::string description,
                       std::uint16_t dataType, TTagAccessType access, const TUaNodeFields& node)
    : TOPCItem(std::move(browseID), std::move(itemID), std::move(description), dataType, access),
      FIndex(node.Index),
      FIdType(node.IdType),
      FIdent(node.Ident) {}

// Fills fields only once every check has passed, so on false the caller's record is unchanged.
bool TOPCUAItem::GetNodeIdInfo(const TXmlNode& node, TUaNodeFields& fields) {
    const std::int64_t index = GetAttributeInt(node, "index", NoIndex);
    // Namespace indexes are 16-bit; 65535 is the mark of none.
    if (index < 0 || index >= NoIndex) return false;
    const std::int64_t idType = GetAttributeInt(node, "idtype", NoIdType);
    if (idType == UaIdNumeric) {
        // Read as 64 bits so the range test comes before narrowing; 4294967296 cast straight to 32
        // bits would become node 0.
        const std::int64_t ident = GetAttributeInt(node, "ident", NoNumericIdent);
        // Numeric identifiers are unsigned 32-bit.
        if (ident == NoNumericIdent || ident < 0 || ident > 0xFFFFFFFFll) return false;
        fields.Ident = TVariant(static_cast<std::uint32_t>(ident));
    } else if (idType == UaIdString) {
        const std::string ident = GetAttributeValue(node, "ident", "");
        if (ident.empty()) return false;
        fields.Ident = TVariant(ident);
    } else {
        return false;
    }
    fields.Index = static_cast<std::uint16_t>(index);
    fields.IdType = static_cast<std::uint32_t>(idType);
    return true;
}

// Name, node identifier, browse, access level and type are all required; only the description may
// be missing.
std::unique_ptr<TOPCUAItem> TOPCUAItem::LoadValueNode(const TXmlNode& node) {
    const std::string name = GetAttributeValue(node, "name", "");
    TUaNodeFields fields;
    if (name.empty() || !GetNodeIdInfo(node, fields)) return nullptr;
    const std::string browse = GetAttributeValue(node, "browse", "");
    if (browse.empty()) return nullptr;
    const std::int64_t level = GetAttributeInt(node, "accesslevel", NoAccessLevel);
    if (level == NoAccessLevel) return nullptr;
    TTagAccessType access;
    // Only the two lowest bits count, 1 for read and 2 for write. Level 5 is therefore read-only,
    // while level 4 allows neither and the item is dropped.
    switch (level & 3) {
        case 1:
            access = TTagAccessType::atRead;
            break;
        case 2:
            access = TTagAccessType::atWrite;
            break;
        case 3:
            access = TTagAccessType::atFull;
            break;
        default:
            return nullptr;
    }
    std::uint16_t varType = 0;
    // A missing type arrives as -1, which the table does not hold, so it is refused like an
    // unknown code.
    if (!UaBrowseTypeToVarType(GetAttributeInt(node, "type", NoType), varType)) return nullptr;
    // The name attribute becomes the browse ID and the browse attribute the item ID, the reverse
    // of what the attribute names suggest.
    return std::make_unique<TOPCUAItem>(name, browse, GetAttributeValue(node, "desc", ""), varType, access,
                                        fields);
}

}  // namespace orvik
