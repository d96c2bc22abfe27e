/*
 * Polls a metering concentrator by request and answer, turns the answers into tag values and keeps
 * a saved model of its counters, groups and channels. Polling moves through steps held in
 * FCurrentStep: the info answer comes first and its size limit decides how the tags are packed
 * into read blocks, then the base class picks the blocks. An answer that demands access switches
 * to the password step, and an accepted password leads back to info. Requests go through
 * SelectReadBlock, PrepareReadTask and MakeRequest; answers go through ProcessBlockData and
 * CheckPacket to the block's handler, which finds each tag's value by the FDataIndex that Start
 * worked out.
 */
#include "drivers/electric/UPIDeviceUnit.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "core/ConfigSpace.h"
#include "core/KeptElements.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
// Quality of a tag left out of polling by its own settings.
constexpr std::uint32_t NoPeriod = std::numeric_limits<std::uint32_t>::max();

// Reads as 64 bits first and clamps to the range of T, so an oversized number saturates instead of
// wrapping: for a 16-bit field 70000 becomes 65535 and -5 becomes 0.
template <typename T>
T ReadNumber(const TXmlNode& node, const char* key, T def) {
    const std::int64_t v = GetAttributeInt(node, key, def);
    return static_cast<T>(
        std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// Turns a missing value into a Null variant. The answer handlers rely on this to show a value the
// answer did not hold as Null rather than as zero or as the previous reading.
TVariant Optional(const auto& value) {
    return value ? TVariant(*value) : TVariant::Null();
}

// Sets a value with the answer's time stamp.
void SetStamped(TTag* tag, const TVariant& value, TDateTime stamp) {
    tag->SetValue(value);
    tag->SetUpdateTime(stamp);
}
}  // namespace

// ---- model ----

void TUpiChannel::Assign(const TUpiChannel& s) {
    TUpiItem::Assign(s);
    ParamIndex = s.ParamIndex;
    Number = s.Number;
    DeviceNumber = s.DeviceNumber;
    Command = s.Command;
    Tariff = s.Tariff;
    CurrentValues = s.CurrentValues;
}

// Deep copy: each channel is made anew with this group as its owner, so the copy keeps no pointer
// into the source. The source must be another object, because the own channels are dropped before
// the copying starts.
void TUpiGroup::Assign(const TUpiGroup& s) {
    TUpiItem::Assign(s);
    Channels.clear();
    for (const auto& c : s.Channels) {
        auto copy = std::make_unique<TUpiChannel>(this);
        copy->Assign(*c);
        Channels.push_back(std::move(copy));
    }
}

// Takes ownership and points the channel back at this group. The returned pointer stays valid
// while the list grows, since the list moves only the owning pointers and not the channels
// themselves.
TUpiChannel* TUpiGroup::AddChannel(std::unique_ptr<TUpiChannel> channel) {
    channel->Parent = this;
    Channels.push_back(std::move(channel));
    return Channels.back().get();
}

// Deep copy of the counter with its groups, which in turn copy their channels. The old groups are
// dropped first, so the source must be another object.
void TUpiCounterUnit::Assign(const TUpiCounterUnit& s) {
    TUpiItem::Assign(s);
    Serial = s.Serial;
    Number = s.Number;
    NetNum = s.NetNum;
    ChannelsCount = s.ChannelsCount;
    Groups.clear();
    for (const auto& [name, g] : s.Groups) {
        auto copy = std::make_unique<TUpiGroup>(this);
        copy->Assign(*g);
        Groups.emplace(name, std::move(copy));
    }
}

// Group names are unique within a counter. A duplicate throws before anything is changed, and the
// rejected group is destroyed with the argument. The raw pointer is taken before the move, because
// the argument is empty afterwards.
TUpiGroup* TUpiCounterUnit::AddGroup(std::unique_ptr<TUpiGroup> group) {
    if (Groups.count(group->Name)) throw Exception(fmt::sprintf(UPIDeviceTexts::DuplicateGroup, group->Name));
    group->Parent = this;
    TUpiGroup* raw = group.get();
    Groups.emplace(group->Name, std::move(group));
    return raw;
}

void TUpiUspd::Clear() {
    Counters.clear();
    DeviseTypes.clear();
    ObjectName.clear();
    Serial = 0;
}

// Clear runs before the fields are copied, since it also resets the serial number and the object
// name. The counters are copied deeply under the same numbers, so the two models share nothing
// that either could delete.
void TUpiUspd::Assign(const TUpiUspd& s) {
    TUpiItem::Assign(s);
    Clear();
    Serial = s.Serial;
    ObjectName = s.ObjectName;
    DeviseTypes = s.DeviseTypes;
    for (const auto& [number, c] : s.Counters) {
        auto copy = std::make_unique<TUpiCounterUnit>();
        copy->Assign(*c);
        Counters.emplace(number, std::move(copy));
    }
}

// Counter numbers are the key of the model, so a second counter with the same number throws and
// leaves the model as it was. LoadUspdConfig lets this exception end the whole load.
TUpiCounterUnit* TUpiUspd::AddCounter(std::unique_ptr<TUpiCounterUnit> counter) {
    if (Counters.count(counter->Number))
        throw Exception(fmt::sprintf(UPIDeviceTexts::DuplicateMeter, static_cast<unsigned>(counter->Number)));
    TUpiCounterUnit* raw = counter.get();
    Counters.emplace(counter->Number, std::move(counter));
    return raw;
}

// ---- tag ----

TUPITag::TUPITag() {
    SetVarType(varSingle);
}

std::unique_ptr<TTag> TUPITag::CloneSelf() const {
    return CloneTag(*this);
}

// One row per stored setting: its key, field, default, range and, where given, its CSV name. The
// keys and CSV names, "tarrif" included, are the stored format, so changing one makes existing
// files lose that value. The "valtype" row has no CSV name: in CSV the section a tag stands in
// tells its type.
const TSettingsTable<TTag>& TUPITag::Settings() {
    using R = TSettingRows<TTag, TUPITag>;
    // Built on the first call and shared by all tags; the rows refer to member fields, not to one
    // tag, so the table holds no per-tag state.
    static const R::TTable table = R::Table(
        &TSimpleTag::Settings(),
        {
            R::Int("chnum", R::Field<&TUPITag::FChannelNumber>(), 1).Clamped(0, 0xFFFF).CSV("channum"),
            R::Int("devnum", R::Field<&TUPITag::FDeviceNumber>(), 1).Clamped(0, 0xFFFF).CSV(),
            R::Int("pindex", R::Field<&TUPITag::FParamIndex>(), 0).Clamped(INT32_MIN, INT32_MAX).CSV("index"),
            // Only the counter functions; anything else reads as the from-reset one.
            R::Enum("cmd", R::Field<&TUPITag::FCommand>(), DefaultCommand,
                    {UPIFuncDayCounters, UPIFuncMonthCounters, UPIFuncMonthStartCounters,
                     UPIFuncFromResetCounters})
                .CSV(nullptr, TCSVNumber::cnAllowed),
            R::Enum("valtype", R::Field<&TUPITag::FValueType>(), vtCurrent, {vtCurrent, vtCounter}),
            R::Int("tariff", R::Field<&TUPITag::FTariff>(), 0).Clamped(0, 0xFF).CSV("tarrif"),
        });
    return table;
}

// Compares the full 64-bit number before narrowing it. Were it cut to 16 bits first, a large
// number whose low bits happen to equal a counter function would pass as that function.
std::uint16_t TUPITag::NormalizeCommand(std::int64_t command) {
    switch (command) {
        case UPIFuncDayCounters:
        case UPIFuncMonthCounters:
        case UPIFuncMonthStartCounters:
        case UPIFuncFromResetCounters:
            return static_cast<std::uint16_t>(command);
        default:
            return DefaultCommand;
    }
}

void TUPITag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

void TUPITag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    Settings().Load(this, node);
}

