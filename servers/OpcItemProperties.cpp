/*
 * Answers property questions about items by resolving the item ID, filling one record for the item
 * and copying from that record what each method hands out. FillItemProperties does the filling and
 * takes its values from a TPropertyValues, which reads the item when a property first needs it and
 * then shares that read. An error of a single property stays in its own entry, while an unknown
 * item raises out of the lookup and fails the call. LookupItemIDs needs no record and uses the
 * item lookup only to check the ID.
 */
#include "servers/OpcItemProperties.h"

#include <optional>

#include "com/ComObjects.h"
#include "foundation/DateTimeUnit.h"
#include "servers/OpcServerItems.h"

namespace orvik {

namespace {

// Null for an ID outside the table, such as 7, which the caller turns into OPC_E_INVALID_PID.
const TOpcPropertyDef* FindDefaultProperty(DWORD id) {
    for (const TOpcPropertyDef& def : OpcDefaultProperties)
        if (def.ID == id) return &def;
    return nullptr;
}

// The value as the property's type says; a value that does not convert stays as it is.
TVariant ConvertedValue(TVariant value, VARTYPE dataType) {
    // A VARIANT-typed property is the item's value in its own type.
    if (dataType == VT_VARIANT || value.Type() == dataType) return value;
    TVariant converted;
    try {
        // Failure by result and failure by exception both end in the unconverted value. The
        // description takes this way: its table type VT_LPWSTR is no type to convert a VARIANT to,
        // so the text goes out as the string it was.
        if (SUCCEEDED(VariantChangeType(&converted, value, 0, dataType))) return converted;
    } catch (const std::exception&) {
    }
    return value;
}

// One item's values, the item's read made once for value, quality and time stamp.
class TPropertyValues {
public:
    // A plain reference has just read the item to resolve it: that read is the one read.
    explicit TPropertyValues(TServerItemRef& item)
        : FItem(item), FJustRead(dynamic_cast<TServerItem*>(&item) == nullptr) {}

    // The value of a default property; an error of the item's read raises.
    TVariant Value(DWORD id) {
        // Only value, quality and time stamp go through Read, so the other properties still have
        // values for an item that cannot be read.
        switch (id) {
            case OPC_PROPERTY_DATATYPE:
                return TVariant(static_cast<std::int16_t>(FItem.GetCanonicalDataType()));
            case OPC_PROPERTY_VALUE:
                return Read().Value;
            case OPC_PROPERTY_QUALITY:
                // The table promises VT_I2, which is signed: 192 stays 192, but a quality of
                // 0x8000 or more would show as negative.
                return TVariant(static_cast<std::int16_t>(Read().Quality));
            case OPC_PROPERTY_TIMESTAMP:
                return TVariant(TDateTime(FileTimeToUtcDateTime(Read().TimeStamp)));
            case OPC_PROPERTY_ACCESS_RIGHTS:
                // The rights go out as bits: 2 for write alone, 3 for read and write.
                return TVariant(static_cast<std::int32_t>(FItem.GetAccessRights()));
            case OPC_PROPERTY_SCAN_RATE:
                return TVariant(static_cast<float>(OpcItemServer().MaxUpdateRate()));
            case OPC_PROPERTY_DESCRIPTION:
                return TVariant(FItem.GetDescription());
            default:
                // Each ID in the table has a case above. A property added to the table needs one
                // too, or it goes out without a real value and without an error.
                return TVariant();
        }
    }

private:
    struct TRead {
        TVariant Value;
        std::uint16_t Quality = OPC_QUALITY_GOOD;
        FILETIME TimeStamp;
        HRESULT Error = S_OK;
    };
    // Reads on the first call and answers later ones from FRead. A failed read is kept as its
    // error code, so it is not tried again.
    const TRead& Read() {
        if (!FRead) {
            // Made and moved in: clang 14 does not count the nested type default-constructible here.
            FRead.emplace(TRead{});
            try {
                // GetItemVQT here for a plain reference would make a second read in the same call.
                if (FJustRead)
                    FItem.GetCacheVQT(FRead->Value, FRead->Quality, FRead->TimeStamp);
                else
                    FItem.GetItemVQT(FRead->Value, FRead->Quality, FRead->TimeStamp);
            } catch (const EComError& e) {
                FRead->Error = e.ErrorCode();
            }
        }
        // A failed read fails each of the three properties alike, with one read only.
        if (FAILED(FRead->Error)) throw EOpcError(FRead->Error);
        return *FRead;
    }

