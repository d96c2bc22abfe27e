/*
 * Polls SNMP agents for tags and writes tag values to them. Tags are packed into blocks: read
 * blocks are built at start and stay, write blocks are temporary and go once they are answered or
 * given up. PrepareSNMPBlock fills a block's query, the exchange leaves its answer in the same
 * block's FReply, and ProcessIncomingData judges it. An accepted answer gives the block its
 * quality and is matched to the tags by OID; a failed one is repeated, may switch the channel, and
 * finally marks tags as bad. The value functions convert between tag values and encoded bindings
 * in both directions.
 */
#include "sources/SNMPUnit.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/DeviceTagsCommon.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {

// An agent can put one of these in place of a single value while the rest of its response is good.
// SNMPDecodeValue refuses them, so only the tag concerned turns bad.
bool IsException(std::uint8_t type) {
    return type == SNMPType::NoSuchObject || type == SNMPType::NoSuchInstance ||
           type == SNMPType::EndOfMibView;
}

// A decoded PDU; a record the client left empty (no reply, or none it could decode) has none.
bool HasPDU(const TSNMPRec& rec) {
    return rec.FPDUType == SNMPPDU::Response || rec.FPDUType == SNMPPDU::Report;
}

// Takes the octets as ANSI text; AnsiOctets is the way back for writing.
std::string OctetsText(std::span<const std::uint8_t> octets) {
    return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(octets.data()), octets.size()));
}

std::vector<std::uint8_t> AnsiOctets(const std::string& text) {
    const std::string ansi = Utf8ToAnsi(text);
    return {ansi.begin(), ansi.end()};
}