std::string TUPITag::CSVMainColumns() const {
    return UPIDeviceTexts::TagHeader;
}

bool TUPITag::GetSpecificDataFromCSV(const std::string& f, const std::string& v, TGroupList* groups) {
    // The tags are read-only whatever the file says.
    if (f == "access") return true;
    return TSimpleTag::GetSpecificDataFromCSV(f, v, groups);
}

// Makes the tag address the same value as a channel of the model. Dots in the channel name become
// underscores, so "A.B" gives a tag named "A_B"; two channels whose names differ only in that
// respect therefore ask for the same tag name.
void TUPITag::BindParam(const TUpiChannel& channel) {
    std::string name = channel.Name;
    std::replace(name.begin(), name.end(), '.', '_');
    SetName(name);
    FParamIndex = channel.ParamIndex;
    FChannelNumber = channel.Number;
    FDeviceNumber = channel.DeviceNumber;
    FCommand = channel.Command;
    FTariff = channel.Tariff;
    FValueType = channel.CurrentValues ? vtCurrent : vtCounter;
}

// ---- blocks ----

void TUPIBlock::FillBody(TUPIDevice&, std::span<std::uint8_t>) {}

// The frame is the body plus a fixed overhead, with the body starting at byte 6 behind the header.
// The body size comes from GetReqPacketSize, so a block's FillBody must fit into that many bytes.
// The footer is written last, over a frame whose header and body are already in place, and carries
// the repeat mark.
std::vector<std::uint8_t> TUPIBlock::MakeRequest(TUPIDevice& device, bool repeat) {
    std::vector<std::uint8_t> frame(GetReqPacketSize() + UPIRequestOverhead);
    TUPIProtoHelper::FillHeader(device.FID, FFunc, frame);
    FillBody(device, std::span(frame).subspan(6, GetReqPacketSize()));
    TUPIProtoHelper::FillFooter(frame, FControlCode, repeat);
    return frame;
}

// Checks the answer against the device's ID and the block's function and control code, and returns
// the decoded response with its quality. It also has side effects: it may log a message, change
// the block's quality, use up its tries and switch the device to the password step.
TUPIResponse TUPIBlock::CheckPacket(TUPIDevice& device, std::span<const std::uint8_t> answer,
                                    std::uint16_t& quality) {
    TUPICheckResult r = CheckUPIAnswer(answer, device.FID, FFunc, FControlCode);
    quality = r.Quality;
    if (!r.Message.empty()) device.MessageString(r.Message);
    // With no answer, or one too short to judge, the block keeps the quality it had. Any other
    // result, good or bad, replaces it.
    if (r.Result != TUPICheck::ucNoAnswer && r.Result != TUPICheck::ucTooShort) FQuality = r.Quality;
    if (r.Result == TUPICheck::ucErrorStatus) {
        // An error status is an answer: repeating the request would only bring it again.
        FTryCounter = std::max<std::uint32_t>(FTryCount, device.FTryCount);
        // The concentrator wants the password before it serves this function, so the next
        // SelectReadBlock has to offer the password block instead of going on with the data.
        if (r.Response.Status == UPIStatusNeedAccess) device.SetCurrentStep(TUPIDevice::stPsw);
    }
    // The response is a member of a local object, so a plain return would copy its data; the move
    // hands it over.
    return std::move(r.Response);
}

// Copies no more than the shorter of the two lengths, so neither the password bytes nor the
// frame's body is overrun. The other FillBody methods do the same.
void TPasswordBlock::FillBody(TUPIDevice& device, std::span<std::uint8_t> body) {
    const auto bytes = MakeUPIPasswordBody(device.FPassword);
    std::copy_n(bytes.begin(), std::min(bytes.size(), body.size()), body.begin());
}

// For each of the two period slots the block takes the shortest period among its tags: tags with
// 1000 and 5000 give a block polled at 1000. NoPeriod is the largest 32-bit number, so any real
// period wins over it, and a block without tags keeps it.
void TReadDataBlock::Start() {
    TUPIBlock::Start();
    for (int slot = 0; slot < 2; ++slot) {
        std::uint32_t period = NoPeriod;
        for (std::size_t i = 0; i < FTags.GetCount(); ++i)
            period = std::min(period, FTags.GetItem(static_cast<long>(i))->GetPeriod(slot));
        SetPeriod(slot, period);
    }
}

