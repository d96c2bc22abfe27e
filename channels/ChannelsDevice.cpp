/*
 * Shows a channel's settings as tags of a device, so that they can be read and changed by writing
 * tags. CreateChannelDevice picks the device class for the channel's kind, and SetChannel fills it
 * with tags from the stored settings. Writes arrive as tasks: ProcessQueue moves a task's tags to
 * the write list, then offers each one to ApplyCommonTag and, if the name is not known there, to
 * ApplyKindTag. A value that passes its check goes to the channel's setter and ends in Accept; the
 * rest end in Refuse. The task itself is reported ready one step later, when its tags have their
 * results.
 */
#include "channels/ChannelsDevice.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>

#include "channels/ComPort.h"
#include "channels/EthernetChannel.h"
#include "channels/EthernetServerChannel.h"
#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/Exceptions.h"
#include "foundation/LogQuote.h"
#include "foundation/OPCQuality.h"
#include "platform/Sockets.h"

namespace orvik {

namespace {
// These three fix the integer width by their parameter, so the variant made for a tag agrees with
// the type the tag is declared with, such as U16 with varWord.
TVariant U32(std::uint32_t value) {
    return TVariant(value);
}
TVariant U16(std::uint16_t value) {
    return TVariant(value);
}
TVariant U8(std::uint8_t value) {
    return TVariant(value);
}

// The written value as the refusal names it; a value that has no text is named by its type.
std::string WrittenText(const TVariant& value) {
    // Refuse calls this from inside catch handlers, where an exception from the conversion would
    // escape and stop the remaining tags from being handled.
    try {
        return LogQuoteValue(value);
    } catch (const std::exception&) {
        return VarTypeAsText(value.Type());
    }
}

// The channel's stored setting behind a tag, found in the table of the kind's settings.
const TSettingRow& SettingRow(const TSettingsTable<TChannelSettings>& table, const char* key) {
    const TSettingRow* row = table.Find(key);
    // A key that the table lacks surfaces as a refusal of the one tag being written, because
    // ProcessWriteQueue catches it.
    if (!row) throw Exception(ChannelDeviceTexts::UnknownSetting);
    return *row;
}
const TSettingRow& CommonRow(const char* key) {
    return SettingRow(TChannelSettings::Settings(), key);
}

// One part of a host name between dots: 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. "plc-1" passes, "-plc" and "plc_1" do not. The empty check comes first because front
// and back need a character.
bool IsHostLabel(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // The parameter is unsigned because isalnum is undefined for negative char values, which bytes
    // above 127 may be.
    return std::all_of(label.begin(), label.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
}
}  // namespace

// Checks the form only and looks nothing up. An address of the chosen family passes at once, with
// port 0 as a filler; any other text must read as a host name.
bool IsValidHostText(const std::string& host, bool ipv6) {
    platform::TSocketAddress address;
    if (platform::MakeSocketAddress(host, 0, ipv6, address)) return true;
    std::string_view name = host;
    // One closing dot is allowed, as in "plc.local.". A second one would leave an empty label and
    // be refused below.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (true) {
        // Without a further dot, substr takes the whole rest, so the last label passes through the
        // same check and stays in last for the test after the loop. "a..b" fails on its empty
        // middle label.
        const auto dot = name.find('.');
        last = name.substr(0, dot);
        if (!IsHostLabel(last)) return false;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    // An all-digit last label is a mistyped address ("10.0.0.256"), not a name.
    return !std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// ---- TChannelDevice ------------------------------------------------------------------------------

void TChannelDevice::SpecificInit() {
    FPermissions = DISABLE_SAVE_DEVICE | HIDDEN_DEVICE;
    FDeviceType = dtChannel;
}

// Builds the tags anew for the given channel. FGroup pointed into the groups just removed, so it
// is cleared before PrepareTags makes another. With a null channel the device is left without
// tags. Init must have run before, since the groups go into the list it makes.
void TChannelDevice::SetChannel(TChannel* value) {
    FChannel = value;
    FName = fmt::sprintf(ChannelDeviceTexts::DeviceName, value ? value->GetName() : std::string());
    RemoveAllGroups();
    FGroup = nullptr;
    if (value) PrepareTags();
}

void TChannelDevice::PrepareTags() {
    auto group = std::make_unique<TGroup>(true);
    group->SetName(ChannelDeviceTexts::GroupName);
    // The bare pointer is taken before the list becomes the owner, because PrepareTag needs it for
    // each tag.
    FGroup = group.get();
    FGroups->Add(std::move(group));
    // The settings are copied out in one call and the tags are filled from that copy.
    const auto s =
        FChannel->ReadConfigSettings<TChannelSettings>([](const TChannelSettings& c) { return c; });
    PrepareTag(ChannelDeviceTags::Timeout, ChannelDeviceTexts::TimeoutDesc, U32(s.FTimeout), varLongWord);
    PrepareTag(ChannelDeviceTags::Delay, ChannelDeviceTexts::DelayDesc, U32(s.FDelay), varLongWord);
    PrepareTag(ChannelDeviceTags::Interval, ChannelDeviceTexts::IntervalDesc, U32(s.FInterval), varLongWord);
    PrepareTag(ChannelDeviceTags::Enable, ChannelDeviceTexts::EnableDesc, TVariant(s.FEnableDevices),
               varBoolean);
}

std::unique_ptr<TTag> TChannelSettingTag::CloneSelf() const {
    // The text length goes in through the constructor, as it does in PrepareTag, and Assign takes
    // over the rest from this tag.
    auto clone = std::make_unique<TChannelSettingTag>(FLongestText);
    clone->Assign(*this);
    return clone;
}

// Makes one setting tag, readable and writable, that starts with the stored value and good
// quality. FGroup must be set already.
TTag* TChannelDevice::PrepareTag(const std::string& name, const std::string& description,
                                 const TVariant& value, TVarType type, std::size_t longestText) {
    auto tag = std::make_unique<TChannelSettingTag>(longestText);
    tag->SetVarType(type);
    tag->SetDescription(description);
    tag->SetName(name);
    tag->SetAccessType(TTagAccessType::atFull);
    tag->InitValues(value);
    tag->SetQuality(OPC_QUALITY_GOOD);
    // The old quality is set to match, so the new tag does not start out with a difference between
    // the two.
    tag->SetOldQuality(OPC_QUALITY_GOOD);
    tag->SetGroup(FGroup);
    // Released only after the set-up is done, so an exception in one of the calls above still
    // frees the tag.
    TTag* raw = tag.release();
    AddTag(raw);
    return raw;
}

// Not CloneDevice: the device stores nothing of its own; the copy is rebuilt from the same channel
// (its name and tags), so there is nothing to Assign.
std::unique_ptr<TDevice> TChannelDevice::CloneSelf() const {
    std::unique_ptr<TChannelDevice> copy = CreateSame();
    // The same order as in CreateChannelDevice: Init, then the channel, then the names.
    copy->Init();
    copy->SetChannel(FChannel);
    copy->UpdateTagsNames();
    return copy;
}

std::unique_ptr<TTag> TChannelDevice::CreateTag() {
    return std::make_unique<TSimpleTag>();
}

void TChannelDevice::Start(bool) {
    // The list holds bare tag pointers, so none from an earlier run may be carried over.
    FTempList.clear();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) FTags.GetItem(static_cast<long>(i))->SetOwner(this);
}

void TChannelDevice::Stop() {
    FTempList.clear();
    FWriteTags.Clear();
    // A requester still waiting gets its answer (a failure) rather than a task that never ends.
    RemoveWriteTasks();
}

// One step of the device: collect, then apply. The write section is held only inside
// PrepareWriteBlocks, so the channel's setters run after that guard has been let go. The list is
// cleared afterwards, or the same tags would be applied again in the next step.
bool TChannelDevice::ProcessQueue() {
    PrepareWriteBlocks();
    if (!FWriteTags.GetIsEmpty()) {
        ProcessWriteQueue();
        FWriteTags.Clear();
    }
    return false;
}

// A task takes two steps. The first moves its tags to the write list and leaves it at the head of
// the queue, now empty; the second finds it empty, removes it and marks it ready. A cancelled task
// goes straight to the second part, so tags it still holds are not applied.
void TChannelDevice::PrepareWriteBlocks() {
    TOPCWriteSectionGuard section{TOPCWriteSectionGuard::TTry{}};
    if (!section.Held()) return;  // a client write holds it: next step
    TDeviceWriteTask* task = GetFirstWriteTask();
    if (!task) return;
    TTagsList& tags = task->GetTags();
    if (task->GetCanceled() || tags.GetIsEmpty()) {
        // Its tags were applied (and their results set) in the step before.
        FWriteTasks.Delete(0);
        // Ready is what the requester waits for, so it is set only when the tags' results are
        // there to be read.
        task->SetReady(true);
        return;
    }
    while (!tags.GetIsEmpty()) {
        // The tag is put on the write list before it leaves the task. Index 0 is used each time
        // because the rest move up.
        AddWriteTag(tags.GetItem(0));
        tags.Delete(0);
    }
}

// FTempList holds the tags that nobody has dealt with yet, and each level removes the ones it
// handles. For a serial channel with Timeout, Parity and an unknown name written, the first level
// removes Timeout, the second Parity, and the last is refused at the end.
void TChannelDevice::ProcessWriteQueue() {
    FTempList.clear();
    for (std::size_t i = 0; i < FWriteTags.GetCount(); ++i)
        FTempList.push_back(FWriteTags.GetItem(static_cast<long>(i)));
    auto applyLevel = [this](auto&& apply) {
        std::erase_if(FTempList, [&](TTag* tag) {
            // The written value is copied first, because both Accept and Refuse change the tag.
            const TVariant written = tag->GetWriteValue();
            try {
                return apply(*tag, written);
            } catch (const std::exception& e) {
                // Whatever a setter or a report raises stays with this tag.
                Refuse(*tag, written, e.what());
                // Counts as handled, so the next level does not try a tag that has already been
                // refused.
                return true;
            }
        });
    };
    applyLevel([this](TTag& tag, const TVariant& written) { return ApplyCommonTag(tag, written); });
    applyLevel([this](TTag& tag, const TVariant& written) { return ApplyKindTag(tag, written); });
    for (TTag* tag : FTempList) Refuse(*tag, tag->GetWriteValue(), ChannelDeviceTexts::UnknownSetting);
    FTempList.clear();
}

// Returns whether the name belongs to this level, not whether the write succeeded: a refused
// Timeout still gives true, or the next levels would refuse it a second time. In each branch the
// setter comes before Accept, so a setter that throws leads to a refusal and not to a reported
// success.
bool TChannelDevice::ApplyCommonTag(TTag& tag, const TVariant& written) {
    const std::string& name = tag.GetName();
    std::uint32_t number = 0;
    bool flag = false;
    if (name == ChannelDeviceTags::Timeout) {
        if (TakeUnsigned(tag, written, CommonRow("timeout"), number)) {
            FChannel->SetTimeout(number);
            Accept(tag, U32(number));
        }
    } else if (name == ChannelDeviceTags::Delay) {
        if (TakeUnsigned(tag, written, CommonRow("delay"), number)) {
            FChannel->SetDelay(number);
            Accept(tag, U32(number));
        }
    } else if (name == ChannelDeviceTags::Interval) {
        if (TakeUnsigned(tag, written, CommonRow("interval"), number)) {
            FChannel->SetInterval(number);
            Accept(tag, U32(number));
        }
    } else if (name == ChannelDeviceTags::Enable) {
        if (TakeBool(tag, written, flag)) {
            FChannel->SetEnableDevices(flag);
            Accept(tag, TVariant(flag));
        }
    } else {
        return false;
    }
    return true;
}

// Turns the written value into a number within the setting's range, or refuses the tag and returns
// false; out is set only on success. The comparison is made in 64 bits, so with a minimum of 0 a
// written -1 is refused as -1 and does not turn into 4294967295.
bool TChannelDevice::TakeUnsigned(TTag& tag, const TVariant& written, const TSettingRow& setting,
                                  std::uint32_t& out) {
    std::int64_t value = 0;
    try {
        // Null, empty and array values are turned away before the conversion, so the outcome does
        // not depend on what AsInt64 makes of them. The throw lands in the handler below, which
        // gives both cases the same refusal.
        if (written.IsNull() || written.IsEmpty() || written.IsArray())
            throw EVariantTypeCastError(ChannelDeviceTexts::NotANumber);
        value = written.AsInt64();
    } catch (const std::exception&) {
        Refuse(tag, written, ChannelDeviceTexts::NotANumber);
        return false;
    }
    // Both bounds belong to the range. They come from the row in the settings table, so changing
    // them there changes what a client may write.
    if (setting.Ranged && (value < setting.Min || value > setting.Max)) {
        Refuse(tag, written,
               fmt::sprintf(ChannelDeviceTexts::OutOfRange, static_cast<std::uint32_t>(setting.Min),
                            static_cast<std::uint32_t>(setting.Max)));
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

// Works like TakeUnsigned, without a range: on false the tag has already been refused, and the
// caller must neither set nor accept anything.
bool TChannelDevice::TakeBool(TTag& tag, const TVariant& written, bool& out) {
    try {
        if (written.IsNull() || written.IsEmpty() || written.IsArray())
            throw EVariantTypeCastError(ChannelDeviceTexts::NotBoolean);
        out = written.AsBool();
        return true;
    } catch (const std::exception&) {
        Refuse(tag, written, ChannelDeviceTexts::NotBoolean);
        return false;
    }
}

// Checks only that the value has a text. Whether the text makes sense as a port or host is for the
// caller to decide before the setter is called.
bool TChannelDevice::TakeText(TTag& tag, const TVariant& written, std::string& out) {
    try {
        if (written.IsNull() || written.IsEmpty() || written.IsArray())
            throw EVariantTypeCastError(ChannelDeviceTexts::NotText);
        out = written.AsString();
        return true;
    } catch (const std::exception&) {
        Refuse(tag, written, ChannelDeviceTexts::NotText);
        return false;
    }
}

// Takes the value as the channel received it, in the tag's own type, not the client's variant: a
// parity written as a 64-bit 2 is kept as a byte. Success is reported last, once the tag shows the
// new value.
void TChannelDevice::Accept(TTag& tag, const TVariant& value) {
    tag.SetValue(value);
    tag.UpdateEventProc(value);
    SetErrorForTagWriteOperation(&tag, HR_S_OK);
}

// Ends a write that was not applied. The Take functions and the handler in ProcessWriteQueue call
// it themselves, so each refused write gets its failure result and one message with the value, the
// tag and the reason.
void TChannelDevice::Refuse(TTag& tag, const TVariant& written, const std::string& reason) {
    SetErrorForTagWriteOperation(&tag, HR_E_FAIL);
    // The refused value is not left pending as the tag's write value.
    tag.SetWriteValue(tag.GetRawValue());
    MessageString(
        fmt::sprintf(ChannelDeviceTexts::WriteRefused, WrittenText(written), tag.GetName(), reason));
}

// ---- serial ----

void TSerialChannelDevice::PrepareTags() {
    // The base goes first: it makes the group that the tags below are put into.
    TChannelDevice::PrepareTags();
    const auto s = FChannel->ReadConfigSettings<TSerialSettings>([](const TSerialSettings& c) { return c; });
    // A text tag also gets its longest length; the numeric and boolean ones leave that argument
    // out.
    PrepareTag(ChannelDeviceTags::COM, ChannelDeviceTexts::COMDesc, TVariant(s.FPortName), varOleStr,
               ChannelPortNameLongest);
    PrepareTag(ChannelDeviceTags::BaudRate, ChannelDeviceTexts::BaudRateDesc, U32(s.FBaudRate), varLongWord);
    PrepareTag(ChannelDeviceTags::Parity, ChannelDeviceTexts::ParityDesc, U8(s.FParity), varByte);
    PrepareTag(ChannelDeviceTags::StopBits, ChannelDeviceTexts::StopBitsDesc, U8(s.FStopBits), varByte);
    PrepareTag(ChannelDeviceTags::RTSMode, ChannelDeviceTexts::RTSModeDesc, U8(s.FRTSMode), varByte);
    PrepareTag(ChannelDeviceTags::DTRMode, ChannelDeviceTexts::DTRModeDesc, U8(s.FDTRMode), varByte);
    PrepareTag(ChannelDeviceTags::CTSEnable, ChannelDeviceTexts::CTSEnableDesc, TVariant(s.FCTSEnable),
               varBoolean);
    PrepareTag(ChannelDeviceTags::DSREnable, ChannelDeviceTexts::DSREnableDesc, TVariant(s.FDSREnable),
               varBoolean);
    PrepareTag(ChannelDeviceTags::EnableDisconnect, ChannelDeviceTexts::SerialDisconnectDesc,
               TVariant(s.FEnableDisconnect), varBoolean);
}

bool TSerialChannelDevice::ApplyKindTag(TTag& tag, const TVariant& written) {
    // The cast holds because CreateChannelDevice makes this class only for a channel that is a
    // TSerialChannel, and a clone gets the same channel.
    auto& channel = static_cast<TSerialChannel&>(*FChannel);
    const std::string& name = tag.GetName();
    std::uint32_t number = 0;
    bool flag = false;
    std::string text;
    // The byte-sized settings: tag, stored setting, setter.
    struct TByteSetting {
        const char* Name;
        const char* Key;
        void (TSerialChannel::*Set)(std::uint8_t);
    };
    // A further byte-sized setting needs a row here and a tag in PrepareTags; the loop below does
    // the rest.
    static constexpr TByteSetting ByteSettings[] = {
        {ChannelDeviceTags::Parity, "parity", &TSerialChannel::SetParity},
        {ChannelDeviceTags::StopBits, "bits", &TSerialChannel::SetStopBits},
        {ChannelDeviceTags::RTSMode, "rts", &TSerialChannel::SetRTSMode},
        {ChannelDeviceTags::DTRMode, "dtr", &TSerialChannel::SetDTRMode},
    };
    for (const TByteSetting& b : ByteSettings) {
        if (name != b.Name) continue;
        // The range is checked on the full number before it is cut to a byte. Cut first, 257 would
        // pass as 1.
        if (TakeUnsigned(tag, written, SettingRow(TSerialSettings::Settings(), b.Key), number)) {
            (channel.*b.Set)(static_cast<std::uint8_t>(number));
            Accept(tag, U8(static_cast<std::uint8_t>(number)));
        }
        // The name was found, so the search ends here even if the value was refused.
        return true;
    }
    if (name == ChannelDeviceTags::COM) {
        // TakeText has already refused the tag, so this only reports the name as known.
        if (!TakeText(tag, written, text)) return true;
        // A client's port text is a path here: only a terminal device is opened, never a file.
        if (!SerialPortExists(text)) {
            Refuse(tag, written, ChannelDeviceTexts::NoSuchPort);
            return true;
        }
        channel.SetPortName(text);
        Accept(tag, TVariant(text));
    } else if (name == ChannelDeviceTags::BaudRate) {
        if (TakeUnsigned(tag, written, SettingRow(TSerialSettings::Settings(), "baud"), number)) {
            channel.SetBaudRate(number);
            Accept(tag, U32(number));
        }
    } else if (name == ChannelDeviceTags::CTSEnable || name == ChannelDeviceTags::DSREnable ||
               name == ChannelDeviceTags::EnableDisconnect) {
        if (TakeBool(tag, written, flag)) {
            // The last branch stands for EnableDisconnect only because the condition above lets
            // three names in. A fourth name added there needs its own branch here, or it would
            // switch EnableDisconnect.
            if (name == ChannelDeviceTags::CTSEnable)
                channel.SetCTSEnable(flag);
            else if (name == ChannelDeviceTags::DSREnable)
                channel.SetDSREnable(flag);
            else
                channel.SetEnableDisconnect(flag);
            Accept(tag, TVariant(flag));
        }
    } else {
        return false;
    }
    return true;
}

// ---- TCP client ----

void TEthernetChannelDevice::PrepareTags() {
    // As for the serial kind, the base has to make the group before the tags below can join it.
    TChannelDevice::PrepareTags();
    const auto s = FChannel->ReadConfigSettings<TEthSettings>([](const TEthSettings& c) { return c; });
    PrepareTag(ChannelDeviceTags::Host, ChannelDeviceTexts::HostDesc, TVariant(s.FHost), varOleStr,
               ChannelHostLongest);
    PrepareTag(ChannelDeviceTags::Port, ChannelDeviceTexts::PortDesc, U16(s.FPort), varWord);
    PrepareTag(ChannelDeviceTags::ReconnectPeriod, ChannelDeviceTexts::ReconnectPeriodDesc,
               U32(s.FReconnectPeriod), varLongWord);
    PrepareTag(ChannelDeviceTags::InactiveTime, ChannelDeviceTexts::InactiveTimeDesc, U32(s.FInactiveTime),
               varLongWord);
    PrepareTag(ChannelDeviceTags::EnableDisconnect, ChannelDeviceTexts::TcpDisconnectDesc,
               TVariant(s.FEnableDisconnect), varBoolean);
}

bool TEthernetChannelDevice::ApplyKindTag(TTag& tag, const TVariant& written) {
    // Valid for the same reason as in the serial device: the class was checked when this device
    // was made.
    auto& channel = static_cast<TEthernetChannel&>(*FChannel);
    const std::string& name = tag.GetName();
    std::uint32_t number = 0;
    bool flag = false;
    std::string text;
    if (name == ChannelDeviceTags::Host) {
        if (!TakeText(tag, written, text)) return true;
        // A text no resolver can take would drop the working connection for one that never opens.
        if (!IsValidHostText(text, !channel.GetIPv4())) {
            Refuse(tag, written, ChannelDeviceTexts::BadHost);
            return true;
        }
        channel.SetHost(text);
        Accept(tag, TVariant(text));
    } else if (name == ChannelDeviceTags::Port) {
        // The port row's range is tested before the cast to 16 bits, which alone would turn 66038
        // into 502.
        if (TakeUnsigned(tag, written, SettingRow(TEthSettings::Settings(), "port"), number)) {
            channel.SetPort(static_cast<std::uint16_t>(number));
            Accept(tag, U16(static_cast<std::uint16_t>(number)));
        }
    } else if (name == ChannelDeviceTags::ReconnectPeriod) {
        if (TakeUnsigned(tag, written, SettingRow(TEthSettings::Settings(), "recperiod"), number)) {
            channel.SetReconnectPeriod(number);
            Accept(tag, U32(number));
        }
    } else if (name == ChannelDeviceTags::InactiveTime) {
        if (TakeUnsigned(tag, written, SettingRow(TEthSettings::Settings(), "inactivetime"), number)) {
            channel.SetInactiveTime(number);
            Accept(tag, U32(number));
        }
    } else if (name == ChannelDeviceTags::EnableDisconnect) {
        // EnableDisconnect is handled per kind, here and in the serial device, because the common
        // settings do not have it; the server kind offers no such tag.
        if (TakeBool(tag, written, flag)) {
            channel.SetEnableDisconnect(flag);
            Accept(tag, TVariant(flag));
        }
    } else {
        return false;
    }
    return true;
}

// ---- TCP server ----

void TEthernetServerChannelDevice::PrepareTags() {
    // Adds the port and the inactivity time to the common tags, again after the base has made the
    // group.
    TChannelDevice::PrepareTags();
    const auto s =
        FChannel->ReadConfigSettings<TEthServerSettings>([](const TEthServerSettings& c) { return c; });
    PrepareTag(ChannelDeviceTags::Port, ChannelDeviceTexts::PortDesc, U16(s.FPort), varWord);
    PrepareTag(ChannelDeviceTags::InactivePeriod, ChannelDeviceTexts::InactivePeriodDesc,
               U32(s.FInactiveTime), varLongWord);
}

bool TEthernetServerChannelDevice::ApplyKindTag(TTag& tag, const TVariant& written) {
    // CreateChannelDevice has checked the class here too.
    auto& channel = static_cast<TEthernetServerChannel&>(*FChannel);
    const std::string& name = tag.GetName();
    std::uint32_t number = 0;
    if (name == ChannelDeviceTags::Port) {
        if (TakeUnsigned(tag, written, SettingRow(TEthServerSettings::Settings(), "port"), number)) {
            channel.SetPort(static_cast<std::uint16_t>(number));
            Accept(tag, U16(static_cast<std::uint16_t>(number)));
        }
    } else if (name == ChannelDeviceTags::InactivePeriod) {
        // The tag is called InactivePeriod while the stored setting is "inactivetime", so the key
        // cannot be derived from the tag's name.
        if (TakeUnsigned(tag, written, SettingRow(TEthServerSettings::Settings(), "inactivetime"), number)) {
            channel.SetInactiveTime(number);
            Accept(tag, U32(number));
        }
    } else {
        return false;
    }
    return true;
}

// ---- making them ----

std::unique_ptr<TChannelDevice> CreateChannelDevice(TChannel& channel) {
    // Stays null for a type without a device, and for a serial, TCP client or TCP server type
    // whose object is of another class. The caller then gets null and must allow for a channel
    // without a device.
    std::unique_ptr<TChannelDevice> device;
    // A kind's device reads its channel's own settings class: the class must match the kind.
    switch (channel.GetChannelType()) {
        case ctSerial:
            // A mismatch is caught here because the device later uses static_cast on the channel
            // and asks for its settings by class.
            if (dynamic_cast<TSerialChannel*>(&channel)) device = std::make_unique<TSerialChannelDevice>();
            break;
        case ctEthernet:
            if (dynamic_cast<TEthernetChannel*>(&channel))
                device = std::make_unique<TEthernetChannelDevice>();
            break;
        case ctSNMP:
            device = std::make_unique<TSNMPChannelDevice>();
            break;
        case ctEthernetServer:
            if (dynamic_cast<TEthernetServerChannel*>(&channel))
                device = std::make_unique<TEthernetServerChannelDevice>();
            break;
        default:
            break;
    }
    if (!device) return nullptr;
    // Init first: it makes the group list the tags' group goes into.
    device->Init();
    device->SetChannel(&channel);
    // Comes last, as the tags whose names it updates are made by SetChannel.
    device->UpdateTagsNames();
    return device;
}

// Hands the maker to the core, which thereby gets devices as plain TDevice and needs no knowledge
// of the kinds. The lambda names its return type because CreateChannelDevice returns a pointer to
// the derived class; a null result is passed on as null.
void RegisterChannelsDevice() {
    SetChannelDeviceFactory(
        [](TChannel& channel) -> std::unique_ptr<TDevice> { return CreateChannelDevice(channel); });
}

}  // namespace orvik