// The whole text as a number, nothing before or after it.
template <typename T>
bool ParseWhole(std::string_view text, T& value) {
    // from_chars skips no blanks and takes no plus sign, and a minus only for signed types. "12 "
    // stops before the blank and is refused by the end check; a number too large for T fails
    // through ec.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// The first three parts must end at a dot and the fourth takes all the rest: "1.2.3.4.5" leaves
// "4.5" for it, which is no whole number. After a failure octets may hold the parts already read,
// so the result counts only with true.
bool ParseIpAddress(std::string_view text, std::vector<std::uint8_t>& octets) {
    octets.clear();
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find('.', start) : text.size();
        // Tested before substr, so that start stays within the text: "1.2.3" ends here at its
        // third part.
        if (dot == std::string_view::npos) return false;
        unsigned value = 0;
        if (!ParseWhole(text.substr(start, dot - start), value) || value > 255) return false;
        octets.push_back(static_cast<std::uint8_t>(value));
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::string SNMPASNTypeName(std::uint8_t code) {
    switch (code) {
        case SNMPType::Integer:
            return "INTEGER";
        case SNMPType::OctetString:
            return "OCTET STRING";
        case SNMPType::ObjectId:
            return "OBJECT ID";
        case SNMPType::IpAddress:
            return "IP ADDRESS";
        case SNMPType::Counter32:
            return "COUNTER";
        case SNMPType::Gauge32:
            return "GAUGE";
        case SNMPType::TimeTicks:
            return "TIMETICKS";
        case SNMPType::Counter64:
            return "COUNTER64";
        default:
            // A code without a name gives an empty text, which then appears as it is in the tag's
            // type text.
            return {};
    }
}

// ---- the tag ----

TSNMPTag::TSNMPTag() {
    FName = SNMPDeviceTexts::NewTagName;
    FDescription = SNMPDeviceTexts::NewTagDescription;
    FAccessType = TTagAccessType::atRead;
    SetVarType(varOleStr);
}

// Stores a value converted to the tag's own type. It does not set a good quality, so the caller
// must set the quality first; a failed conversion then lowers it.
void TSNMPTag::SetValue(const TVariant& value) {
    {
        // Held only for the inner block, so NoteChange runs after the lock is released.
        auto guard = Lock();
        if (value.IsNull()) {
            FValue = value;
        } else {
            try {
                FValue = ToTagType(value);
            } catch (const std::exception&) {
                // An agent's value the tag cannot hold is a bad value, not a failed step.
                FQuality = OPC_QUALITY_SENSOR_FAILURE;
                // The former value and its time stay and NoteChange is not reached; only the
                // quality shows that the new value was lost.
                return;
            }
        }
        FUpdateTime = TDateTime::Now();
    }
    NoteChange();
}

std::string TSNMPTag::GetVarTypeAsString() const {
    return fmt::sprintf(SNMPDeviceTexts::VarType, SNMPASNTypeName(FASNType), TTag::GetVarTypeAsString());
}

std::unique_ptr<TTag> TSNMPTag::CloneSelf() const {
    return CloneTag(*this);
}

const TSettingsTable<TTag>& TSNMPTag::Settings() {
    using R = TSettingRows<TTag, TSNMPTag>;
    // Built on the first call and shared by all tags. The parent's table comes first and makes the
    // chain that Includes can follow.
    static const R::TTable table = R::Table(
        &TTag::Settings(),
        {
            R::Text(SNMPDeviceKeys::OID, R::Field<&TSNMPTag::FOID>()),
            R::Int(SNMPDeviceKeys::ASNType, R::Field<&TSNMPTag::FASNType>(), SNMPType::Integer)
                .Range(0, 0xFF),
            R::Int(SNMPDeviceKeys::DecodeIndex, R::Field<&TSNMPTag::FDecodeIndex>(), sdString).Range(0, 0xFF),
        });
    return table;
}

void TSNMPTag::SaveSettings(INode& node) {
    TTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TSNMPTag::LoadSettings(const TXmlNode& node) {
    TTag::LoadSettings(node);
    Settings().Load(this, node);
}

// ---- value coding ----

std::string SNMPTimeticksText(std::uint64_t ticks) {
    // Ticks are hundredths of a second, so an hour has 360000 and a minute 6000. 366150 ticks give
    // 1 hour, 1 minute and 1 second, followed by the raw count; the 50 hundredths left over show
    // only in that count. Hours are not folded into days.
    return fmt::sprintf(SNMPDeviceTexts::Timeticks, ticks / 360000, (ticks / 6000) % 60, (ticks / 100) % 60,
                        std::to_string(ticks));
}

// An empty result has several meanings: content that does not decode, a null, an exception, or a
// string that really is empty. A caller that must tell them apart has to look at ValueType too, as
// SNMPDecodeValue does.
std::string SNMPValueText(const TSNMPVarBind& bind) {
    switch (bind.ValueType) {
        case SNMPType::Integer: {
            std::int64_t value = 0;
            return BerDecodeInteger(bind.Value, value) ? std::to_string(value) : std::string();
        }
        case SNMPType::Counter32:
        case SNMPType::Gauge32:
        case SNMPType::TimeTicks:
        case SNMPType::Counter64: {
            std::uint64_t value = 0;
            return BerDecodeUnsigned(bind.Value, value) ? std::to_string(value) : std::string();
        }
        case SNMPType::IpAddress: {
            std::string text;
            for (std::uint8_t octet : bind.Value) text += (text.empty() ? "" : ".") + std::to_string(octet);
            return text;
        }
        case SNMPType::ObjectId: {
            std::string oid;
            return BerDecodeOID(bind.Value, oid) ? oid : std::string();
        }
        case SNMPType::Null:
        case SNMPType::NoSuchObject:
        case SNMPType::NoSuchInstance:
        case SNMPType::EndOfMibView:
            return {};
        default:
            // Octet strings come here, and so does each type without a case above.
            return OctetsText(bind.Value);
    }
}

// Turns a binding into a value by the tag's ASN type and decode index. False means that there is
// no usable value, and UpdateBlockTags then gives the tag a sensor failure. Many types yield text,
// which TSNMPTag::SetValue converts to the tag's type.
bool SNMPDecodeValue(const TSNMPTag& tag, const TSNMPVarBind& bind, TVariant& value) {
    if (IsException(bind.ValueType)) return false;
    // A number whose content is no number has no text either.
    auto text = [&bind](TVariant& out) {
        const bool numeric = bind.ValueType == SNMPType::Integer || bind.ValueType == SNMPType::Counter32 ||
                             bind.ValueType == SNMPType::Gauge32 || bind.ValueType == SNMPType::TimeTicks ||
                             bind.ValueType == SNMPType::Counter64 || bind.ValueType == SNMPType::ObjectId;
        std::string s = SNMPValueText(bind);
        // Empty means undecodable only for these types; an empty octet string is a proper value
        // and passes.
        if (numeric && s.empty()) return false;
        out = TVariant(std::move(s));
        return true;
    };
    // When the agent answers with another type than the tag is set to, the agent's type decides
    // and the decode index is ignored: a Gauge32 of 5 for an INTEGER tag arrives as the text "5".
    if (bind.ValueType != tag.FASNType) return text(value);
    switch (tag.FASNType) {
        case SNMPType::OctetString:
            switch (tag.FDecodeIndex) {
                case sdMacAddress: {
                    std::string mac;
                    // Two hex digits for each octet, joined by hyphens: 00 1A 2B gives "00-1A-2B".
                    for (std::uint8_t octet : bind.Value)
                        mac += (mac.empty() ? "" : "-") + fmt::sprintf("%02X", octet);
                    value = TVariant(std::move(mac));
                    return true;
                }
                case sdDateTime: {
                    const auto& o = bind.Value;
                    // The first eight octets carry the date and time; further ones, such as a time
                    // zone, are ignored.
                    if (o.size() < 8) return false;
                    TDateTime time;
                    // The year has its high octet first: 07 E8 is 7 * 256 + 232 = 2024. The last
                    // octet counts tenths of a second, so 5 becomes 500 ms. An impossible date
                    // fails in TryEncode.
                    if (!TDateTime::TryEncode(o[0] * 256 + o[1], o[2], o[3], o[4], o[5], o[6], o[7] * 100,
                                              time))
                        return false;
                    value = TVariant(time);
                    return true;
                }
                case sdBytes:
                    value = TVariant::FromBytes(bind.Value);
                    return true;
                default:
                    return text(value);
            }
        case SNMPType::TimeTicks: {
            std::uint64_t ticks = 0;
            if (!BerDecodeUnsigned(bind.Value, ticks)) return false;
            // The decode index has a meaning of its own for each ASN type. The value that selects
            // a MAC address for an octet string selects the hours, minutes and seconds text here;
            // other values keep the plain number.
            value = tag.FDecodeIndex == sdMacAddress ? TVariant(SNMPTimeticksText(ticks)) : TVariant(ticks);
            return true;
        }
        case SNMPType::Opaque:
            value = TVariant::FromBytes(bind.Value);
            return true;
        default:
            return text(value);
    }
}

// The reverse of SNMPDecodeValue, for writes. On false bind may be partly filled and must not be
// sent. A value that cannot be converted throws inside and also ends as false.
bool SNMPEncodeValue(const TSNMPTag& tag, const TVariant& value, TSNMPVarBind& bind) {
    bind = TSNMPVarBind{tag.FOID, tag.FASNType, {}};
    try {
        if (tag.FASNType == SNMPType::OctetString) {
            switch (tag.FDecodeIndex) {
                case sdString:
                    bind.Value = AnsiOctets(value.AsString());
                    return true;
                case sdDateTime: {
                    const TDateTimeParts p = value.AsDateTime().Decode();
                    // The same eight octets as in decoding: 2024 is sent as 07 E8, and 250 ms as
                    // 2, since only whole tenths of a second fit.
                    bind.Value = {static_cast<std::uint8_t>(p.Year >> 8),
                                  static_cast<std::uint8_t>(p.Year & 0xFF),
                                  static_cast<std::uint8_t>(p.Month),
                                  static_cast<std::uint8_t>(p.Day),
                                  static_cast<std::uint8_t>(p.Hour),
                                  static_cast<std::uint8_t>(p.Minute),
                                  static_cast<std::uint8_t>(p.Second),
                                  static_cast<std::uint8_t>(p.MilliSecond / 100)};
                    return true;
                }
                case sdBytes:
                    if (!value.IsArray()) return false;
                    // Only the low eight bits of an item are sent: 300 goes out as 44, and -1 as
                    // 255.
                    for (const TVariant& item : value.ArrayItems())
                        bind.Value.push_back(static_cast<std::uint8_t>(item.AsInt64() & 0xFF));
                    return true;
                default:
                    // A MAC address has no text form to send back.
                    return false;
            }
        }
        // The other types are built from the value's text, so that text must match the type
        // exactly: "12.0" is refused for an INTEGER.
        const std::string text = value.AsString();
        switch (tag.FASNType) {
            case SNMPType::Integer: {
                // The width of the variable sets the range: 2147483647 passes, 2147483648 is
                // refused.
                std::int32_t number = 0;
                if (!ParseWhole(text, number)) return false;
                bind.Value = BerEncodeInteger(number);
                return true;
            }
            case SNMPType::Counter32:
            case SNMPType::Gauge32:
            case SNMPType::TimeTicks: {
                // Takes 0 to 4294967295; a negative number is refused rather than wrapped.
                std::uint32_t number = 0;
                if (!ParseWhole(text, number)) return false;
                bind.Value = BerEncodeUnsigned(number);
                return true;
            }
            case SNMPType::Counter64: {
                // Needs the wider variable, because a 64-bit counter exceeds the range of the
                // three types above.
                std::uint64_t number = 0;
                if (!ParseWhole(text, number)) return false;
                bind.Value = BerEncodeUnsigned(number);
                return true;
            }
            case SNMPType::IpAddress:
                // Octets left behind by a failed parse do no harm, as the false result makes
                // PrepareSNMPBlock drop the binding.
                return ParseIpAddress(text, bind.Value);
            case SNMPType::ObjectId: {
                auto oid = BerEncodeOID(text);
                if (!oid) return false;
                bind.Value = std::move(*oid);
                return true;
            }
            default:
                bind.Value = AnsiOctets(text);
                return true;
        }
    } catch (const std::exception&) {
        return false;
    }
}

// Builds the query from the block's tags and must run after the last tag was added. A read query
// names the OIDs with null values; a write query carries encoded values. Write tags that give no
// binding are collected in unsent instead of being removed here, because the loop is still walking
// the list by index.
void PrepareSNMPBlock(TSNMPBlock& block, std::vector<TTag*>* unsent) {
    block.FQuery.FVarBinds.clear();
    const TTagsList& tags = block.GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        auto* own = dynamic_cast<TSNMPTag*>(tag);
        if (!block.FWriteable) {
            // Tags with the same OID share one binding. In the reply each of them looks its OID up
            // by itself, so both still get the value.
            if (own && !block.FQuery.MIBGet(own->FOID)) block.FQuery.MIBAdd(own->FOID, SNMPType::Null);
            continue;
        }
        TSNMPVarBind bind;
        if (own && SNMPEncodeValue(*own, tag->GetWriteValue(), bind))
            block.FQuery.FVarBinds.push_back(std::move(bind));
        else if (unsent)
            unsent->push_back(tag);
    }
}

// Compares the OID text exactly and returns the first match, or null; further tags with the same
// OID are not reported. The block's list keeps the tag.
TSNMPTag* GetTagByOID(const TSNMPBlock& block, std::string_view oid) {
    const TTagsList& tags = block.GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i)
        if (auto* tag = dynamic_cast<TSNMPTag*>(tags.GetItem(static_cast<long>(i))); tag && tag->FOID == oid)
            return tag;
    return nullptr;
}

// ---- the device: settings ----

void TSNMPDevice::SpecificInit() {
    FPermissions = ENABLE_EDIT_DEVICE | ENABLE_POLL_SWITCH | CHANGE_TAGS_GROUP_SETTINGS | ADD_EMPTY_GROUP;
    FDeviceType = dtSNMP;
    // Decides how far a communication failure spreads. When set, only the failed block's tags turn
    // bad, and one good block is enough to count as connected; when clear, one such failure marks
    // the tags of all read blocks and ends the connected state.
    FAllTagsBad = true;
    FMaxBlockSize = DefaultMaxBlockSize;
    FTryCount = DefaultTryCount;
    FTryDelay = DefaultTryDelay;
}

std::unique_ptr<TDevice> TSNMPDevice::CloneSelf() const {
    return CloneDevice(*this);
}

// Copies the tags of the source's visible groups as clones. The groups must already be there from
// the base class's Assign, because each one is looked up by its full name and a tag whose group is
// not found is left out.
void TSNMPDevice::Assign(const TDevice& source) {
    TDevice::Assign(source);
    // The source's class holds this level when its table chain does.
    if (!source.GetSettingsTable().Includes(Settings())) return;
    // The cast relies on the check before it: the table chain stands in for a dynamic type test.
    const auto* s = static_cast<const TSNMPDevice*>(&source);
    for (std::size_t i = 0; i < s->FTags.GetCount(); ++i) {
        const TTag* from = s->FTags.GetItem(static_cast<long>(i));
        const TGroup* fromGroup = from->GetGroup();
        if (!fromGroup || !fromGroup->GetVisible()) continue;
        TGroup* group = FGroups->FindGroup(fromGroup->GetFullName());
        if (!group) continue;
        std::unique_ptr<TTag> tag = from->CloneSelf();
        // The clone is attached to this device's group, not the source's, before it gets its name
        // and is handed over to AddTag.
        tag->SetGroup(group);
        tag->SetFullName(from->GetFullName());
        AddTag(tag.release());
    }
}

const TSettingsTable<TDevice>& TSNMPDevice::Settings() {
    using R = TSettingRows<TDevice, TSNMPDevice>;
    using Limits = std::numeric_limits<std::int32_t>;
    // A double holds this number exactly, so the upper limit is not rounded.
    constexpr double u32 = std::numeric_limits<std::uint32_t>::max();
    static const R::TTable table = R::Table(
        &TDevice::Settings(),
        {
            R::Int(SNMPDeviceKeys::ParamsCount, R::Field<&TSNMPDevice::FMaxBlockSize>(), DefaultMaxBlockSize)
                .Clamped(Limits::min(), Limits::max()),
            R::Int(SNMPDeviceKeys::TryCount, R::Field<&TSNMPDevice::FTryCount>(), DefaultTryCount)
                .Clamped(0, u32),
            R::Int(SNMPDeviceKeys::TryDelay, R::Field<&TSNMPDevice::FTryDelay>(), DefaultTryDelay)
                .Clamped(0, u32),
        });
    return table;
}

void TSNMPDevice::SaveSettings(INode& writer) {
    TDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveGroupedTags(writer, FTags, InVisibleGroup);
}

void TSNMPDevice::LoadSettings(const TXmlNode& node) {
    TDevice::LoadSettings(node);
    // Groups are read before the tags, so that they exist when LoadGroupedTags runs. A node
    // without groups or tags skips that step.
    if (const TXmlNode groups = node.child("groups")) FGroups->LoadSettings(groups, false);
    Settings().Load(this, node);
    if (const TXmlNode tags = node.child("tags")) LoadGroupedTags(*this, tags);
}

// ---- blocks ----

TSNMPBlock* TSNMPDevice::CreateBlockFromTag(TTag* tag) {
    // Takes the periods from the tag but does not add it; the caller does. FReadBlocks owns the
    // block, so the returned pointer lasts only until the block is removed or the list is cleared.
    auto block = std::make_unique<TSNMPBlock>();
    block->FWriteable = false;
    block->SetPeriod(0, tag->GetPeriod(0));
    block->SetPeriod(1, tag->GetPeriod(1));
    block->FTryCount = FTryCount;
    block->FTryDelay = FTryDelay;
    TSNMPBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

// Packs the tags in list order, and only neighbours with equal periods share a block. Periods 1,
// 1, 5, 1 make three blocks, because a closed block is not opened again. Write-only tags are
// passed over without ending a run. A block's query is prepared when it closes: on a change of
// periods, on reaching the size limit, or after the loop.
void TSNMPDevice::PrepareReadBlocks() {
    FReadBlocks.Clear();
    // The setting may be zero or negative; a negative number cast to size_t would become a huge
    // limit.
    const std::size_t most = static_cast<std::size_t>(std::max(FMaxBlockSize, 1));
    TSNMPBlock* open = nullptr;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        if (tag->GetWriteOnly()) continue;
        if (open && (open->GetPeriod(0) != tag->GetPeriod(0) || open->GetPeriod(1) != tag->GetPeriod(1))) {
            PrepareSNMPBlock(*open);
            open = nullptr;
        }
        if (!open) open = CreateBlockFromTag(tag);
        open->AddTag(tag);
        if (open->GetTags().GetCount() >= most) {
            PrepareSNMPBlock(*open);
            open = nullptr;
        }
    }
    // The last block is usually not full and is still waiting for its query.
    if (open) PrepareSNMPBlock(*open);
    for (TBlock* block : FReadBlocks) block->CheckPollOnce();
}

void TSNMPDevice::PrepareWriteBlocks() {
    TDevice::PrepareWriteBlocks();
    if (!FWriteTags.GetIsEmpty()) GenerateWriteBlocksList();
}

// Empties FWriteTags into temporary write blocks from the front, which keeps the order of the
// writes. Seven tags with a limit of three give blocks of 3, 3 and 1.
void TSNMPDevice::GenerateWriteBlocksList() {
    // At least one here too: with a limit of zero the inner loop would take no tag and the outer
    // loop would not end.
    const std::size_t most = static_cast<std::size_t>(std::max(FMaxBlockSize, 1));
    while (!FWriteTags.GetIsEmpty()) {
        auto block = std::make_unique<TSNMPBlock>();
        block->SetEnable(true);
        block->FWriteable = true;
        block->FTemporary = true;
        block->FTryCount = FTryCount;
        block->FTryDelay = FTryDelay;
        while (!FWriteTags.GetIsEmpty() && block->GetTags().GetCount() < most) {
            block->AddTag(FWriteTags.GetItem(0));
            FWriteTags.Delete(0);
        }
        // A tag whose value cannot go out fails alone; the others of the block are still sent.
        std::vector<TTag*> unsent;
        PrepareSNMPBlock(*block, &unsent);
        for (TTag* tag : unsent) {
            SetErrorForTagWriteOperation(tag, HR_E_FAIL);
            // Taken out so that the block's later result does not replace the error just reported
            // for this tag.
            block->GetTags().Remove(tag);
        }
        // A block with nothing left to send is dropped here; its tags have all been reported as
        // failed.
        if (!block->FQuery.FVarBinds.empty()) FWriteBlocks.Add(std::move(block));
    }
}

// Makes a small probe for the second channel from the first tag alone. The device keeps the block
// outside FReadBlocks, so the returned pointer is valid until the next call or Stop. Null means
// that there are no tags or no second channel.
TBlock* TSNMPDevice::GetCheckSecondChannelBlock() {
    FCheckSnmpBlock.reset();
    if (FTags.GetIsEmpty() || !GetChannel(1)) return nullptr;
    std::uint32_t main = 0, reserve = 0;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        const TTag* tag = FTags.GetItem(static_cast<long>(i));
        main = std::max(main, tag->GetPeriod(0));
        reserve = std::max(reserve, tag->GetPeriod(1));
    }
    auto block = std::make_unique<TSNMPBlock>();
    // Ten times the longest period in use: tags at 1000 and 5000 give a probe period of 50000,
    // which keeps it rare beside the normal polling.
    block->SetPeriod(0, main * 10);
    block->SetPeriod(1, reserve * 10);
    block->AddTag(FTags.GetItem(0));
    PrepareSNMPBlock(*block);
    FCheckSnmpBlock = std::move(block);
    return FCheckSnmpBlock.get();
}