TCurrentValuesBlock::TCurrentValuesBlock(std::uint16_t deviceNum)
    : TReadDataBlock(UPIFuncCurrentValues), FDeviceNum(deviceNum) {}

// Channel n is bit n - 1 of the mask, so channel 3 sets binary 100. The channel must lie in 1 to
// 64, which CreateReadCurrentValuesBlocks checks beforehand; outside that range the shift is
// undefined. Two tags on one channel share the bit and count as one parameter, because the answer
// brings that value only once.
void TCurrentValuesBlock::AddTag(TTag* tag) {
    TReadDataBlock::AddTag(tag);
    const auto* t = static_cast<TUPITag*>(tag);
    const std::uint64_t bit = 1ull << (t->FChannelNumber - 1);
    if (!(FBitMask & bit)) {
        FBitMask |= bit;
        ++FParamsCount;
    }
}

// Must run after the last AddTag, since a lower channel added later would move the positions of
// the higher ones.
void TCurrentValuesBlock::Start() {
    TReadDataBlock::Start();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* t = static_cast<TUPITag*>(FTags.GetItem(static_cast<long>(i)));
        // The answer holds one value per set bit, in bit order.
        const std::uint64_t below = (1ull << (t->FChannelNumber - 1)) - 1;
        // Counts the requested channels below this one. With channels 1, 3 and 7 the mask is
        // binary 1000101; below channel 7 two bits are set, so its value has index 2, the third in
        // the answer.
        t->FDataIndex = std::popcount(FBitMask & below);
    }
}

void TCurrentValuesBlock::FillBody(TUPIDevice&, std::span<std::uint8_t> body) {
    const auto bytes = MakeUPICurrentValuesBody(FDeviceNum, FBitMask);
    std::copy_n(bytes.begin(), std::min(bytes.size(), body.size()), body.begin());
}

// Both periods start as NoPeriod, so the block asks for no polling of its own until Start has
// derived them from the tags.
TCounterFromStartValuesBlock::TCounterFromStartValuesBlock(std::uint16_t func, std::uint16_t chan,
                                                           std::uint8_t tariff)
    : TReadDataBlock(func), FChan(chan), FTariff(tariff) {
    SetPeriod(0, NoPeriod);
    SetPeriod(1, NoPeriod);
}

// Widens the requested range to reach this tag's channel. A block from channel 5 that gets a tag
// on channel 8 asks for 8 - 5 + 1 = 4 channels, including 6 and 7 even if no tag wants them. The
// channel must not be below FChan, or the unsigned difference would become huge; the packing
// guarantees this by adding tags in ascending order.
void TCounterFromStartValuesBlock::AddTag(TTag* tag) {
    TReadDataBlock::AddTag(tag);
    const auto* t = static_cast<TUPITag*>(tag);
    const std::uint32_t count = static_cast<std::uint32_t>(t->FChannelNumber - FChan + 1);
    if (count > FChanCount) FChanCount = static_cast<std::uint16_t>(count);
}

// The answer covers an unbroken run of channels, so a tag's position is simply its distance from
// the first: channel 8 in a block from channel 5 has index 3. This differs from the current values
// block, which counts mask bits.
void TCounterFromStartValuesBlock::Start() {
    TReadDataBlock::Start();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* t = static_cast<TUPITag*>(FTags.GetItem(static_cast<long>(i)));
        t->FDataIndex = t->FChannelNumber - FChan;
    }
}

void TCounterFromStartValuesBlock::FillBody(TUPIDevice&, std::span<std::uint8_t> body) {
    const auto bytes = MakeUPIFromResetBody(FChan, FChanCount, FTariff);
    std::copy_n(bytes.begin(), std::min(bytes.size(), body.size()), body.begin());
}

// FDataIndex here is the block's own field and goes into the request; the tags have a field of the
// same name that holds their position in the answer.
void TCounterValuesBlock::FillBody(TUPIDevice&, std::span<std::uint8_t> body) {
    const auto bytes = MakeUPICounterBody(FChan, FChanCount, FDataIndex, FTariff);
    std::copy_n(bytes.begin(), std::min(bytes.size(), body.size()), body.begin());
}

// ---- device: set-up ----

void TUPIDevice::SpecificInit() {
    TSimplePollDevice::SpecificInit();
    FID = 1;
    FPermissions = ENABLE_IMPEXP | ENABLE_EDIT_DEVICE | ENABLE_ADD_TAGSGROUP | ENABLE_POLL_SWITCH |
                   CHANGE_TAGS_GROUP_SETTINGS;
    FUspd.reset();
    FKeptUspd.reset();
    FDateTimePeriod = DefaultDateTimePeriod;
}

// Creates the info and time tags that InitBlocksOnStart later attaches to their blocks. They start
// as Null and are not enabled by default. The info tags are marked to be polled once, the time
// tags are not.
void TUPIDevice::MakeSystemTags() {
    TSimplePollDevice::MakeSystemTags();
    MakeIDTag(varByte);
    const auto read = TTagAccessType::atRead;
    // The group is owned by FSystemGroups after the move, so the raw pointer is taken before it.
    const auto makeGroup = [this](const char* name) {
        auto group = std::make_unique<TGroup>(true);
        group->SetName(name);
        group->SetParent(FSystemGroup);
        TGroup* raw = group.get();
        FSystemGroups.Add(std::move(group));
        return raw;
    };
    const auto makeTag = [&](const char* name, const char* desc, TGroup* group, TVarType type,
                             bool pollOnce) {
        TSystemTag* tag = CreateSystemTag(name, desc, &FSystemTags, group, read, TVariant::Null(), type);
        tag->FEnableDefault = false;
        tag->FPollOnce = pollOnce;
        return tag;
    };
    TGroup* info = makeGroup(UPIDeviceTexts::InfoGroup);
    for (std::size_t i = 0; i < std::size(FInfoTags); ++i) {
        // The types follow the order in which ProcessInfo fills the array: two texts, the serial
        // number, then the 16-bit counts. A change of order here needs the same change there.
        const TVarType type = i < 2 ? varOleStr : i == 2 ? varLongWord : varWord;
        FInfoTags[i] =
            makeTag(UPIDeviceTexts::InfoTags[i][0], UPIDeviceTexts::InfoTags[i][1], info, type, true);
    }
    TGroup* time = makeGroup(UPIDeviceTexts::TimeGroup);
    FSecondTag = makeTag(UPIDeviceTexts::SecondTag, UPIDeviceTexts::SecondTag, time, varByte, false);
    FMinuteTag = makeTag(UPIDeviceTexts::MinuteTag, UPIDeviceTexts::MinuteTag, time, varByte, false);
    FHourTag = makeTag(UPIDeviceTexts::HourTag, UPIDeviceTexts::HourTag, time, varByte, false);
    FDayTag = makeTag(UPIDeviceTexts::DayTag, UPIDeviceTexts::DayTagDesc, time, varByte, false);
    FMonthTag = makeTag(UPIDeviceTexts::MonthTag, UPIDeviceTexts::MonthTag, time, varByte, false);
    FYearTag = makeTag(UPIDeviceTexts::YearTag, UPIDeviceTexts::YearTag, time, varWord, false);
    FDTTag = makeTag(UPIDeviceTexts::TimeTag, UPIDeviceTexts::TimeTagDesc, time, varDate, false);
}

