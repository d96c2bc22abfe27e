#pragma once
// The OPC DA engine's enumerators: strings (browsing, group names), interfaces (group objects),
// the items of a group (read live) and the connection points of a container. Each hands out what
// it enumerates from its position: Next gives min(count, remaining) and answers S_FALSE when fewer
// than count were left; Skip moves by count (S_OK) or to the end (S_FALSE); Reset goes to 0.
// Clone starts the copy at 0, except the connection point enumerator's, which keeps the position.
// All are handed out as proxies and live on the main thread.
#include <cstddef>
#include <string>
#include <vector>

#include "com/ComCategories.h"
#include "com/ComInterfaces.h"
#include "com/OpcDa.h"

namespace orvik {

// Over its own copy of a string list; a failing clone answers E_UNEXPECTED.
using TStringsEnumerator = TListEnumerator<IEnumString, std::string>;
// Over its own list of interfaces (each handed out with a reference added); the list should hold
// proxies, as everything handed to a client. A failing clone answers E_UNEXPECTED.
using TUnkEnumerator = TListEnumerator<IEnumUnknown, ComPtr<IUnknown>>;
// Over one connection point (see CreateConnectionPointEnumerator, OpcConnectionPoint.h).
using TEnumerateCP = TListEnumerator<IEnumConnectionPoints, ComPtr<IConnectionPoint>>;

HRESULT CreateStringsEnumerator(std::vector<std::string> strings, IEnumString** enumerator);
HRESULT CreateUnkEnumerator(std::vector<ComPtr<IUnknown>> list, IEnumUnknown** enumerator);

// How the item enumerator reads a group's items: live, by position, on the main thread. The group
// gives it.
class IOpcGroupItemList {
public:
    virtual std::size_t GroupItemCount() const = 0;
    // Fills the record of the item at index (0 <= index < GroupItemCount()).
    virtual void AssignGroupItemTo(std::size_t index, OPCITEMATTRIBUTES& attributes) const = 0;

protected:
    ~IOpcGroupItemList() = default;
};

// IEnumOPCItemAttributes over a group's items. Holds a reference to the group, which keeps the list
// alive; items added or removed meanwhile show at the next call.
class TItemEnumerator final : public TComObject<IEnumOPCItemAttributes> {
public:
    TItemEnumerator(ComPtr<IUnknown> group, const IOpcGroupItemList& items, std::size_t index = 0);

    // One batch of records, each filled by its group item; an empty batch for none.
    HRESULT Next(ULONG count, std::vector<OPCITEMATTRIBUTES>* elements, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumOPCItemAttributes** enumerator) override;

private:
    std::size_t Remaining() const;

    ComPtr<IUnknown> FGroup;
    const IOpcGroupItemList& FItems;
    std::size_t FIndex;
};

// Hands out an item enumerator over the group's items as a proxy.
HRESULT CreateItemEnumerator(ComPtr<IUnknown> group, const IOpcGroupItemList& items,
                             IEnumOPCItemAttributes** enumerator);

}  // namespace orvik