    // Not owned: the caller's TServerItemRefPtr must outlive this object.
    TServerItemRef& FItem;
    bool FJustRead;
    // Empty until one of the three read properties is asked for, so a call for IDs 1, 5, 6 and 101
    // makes no read here.
    std::optional<TRead> FRead;
};

// Keeps two kinds of failure apart. An unknown ID makes the whole record S_FALSE, but a value that
// cannot be read marks only its own entry, so IDs 2 to 5 of a write-only item give three errors,
// one value and still S_OK.
HRESULT FillItemProperties(TServerItemRef& item, bool returnValues, std::span<const DWORD> propertyIDs,
                           OPCITEMPROPERTIES& record) {
    TPropertyValues values(item);
    std::vector<DWORD> ids;
    if (propertyIDs.empty())
        for (const TOpcPropertyDef& def : OpcDefaultProperties) ids.push_back(def.ID);
    else
        ids.assign(propertyIDs.begin(), propertyIDs.end());
    OPCITEMPROPERTIES filled;
    // Entry i answers ids[i], so an ID asked for twice gets two entries.
    filled.pItemProperties.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        OPCITEMPROPERTY& p = filled.pItemProperties[i];
        p.dwPropertyID = ids[i];
        const TOpcPropertyDef* def = FindDefaultProperty(ids[i]);
        if (!def) {
            p.vtDataType = VT_EMPTY;
            p.hrErrorID = OPC_E_INVALID_PID;
            filled.hrErrorID = S_FALSE;
            continue;
        }
        p.vtDataType = def->DataType;
        p.szDescription = def->Description;
        // Without values the item's read is not tried, so an unreadable item shows no error here.
        if (!returnValues) continue;
        try {
            p.vValue = ConvertedValue(values.Value(def->ID), def->DataType);
        } catch (const EComError& e) {
            // The assignment above did not happen, so vValue stays empty beside the error.
            p.hrErrorID = e.ErrorCode();
        }
    }
    record = std::move(filled);
    return record.hrErrorID;
}

}  // namespace

HRESULT FillProperties(const std::string& itemID, bool returnValues, std::span<const DWORD> propertyIDs,
                       OPCITEMPROPERTIES& record) {
    // Emptied before the lookup, so that an unknown item leaves no entries of an earlier call
    // behind.
    record = OPCITEMPROPERTIES{};
    const TServerItemRefPtr item(TServerItemRef::GetItem(itemID));
    return FillItemProperties(*item, returnValues, propertyIDs, record);
}

