/*
 * Registers component categories, marks classes with them and searches classes by those marks, all
 * of it held as keys under the class root. Writes go to the machine store, reads go through the
 * merged view of TClassesRoot, and removals touch both stores so that a key doesn't stay visible
 * through the other one. The manager's methods check their out pointers, then run the work inside
 * ComBoundary and hand lists out through ExportListEnumerator. The class search itself is in free
 * functions, which the manager calls too.
 */
#include "com/ComCategories.h"

#include <fmt/format.h>

#include "com/ComTexts.h"

namespace orvik {

namespace {

// The path is the one the merged view takes; a single store needs it passed through StoreKey
// first, as the writers and RemoveKey do.
std::string CategoryKey(const CATID& catid) {
    return std::string(SComponentCategoriesKey) + "\\" + GUIDToString(catid);
}

// "CLSID\{...}\Implemented Categories" or "...\Required Categories", with a category below it.
std::string ClassCategoriesKey(const CLSID& clsid, const char* kind) {
    return ClassKeyName(clsid) + "\\" + kind;
}
std::string ClassCategoryKey(const CLSID& clsid, const char* kind, const CATID& catid) {
    return ClassCategoriesKey(clsid, kind) + "\\" + GUIDToString(catid);
}

// A description's value name: the locale as hex digits.
std::string LocaleName(LCID lcid) {
    // Writer and reader must share this spelling, lower case without padding or prefix: locale
    // 1033 is stored and looked up as "409".
    return fmt::format("{:x}", lcid);
}

// The marks are the subkey names themselves, and a name that doesn't parse as a GUID is skipped
// rather than failing the whole list.
std::vector<CATID> CategoriesOf(const TClassesRoot& root, const CLSID& clsid, const char* kind) {
    std::vector<CATID> list;
    for (const auto& name : root.SubKeyNames(ClassCategoriesKey(clsid, kind)))
        if (const auto catid = StringToGUID(name)) list.push_back(*catid);
    return list;
}

bool Contains(std::span<const CATID> list, const CATID& catid) {
    return std::find(list.begin(), list.end(), catid) != list.end();
}

// Tries the exact locale, then the first value that has a name; the unnamed default value of the
// key is no description. With only "409" stored, a request for 0x407 finds no "407" and gets the
// "409" text.
std::optional<std::string> Description(const TClassesRoot& root, const CATID& catid, LCID lcid) {
    const std::string key = CategoryKey(catid);
    if (auto exact = root.Read(key, LocaleName(lcid))) return exact;
    for (const auto& name : root.ValueNames(key))
        if (!name.empty()) return root.Read(key, name);
    return std::nullopt;
}

// A key gone from both stores, so the merged view no longer has it.
bool RemoveKey(TClassesRoot& root, const std::string& key) {
    const std::string k = TClassesRoot::StoreKey(key);
    // The result is kept in a variable so that a failure in the user store doesn't short-circuit
    // the machine store's deletion; both are tried, and success needs both.
    const bool user = root.User().DeleteKey(k);
    return root.Machine().DeleteKey(k) && user;
}

// Keeps no state between calls: each operation opens its own TClassesRoot, and the lists it hands
// out are snapshots that later registrations don't change.
class TCategoryManager final : public TComObject<ICatRegister, ICatInformation> {
public:
    HRESULT RegisterCategories(std::span<const CATEGORYINFO> categories) override {
        return ComBoundary([&]() -> HRESULT {
            TClassesRoot root;
            // Stops at the first failed write and leaves the earlier ones in place. Entries with
            // the same catid but different locales become values side by side under one key.
            for (const auto& c : categories)
                if (!root.Machine().WriteString(TClassesRoot::StoreKey(CategoryKey(c.catid)),
                                                LocaleName(c.lcid), c.szDescription))
                    return E_FAIL;
            return S_OK;
        });
    }
    HRESULT UnRegisterCategories(std::span<const CATID> categories) override {
        return ComBoundary([&]() -> HRESULT {
            TClassesRoot root;
            // Deletes the category's key as a whole, so the descriptions of every locale go
            // together; marks on classes that name the category are left alone.
            for (const auto& catid : categories)
                if (!RemoveKey(root, CategoryKey(catid))) return E_FAIL;
            return S_OK;
        });
    }
    HRESULT RegisterClassImplCategories(const CLSID& clsid, std::span<const CATID> categories) override {
        return Mark(clsid, SImplementedCategoriesKey, categories);
    }
    HRESULT UnRegisterClassImplCategories(const CLSID& clsid, std::span<const CATID> categories) override {
        return Unmark(clsid, SImplementedCategoriesKey, categories);
    }
    HRESULT RegisterClassReqCategories(const CLSID& clsid, std::span<const CATID> categories) override {
        return Mark(clsid, SRequiredCategoriesKey, categories);
    }
    HRESULT UnRegisterClassReqCategories(const CLSID& clsid, std::span<const CATID> categories) override {
        return Unmark(clsid, SRequiredCategoriesKey, categories);
    }

