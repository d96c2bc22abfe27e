#pragma once
// Item properties as the OPC DA clients ask for them: the table of properties every item has, the
// filling of one item's property record, and the bodies of IOPCItemProperties and of IOPCBrowse's
// GetProperties. Items are looked up in the server item cache; an unknown ID raises its OPC error.
// All run on the main thread.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "com/OpcDa.h"

namespace orvik {

namespace OpcPropertyTexts {
inline constexpr const char* DataType = "Item Canonical Data Type";
inline constexpr const char* Value = "Item Value";
inline constexpr const char* Quality = "Item Quality";
inline constexpr const char* Timestamp = "Item Timestamp";
inline constexpr const char* AccessRights = "Item Access Rights";
inline constexpr const char* ScanRate = "Server Scan Rate";
inline constexpr const char* Description = "Item Description";
}  // namespace OpcPropertyTexts

// The description's type code: a wide string pointer, as clients of this server have always seen it.
inline constexpr VARTYPE VT_LPWSTR = 31;

struct TOpcPropertyDef {
    DWORD ID;
    const char* Description;
    VARTYPE DataType;
};

// The properties every item has, in the order a client gets them.
inline constexpr std::array<TOpcPropertyDef, 7> OpcDefaultProperties{{
    {OPC_PROPERTY_DATATYPE, OpcPropertyTexts::DataType, VT_I2},
    {OPC_PROPERTY_VALUE, OpcPropertyTexts::Value, VT_VARIANT},
    {OPC_PROPERTY_QUALITY, OpcPropertyTexts::Quality, VT_I2},
    {OPC_PROPERTY_TIMESTAMP, OpcPropertyTexts::Timestamp, VT_DATE},
    {OPC_PROPERTY_ACCESS_RIGHTS, OpcPropertyTexts::AccessRights, VT_I4},
    {OPC_PROPERTY_SCAN_RATE, OpcPropertyTexts::ScanRate, VT_R4},
    {OPC_PROPERTY_DESCRIPTION, OpcPropertyTexts::Description, VT_LPWSTR},
}};

// Fills record with the item's properties: all of them for no IDs, else the IDs asked for in their
// order, each with its value when returnValues. An ID the item does not have gets type VT_EMPTY and
// OPC_E_INVALID_PID, and the record's own result S_FALSE. Value, quality and time stamp come from one
// read of the item. Raises the item's OPC error when the ID names no item. S_FALSE when an ID was
// invalid, else S_OK.
HRESULT FillProperties(const std::string& itemID, bool returnValues, std::span<const DWORD> propertyIDs,
                       OPCITEMPROPERTIES& record);

// The method bodies; out-arrays are cleared first and left empty on failure.
HRESULT QueryAvailableProperties(const std::string& itemID, std::vector<DWORD>* propertyIDs,
                                 std::vector<std::string>* descriptions, std::vector<VARTYPE>* dataTypes);
HRESULT GetItemProperties(const std::string& itemID, std::span<const DWORD> propertyIDs,
                          std::vector<VARIANT>* data, std::vector<HRESULT>* errors);
HRESULT LookupItemIDs(const std::string& itemID, std::span<const DWORD> propertyIDs,
                      std::vector<std::string>* newItemIDs, std::vector<HRESULT>* errors);
HRESULT GetProperties(std::span<const std::string> itemIDs, bool returnValues,
                      std::span<const DWORD> propertyIDs, std::vector<OPCITEMPROPERTIES>* itemProperties);

}  // namespace orvik