bool TSNMPDevice::ProcessCheckSecondChannelData(int) {
    // One binding in the reply is enough, as the question is whether the agent answers and not
    // what it says.
    return FCheckSnmpBlock && !FCheckSnmpBlock->FReply.FVarBinds.empty();
}

// ---- run ----

void TSNMPDevice::Start(bool manual) {
    TDevice::Start(manual);
    // Both positions restart because the read blocks are built anew below.
    FBlockIndex = 0;
    FWriteIndex = 0;
    PrepareReadBlocks();
}

void TSNMPDevice::Stop() {
    // The base class stops first, since the task's data may still point at one of the blocks
    // destroyed below.
    TDevice::Stop();
    FReadBlocks.Clear();
    FCheckBlock = nullptr;
    FCheckSnmpBlock.reset();
}

bool TSNMPDevice::EnableOff() {
    return TagHoldsFalse(FEnableTag);
}

void TSNMPDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int) {
    auto* snmp = dynamic_cast<TSNMPBlock*>(block);
    if (!task || !snmp) return;
    // The last exchange's marks are wiped before the task is queued, so an old reply cannot be
    // taken for the new answer.
    snmp->FFail = false;
    snmp->FReply.Clear();
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    // A task that was not queued must not keep the block, or it would look like an exchange under
    // way.
    if (!QueueTask(task, channelIndex)) task->SetData(nullptr);
}

