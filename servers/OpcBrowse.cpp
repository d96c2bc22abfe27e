/*
 * Answers browse calls by walking the item server's tree and turning its nodes into names, paths
 * and element records. The DA 2.0 calls share one piece of state, the position kept on the client
 * as a path: ChangeBrowsePosition writes it, and InitBrowsing gives the branch that
 * BrowseOPCItemIDs and GetItemID then work from. Browse takes no client and carries its progress
 * in the continuation point alone. Each walk holds the server list lock and copies out strings, so
 * nothing handed to a caller points into the tree.
 */
#include "servers/OpcBrowse.h"

#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "com/ComObjects.h"
#include "servers/OpcEnumerators.h"
#include "servers/OpcItemProperties.h"

namespace orvik::OpcBrowse {

namespace {

bool Hierarchical(const TOpcItemServer& server) {
    return server.GetServerOption(static_cast<int>(TOpcServerOption::HierarchicalBrowsing));
}

// The branch at path below list, or null when there is none (or an item is there).
TItemIdList* BranchAt(const TItemIdList& list, const std::string& path) {
    TNamespaceNode* node = list.Find(path);
    // IsBranch must be asked before the downcast: static_cast checks nothing at run time, and the
    // path may lead to an item.
    return node && node->IsBranch() ? static_cast<TItemIdList*>(node) : nullptr;
}

// A continuation point is the index of the next child, in decimal as this server hands it out.
std::uint32_t ContinuationIndex(const std::string& point) {
    std::uint32_t index = 0;
    const char* end = point.data() + point.size();
    const auto [ptr, ec] = std::from_chars(point.data(), end, index);
    // Both tests are needed. from_chars stops quietly at the first character that is no digit, so
    // "1x" gives 1 with ptr short of the end; "x" and "4294967296", one above the 32-bit maximum,
    // set ec instead.
    if (ec != std::errc{} || ptr != end) throw EOpcError(OPC_E_INVALIDCONTINUATIONPOINT);
    return index;
}

}  // namespace

HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType) {
    if (!nameSpaceType) return E_POINTER;
    *nameSpaceType = OPC_NS_HIERARCHIAL;
    // The output already holds a defined value here, so a throw from the option query leaves that
    // beside the failure code.
    return ComBoundary([&] {
        *nameSpaceType = Hierarchical(OpcItemServer()) ? OPC_NS_HIERARCHIAL : OPC_NS_FLAT;
        return S_OK;
    });
}

// Works out the target first and writes BrowsePosition last, so a refused move stores nothing.
// From "Dev1.G", going down to the item "T0" leaves target null and the position at "Dev1.G".
HRESULT ChangeBrowsePosition(TOpcClientBase& client, OPCBROWSEDIRECTION direction, const std::string& name) {
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        if (!Hierarchical(server)) return E_FAIL;
        // The direction is the client's own number and need not be one of the three the switch
        // knows; 4, for one, ends here.
        if (direction < OPC_BROWSE_UP || direction > OPC_BROWSE_TO) return E_INVALIDARG;
        // Held until the path is copied, because position and target refer to nodes of the tree.
        std::lock_guard g(server.ServerListLock());
        const TItemIdList& position = server.InitBrowsing(client);
        const TItemIdList* target = nullptr;
        switch (direction) {
            case OPC_BROWSE_UP:
                if (!position.Parent()) return E_FAIL;
                target = position.Parent();
                break;
            case OPC_BROWSE_DOWN:
                if (name.empty()) return E_INVALIDARG;
                target = BranchAt(position, name);
                break;
            case OPC_BROWSE_TO:
                target = name.empty() ? &server.RootNode() : BranchAt(server.RootNode(), name);
                break;
        }
        // Null comes from BranchAt alone: the name led nowhere or to an item. Going up from the
        // root has already been answered with E_FAIL.
        if (!target) return E_INVALIDARG;
        client.BrowsePosition = target->Path();
        return S_OK;
    });
}

HRESULT BrowseOPCItemIDs(TOpcClientBase& client, OPCBROWSETYPE browseType, const std::string& filterCriteria,
                         VARTYPE dataTypeFilter, DWORD accessRightsFilter, IEnumString** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return ComBoundary([&]() -> HRESULT {
        if (browseType < OPC_BRANCH || browseType > OPC_FLAT) return E_INVALIDARG;
        // The two rights are the bits 1 and 2, so a value above 3 carries a bit that is neither: 4
        // is refused, 0 to 3 pass.
        if (accessRightsFilter > (OPC_READABLE | OPC_WRITEABLE)) return E_INVALIDARG;
        TOpcItemServer& server = OpcItemServer();
        std::vector<std::string> names;
        {
            // The inner scope releases the lock as soon as the names are copied, before the
            // enumerator is made.
            std::lock_guard g(server.ServerListLock());
            names = ListOpcItems(server.InitBrowsing(client), browseType, filterCriteria, dataTypeFilter,
                                 NativeAccessRights(accessRightsFilter));
        }
        // Must be read before the move, which leaves names in no state to be asked.
        const bool empty = names.empty();
        const HRESULT hr = CreateStringsEnumerator(std::move(names), enumerator);
        if (FAILED(hr)) return hr;
        return empty ? S_FALSE : S_OK;
    });
}