    HRESULT EnumCategories(LCID lcid, IEnumCATEGORYINFO** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        return ComBoundary([&] {
            const TClassesRoot root;
            std::vector<CATEGORYINFO> list;
            // A category without a description is still listed, with empty text, where
            // GetCategoryDesc would answer an error. The entry carries the locale asked for even
            // when its text was taken from another one.
            for (const auto& name : root.SubKeyNames(SComponentCategoriesKey))
                if (const auto catid = StringToGUID(name))
                    list.push_back({*catid, lcid, Description(root, *catid, lcid).value_or(std::string())});
            return ExportListEnumerator(std::move(list), enumerator);
        });
    }
    HRESULT GetCategoryDesc(const CATID& catid, LCID lcid, std::string* description) override {
        if (!description) return E_POINTER;
        description->clear();
        return ComBoundary([&]() -> HRESULT {
            const TClassesRoot root;
            // Checked first, because Description returns nothing both for a missing key and for a
            // key without named values, and the two cases have different answers.
            if (!root.KeyExists(CategoryKey(catid))) return CAT_E_CATIDNOEXIST;
            auto text = Description(root, catid, lcid);
            if (!text) return CAT_E_NODESCRIPTION;
            *description = std::move(*text);
            return S_OK;
        });
    }
    HRESULT EnumClassesOfCategories(std::span<const CATID> implemented, std::span<const CATID> required,
                                    IEnumGUID** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        return ComBoundary(
            [&] { return ExportListEnumerator(ClassesOfCategories(implemented, required), enumerator); });
    }
    HRESULT IsClassOfCategories(const CLSID& clsid, std::span<const CATID> implemented,
                                std::span<const CATID> required) override {
        return ComBoundary([&] {
            // The qualified name is needed since the member of the same name hides the free
            // function. A class that doesn't match gives S_FALSE, which is a success code, so
            // callers must compare with S_OK instead of testing SUCCEEDED.
            return ::orvik::IsClassOfCategories(TClassesRoot(), clsid, implemented, required) ? S_OK
                                                                                              : S_FALSE;
        });
    }
    HRESULT EnumImplCategoriesOfClass(const CLSID& clsid, IEnumGUID** enumerator) override {
        return EnumOfClass(clsid, SImplementedCategoriesKey, enumerator);
    }
    HRESULT EnumReqCategoriesOfClass(const CLSID& clsid, IEnumGUID** enumerator) override {
        return EnumOfClass(clsid, SRequiredCategoriesKey, enumerator);
    }

private:
    static HRESULT Mark(const CLSID& clsid, const char* kind, std::span<const CATID> categories) {
        return ComBoundary([&]() -> HRESULT {
            TClassesRoot root;
            // The bare key is the mark and holds no value. Whether the category itself is
            // registered isn't checked, and a failure part way leaves the earlier marks standing.
            for (const auto& catid : categories)
                if (!root.Machine().CreateKey(TClassesRoot::StoreKey(ClassCategoryKey(clsid, kind, catid))))
                    return E_FAIL;
            return S_OK;
        });
    }
    // The category definitions stay.
    static HRESULT Unmark(const CLSID& clsid, const char* kind, std::span<const CATID> categories) {
        return ComBoundary([&]() -> HRESULT {
            TClassesRoot root;
            for (const auto& catid : categories)
                if (!RemoveKey(root, ClassCategoryKey(clsid, kind, catid))) return E_FAIL;
            return S_OK;
        });
    }
    static HRESULT EnumOfClass(const CLSID& clsid, const char* kind, IEnumGUID** enumerator) {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        return ComBoundary(
            [&] { return ExportListEnumerator(CategoriesOf(TClassesRoot(), clsid, kind), enumerator); });
    }
};

}  // namespace

// The two lists are tested in opposite directions: one match is enough for implemented, while each
// category the class requires must be in required. With implemented {A, B} and required {C}, a
// class marked B that needs C passes, and one that needs C and D fails.
bool IsClassOfCategories(const TClassesRoot& root, const CLSID& clsid, std::span<const CATID> implemented,
                         std::span<const CATID> required) {
    if (!implemented.empty()) {
        const auto marked = CategoriesOf(root, clsid, SImplementedCategoriesKey);
        // A class without marks is refused here, as none_of is true for an empty list.
        if (std::none_of(marked.begin(), marked.end(),
                         [&](const CATID& c) { return Contains(implemented, c); }))
            return false;
    }
    // With an empty required list only classes that need nothing pass, because all_of holds for no
    // needs and fails at the first one.
    const auto needs = CategoriesOf(root, clsid, SRequiredCategoriesKey);
    return std::all_of(needs.begin(), needs.end(), [&](const CATID& c) { return Contains(required, c); });
}

// Walks all class keys and reads the marks of each class again on every call, so the cost grows
// with the number of registered classes. One root serves the whole walk.
std::vector<CLSID> ClassesOfCategories(std::span<const CATID> implemented, std::span<const CATID> required) {
    const TClassesRoot root;
    std::vector<CLSID> list;
    for (const auto& name : root.SubKeyNames(SClsidKey))
        if (const auto clsid = StringToGUID(name);
            clsid && IsClassOfCategories(root, *clsid, implemented, required))
            list.push_back(*clsid);
    return list;
}

// ICatRegister and ICatInformation each derive from IUnknown, so the cast names the base through
// which the pointer is converted.
ComPtr<IUnknown> CreateCategoryManager() {
    return ComPtr<IUnknown>(static_cast<ICatRegister*>(new TCategoryManager()));
}

}  // namespace orvik