// Starts at most one write per call. FWriteIndex stays on the block sent; when that block is
// finished and removed, the same index points to the next one. Disabled blocks are stepped over
// and stay in the list.
void TSNMPDevice::ProcessWriteQueue() {
    if (FWriteBlocks.GetIsEmpty()) return;
    // A disabled device sends nothing: its writes fail at once instead of waiting for ever.
    if (EnableOff()) {
        FailWriteBlocks();
        return;
    }
    if (FWriteIndex < 0) FWriteIndex = 0;
    while (static_cast<std::size_t>(FWriteIndex) < FWriteBlocks.GetCount()) {
        auto* block = dynamic_cast<TSNMPBlock*>(FWriteBlocks.GetItem(FWriteIndex));
        if (block && block->GetEnable()) {
            block->FReply.Clear();
            FTask->SetWriteable(true);
            QueueBlockTask(block);
            return;
        }
        ++FWriteIndex;
    }
    // The end was reached without a block to send, so the next call looks from the front again.
    FWriteIndex = 0;
}

void TSNMPDevice::FailWriteBlocks() {
    // The task lets go of a block that is about to be destroyed.
    if (FTask && FTask->GetData() && FWriteBlocks.IndexOf(FTask->GetData()) >= 0) FTask->SetData(nullptr);
    while (!FWriteBlocks.GetIsEmpty()) {
        TBlock* block = FWriteBlocks.GetItem(0);
        // The error is reported while the block still exists, as its tags are reached through it.
        SetErrorForBlockWriteOperation(block, HR_E_FAIL);
        FWriteBlocks.Delete(0);
    }
}