void TUPIDevice::InitSystemTagsState() {
    TSimplePollDevice::InitSystemTagsState();
    if (FIDTag) FIDTag->InitValues(TVariant(FID));
}

// ---- device: settings ----

const TSettingsTable<TDevice>& TUPIDevice::Settings() {
    using R = TSettingRows<TDevice, TUPIDevice>;
    static const R::TTable table =
        R::Table(&TSimplePollDevice::Settings(),
                 {
                     R::Int("id", R::Field<&TUPIDevice::FID>(), 1).Clamped(0, 0xFF),
                     R::Secret("psw", R::Field<&TUPIDevice::FPassword>()),
                     R::Int("dtperiod", R::Field<&TUPIDevice::FDateTimePeriod>(), DefaultDateTimePeriod)
                         .Clamped(0, 0xFFFFFFFF),
                 });
    return table;
}

void TUPIDevice::SaveSettings(INode& writer) {
    TSimplePollDevice::SaveSettings(writer);
    Settings().Save(this, writer);
    SaveUspdConfig(writer);
}

// The ordinary settings are loaded first and outside the try block, so a broken counter model
// costs only the model and not the device's own settings.
void TUPIDevice::LoadSettings(const TXmlNode& node) {
    TSimplePollDevice::LoadSettings(node);
    Settings().Load(this, node);
    // Cleared on every load, so an element kept from an earlier load cannot be written into the
    // settings of this one.
    FKeptUspd.reset();
    try {
        LoadUspdConfig(node);
    } catch (const std::exception& e) {
        FUspd.reset();
        // Kept in the file rather than dropped, so the log says why the counters dialog shows none.
        SaveAppLog(fmt::sprintf(UPIDeviceTexts::ModelReadError, FName, e.what()));
        if (const TXmlNode uspd = node.child("uspd")) FKeptUspd = std::make_unique<TKeptElement>(uspd, 0);
    }
}

// Writes the model if it has counters. Otherwise it writes back, unchanged, the element that
// LoadSettings could not read, so that saving the project does not destroy it. Once a model with
// counters exists, it takes precedence over the kept element.
void TUPIDevice::SaveUspdConfig(INode& writer) {
    if (!FUspd || FUspd->Counters.empty()) {
        if (FKeptUspd) FKeptUspd->Save(writer, false);
        return;
    }
    // The model is nested three deep, which the JSON form's writer cannot hold directly: it is
    // built as XML and written through the kept-element path, which both forms take alike.
    TXmlDocument model;
    INodePtr uspd = CreateXmlNode(model.append_child("uspd"));
    // The attribute names from here on must match those LoadUspdConfig reads, including the
    // spelling "tarrif"; a name changed on one side only would silently read back as the default.
    uspd->AppendNumber("serial", TVariant(FUspd->Serial));
    uspd->AppendString("objname", FUspd->ObjectName);
    for (const auto& [number, counter] : FUspd->Counters) {
        INodePtr c = uspd->AppendNode("counter");
        c->AppendString("name", counter->Name);
        c->AppendNumber("serial", TVariant(counter->Serial));
        c->AppendNumber("num", TVariant(counter->Number));
        c->AppendNumber("nnum", TVariant(counter->NetNum));
        c->AppendNumber("chcnt", TVariant(counter->ChannelsCount));
        for (const auto& [name, group] : counter->Groups) {
            INodePtr g = c->AppendNode("ugroup");
            g->AppendString("name", group->Name);
            for (const auto& channel : group->Channels) {
                INodePtr ch = g->AppendNode("chan");
                ch->AppendString("name", channel->Name);
                ch->AppendNumber("index", TVariant(channel->ParamIndex));
                ch->AppendNumber("num", TVariant(channel->Number));
                ch->AppendNumber("dnum", TVariant(channel->DeviceNumber));
                ch->AppendNumber("cmd", TVariant(channel->Command));
                ch->AppendNumber("tarrif", TVariant(channel->Tariff));
                ch->AppendBool("current", channel->CurrentValues);
            }
        }
    }
    TKeptElement(model.child("uspd"), 0).Save(writer, false);
}