HRESULT QueryAvailableProperties(const std::string& itemID, std::vector<DWORD>* propertyIDs,
                                 std::vector<std::string>* descriptions, std::vector<VARTYPE>* dataTypes) {
    // Cleared before the null check, so the arrays that were given are empty even when another one
    // is missing.
    if (propertyIDs) propertyIDs->clear();
    if (descriptions) descriptions->clear();
    if (dataTypes) dataTypes->clear();
    if (!propertyIDs || !descriptions || !dataTypes) return E_POINTER;
    return ComBoundary([&] {
        const TServerItemRefPtr item(TServerItemRef::GetItem(itemID));
        OPCITEMPROPERTIES record;
        // The result needs no check: with no IDs given they come from the table, and none can be
        // invalid.
        FillItemProperties(*item, false, {}, record);
        // Collected in locals and moved out at the end, so a raise on the way leaves the caller's
        // arrays empty.
        std::vector<DWORD> ids;
        std::vector<std::string> texts;
        std::vector<VARTYPE> types;
        for (OPCITEMPROPERTY& p : record.pItemProperties) {
            ids.push_back(p.dwPropertyID);
            texts.push_back(std::move(p.szDescription));
            // The value's type as the client will get it: the item's canonical type.
            types.push_back(p.dwPropertyID == OPC_PROPERTY_VALUE ? item->GetCanonicalDataType()
                                                                 : p.vtDataType);
        }
        *propertyIDs = std::move(ids);
        *descriptions = std::move(texts);
        *dataTypes = std::move(types);
        return S_OK;
    });
}

HRESULT GetItemProperties(const std::string& itemID, std::span<const DWORD> propertyIDs,
                          std::vector<VARIANT>* data, std::vector<HRESULT>* errors) {
    if (data) data->clear();
    if (errors) errors->clear();
    // An empty list would mean all properties to FillProperties, so it is refused here, and before
    // the null check.
    if (propertyIDs.empty()) return E_INVALIDARG;
    if (!data || !errors) return E_POINTER;
    return ComBoundary([&] {
        OPCITEMPROPERTIES record;
        // S_FALSE for an unknown ID passes through as the method's result; an unreadable value
        // shows only in errors.
        const HRESULT hr = FillProperties(itemID, true, propertyIDs, record);
        std::vector<VARIANT> values;
        std::vector<HRESULT> codes;
        for (OPCITEMPROPERTY& p : record.pItemProperties) {
            values.push_back(std::move(p.vValue));
            codes.push_back(p.hrErrorID);
        }
        *data = std::move(values);
        *errors = std::move(codes);
        return hr;
    });
}

HRESULT LookupItemIDs(const std::string& itemID, std::span<const DWORD> propertyIDs,
                      std::vector<std::string>* newItemIDs, std::vector<HRESULT>* errors) {
    if (newItemIDs) newItemIDs->clear();
    if (errors) errors->clear();
    if (propertyIDs.empty()) return E_INVALIDARG;
    if (!newItemIDs || !errors) return E_POINTER;
    return ComBoundary([&] {
        const TServerItemRefPtr item(TServerItemRef::GetItem(itemID));
        // No property of an item here is an item of its own.
        std::vector<HRESULT> codes;
        // IDs up to 6 get OPC_E_INVALID_PID and higher ones E_FAIL: 1, 6, 7, 101 give the first
        // code twice, then the second twice.
        for (DWORD id : propertyIDs)
            codes.push_back(id <= OPC_PROPERTY_SCAN_RATE ? OPC_E_INVALID_PID : E_FAIL);
        *newItemIDs = std::vector<std::string>(propertyIDs.size());
        *errors = std::move(codes);
        return S_FALSE;
    });
}

HRESULT GetProperties(std::span<const std::string> itemIDs, bool returnValues,
                      std::span<const DWORD> propertyIDs, std::vector<OPCITEMPROPERTIES>* itemProperties) {
    if (itemProperties) itemProperties->clear();
    if (itemIDs.empty()) return E_INVALIDARG;
    if (!itemProperties) return E_POINTER;
    return ComBoundary([&] {
        // One unknown item raises out of the loop and drops the records already filled. An empty
        // propertyIDs is allowed here and gives each item the whole table.
        std::vector<OPCITEMPROPERTIES> records(itemIDs.size());
        HRESULT result = S_OK;
        for (std::size_t i = 0; i < itemIDs.size(); ++i)
            if (FillProperties(itemIDs[i], returnValues, propertyIDs, records[i]) == S_FALSE)
                result = S_FALSE;
        *itemProperties = std::move(records);
        return result;
    });
}

}  // namespace orvik