void TSNMPDevice::ProcessIncomingData() {
    if (!IncomingDataPreCheck()) return;
    auto* block = dynamic_cast<TSNMPBlock*>(FTask->GetData());
    if (!block) {
        FTask->SetData(nullptr);
        return;
    }
    // Shared by both steps: the first sets it from the reply, the second uses it to judge the
    // failure. It starts as a communication failure for the case that no reply can be judged.
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    HandleAnswer([&] { return ProcessIncomingDataTry(block, quality); },
                 [&] { ProcessIncomingDataFinally(block, quality); });
}

// Judges the reply. False asks for the failure handling, which repeats the request; an error
// status from the agent counts as such a failure too. True means that the agent has answered, even
// if with a report or without data, and nothing is repeated.
bool TSNMPDevice::ProcessIncomingDataTry(TSNMPBlock* block, std::uint16_t& quality) {
    quality = OPC_QUALITY_COMM_FAILURE;
    // Done first, so that the task is free whichever way this method ends.
    FTask->SetData(nullptr);
    const TSNMPRec& reply = block->FReply;
    // Silence, or nothing that decoded, is a failed exchange: repeated, then a communication failure.
    if (!HasPDU(reply) || reply.FErrorStatus != 0) return false;
    // A report is the agent's own complaint about the request. It is logged with its first OID and
    // value and turns the block bad without a repeat.
    if (reply.FPDUType == SNMPPDU::Report) {
        if (reply.FVarBinds.empty())
            MessageString(SNMPDeviceTexts::ReportWithoutOID);
        else
            MessageString(fmt::sprintf(SNMPDeviceTexts::Report, reply.FVarBinds[0].OID,
                                       SNMPValueText(reply.FVarBinds[0])));
        quality = OPC_QUALITY_DEVICE_FAILURE;
    } else if (reply.FVarBinds.empty()) {
        MessageString(SNMPDeviceTexts::NoData);
        quality = OPC_QUALITY_SENSOR_FAILURE;
    } else {
        quality = OPC_QUALITY_GOOD;
    }
    // Reached for bad answers as well: whatever the reply says, it proves that the channel works.
    SetConnectionsState(FCurrChannel, true);
    ++FBlockIndex;
    if (block->GetEnable()) {
        // Set before UpdateTags, which copies it to the tags and works out the connected state
        // from it.
        block->FQuality = quality;
        block->WriteLastPollTime(NowAsSignedInt64());
        block->FTryCounter = 0;
        block->FFail = false;
        // A block to be polled only once is marked as done, and ProcessConnectedState no longer
        // counts it.
        block->FPolledOnce = block->FPollOnce;
        UpdateTags(block);
    }
    // Comes last, because removing the block from its list destroys it.
    if (block->FTemporary) {
        if (block->FWriteable) {
            // Only a response that took the values is a done write.
            SetErrorForBlockWriteOperation(block, quality == OPC_QUALITY_GOOD ? HR_S_OK : HR_E_FAIL);
            FWriteBlocks.Remove(block);
        } else {
            FReadBlocks.Remove(block);
        }
    }
    return true;
}

