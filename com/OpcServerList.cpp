/*
 * Implements the OPC server list as one object behind both versions of its interface. Category
 * searches take their class list from ClassesOfCategories and hand it out as an enumerator of the
 * type that version expects. Class details are put together from the class keys and the names
 * registered with class objects in the process. The searches and the detail lookups check and
 * clear their outputs before the work starts, so a failed lookup does not leave old values with
 * the caller.
 */
#include "com/OpcServerList.h"

#include "com/ComTexts.h"

namespace orvik {

namespace {

class TOpcServerList final : public TComObject<IOPCServerList, IOPCServerList2> {
public:
    HRESULT EnumClassesOfCategories(std::span<const CATID> implemented, std::span<const CATID> required,
                                    IEnumGUID** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        return ComBoundary(
            [&] { return ExportListEnumerator(ClassesOfCategories(implemented, required), enumerator); });
    }
    HRESULT EnumClassesOfCategories(std::span<const CATID> implemented, std::span<const CATID> required,
                                    IOPCEnumGUID** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        return ComBoundary(
            [&] { return ExportListEnumerator(ClassesOfCategories(implemented, required), enumerator); });
    }
    HRESULT GetClassDetails(const CLSID& clsid, std::string* progID, std::string* userType) override {
        std::string versionIndependent;
        // The longer overload refuses a null output, so a local takes the text this version of the
        // interface has no place for.
        return GetClassDetails(clsid, progID, userType, &versionIndependent);
    }
    HRESULT GetClassDetails(const CLSID& clsid, std::string* progID, std::string* userType,
                            std::string* versionIndependentProgID) override {
        // Tested together before the first write, so a null among them leaves the other strings
        // unchanged.
        if (!progID || !userType || !versionIndependentProgID) return E_POINTER;
        progID->clear();
        userType->clear();
        versionIndependentProgID->clear();
        return ComBoundary([&]() -> HRESULT {
            const TClassesRoot root;
            const std::string key = ClassKeyName(clsid);
            // Fetched even when the class has keys, because these names also fill gaps in them;
            // the class counts as unregistered when both sources lack it.
            const auto names = RegisteredClassNames(clsid);
            if (!names && !root.KeyExists(key)) return REGDB_E_CLASSNOTREG;
            // Each text from the class keys, else from the class object's names.
            const auto pick = [&](const std::string& subKey, std::string TClassNames::*field) {
                // An empty value counts as missing. With no ProgID key but a class object
                // registered as "Process.Thing.1", the result is that name; with neither, it is an
                // empty string.
                auto value = root.Read(subKey);
                return value && !value->empty() ? std::move(*value) : names ? (*names).*field : std::string();
            };
            // The texts are collected in locals and moved out after the last read, so an exception
            // on the way leaves the outputs empty instead of half filled.
            std::string p = pick(key + "\\" + SProgIDKey, &TClassNames::ProgID);
            std::string u = pick(key, &TClassNames::UserType);
            std::string v =
                pick(key + "\\" + SVersionIndependentProgIDKey, &TClassNames::VersionIndependentProgID);
            *progID = std::move(p);
            *userType = std::move(u);
            *versionIndependentProgID = std::move(v);
            return S_OK;
        });
    }
    HRESULT CLSIDFromProgID(const std::string& progID, CLSID* clsid) override {
        // The leading :: is needed: the bare name would find this method itself and recurse.
        return ::orvik::CLSIDFromProgID(progID, clsid);
    }
};

}  // namespace

ComPtr<IUnknown> CreateOpcServerList() {
    // Both interfaces derive from IUnknown, so the cast picks the one through which the object is
    // handed out.
    return ComPtr<IUnknown>(static_cast<IOPCServerList*>(new TOpcServerList()));
}

}  // namespace orvik
