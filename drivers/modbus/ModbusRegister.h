#pragma once
// The tag of Modbus devices: where its value lives in the slave's data spaces (space, read address
// with a bit for a Bool inside a register, an optional write address, register count, byte-order
// format, string kind, an optional bit range of a UInt16), with its texts, keys and CSV columns.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/TagsUnit.h"
#include "drivers/modbus/ModbusSpace.h"

namespace orvik {

// What a tag needs of the Modbus device that owns it (the device implements this).
class IModbusTagOwner {
public:
    virtual ~IModbusTagOwner() = default;
    virtual bool GetHexAddress() const = 0;  // "hexaddr": addresses shown and typed in hexadecimal
};

class TModbusRegister : public TSimpleTag {
public:
    TModbusRegister();

    // ---- register count ----
    // 1, 2 or 4 by type (a Bool counts 1); the stored count for strings and other types.
    int GetRegsCount() const;
    // Fixed types store their count (a Bool 0); others store n.
    void SetRegsCount(int n);
    // A Bool kept in a holding or input register (addressed by register and bit).
    bool IsBitInRegister() const;
    bool IsString() const { return GetVarType() == varOleStr; }

    // ---- addresses and texts ----
    std::string AddrToString(bool write, bool hex) const;
    virtual std::string FullAddrToString() const;
    // Parses an address typed into the tag form ("1A.3" for a Bool in a register) into the read or
    // the write address. Raises EConvertError on a text that is no address.
    void StringToAddr(std::string_view text, bool write, bool hex);
    std::string GetAddressString() const { return FullAddrToString(); }
    std::string GetRegsCountString() const { return std::to_string(GetRegsCount()); }
    std::string GetCommandString() const;
    std::string GetDataFormatString() const { return std::string(ModbusFormatDigits(FDataFormat)); }
    std::string GetBitsString() const;
    std::string GetVarTypeAsString() const override;
    std::optional<std::string> GetPropertyText(std::string_view name) override;

    // ---- settings and CSV ----
    std::unique_ptr<TTag> CloneSelf() const override;
    // The settings through the table; a register count the type fixes then follows the type.
    void Assign(const TTag& source) override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    // Values out of range (addresses, bits, bit range, size, space, format, string kind) are
    // logged and refused: the field keeps its default.
    void LoadSettings(const TXmlNode& node) override;
    std::string MakeTypeStringForCSV() override;
    TVarType GetDataTypeFormCSV(const std::string& value) override;
    std::string CSVMainColumns() const override;
    std::optional<std::string> MakeCSVColumnText(std::string_view column) override;
    // Out-of-range numbers raise EConvertError (the import reports the row).
    bool GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                TGroupList* groups) override;
    void ProcessCSVData(const std::vector<std::string>& fields, const std::vector<std::string>& values,
                        TGroupList* groups) override;

    // Fields named as the system names them; other units of the Modbus family read them directly.
    bool FSplitAddres = false;
    TModbusSpaceType FSpaceType = TModbusSpaceType::msRHR;
    TModbusFormat FDataFormat = TModbusFormat::mf_None;
    std::int32_t FRegsCount = 1;
    bool FEnableBits = false;
    std::uint8_t FFirstBit = 0, FLastBit = 15;
    TModbusStringType FStringType = TModbusStringType::mstASCII;
    std::uint16_t FAddr = 0;
    std::uint8_t FBitAddr = 0;
    std::uint16_t FWriteAddr = 0;
    std::uint8_t FWriteBitAddr = 0;

    static inline constexpr const char* SBadKeyValue =
        "Недопустимое значение \"%s\" ключа \"%s\" тега \"%s\" пропущено";
    static inline constexpr const char* SBadBitRange =
        "Недопустимый диапазон бит %d .. %d тега \"%s\" пропущен";
    static inline constexpr const char* SBadAddress = "Недопустимый адрес \"%s\"";
    static inline constexpr const char* SBadBits = "Недопустимый диапазон бит %d .. %d";
};

// Logs each number of the element that a ranged row of the level (from first to last, or every
// row) refused for its default: text is formatted with the number as written, the key and the
// owner's name. The family's tags and blocks say so where the table alone keeps quiet.
void LogRefusedNumbers(const TSettingsLevel& level, const void* object, const TXmlNode& node,
                       const char* text, const std::string& name, std::string_view first,
                       std::string_view last);
// The same through a cursor of the element placed where the slice begins.
void LogRefusedNumbers(const TSettingsLevel& level, const void* object, TAttributeCursor& cursor,
                       const char* text, const std::string& name, std::string_view first,
                       std::string_view last);
template <class Root>
void LogRefusedNumbers(const TSettingsTable<Root>& level, const std::type_identity_t<Root>* object,
                       const TXmlNode& node, const char* text, const std::string& name,
                       std::string_view first = {}, std::string_view last = {}) {
    LogRefusedNumbers(static_cast<const TSettingsLevel&>(level), static_cast<const void*>(object), node, text,
                      name, first, last);
}

}  // namespace orvik