void TSNMPDevice::ProcessIncomingDataFinally(TSNMPBlock* block, std::uint16_t quality) {
    if (!block->GetEnable()) return;
    // The first request is not counted: with FTryCount 3 a silent agent gets up to four requests,
    // the repeats being sent at counter 0, 1 and 2. A request that could not be queued does not
    // use up a try. FFail ends the repeating early.
    if (block->FTryCounter < FTryCount && !block->FFail) {
        block->FReply.Clear();
        FTask->SetWriteable(block->FWriteable);
        if (QueueBlockTask(block)) ++block->FTryCounter;
        return;
    }
    ++FBlockIndex;
    // After a switch of channel nothing is marked as failed here, and a write block stays in its
    // list.
    if (SwitchChannelOnFailure(quality)) return;
    const bool commFailure = IsCommFailure(quality);
    if (block->FTemporary) {
        if (block->FWriteable) {
            SetErrorForBlockWriteOperation(block, HR_E_FAIL);
            FWriteBlocks.Remove(block);
        } else {
            FReadBlocks.Remove(block);
        }
        return;
    }
    // Null stands for all read blocks. It is passed only for a communication failure while
    // FAllTagsBad is clear; otherwise the failure stays with this block.
    SetBlockFailState(commFailure && !FAllTagsBad ? nullptr : block, quality);
}