// Reads the model saved by SaveUspdConfig. The levels are told apart by depth alone, the names of
// the child elements are not checked. A missing element simply means no model. Missing numbers
// read as 0, so two counters without "num" both become number 0 and the second one throws as a
// duplicate.
void TUPIDevice::LoadUspdConfig(const TXmlNode& node) {
    FUspd.reset();
    const TXmlNode element = node.child("uspd");
    if (!element) return;
    // Built aside and handed to FUspd only when complete, so an exception halfway never leaves a
    // partly read model in the device.
    auto uspd = std::make_unique<TUpiUspd>();
    uspd->ObjectName = GetAttributeValue(element, "objname", "");
    uspd->Serial = ReadNumber<std::uint32_t>(element, "serial", 0);
    for (const TXmlNode& c : ChildElements(element)) {
        auto counter = std::make_unique<TUpiCounterUnit>();
        counter->Name = GetAttributeValue(c, "name", "");
        counter->Serial = ReadNumber<std::uint32_t>(c, "serial", 0);
        counter->Number = ReadNumber<std::uint16_t>(c, "num", 0);
        counter->NetNum = ReadNumber<std::uint16_t>(c, "nnum", 0);
        counter->ChannelsCount = ReadNumber<std::uint16_t>(c, "chcnt", 0);
        // The counter is added before its groups are read; from here on the model owns it and the
        // raw pointer serves as the parent of the groups.
        TUpiCounterUnit* meter = uspd->AddCounter(std::move(counter));
        for (const TXmlNode& g : ChildElements(c)) {
            auto group = std::make_unique<TUpiGroup>(meter);
            group->Name = GetAttributeValue(g, "name", "");
            TUpiGroup* owner = meter->AddGroup(std::move(group));
            for (const TXmlNode& ch : ChildElements(g)) {
                auto channel = std::make_unique<TUpiChannel>(owner);
                channel->Name = GetAttributeValue(ch, "name", "");
                channel->ParamIndex = ReadNumber<std::int32_t>(ch, "index", 0);
                channel->Number = ReadNumber<std::uint16_t>(ch, "num", 0);
                channel->DeviceNumber = ReadNumber<std::uint16_t>(ch, "dnum", 0);
                channel->Command = ReadNumber<std::uint16_t>(ch, "cmd", 0);
                channel->Tariff = ReadNumber<std::uint8_t>(ch, "tarrif", 0);
                channel->CurrentValues = ReadCSVBool(ch, "current", false);
                owner->AddChannel(std::move(channel));
            }
        }
    }
    FUspd = std::move(uspd);
}

// ---- device: CSV ----

void TUPIDevice::ExportTags(TCSVTextFile& file) {
    auto& env = DeviceEnvironment();
    for (const auto kind : {TUPITag::vtCurrent, TUPITag::vtCounter}) {
        file.WriteLine(kind == TUPITag::vtCurrent ? UPIDeviceTexts::CurrentTagsSection
                                                  : UPIDeviceTexts::CounterTagsSection);
        file.WriteLine(MakeTagHeader());
        for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
            auto* tag = dynamic_cast<TUPITag*>(FTags.GetItem(static_cast<long>(i)));
            if (!tag || tag->FValueType != kind) continue;
            if (env.UpdateProgress) env.UpdateProgress();
            file.WriteLine(tag->MakeCSVExportString());
        }
        file.WriteLine("");
    }
}

// Accepts the same two names that ExportTags writes. ImportTagDataFromCSV depends on it, as it
// takes any name other than the current values section for counters.
bool TUPIDevice::CheckTagsSectionName(const std::string& name) {
    return name == UPIDeviceTexts::CurrentTagsSection || name == UPIDeviceTexts::CounterTagsSection;
}

// Builds one tag from a row. A row that cannot be read is reported, sets the error flag and gives
// no tag; the flag is only ever set here, so the caller can gather it over many rows.
std::unique_ptr<TTag> TUPIDevice::ImportTagDataFromCSV(const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& values, bool& error,
                                                       const std::string& sectionName) {
    auto tag = std::make_unique<TUPITag>();
    tag->SetOwner(this);
    tag->FValueType =
        sectionName == UPIDeviceTexts::CurrentTagsSection ? TUPITag::vtCurrent : TUPITag::vtCounter;
    tag->SetVarType(varSingle);
    try {
        tag->ProcessCSVData(fields, values, FGroups.get());
    } catch (const std::exception& e) {
        error = true;
        MessageString(fmt::sprintf(ImportCSVTexts::RowError, e.what(), tag->GetName()));
        return nullptr;
    }
    return tag;
}

// ---- device: run ----

TUPIBlock* TUPIDevice::AddStepBlock(std::unique_ptr<TUPIBlock> block) {
    TUPIBlock* raw = block.get();
    FReadBlocks.Add(std::move(block));
    return raw;
}

// Clearing the list destroys the old step blocks, so the three pointers to them are set anew right
// away. Only the info, password and time blocks are made here: the data blocks need the size limit
// from the info answer, and the reset flag makes ProcessInfo build them again.
void TUPIDevice::InitBlocksOnStart() {
    FReadBlocksInitited = false;
    FReadBlocks.Clear();
    FConfigBlock = AddStepBlock(std::make_unique<TUPIBlock>(UPIFuncInfo));
    FConfigBlock->FCmdFunction = [this](TUPIBlock& b, const TUPIResponse& r) { return ProcessInfo(b, r); };
    for (TSystemTag* tag : FInfoTags) FConfigBlock->AddTag(tag);
    FPasswordBlock = AddStepBlock(std::make_unique<TPasswordBlock>());
    FPasswordBlock->FCmdFunction = [this](TUPIBlock& b, const TUPIResponse& r) {
        return ProcessPassword(b, r);
    };
    FTimeBlock = AddStepBlock(std::make_unique<TUPIBlock>(UPIFuncTime));
    FTimeBlock->FCmdFunction = [this](TUPIBlock& b, const TUPIResponse& r) { return ProcessTime(b, r); };
    for (TSystemTag* tag : {FSecondTag, FMinuteTag, FHourTag, FDayTag, FMonthTag, FYearTag, FDTTag})
        FTimeBlock->AddTag(tag);
    // The time block gets its period from the device setting in both slots, not from its tags,
    // since it is a plain block without the data blocks' Start.
    FTimeBlock->SetPeriod(0, FDateTimePeriod);
    FTimeBlock->SetPeriod(1, FDateTimePeriod);
    TSimplePollDevice::InitBlocksOnStart();
}

void TUPIDevice::InitVariablesOnStart() {
    TSimplePollDevice::InitVariablesOnStart();
    FCurrentStep = stInfo;
}

