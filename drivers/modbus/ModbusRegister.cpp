/*
 * Keeps a tag's place in a Modbus slave and carries it between display texts, addresses typed by
 * hand, XML keys and CSV cells. One settings table names the XML keys with their ranges and gives
 * many of them a CSV column. The register count is derived from the value type wherever the type
 * fixes it, so the stored count matters for strings and other open types. XML loading logs a
 * number out of range and goes on, while the CSV path raises an error. On both paths the write
 * address follows the read one unless the tag is split.
 */
#include "drivers/modbus/ModbusRegister.h"

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "drivers/modbus/Modbus.h"
#include "drivers/modbus/ModbusDevice.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/XmlCursor.h"

namespace orvik {

namespace {
// The top bit of the 16-bit type code in a CSV cell. It marks a Unicode string and also a date
// kept as Unix time, so its meaning depends on the type in the lower 15 bits.
constexpr std::uint16_t UnicodeFlag = 32768;

// Names of the read commands and of the string types, as the register lists show them.
constexpr const char* ReadCoilsText = "READ COILS (0x01)";
constexpr const char* ReadDiscreteInputsText = "READ DISCRETE INPUTS (0x02)";
constexpr const char* ReadHoldRegsText = "READ HOLD REGS (0x03)";
constexpr const char* ReadInputRegsText = "READ INPUT REGS (0x04)";
constexpr const char* UnicodeStringText = "String (Unicode)";
constexpr const char* AsciiStringText = "String (ASCII)";

// Hexadecimal text is left to StringHexToWord with its own checks and error text; decimal text is
// read as an int first, so that 70000 or -1 can still be seen as out of range before the cast.
std::uint16_t ParseRegister(std::string_view text, bool hex) {
    if (hex) return StringHexToWord(text);
    const int value = StrToInt(text);
    // Cut to 16 bits, a mistyped address would name another register without a word.
    if (value < 0 || value > 0xFFFF)
        throw EConvertError(fmt::sprintf(TModbusRegister::SBadAddress, std::string(text)));
    return static_cast<std::uint16_t>(value);
}
}  // namespace

TModbusRegister::TModbusRegister() {
    // For a type with a fixed size this puts the derived count into the field; for any other type
    // the call returns the field's own initial 1 and nothing changes.
    FRegsCount = GetRegsCount();
}

// The count is worked out at each call, because a date takes 2 registers or 4 depending on
// FUnixTime, which can change without SetRegsCount being called.
int TModbusRegister::GetRegsCount() const {
    switch (GetVarType()) {
        case varBoolean:
        case varWord:
        case varSmallint:
            return 1;
        case varLongWord:
        case varInteger:
        case varSingle:
            return 2;
        case varUInt64:
        case varInt64:
        case varDouble:
            return 4;
        case varDate:
            return FUnixTime ? 2 : 4;
        default:
            return FRegsCount;
    }
}

// For fixed types n is ignored. A Bool is stored as 0 yet counted as 1 by GetRegsCount, so code
// that reads FRegsCount directly sees a different number from code that calls the getter.
void TModbusRegister::SetRegsCount(int n) {
    switch (GetVarType()) {
        case varBoolean:
            FRegsCount = 0;
            break;
        case varWord:
        case varSmallint:
        case varLongWord:
        case varInteger:
        case varSingle:
        case varUInt64:
        case varInt64:
        case varDouble:
        case varDate:
            FRegsCount = GetRegsCount();
            break;
        default:
            FRegsCount = n;
    }
}

// Both the type and the space decide this, so changing either one changes whether an address is
// shown and parsed with a bit part. A Bool in a coil or discrete input has an address of its own
// and needs no bit.
bool TModbusRegister::IsBitInRegister() const {
    return GetVarType() == varBoolean &&
           (FSpaceType == TModbusSpaceType::msRHR || FSpaceType == TModbusSpaceType::msRIR);
}

// ---- addresses and texts ----

std::string TModbusRegister::AddrToString(bool write, bool hex) const {
    const unsigned addr = write ? FWriteAddr : FAddr;
    const unsigned bit = write ? FWriteBitAddr : FBitAddr;
    // Hexadecimal addresses are padded to four digits, enough for any 16-bit value, and decimal
    // ones are not padded: 16 gives "0010" or "16". The bit after the dot stays decimal in both
    // forms.
    const std::string text = hex ? fmt::sprintf("%04X", addr) : fmt::sprintf("%u", addr);
    return IsBitInRegister() ? fmt::sprintf("%s.%u", text, bit) : text;
}

std::string TModbusRegister::FullAddrToString() const {
    // The cast gives null for a tag with no owner and for an owner that does not implement the
    // interface; both then show decimal addresses.
    const auto* owner = dynamic_cast<const IModbusTagOwner*>(GetOwner());
    const bool hex = owner && owner->GetHexAddress();
    const std::string read = AddrToString(false, hex);
    const std::string write = AddrToString(true, hex);
    // The texts are compared, not the fields, so write and read bits that differ do not show when
    // the tag has no bit part.
    return read == write ? read : read + "/" + write;
}

// Both parts are parsed into locals and stored at the end, so an error raised on the way leaves
// the tag's addresses as they were.
void TModbusRegister::StringToAddr(std::string_view text, bool write, bool hex) {
    std::uint16_t addr;
    std::uint8_t bit = 0;
    const auto dot = text.find('.');
    // A dot splits the text only for a Bool in a register. For other tags the whole text, dot
    // included, goes to ParseRegister, which refuses "12.5".
    if (IsBitInRegister() && dot != std::string_view::npos) {
        addr = ParseRegister(text.substr(0, dot), hex);
        const int value = StrToInt(text.substr(dot + 1));
        if (value < 0) throw EConvertError(fmt::sprintf(SBadAddress, std::string(text)));
        // A bit above 15 is brought down to 15, while a negative one has already raised an error:
        // "1A.20" in hexadecimal gives register 26, bit 15.
        bit = static_cast<std::uint8_t>(std::min(value, 15));
    } else {
        // The bit stays 0 on this path, so typing an address without a bit also clears the bit
        // held before.
        addr = ParseRegister(text, hex);
    }
    (write ? FWriteAddr : FAddr) = addr;
    (write ? FWriteBitAddr : FBitAddr) = bit;
}

std::string TModbusRegister::GetCommandString() const {
    switch (FSpaceType) {
        case TModbusSpaceType::msRC:
            return ReadCoilsText;
        case TModbusSpaceType::msRDI:
            return ReadDiscreteInputsText;
        case TModbusSpaceType::msRHR:
            return ReadHoldRegsText;
        case TModbusSpaceType::msRIR:
            return ReadInputRegsText;
    }
    // Reached when the field holds a value outside the four spaces; the text is then empty.
    return {};
}

std::string TModbusRegister::GetBitsString() const {
    return fmt::sprintf("%d .. %d", static_cast<int>(FFirstBit), static_cast<int>(FLastBit));
}

std::string TModbusRegister::GetVarTypeAsString() const {
    if (IsString()) return FStringType == TModbusStringType::mstUnicode ? UnicodeStringText : AsciiStringText;
    return TSimpleTag::GetVarTypeAsString();
}

// ---- settings ----

std::unique_ptr<TTag> TModbusRegister::CloneSelf() const {
    return CloneTag(*this);
}

void TModbusRegister::Assign(const TTag& source) {
    TSimpleTag::Assign(source);
    // The table copies "size" as a plain field, so the count is derived again for the type now
    // held. For a string the getter returns the copied count and it stays. A source whose table
    // does not include this level skips the step.
    if (source.GetSettingsTable().Includes(Settings())) SetRegsCount(GetRegsCount());
}

const TSettingsTable<TTag>& TModbusRegister::Settings() {
    using R = TSettingRows<TTag, TModbusRegister>;
    // A write address of its own is read only for a split tag; otherwise it is the read address.
    static const auto split = R::When<[](const TModbusRegister& t) { return t.FSplitAddres; }>();
    // The CSV refuses a number out of range: the import reports the line.
    constexpr TCSVNumber refused = TCSVNumber::cnRefuse;
    // Row order is part of the contract: keys are saved in this order, and LoadSettings cuts the
    // table into slices by first and last key, so a row added between "size" and "lastbit" joins
    // that slice. "size" and "stype" have no CSV column here, since the first is handled by
    // GetSpecificDataFromCSV and the second travels in the type code.
    static const R::TTable table = R::Table(
        &TSimpleTag::Settings(),
        {
            R::Int("addr", R::Field<&TModbusRegister::FAddr>(), 0)
                .Range(0, 0xFFFF)
                .Strict()
                .CSV(nullptr, refused),
            R::Int("baddr", R::Field<&TModbusRegister::FBitAddr>(), 0)
                .Range(0, 15)
                .Strict()
                .CSV(nullptr, refused),
            R::Int("waddr", R::Field<&TModbusRegister::FWriteAddr>(), 0)
                .Range(0, 0xFFFF)
                .Strict()
                .KeepsHeld()
                .SavedOnlyWhen(nullptr, split)
                .CSV(nullptr, refused),
            R::Int("wbaddr", R::Field<&TModbusRegister::FWriteBitAddr>(), 0)
                .Range(0, 15)
                .Strict()
                .KeepsHeld()
                .SavedOnlyWhen(nullptr, split)
                .CSV(nullptr, refused),
            R::Bool("splitaddr", R::Field<&TModbusRegister::FSplitAddres>(), false).Strict().CSV(),
            R::Int("size", R::Field<&TModbusRegister::FRegsCount>(), 1).Range(0, ModbusItemCount).Strict(),
            R::Int("format", R::Field<&TModbusRegister::FDataFormat>(),
                   static_cast<int>(TModbusFormat::mf_1032))
                .Range(0, ModbusFormatCount - 1)
                .Strict()
                .CSV(nullptr, refused),
            R::Int("space", R::Field<&TModbusRegister::FSpaceType>(),
                   static_cast<int>(TModbusSpaceType::msRHR))
                .Range(0, ModbusSpaceCount - 1)
                .Strict()
                .CSV(nullptr, refused),
            R::Bool("enbits", R::Field<&TModbusRegister::FEnableBits>(), false).Strict().CSV(),
            R::Int("firstbit", R::Field<&TModbusRegister::FFirstBit>(), 0)
                .Range(0, 15)
                .Strict()
                .CSV("bitfirst", refused),
            R::Int("lastbit", R::Field<&TModbusRegister::FLastBit>(), 15)
                .Range(0, 15)
                .Strict()
                .CSV("bitlast", refused),
            R::Int("stype", R::Field<&TModbusRegister::FStringType>(), 0).Range(0, 1).Strict(),
        });
    return table;
}

void TModbusRegister::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

// The slices are loaded in an order of their own: "splitaddr" comes after "waddr" in the table but
// must be known before it, because it decides whether the write address is read at all.
void TModbusRegister::LoadSettings(const TXmlNode& node) {
    // One cursor for the element (no level between TSimpleTag and this one loads anything): the
    // register's keys follow the tag's. Numbers out of range are logged after each slice, in its
    // order.
    static_assert(std::is_same_v<decltype(&TSimpleTag::LoadSettings), decltype(&TTag::LoadSettings)>);
    TAttributeCursor cursor(node);
    // The tag's own keys go first, which also sets the name that the log lines below quote.
    LoadTagSettings(node, cursor);
    const std::string& name = GetName();
    TRefusedNumbers refused;
    const auto load = [&](const TSettingSlice& slice) {
        Settings().Load(this, cursor, slice, &refused);
        // The list is shared by all slices, so it is emptied after each one; otherwise a number
        // refused early would be logged again with every later slice.
        for (const TRefusedNumbers::TItem& item : refused.Items)
            SaveAppLog(fmt::sprintf(SBadKeyValue, std::string(item.Text), item.Row->Key, name));
        refused.Items.clear();
    };
    static const TSettingSlice address = Settings().SliceOf("addr", "baddr");
    static const TSettingSlice split = Settings().SliceOf("splitaddr", "splitaddr");
    static const TSettingSlice writeAddress = Settings().SliceOf("waddr", "wbaddr");
    static const TSettingSlice layout = Settings().SliceOf("size", "lastbit");
    static const TSettingSlice stringType = Settings().SliceOf("stype", "stype");
    load(address);
    load(split);
    // The read address is put in before the write keys load, so a tag without a split writes where
    // it reads: addr 300 with waddr 999 gives 300 for both.
    FWriteAddr = FAddr;
    FWriteBitAddr = FBitAddr;
    load(writeAddress);
    load(layout);
    // Each end can lie within 0 to 15 and the pair still be reversed, as with 9 and 3, so the
    // rows' ranges cannot catch it. Both ends go back to the full register, since neither can be
    // trusted alone.
    if (FFirstBit > FLastBit) {
        SaveAppLog(fmt::sprintf(SBadBitRange, static_cast<int>(FFirstBit), static_cast<int>(FLastBit), name));
        FFirstBit = 0;
        FLastBit = 15;
    }
    load(stringType);
}

void LogRefusedNumbers(const TSettingsLevel& level, const void* object, const TXmlNode& node,
                       const char* text, const std::string& name, std::string_view first,
                       std::string_view last) {
    TAttributeCursor cursor(node);
    LogRefusedNumbers(level, object, cursor, text, name, first, last);
}

// Looks the keys up again and compares them with the rows' ranges; it changes nothing in the
// object, which serves only to ask whether a row is loaded for it.
void LogRefusedNumbers(const TSettingsLevel& level, const void* object, TAttributeCursor& cursor,
                       const char* text, const std::string& name, std::string_view first,
                       std::string_view last) {
    bool inSlice = first.empty();
    // Only ranged numbers are looked up, in the file's order.
    for (const TSettingRow& row : level.GetRows()) {
        inSlice = inSlice || first == row.Key;
        if (!inSlice) continue;
        // A row whose condition does not hold for this object is passed over, since its number is
        // not used and a message about it would mislead.
        if (row.Type == TSettingType::stInt && row.Ranged && !(row.LoadedWhen && !row.LoadedWhen(object)))
            if (const char* found = cursor.Text(row.Key)) {
                const std::int64_t value = StrToInt64(found);
                if (value < row.Min || value > row.Max)
                    SaveAppLog(fmt::sprintf(text, std::string(found), row.Key, name));
            }
        // Tested after the row is handled, so the last key belongs to the slice.
        if (last == row.Key) break;
    }
}

// ---- CSV ----

std::string TModbusRegister::MakeTypeStringForCSV() {
    // The flag is added to the plain type code, and GetDataTypeFormCSV takes it off again: a
    // Unix-time date is 7 + 32768 = 32775, a Unicode string 8 + 32768 = 32776.
    std::int64_t code = GetVarType();
    if ((GetVarType() == varDate && FUnixTime) ||
        (IsString() && FStringType == TModbusStringType::mstUnicode))
        code += UnicodeFlag;
    return MakeString(code);
}

TVarType TModbusRegister::GetDataTypeFormCSV(const std::string& value) {
    const TVarType read = TSimpleTag::GetDataTypeFormCSV(value);
    // The mask drops the flag, so 32775 becomes 7. varString is then turned into varOleStr, the
    // one string type that IsString knows.
    TVarType type = read & 0x7FFF;
    if (type == varString) type = varOleStr;
    const bool flag = (read & UnicodeFlag) != 0;
    // A date cell sets FUnixTime either way, while a string cell touches FStringType only when the
    // flag is on.
    if (type == varDate) FUnixTime = flag;
    if (type == varOleStr && flag) FStringType = TModbusStringType::mstUnicode;
    return type;
}

std::string TModbusRegister::CSVMainColumns() const {
    return ModbusDeviceTexts::TagsCSVHeader;
}

// The register count a fixed type makes is written, and read only for a string.
std::optional<std::string> TModbusRegister::MakeCSVColumnText(std::string_view column) {
    // The getter is used and not the field, so a Bool, stored as 0, is written as 1.
    if (column == "size") return MakeString(GetRegsCount());
    return TSimpleTag::MakeCSVColumnText(column);
}

bool TModbusRegister::GetSpecificDataFromCSV(const std::string& f, const std::string& v, TGroupList* groups) {
    if (TSimpleTag::GetSpecificDataFromCSV(f, v, groups)) return true;
    // False tells the caller that the column is unknown here too. For "size" the answer is true
    // even when the type is no string and the cell is ignored; the type must already be set when
    // this cell is read.
    if (f != "size") return false;
    // Outside its range the row fails.
    if (IsString()) SetRegsCount(static_cast<int>(TextAsInteger(v, 0, ModbusItemCount)));
    return true;
}

void TModbusRegister::ProcessCSVData(const std::vector<std::string>& fields,
                                     const std::vector<std::string>& values, TGroupList* groups) {
    // The whole row is applied before the checks below, because the bit range and the split each
    // depend on more than one column.
    TSimpleTag::ProcessCSVData(fields, values, groups);
    // A reversed bit range would give the tag a wrong value with no sign of it.
    if (FFirstBit > FLastBit)
        throw EConvertError(fmt::sprintf(SBadBits, static_cast<int>(FFirstBit), static_cast<int>(FLastBit)));
    // A write address given in the row is overwritten here when the split is off, which matches
    // what XML loading does.
    if (!FSplitAddres) {
        FWriteAddr = FAddr;
        FWriteBitAddr = FBitAddr;
    }
}

std::optional<std::string> TModbusRegister::GetPropertyText(std::string_view name) {
    if (name == "AddressString") return GetAddressString();
    if (name == "RegsCountString") return GetRegsCountString();
    if (name == "CommandString") return GetCommandString();
    if (name == "DataFormatString") return GetDataFormatString();
    if (name == "BitsString") return GetBitsString();
    return TSimpleTag::GetPropertyText(name);
}

}  // namespace orvik