void TSNMPDevice::SetBlockFailState(TBlock* block, std::uint16_t quality) {
    // The base class goes first, since UpdateTags hands on the quality found in the blocks.
    TDevice::SetBlockFailState(block, quality);
    // Every read block failed: all their tags show it.
    UpdateTags(block);
}

// ---- tags and state ----

void TSNMPDevice::UpdateBlockTags(TBlock* block) {
    // Gives each tag the block's quality first and then lowers it where the tag's own binding is
    // missing, is an exception or cannot be decoded. One unknown OID thus spoils one tag and not
    // the block.
    const TTagsList& tags = block->GetTags();
    auto* snmp = dynamic_cast<TSNMPBlock*>(block);
    // Bindings count only in a response that took the request whole.
    const bool answered =
        snmp && snmp->FReply.FPDUType == SNMPPDU::Response && snmp->FReply.FErrorStatus == 0;
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        TTag* tag = tags.GetItem(static_cast<long>(i));
        tag->SetQuality(block->FQuality);
        auto* own = dynamic_cast<TSNMPTag*>(tag);
        // Looked up by OID and not by position, so the order of the agent's bindings does not
        // matter.
        const TSNMPVarBind* bind = answered && own ? snmp->FReply.MIBGet(own->FOID) : nullptr;
        if (bind) {
            TVariant value;
            if (SNMPDecodeValue(*own, *bind, value))
                tag->SetValue(value);
            else
                tag->SetQuality(OPC_QUALITY_SENSOR_FAILURE);
        } else if (block->FQuality == OPC_QUALITY_GOOD) {
            // Only a good block is lowered here; a block that is already bad keeps its more
            // telling quality on the tag.
            tag->SetQuality(OPC_QUALITY_SENSOR_FAILURE);
        }
        // Runs after the quality is settled, and the change is passed on last.
        tag->SetFailValue();
        if (block->FTemporary) tag->FPollFlag = true;
        tag->UpdateOnChange();
    }
}