HRESULT GetItemID(TOpcClientBase& client, const std::string* itemDataID, std::string* itemID) {
    if (!itemID) return E_POINTER;
    itemID->clear();
    if (!itemDataID) return S_OK;
    return ComBoundary([&]() -> HRESULT {
        TOpcItemServer& server = OpcItemServer();
        std::lock_guard g(server.ServerListLock());
        const TItemIdList& position = server.InitBrowsing(client);
        if (itemDataID->empty()) {
            *itemID = position.Path();
            return S_OK;
        }
        // Without a hierarchy the name has to be a full ID already, so it is only checked to exist
        // and handed back as given.
        if (!Hierarchical(server)) {
            if (!server.RootNode().Find(*itemDataID)) return E_INVALIDARG;
            *itemID = *itemDataID;
            return S_OK;
        }
        // The position wins over the root. At "Dev1.G" the name "T0" is found below it, while
        // "Dev1.G.T1" is not and is then found from the root.
        const TNamespaceNode* node = position.Find(*itemDataID);
        if (!node) node = server.RootNode().Find(*itemDataID);
        if (!node) return E_INVALIDARG;
        *itemID = node->Path();
        return S_OK;
    });
}

HRESULT Browse(const std::string& itemID, std::string* continuationPoint, DWORD maxElementsReturned,
               OPCBROWSEFILTER browseFilter, const std::string& elementNameFilter, BOOL returnAllProperties,
               BOOL returnPropertyValues, std::span<const DWORD> propertyIDs, BOOL* moreElements,
               std::vector<OPCBROWSEELEMENT>* browseElements) {
    // Continuation is told by the point alone.
    if (moreElements) *moreElements = 0;
    if (browseElements) browseElements->clear();
    if (!browseElements) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        if (browseFilter < OPC_BROWSE_FILTER_ALL || browseFilter > OPC_BROWSE_FILTER_ITEMS)
            return E_INVALIDARG;
        std::uint32_t start = 0;
        if (continuationPoint) {
            // Parsed before it is cleared, so a malformed point throws with the client's text
            // still in place. A good one is cleared and set again only when children are left
            // over.
            if (!continuationPoint->empty()) start = ContinuationIndex(*continuationPoint);
            continuationPoint->clear();
        }
        const std::optional<TNameMask> mask =
            elementNameFilter.empty() ? std::nullopt : std::optional<TNameMask>(elementNameFilter);

        // Copies of what the page needs from a node. Index is the child's place among all children
        // of the branch, not among those that passed the filters.
        struct TChild {
            std::string Name, Path;
            bool Branch;
            std::size_t Index;
        };
        // The children are taken under the lock; the items' properties are read after it.
        std::vector<TChild> children;
        {
            TOpcItemServer& server = OpcItemServer();
            std::lock_guard g(server.ServerListLock());
            const TItemIdList* list = &server.RootNode();
            if (!itemID.empty()) {
                const TNamespaceNode* node = list->Find(itemID);
                if (!node) return OPC_E_UNKNOWNITEMID;
                // An item has no children to list.
                if (!node->IsBranch()) return E_INVALIDARG;
                list = static_cast<const TItemIdList*>(node);
            }
            std::size_t index = 0;
            list->ForEachChild([&](const TNamespaceNode& child) {
                // Counted before any filter, so that a point names the same child as long as the
                // branch is unchanged. A start past the last child skips them all and gives an
                // empty page with S_OK.
                const std::size_t at = index++;
                if (at < start) return;
                if (browseFilter == OPC_BROWSE_FILTER_BRANCHES && !child.IsBranch()) return;
                if (browseFilter == OPC_BROWSE_FILTER_ITEMS && child.IsBranch()) return;
                if (mask && !mask->Matches(child.Name())) return;
                children.push_back({child.Name(), child.Path(), child.IsBranch(), at});
            });
        }
        std::size_t count = children.size();
        if (maxElementsReturned != 0 && maxElementsReturned < count) {
            count = maxElementsReturned;
            // children[count] exists because count is below the size. Its own Index is used, not
            // start plus count, as filtered children leave gaps: with matches at 0, 3 and 7 and a
            // limit of 2 the point is "7".
            if (continuationPoint) *continuationPoint = std::to_string(children[count].Index);
        }
        const bool withProperties = returnAllProperties != 0 || !propertyIDs.empty();
        std::vector<OPCBROWSEELEMENT> elements(count);
        for (std::size_t i = 0; i < count; ++i) {
            OPCBROWSEELEMENT& e = elements[i];
            e.szName = children[i].Name;
            e.szItemID = children[i].Path;
            if (children[i].Branch) {
                e.dwFlagValue = OPC_BROWSE_HASCHILDREN;
                // The error sits in the branch's property record only; the element is valid and
                // the call still succeeds.
                e.ItemProperties.hrErrorID = OPC_E_UNKNOWNITEMID;
                continue;
            }
            e.dwFlagValue = OPC_BROWSE_ISITEM;
            if (!withProperties) continue;
            // An item the tree still has but the run no longer knows fails its own element only.
            try {
                FillProperties(e.szItemID, returnPropertyValues != 0, propertyIDs, e.ItemProperties);
            } catch (const EComError& error) {
                // A fresh record drops anything filled in before the throw. Exceptions of other
                // types leave the loop, and browseElements then stays empty.
                e.ItemProperties = OPCITEMPROPERTIES{};
                e.ItemProperties.hrErrorID = error.ErrorCode();
            }
        }
        *browseElements = std::move(elements);
        return S_OK;
    });
}

}  // namespace orvik::OpcBrowse
