#include "servers/OpcEnumerators.h"

#include <algorithm>

namespace orvik {

HRESULT CreateStringsEnumerator(std::vector<std::string> strings, IEnumString** enumerator) {
    return ExportListEnumerator(std::move(strings), enumerator, TEnumCloneRule::FromStart);
}

HRESULT CreateUnkEnumerator(std::vector<ComPtr<IUnknown>> list, IEnumUnknown** enumerator) {
    return ExportListEnumerator(std::move(list), enumerator, TEnumCloneRule::FromStart);
}

TItemEnumerator::TItemEnumerator(ComPtr<IUnknown> group, const IOpcGroupItemList& items, std::size_t index)
    : FGroup(std::move(group)), FItems(items), FIndex(index) {}

std::size_t TItemEnumerator::Remaining() const {
    const std::size_t count = FItems.GroupItemCount();
    return count > FIndex ? count - FIndex : 0;
}

HRESULT TItemEnumerator::Next(ULONG count, std::vector<OPCITEMATTRIBUTES>* elements, ULONG* fetched) {
    if (fetched) *fetched = 0;
    if (!elements) return E_POINTER;
    elements->clear();
    const HRESULT hr = ComBoundary([&] {
        const std::size_t n = std::min<std::size_t>(count, Remaining());
        elements->resize(n);
        for (std::size_t i = 0; i < n; ++i) FItems.AssignGroupItemTo(FIndex + i, (*elements)[i]);
        FIndex += n;
        if (fetched) *fetched = static_cast<ULONG>(n);
        return n == count ? S_OK : S_FALSE;
    });
    if (FAILED(hr)) elements->clear();
    return hr;
}

HRESULT TItemEnumerator::Skip(ULONG count) {
    const std::size_t n = std::min<std::size_t>(count, Remaining());
    FIndex += n;
    return n == count ? S_OK : S_FALSE;
}

HRESULT TItemEnumerator::Reset() {
    FIndex = 0;
    return S_OK;
}

HRESULT TItemEnumerator::Clone(IEnumOPCItemAttributes** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return CreateItemEnumerator(FGroup, FItems, enumerator);
}

HRESULT CreateItemEnumerator(ComPtr<IUnknown> group, const IOpcGroupItemList& items,
                             IEnumOPCItemAttributes** enumerator) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return ComBoundary([&] {
        const ComPtr<IEnumOPCItemAttributes> created =
            MakeComObject<IEnumOPCItemAttributes, TItemEnumerator>(std::move(group), items);
        return ExportInterface(created.Get(), IEnumOPCItemAttributes::InterfaceId,
                               reinterpret_cast<void**>(enumerator));
    });
}

}  // namespace orvik
