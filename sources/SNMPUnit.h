#pragma once
// The SNMP device: tags that name object instances of an agent by OID, read in GetRequest blocks
// and written in SetRequest blocks through the SNMP channel, which leaves each reply in its block.
// The value coding (reply bindings to tag values and write values to bindings) is free functions
// over the records, so it is tested without a channel.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/SNMPChannel.h"
#include "core/DevicesUnit.h"
#include "core/TagsUnit.h"

namespace orvik {

namespace SNMPDeviceTexts {
inline constexpr const char* TypeText = "SNMP";
inline constexpr const char* Report = "SNMP report: OID = \"%s\", counter = %s";
inline constexpr const char* ReportWithoutOID = "SNMP report без OID";
inline constexpr const char* NoData = "Нет данных в ответе";
inline constexpr const char* VarType = "%s (%s)";
inline constexpr const char* Timeticks = "%d ч. %d мин. %d сек. (%s)";
// A new tag.
inline constexpr const char* NewTagName = "sysDescr";
inline constexpr const char* NewTagDescription = "Описание объекта";
inline constexpr const char* NewTagOID = "1.3.6.1.2.1.1.1.0";
}  // namespace SNMPDeviceTexts

namespace SNMPDeviceKeys {
inline constexpr const char* ParamsCount = "paramscount";
inline constexpr const char* TryCount = "trycount";
inline constexpr const char* TryDelay = "trydelay";
inline constexpr const char* OID = "oid";
inline constexpr const char* ASNType = "asntype";
inline constexpr const char* DecodeIndex = "decodeindex";
}  // namespace SNMPDeviceKeys

// How an OCTET STRING (or TIMETICKS) value is taken apart.
enum TSNMPDecode : std::uint8_t {
    sdString = 0,      // OCTET STRING as text; TIMETICKS as the tick count
    sdMacAddress = 1,  // OCTET STRING as "00-1A-..."; TIMETICKS as hours, minutes and seconds
    sdDateTime = 2,    // OCTET STRING as DateAndTime
    sdBytes = 3,       // OCTET STRING as a byte array
};

// The name of an ASN.1 type code as users see it; empty for a code without one.
std::string SNMPASNTypeName(std::uint8_t code);

class TSNMPTag : public TTag {
public:
    TSNMPTag();

    // A value that does not convert to the tag's type leaves value and time, and gives quality 16.
    void SetValue(const TVariant& value) override;
    std::optional<std::string> GetPropertyText(std::string_view name) override;
    std::string GetVarTypeAsString() const override;
    std::unique_ptr<TTag> CloneSelf() const override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    void SetSNMPDataType(std::uint8_t value) { FASNType = value; }

    std::string FOID = SNMPDeviceTexts::NewTagOID;
    std::uint8_t FASNType = SNMPType::OctetString;
    std::uint8_t FDecodeIndex = sdString;
};

// ---- value coding ----

// A binding's value as text: numbers in decimal (INTEGER signed, the counters, gauges and ticks
// unsigned), an IP address dotted, an OID dotted, octets as Windows-1251 text.
std::string SNMPValueText(const TSNMPVarBind& bind);
// The tag's value of a reply binding; false when the binding holds none for it (an exception
// value, a short DateAndTime, a number that does not fit).
bool SNMPDecodeValue(const TSNMPTag& tag, const TSNMPVarBind& bind, TVariant& value);
// The binding that writes value to the tag; false when the value cannot be sent for the tag's type
// (a MAC address, a text that does not parse, a number out of range).
bool SNMPEncodeValue(const TSNMPTag& tag, const TVariant& value, TSNMPVarBind& bind);
// "%d ч. %d мин. %d сек. (%s)" of a tick count (hundredths of a second).
std::string SNMPTimeticksText(std::uint64_t ticks);

// Fills the block's query from its tags: a NULL binding per OID for a read block, the tags' write
// values for a write block. The tags of a write block that cannot be sent go to unsent (and are
// left out of the query).
void PrepareSNMPBlock(TSNMPBlock& block, std::vector<TTag*>* unsent = nullptr);
// The block's first tag with that OID, or null.
TSNMPTag* GetTagByOID(const TSNMPBlock& block, std::string_view oid);

class TSNMPDevice : public TDevice {
public:
    static constexpr std::int32_t DefaultMaxBlockSize = 10;
    static constexpr std::uint32_t DefaultTryCount = 3;
    static constexpr std::uint32_t DefaultTryDelay = 1000;

    std::unique_ptr<TDevice> CloneSelf() const override;
    std::unique_ptr<TTag> CreateTag() override { return std::make_unique<TSNMPTag>(); }
    void Assign(const TDevice& source) override;
    static const TSettingsTable<TDevice>& Settings();
    const TSettingsTable<TDevice>& GetSettingsTable() const override { return Settings(); }
    void GetDeviceTypeString(std::string& text) override { text = SNMPDeviceTexts::TypeText; }
    void SaveSettings(INode& writer) override;
    void LoadSettings(const TXmlNode& node) override;
    void ProcessEnableTag() override;
    void Start(bool manual) override;
    void Stop() override;

    std::int32_t FMaxBlockSize = DefaultMaxBlockSize;
    std::uint32_t FTryCount = DefaultTryCount;
    std::uint32_t FTryDelay = DefaultTryDelay;
    std::int32_t FWriteIndex = 0;

protected:
    void SpecificInit() override;
    void PrepareWriteBlocks() override;
    bool ProcessChannelsDisconnectedState() override;
    bool ProcessCheckSecondChannelData(int index) override;
    TBlock* GetCheckSecondChannelBlock() override;
    void ProcessIncomingData() override;
    void ProcessWriteQueue() override;
    void PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) override;
    void SetBlockFailState(TBlock* block, std::uint16_t quality) override;

    void PrepareReadBlocks();
    void GenerateWriteBlocksList();
    bool ProcessIncomingDataTry(TSNMPBlock* block, std::uint16_t& quality);
    void ProcessIncomingDataFinally(TSNMPBlock* block, std::uint16_t quality);
    // The block's tags from its reply (null: every read block's tags take their block's quality),
    // then the device's connected state.
    void UpdateTags(TBlock* block = nullptr);
    void ProcessConnectedState();

private:
    TSNMPBlock* CreateBlockFromTag(TTag* tag);
    void UpdateBlockTags(TBlock* block);
    bool EnableOff();
    // Every write block ends with E_FAIL for its tags.
    void FailWriteBlocks();

    std::unique_ptr<TSNMPBlock> FCheckSnmpBlock;
};

// Makes "snmp" devices known to the device factory.
void RegisterSNMPDevice();

}  // namespace orvik
