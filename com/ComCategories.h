#pragma once
// Component categories over the class keys: "Component Categories\{CATID}" holds a category's
// descriptions, one value per locale (its hex number, "409"); "CLSID\{...}\Implemented Categories\{CATID}"
// and "...\Required Categories\{CATID}" mark a class. The standard categories manager (ICatRegister,
// ICatInformation) is a class of the process; the category search is also a function for the other
// classes that list servers by category.
#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "com/ComClasses.h"
#include "com/ComVariants.h"

namespace orvik {

struct CATEGORYINFO {
    CATID catid;
    LCID lcid = 0;
    std::string szDescription;
};

inline constexpr HRESULT CAT_E_CATIDNOEXIST = MakeHResult(0x80040160u);
inline constexpr HRESULT CAT_E_NODESCRIPTION = MakeHResult(0x80040161u);

inline constexpr CLSID CLSID_StdComponentCategoriesMgr{
    0x0002E005, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IEnumCATEGORYINFO;
#define ORVIK_COM_METHODS_IEnumCATEGORYINFO(M) ORVIK_COM_ENUM_METHODS(M, IEnumCATEGORYINFO, CATEGORYINFO)
ORVIK_COM_INTERFACE(IEnumCATEGORYINFO, IUnknown, 0x0002E011, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x46)

// Registering writes the machine's keys; unregistering takes the keys from the user's keys as well.
#define ORVIK_COM_METHODS_ICatRegister(M)                                                     \
    M(RegisterCategories, (std::span<const CATEGORYINFO> categories), (categories))           \
    M(UnRegisterCategories, (std::span<const CATID> categories), (categories))                \
    M(RegisterClassImplCategories, (const CLSID& clsid, std::span<const CATID> categories),   \
      (clsid, categories))                                                                    \
    M(UnRegisterClassImplCategories, (const CLSID& clsid, std::span<const CATID> categories), \
      (clsid, categories))                                                                    \
    M(RegisterClassReqCategories, (const CLSID& clsid, std::span<const CATID> categories),    \
      (clsid, categories))                                                                    \
    M(UnRegisterClassReqCategories, (const CLSID& clsid, std::span<const CATID> categories),  \
      (clsid, categories))
ORVIK_COM_INTERFACE(ICatRegister, IUnknown, 0x0002E012, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x46)

// The class search: see ClassesOfCategories. GetCategoryDesc gives the description of the locale, else
// the first one the category has (CAT_E_CATIDNOEXIST, CAT_E_NODESCRIPTION); IsClassOfCategories answers
// S_OK or S_FALSE.
#define ORVIK_COM_METHODS_ICatInformation(M)                                                          \
    M(EnumCategories, (LCID lcid, IEnumCATEGORYINFO * *enumerator), (lcid, enumerator))               \
    M(GetCategoryDesc, (const CATID& catid, LCID lcid, std::string* description),                     \
      (catid, lcid, description))                                                                     \
    M(EnumClassesOfCategories,                                                                        \
      (std::span<const CATID> implemented, std::span<const CATID> required, IEnumGUID * *enumerator), \
      (implemented, required, enumerator))                                                            \
    M(IsClassOfCategories,                                                                            \
      (const CLSID& clsid, std::span<const CATID> implemented, std::span<const CATID> required),      \
      (clsid, implemented, required))                                                                 \
    M(EnumImplCategoriesOfClass, (const CLSID& clsid, IEnumGUID** enumerator), (clsid, enumerator))   \
    M(EnumReqCategoriesOfClass, (const CLSID& clsid, IEnumGUID** enumerator), (clsid, enumerator))
ORVIK_COM_INTERFACE(ICatInformation, IUnknown, 0x0002E013, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x46)

// Whether the class's keys mark it as implementing one of implemented (any class when implemented is
// empty: the original's count of -1) and as requiring no category outside required.
bool IsClassOfCategories(const TClassesRoot& root, const CLSID& clsid, std::span<const CATID> implemented,
                         std::span<const CATID> required);
// Every class of the class keys that IsClassOfCategories accepts.
std::vector<CLSID> ClassesOfCategories(std::span<const CATID> implemented, std::span<const CATID> required);

// A new categories manager (the class object of CLSID_StdComponentCategoriesMgr makes them).
ComPtr<IUnknown> CreateCategoryManager();

// Where Clone puts the copy: at the same position (the standard), or at the start with any failure
// of the clone answered E_UNEXPECTED (as the OPC server's string and interface enumerators do).
enum class TEnumCloneRule { SamePosition, FromStart };

// An enumerator over a fixed list, for any interface declared with ORVIK_COM_ENUM_METHODS over T.
// Clones share the list. It lives on the main thread like every object of the server.
template <typename I, typename T>
class TListEnumerator final : public TComObject<I> {
public:
    explicit TListEnumerator(std::shared_ptr<const std::vector<T>> items, std::size_t position = 0,
                             TEnumCloneRule cloneRule = TEnumCloneRule::SamePosition)
        : FItems(std::move(items)), FPosition(position), FCloneRule(cloneRule) {}

    HRESULT Next(ULONG count, std::vector<T>* elements, ULONG* fetched) override {
        if (fetched) *fetched = 0;
        if (!elements) return E_POINTER;
        elements->clear();
        return ComBoundary([&] {
            const std::size_t n = Take(count);
            elements->assign(FItems->begin() + static_cast<std::ptrdiff_t>(FPosition),
                             FItems->begin() + static_cast<std::ptrdiff_t>(FPosition + n));
            FPosition += n;
            if (fetched) *fetched = static_cast<ULONG>(n);
            return n == count ? S_OK : S_FALSE;
        });
    }
    HRESULT Skip(ULONG count) override {
        const std::size_t n = Take(count);
        FPosition += n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        FPosition = 0;
        return S_OK;
    }
    HRESULT Clone(I** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        const bool fromStart = FCloneRule == TEnumCloneRule::FromStart;
        const HRESULT hr =
            ComBoundary([&] { return Export(FItems, fromStart ? 0 : FPosition, enumerator, FCloneRule); });
        return fromStart && FAILED(hr) ? E_UNEXPECTED : hr;
    }

    // A new enumerator, handed out as a proxy.
    static HRESULT Export(std::shared_ptr<const std::vector<T>> items, std::size_t position, I** enumerator,
                          TEnumCloneRule cloneRule = TEnumCloneRule::SamePosition) {
        const ComPtr<I> created = MakeComObject<I, TListEnumerator>(std::move(items), position, cloneRule);
        return ExportInterface(created.Get(), I::InterfaceId, reinterpret_cast<void**>(enumerator));
    }

private:
    std::size_t Take(ULONG count) const { return std::min<std::size_t>(count, FItems->size() - FPosition); }

    std::shared_ptr<const std::vector<T>> FItems;
    std::size_t FPosition;
    TEnumCloneRule FCloneRule;
};

// Hands out an enumerator over items as a proxy (E_POINTER for a null out pointer).
template <typename I, typename T>
HRESULT ExportListEnumerator(std::vector<T> items, I** enumerator,
                             TEnumCloneRule cloneRule = TEnumCloneRule::SamePosition) {
    if (!enumerator) return E_POINTER;
    *enumerator = nullptr;
    return ComBoundary([&] {
        return TListEnumerator<I, T>::Export(std::make_shared<const std::vector<T>>(std::move(items)), 0,
                                             enumerator, cloneRule);
    });
}

}  // namespace orvik