// After a lost connection the device starts again from the info request instead of going on with
// the data blocks.
void TUPIDevice::ClearOnChannelsDisconnect() {
    TSimplePollDevice::ClearOnChannelsDisconnect();
    FCurrentStep = stInfo;
}

// During the info and password steps only that step's block may be sent; the data blocks wait
// until ProcessInfo sets stOther. Null means that nothing is due now.
TBlock* TUPIDevice::SelectReadBlock() {
    if (FCurrentStep == stOther) return TSimplePollDevice::SelectReadBlock();
    TUPIBlock* block = FCurrentStep == stPsw ? FPasswordBlock : FConfigBlock;
    if (!block) return nullptr;
    const std::int64_t now = NowAsSignedInt64();
    const std::int64_t since = now - block->ReadLastPollTime();
    // Limits how often the password is sent. A last poll time of 0 means it has not been sent yet,
    // so the first attempt goes out at once.
    if (FCurrentStep == stPsw && block->ReadLastPollTime() != 0 && since < PasswordPeriod) return nullptr;
    // A block that failed waits out its own retry delay, so a silent concentrator is not asked
    // without pause.
    if (block->FFail && since < static_cast<std::int64_t>(block->FTryDelay)) return nullptr;
    // Every new selection starts with a full set of tries, also after CheckPacket has used them up
    // on an error status.
    block->FTryCounter = 0;
    return block;
}

// Builds the frame and puts it into the channel's queue. The receive buffer is emptied first so
// that an earlier answer cannot be taken for this one.
void TUPIDevice::PrepareReadTask(TChannelTask* task, TBlock* block, int channelIndex, int repeat) {
    auto* upi = dynamic_cast<TUPIBlock*>(block);
    if (!upi || !task) return;
    task->SetSendBuff(upi->MakeRequest(*this, repeat != 0));
    task->SetData(block);
    task->SetWriteable(false);
    task->SetRecBuff({});
    if (!QueueTask(task, channelIndex)) {
        // A task that was not queued must not go on pointing at the block, as no answer will come
        // for it.
        task->SetData(nullptr);
        return;
    }
    // The read stage counts the fresh requests of the exchange task; repeats and probes count here.
    if (task != FTask.get() || repeat != 0) IncCounter(FSentTag);
}

// Uses an ordinary read answer as proof that the second channel works. The values are not passed
// to the tags, but the side effects of CheckPacket still apply, so an access demand here also
// leads to the password step.
bool TUPIDevice::ProcessCheckSecondChannelData(int) {
    auto* block = dynamic_cast<TUPIBlock*>(FCheckBlock);
    if (!FCheckTask || !block) return false;
    std::uint16_t quality = 0;
    const std::vector<std::uint8_t> answer = FCheckTask->GetRecBuff();
    block->CheckPacket(*this, answer, quality);
    return quality == OPC_QUALITY_GOOD;
}

// Passes an answer to the block's handler if the packet check allows it; otherwise the quality of
// the check is the result. An exception from a handler stops here: the block's tags become Null
// and the exchange counts as good, so one unreadable body does not pass for a lost connection.
std::uint16_t TUPIDevice::ProcessBlockData(TBlock* block, std::span<const std::uint8_t> answer) {
    auto* upi = dynamic_cast<TUPIBlock*>(block);
    if (!upi) return OPC_QUALITY_COMM_FAILURE;
    std::uint16_t quality = OPC_QUALITY_COMM_FAILURE;
    const TUPIResponse response = upi->CheckPacket(*this, answer, quality);
    if (response.Failed || !upi->FCmdFunction) return quality;
    try {
        return upi->FCmdFunction(*upi, response);
    } catch (const std::exception&) {
        block->SetNullToAllTags();
        return OPC_QUALITY_GOOD;
    }
}

void TUPIDevice::ProcessIncomingDataFinally(TBlock* block, std::uint16_t quality) {
    // Taken before the base call, so that it reflects the tries as this exchange left them. An
    // error status has already raised the counter to the limit in CheckPacket, so it counts as the
    // last try at its first arrival. Temporary blocks are left out.
    const bool lastTry = block->FTryCounter >= FTryCount && !block->FTemporary;
    TSimplePollDevice::ProcessIncomingDataFinally(block, quality);
    // The base marks the tags on a communication failure only; an answer that came but was refused
    // (error status, another function, a short body) gives its quality to its block and its tags.
    if (lastTry && !IsCommFailure(quality)) {
        block->FQuality = quality;
        SetTagsQuality(quality, block);
        UpdateTags(block);
    }
    // Comes after UpdateTags on purpose: with the connection tag at false, UpdateTags chooses the
    // password step, and this check then sets the info step instead. A Null tag means the state is
    // not known yet and changes nothing.
    if (FConnectedTag && !FConnectedTag->GetRawValue().IsNull() && !FConnectedTag->GetRawValue().AsBool())
        FCurrentStep = stInfo;
}

// If tags are updated while the connection tag still reads false, the next request is the password
// one.
void TUPIDevice::UpdateTags(TBlock* block) {
    TSimplePollDevice::UpdateTags(block);
    if (FConnectedTag && !FConnectedTag->GetRawValue().IsNull() && !FConnectedTag->GetRawValue().AsBool())
        FCurrentStep = stPsw;
}

// Checks the body length only for a full answer; any other status returns the quality found by
// CheckPacket, as its body may rightly be shorter. With exact set, one byte too many is refused as
// well; without it, extra bytes at the end are accepted.
std::uint16_t TUPIDevice::CheckInDataSize(TUPIBlock& block, const TUPIResponse& response, bool exact,
                                          std::size_t size) {
    if (response.Status != UPIStatusFull) return response.Quality;
    const std::size_t n = response.Data.size();
    if (exact ? n != size : n < size) {
        ErrorMessage(fmt::sprintf(UPIDeviceTexts::BadPacket, block.GetName()));
        return OPC_QUALITY_DEVICE_FAILURE;
    }
    return OPC_QUALITY_GOOD;
}

