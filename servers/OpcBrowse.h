#pragma once
// Browsing the item space as the OPC DA clients do it: DA 2.0 from the client's own position in the
// browse tree (IOPCBrowseServerAddressSpace) and DA 3.0 from any branch with continuation points
// (IOPCBrowse::Browse). These are the method bodies the server object hands its calls to; all run on
// the main thread and walk the tree under the client list lock.
#include <span>
#include <string>

#include "com/OpcDa.h"
#include "servers/OpcItemServer.h"

namespace orvik::OpcBrowse {

// Hierarchical when the item server says so (it does here), else flat.
HRESULT QueryOrganization(OPCNAMESPACETYPE* nameSpaceType);
// Up to the parent (E_FAIL at the root), down along a path below the position, or to a full path
// (the root for an empty name); a name that leads to no branch is E_INVALIDARG.
HRESULT ChangeBrowsePosition(TOpcClientBase& client, OPCBROWSEDIRECTION direction, const std::string& name);
// Branch names, leaf names or the full IDs of all items below the position; S_FALSE (with an empty
// enumerator) when nothing passes.
HRESULT BrowseOPCItemIDs(TOpcClientBase& client, OPCBROWSETYPE browseType, const std::string& filterCriteria,
                         VARTYPE dataTypeFilter, DWORD accessRightsFilter, IEnumString** enumerator);
// The full path of name, looked up below the position first, then from the root; no name gives no
// text, an empty one the position's path.
HRESULT GetItemID(TOpcClientBase& client, const std::string* itemDataID, std::string* itemID);

// The children of the branch itemID (the root for an empty one) from the continuation point's
// index on, at most maxElements of them (0: all). The continuation point comes back empty, or as
// the decimal index of the first child left out; moreElements is always false.
HRESULT Browse(const std::string& itemID, std::string* continuationPoint, DWORD maxElementsReturned,
               OPCBROWSEFILTER browseFilter, const std::string& elementNameFilter, BOOL returnAllProperties,
               BOOL returnPropertyValues, std::span<const DWORD> propertyIDs, BOOL* moreElements,
               std::vector<OPCBROWSEELEMENT>* browseElements);

}  // namespace orvik::OpcBrowse