void TSNMPDevice::UpdateTags(TBlock* block) {
    if (block) {
        UpdateBlockTags(block);
    } else {
        // Without a block only the qualities are spread; the replies are not decoded again.
        for (TBlock* b : FReadBlocks) {
            const TTagsList& tags = b->GetTags();
            for (std::size_t i = 0; i < tags.GetCount(); ++i) {
                TTag* tag = tags.GetItem(static_cast<long>(i));
                tag->SetQuality(b->FQuality);
                tag->SetFailValue();
                tag->UpdateOnChange();
            }
        }
    }
    ProcessConnectedState();
}

// Works out the connected state from the read blocks, leaving out temporary ones and those already
// polled once. With FAllTagsBad set it starts as false and one good block makes it true; otherwise
// it starts as true and one communication failure makes it false.
void TSNMPDevice::ProcessConnectedState() {
    bool result = !FAllTagsBad;
    for (TBlock* block : FReadBlocks) {
        if (block->FTemporary || block->FPolledOnce) continue;
        const std::uint16_t q = block->FQuality;
        if (FAllTagsBad) {
            // The top two bits hold the main OPC quality: both set is good, both clear is bad. A
            // bad block with another cause, such as a sensor failure, does not break the
            // connection below, because the agent did answer.
            if ((q & 0xC0) == 0xC0) {
                result = true;
                break;
            }
        } else if ((q & 0xC0) == 0 && IsCommFailure(q)) {
            result = false;
            break;
        }
    }
    if (!result) {
        // Blocks polled once get no further polls that could show the loss, so they are turned bad
        // here. Clearing the mark and the poll time lets them be polled again.
        for (TBlock* block : FReadBlocks) {
            if (!block->FPolledOnce) continue;
            block->FQuality = OPC_QUALITY_COMM_FAILURE;
            block->WriteLastPollTime(0);
            block->FPolledOnce = false;
            // UpdateTags would call this method again, so the block's tags are updated directly.
            UpdateBlockTags(block);
        }
    }
    if (FConnectedTag) FConnectedTag->SetValue(TVariant(result));
}

bool TSNMPDevice::ProcessChannelsDisconnectedState() {
    return ProcessChannelsLoss([this] {
        // The blocks are reset before the tags are updated, because the tags take their quality
        // from them.
        ResetReadBlocks(OPC_QUALITY_NOT_CONNECTED);
        UpdateTags();
    });
}

void TSNMPDevice::ProcessEnableTag() {
    TDevice::ProcessEnableTag();
    if (!EnableOff()) return;
    // Switched off is not failed: the values become uncertain instead of bad. The tags are updated
    // from the blocks next, then both channels are shown as disconnected, and temporary blocks and
    // waiting writes are dropped.
    ResetReadBlocks(OPC_QUALITY_UNCERTAIN);
    UpdateTags();
    SetConnectionsState(0, false);
    SetConnectionsState(1, false);
    RemoveTemporaryBlocks();
    RemoveWriteTasks();
}

// ---- registration ----

void RegisterSNMPDevice() {
    // Has to run before a device of type dtSNMP can be created by its type.
    RegisterDeviceCreator(dtSNMP, [] { return std::make_unique<TSNMPDevice>(); });
}

std::optional<std::string> TSNMPTag::GetPropertyText(std::string_view name) {
    // The name must match exactly; all others are left to the base class.
    if (name == "OID") return FOID;
    return TTag::GetPropertyText(name);
}

}  // namespace orvik