// Makes every block due again, including those polled only once, so the info request is repeated
// after the password is accepted. This also zeroes the password block's own poll time, which
// ProcessPassword has to restore.
void TUPIDevice::ResetReadBlocks() {
    // The reading starts over from the first block.
    FBlockIndex = 0;
    for (TBlock* block : FReadBlocks) {
        block->FPolledOnce = false;
        block->WriteLastPollTime(0);
        block->FFail = false;
    }
}

// ---- answer handlers ----

std::uint16_t TUPIDevice::ProcessInfo(TUPIBlock& block, const TUPIResponse& response) {
    const std::uint16_t q = CheckInDataSize(block, response, true, UPIInfoSize);
    if (q != OPC_QUALITY_GOOD) return q;
    // A partial answer sets what its body holds; the rest reads Null.
    const TUPIInfo info = DecodeUPIInfo(response.Data);
    FInfoTags[0]->SetValue(Optional(info.Info));
    FInfoTags[1]->SetValue(Optional(info.Object));
    FInfoTags[2]->SetValue(Optional(info.Serial));
    for (std::size_t i = 0; i < info.Counts.size(); ++i) FInfoTags[3 + i]->SetValue(Optional(info.Counts[i]));
    // The data blocks are packed once per start. Later info answers, such as the one after a
    // password, refresh the info tags but keep the blocks, which would otherwise be added a second
    // time.
    if (!FReadBlocksInitited) {
        const std::uint32_t longest = info.Counts[6].value_or(0);
        CreateReadCurrentValuesBlocks(longest);
        CreateReadCounterValuesBlocks(longest, true);
        CreateReadCounterValuesBlocks(longest, false);
        FReadBlocksInitited = true;
    }
    // Set only after the blocks exist, because from this step on the base class selects among
    // them.
    FCurrentStep = stOther;
    return OPC_QUALITY_GOOD;
}

std::uint16_t TUPIDevice::ProcessPassword(TUPIBlock& block, const TUPIResponse& response) {
    const std::uint16_t q = CheckInDataSize(block, response, true, 0);
    if (q != OPC_QUALITY_GOOD) return q;
    // Status 0 opens access as 6 does: a concentrator that needs no password answers so, and
    // would otherwise be left at the password step for good.
    if (response.Status == UPIStatusAccessOpen || response.Status == UPIStatusFull) {
        FCurrentStep = stInfo;
        ResetReadBlocks();
    }
    // Must come after ResetReadBlocks, which zeroes this time for all blocks. It is written even
    // when the password was not accepted, so that SelectReadBlock waits PasswordPeriod before the
    // next attempt.
    block.WriteLastPollTime(NowAsSignedInt64());
    return OPC_QUALITY_GOOD;
}

std::uint16_t TUPIDevice::ProcessTime(TUPIBlock& block, const TUPIResponse& response) {
    const std::uint16_t q = CheckInDataSize(block, response, true, UPITimeSize);
    if (q != OPC_QUALITY_GOOD) return q;
    const auto& d = response.Data;
    // Bytes missing from a short body give Null, so each tag shows only what has arrived.
    const auto byte = [&d](std::size_t i) { return i < d.size() ? TVariant(d[i]) : TVariant::Null(); };
    FSecondTag->SetValue(byte(0));
    FMinuteTag->SetValue(byte(1));
    FHourTag->SetValue(byte(2));
    FDayTag->SetValue(byte(3));
    FMonthTag->SetValue(byte(4));
    // The year arrives as an offset from 2000: 24 gives 2024. The sum no longer fits a byte, hence
    // the 16-bit type.
    FYearTag->SetValue(d.size() > 5 ? TVariant(static_cast<std::uint16_t>(d[5] + 2000)) : TVariant::Null());
    std::optional<TDateTime> dt;
    // The length check guards the fixed span of six bytes. If the body is shorter or does not
    // decode to a date, the combined tag is Null while the single fields keep what they received.
    if (d.size() >= UPITimeSize) dt = DecodeUPIDateTime(std::span(d).first<6>());
    FDTTag->SetValue(dt ? TVariant(*dt) : TVariant::Null());
    return OPC_QUALITY_GOOD;
}

// Reads each tag's value as the 4-byte float at its FDataIndex. The required size is the body
// rounded down to whole floats, so a body of 10 bytes counts as two values and the spare bytes are
// ignored. Tags whose value is not there become Null, still with the answer's time.
std::uint16_t TUPIDevice::ProcessCurrentValues(TUPIBlock& block, const TUPIResponse& response) {
    const std::uint16_t q = CheckInDataSize(block, response, false, response.Data.size() / 4 * 4);
    if (q != OPC_QUALITY_GOOD) return q;
    const TTagsList& tags = block.GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = static_cast<TUPITag*>(tags.GetItem(static_cast<long>(i)));
        const auto value = UPIFloatAt(response.Data, static_cast<std::size_t>(tag->FDataIndex));
        SetStamped(tag, Optional(value), response.DT);
    }
    return OPC_QUALITY_GOOD;
}

// The body is again a plain row of floats. Only the meaning of FDataIndex differs, and the block's
// Start has already settled that.
std::uint16_t TUPIDevice::ProcessCounterValues(TUPIBlock& block, const TUPIResponse& response) {
    return ProcessCurrentValues(block, response);
}

// Works on records that hold a value and possibly a time of their own. A record's own time takes
// precedence over the answer's; a tag without a record becomes Null with the answer's time. An
// incomplete record at the end is ignored.
std::uint16_t TUPIDevice::ProcessCounterValuesFromStart(TUPIBlock& block, const TUPIResponse& response) {
    const std::size_t whole = response.Data.size() / UPIFromResetRecordSize * UPIFromResetRecordSize;
    const std::uint16_t q = CheckInDataSize(block, response, false, whole);
    if (q != OPC_QUALITY_GOOD) return q;
    const TTagsList& tags = block.GetTags();
    for (std::size_t i = 0; i < tags.GetCount(); ++i) {
        auto* tag = static_cast<TUPITag*>(tags.GetItem(static_cast<long>(i)));
        const auto record = UPIFromResetAt(response.Data, static_cast<std::size_t>(tag->FDataIndex));
        if (!record)
            SetStamped(tag, TVariant::Null(), response.DT);
        else
            SetStamped(tag, TVariant(record->Value), record->Time.value_or(response.DT));
    }
    return OPC_QUALITY_GOOD;
}

// ---- packing ----

void TUPIDevice::CreateReadCurrentValuesBlocks(std::uint32_t longestAnswer) {
    const std::uint32_t most = UPIItemsPerRequest(longestAnswer, 4, 64);
    // Meters in ascending number, tags of a meter in device order.
    std::map<std::uint16_t, std::vector<TUPITag*>> meters;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TUPITag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || tag->FValueType != TUPITag::vtCurrent) continue;
        if (tag->FChannelNumber < 1 || tag->FChannelNumber > 64) {
            // The mask has 64 bits: such a tag is never read.
            tag->SetQuality(OPC_QUALITY_CONFIG_ERROR);
            tag->UpdateOnChange();
            MessageString(fmt::sprintf(UPIDeviceTexts::ParamOutOfRange, tag->GetFullName(),
                                       static_cast<unsigned>(tag->FChannelNumber)));
            continue;
        }
        meters[tag->FDeviceNumber].push_back(tag);
    }
    for (const auto& [meter, tags] : meters) {
        std::unique_ptr<TCurrentValuesBlock> open;
        // Finishes the block being filled. The raw pointer is taken first, because the move
        // empties the variable; that emptiness is also what makes the next tag begin a new block.
        // Start runs here because the set of tags, and with it their positions, is now final.
        const auto close = [&] {
            if (!open) return;
            TCurrentValuesBlock* raw = open.get();
            raw->FCmdFunction = [this](TUPIBlock& b, const TUPIResponse& r) {
                return ProcessCurrentValues(b, r);
            };
            FReadBlocks.Add(std::move(open));
            raw->Start();
        };
        for (TUPITag* tag : tags) {
            if (!open) open = std::make_unique<TCurrentValuesBlock>(meter);
            open->AddTag(tag);
            // Counts distinct channels, not tags. With a limit of 2 and tags on channels 1, 1, 2
            // and 3, the first block takes the first three tags and channel 3 opens the second.
            if (open->FParamsCount >= most) close();
        }
        // The last block of a meter is usually not full, so it has to be closed here, before the
        // next meter begins.
        close();
    }
}

// Packs the counter tags of one kind, those counted from reset or all the others; ProcessInfo
// calls it once for each. The window is the number of neighbouring channels one answer can carry
// and depends on the item size, which differs between the two kinds.
void TUPIDevice::CreateReadCounterValuesBlocks(std::uint32_t longestAnswer, bool fromReset) {
    const std::uint32_t window =
        UPIItemsPerRequest(longestAnswer, fromReset ? static_cast<std::uint32_t>(UPIFromResetRecordSize) : 4,
                           std::numeric_limits<std::uint16_t>::max());
    std::vector<TUPITag*> tags;
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        auto* tag = dynamic_cast<TUPITag*>(FTags.GetItem(static_cast<long>(i)));
        if (!tag || tag->FValueType != TUPITag::vtCounter) continue;
        if ((tag->FCommand == UPIFuncFromResetCounters) == fromReset) tags.push_back(tag);
    }
    // Ascending order makes the first tag of a block its lowest channel, so no later tag can fall
    // before FChan. The stable sort keeps tags on the same channel in device order.
    std::stable_sort(tags.begin(), tags.end(), [](const TUPITag* a, const TUPITag* b) {
        return a->FChannelNumber < b->FChannelNumber;
    });
    using TKey = std::tuple<std::uint16_t, std::int32_t, std::uint8_t>;
    // Only tags with the same function, parameter index and tariff may share a block, since a
    // request carries a single value of each. The lists do not own the blocks, FReadBlocks does.
    std::map<TKey, std::vector<TCounterFromStartValuesBlock*>> byKey;
    std::vector<TCounterFromStartValuesBlock*> made;
    for (TUPITag* tag : tags) {
        auto& blocks = byKey[TKey{tag->FCommand, tag->FParamIndex, tag->FTariff}];
        TCounterFromStartValuesBlock* target = nullptr;
        // Looks for a block whose window covers the channel. With a window of 10, a block opened
        // at channel 1 reaches channel 10: channel 4 joins it, while channel 12 opens a new one.
        // The sum is made in 32 bits, so a window reaching past 65535 does not wrap.
        for (TCounterFromStartValuesBlock* b : blocks)
            if (tag->FChannelNumber >= b->FChan && static_cast<std::uint32_t>(tag->FChannelNumber) <
                                                       static_cast<std::uint32_t>(b->FChan) + window) {
                target = b;
                break;
            }
        if (!target) {
            std::unique_ptr<TCounterFromStartValuesBlock> block;
            if (fromReset) {
                block = std::make_unique<TCounterFromStartValuesBlock>(tag->FCommand, tag->FChannelNumber,
                                                                       tag->FTariff);
                block->FCmdFunction = [this](TUPIBlock& b, const TUPIResponse& r) {
                    return ProcessCounterValuesFromStart(b, r);
                };
            } else {
                block = std::make_unique<TCounterValuesBlock>(tag->FCommand, tag->FChannelNumber,
                                                              static_cast<std::uint16_t>(tag->FParamIndex),
                                                              tag->FTariff);
                block->FCmdFunction = [this](TUPIBlock& b, const TUPIResponse& r) {
                    return ProcessCounterValues(b, r);
                };
            }
            target = block.get();
            FReadBlocks.Add(std::move(block));
            blocks.push_back(target);
            made.push_back(target);
        }
        target->AddTag(tag);
    }
    // Start waits until all tags are placed, because a block's periods are the shortest of all its
    // tags.
    for (TCounterFromStartValuesBlock* b : made) b->Start();
}

std::optional<std::string> TUPITag::GetPropertyText(std::string_view name) {
    if (name == "ChannelNumber") return std::to_string(FChannelNumber);
    if (name == "DeviceNumber") return std::to_string(FDeviceNumber);
    return TSimpleTag::GetPropertyText(name);
}

}  // namespace orvik
