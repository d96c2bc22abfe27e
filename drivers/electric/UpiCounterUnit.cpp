/*
 * Reads the configuration of a data concentrator on a background thread and builds the device's
 * model of meters, groups and channels from it. Start resets the state and the model, then Execute
 * opens the link and runs one step per turn: information, meter types, meters, channels. Each step
 * sends list requests through SendRecieve, parses the checked frames and sets FCurrStep for the
 * next turn; stepNone ends the run. The order matters, because the information gives the counts
 * and request sizes, meters need the type names, and channels need the meters. Progress reaches
 * the owner through a locked message string and handlers posted to the main thread.
 */
#include "drivers/electric/UpiCounterUnit.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/printf.h>

#include "channels/Channel.h"
#include "channels/ChannelExchange.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/Logs.h"

namespace orvik {

namespace {

// High byte first: 01 2C gives 300. Both bytes must exist, so callers check the frame size or
// slice whole records beforehand.
std::uint16_t UpiGet16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(UpiGet16(b, at)) << 16 | UpiGet16(b, at + 2);
}

// A Windows-1251 name field without its trailing zeros.
std::string NameField(std::span<const std::uint8_t> field) {
    // Only zeros at the end are cut, so 41 42 00 00 leaves two bytes and a field of nothing but
    // zeros gives an empty name.
    std::size_t n = field.size();
    while (n > 0 && field[n - 1] == 0) --n;
    return AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(field.data()), n));
}

// The records of a list answer: (length - 16) div size of them from byte 6.
template <typename F>
void ForEachRecord(std::span<const std::uint8_t> frame, std::size_t size, F take) {
    // The sizes are unsigned: without this test a 10-byte frame would give a huge count instead of
    // none.
    if (frame.size() < UPIAnswerOverhead) return;
    // A trailing part of a record is dropped. With 18-byte records a 52-byte frame has (52 - 16) /
    // 18 = 2 of them, at bytes 6 and 24.
    const std::size_t count = (frame.size() - UPIAnswerOverhead) / size;
    for (std::size_t i = 0; i < count; ++i) take(frame.subspan(6 + i * size, size));
}

// Runs the handler on the main thread with its own copy of the text; the caller never waits.
void PostToMain(const TUpiCountersReader::TMessageEvent& handler, const std::string& text) {
    if (!handler) return;
    // Without a main dispatcher the notification is dropped; the handler is not run on the calling
    // thread instead.
    if (IDispatcher* dispatcher = MainDispatcher()) dispatcher->Post([handler, text] { handler(text); });
}

}  // namespace

// ---- requests and answers ----

std::string UpiParamName(unsigned number) {
    // Parameter numbers start at 1, table indices at 0. Number 0 and numbers past the table get
    // the generic text with the number in it.
    if (number >= 1 && number <= std::size(UpiCounterTexts::ParamNames))
        return UpiCounterTexts::ParamNames[number - 1];
    return fmt::sprintf(UpiCounterTexts::UnknownParam, number);
}

std::uint16_t UpiListCount(std::uint32_t longestAnswer, std::size_t recordSize, std::uint16_t limit) {
    // The comparison keeps the subtraction from wrapping when the longest answer is unknown (0) or
    // no more than the overhead.
    const std::size_t room = longestAnswer > UPIAnswerOverhead ? longestAnswer - UPIAnswerOverhead : 0;
    const std::size_t n = std::min<std::size_t>(room / recordSize, limit);
    // Even when no whole record fits, one is asked for. With a longest answer of 56 and 18-byte
    // records, 40 / 18 gives 2; with 0 the result is 1.
    return static_cast<std::uint16_t>(std::max<std::size_t>(n, 1));
}

std::vector<std::uint8_t> MakeUpiListBody(std::uint16_t first, std::uint16_t count) {
    return {static_cast<std::uint8_t>(first >> 8), static_cast<std::uint8_t>(first & 0xFF),
            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count & 0xFF)};
}

std::optional<TUspdInfoAnswer> ParseUspdInfoAnswer(std::span<const std::uint8_t> frame) {
    // The offsets below are fixed, so any other size is refused, including an error answer that
    // carries no body.
    if (frame.size() != UpiInfoAnswerSize) return std::nullopt;
    TUspdInfoAnswer info;
    // Offsets count from the start of the frame, so each is 6 more than in the body: the object
    // name at body byte 32 is at 38 here. The text before it is not read.
    info.ObjectName = NameField(frame.subspan(38, 32));
    info.Serial = Get32(frame, 70);
    info.ChannelsCount = UpiGet16(frame, 76);
    info.Tariffs = UpiGet16(frame, 80);
    info.MaxDevicesCount = UpiGet16(frame, 82);
    info.DevicesCount = UpiGet16(frame, 84);
    info.MaxPacketLength = UpiGet16(frame, 86);
    return info;
}

std::vector<TUpiTypeRecord> ParseUpiTypes(std::span<const std::uint8_t> frame) {
    std::vector<TUpiTypeRecord> out;
    // An answer with an error status and no body yields no records, which the reading steps take
    // as the end of the list.
    ForEachRecord(frame, UpiTypeRecordSize, [&](std::span<const std::uint8_t> r) {
        out.push_back({UpiGet16(r, 0), NameField(r.subspan(2, 16))});
    });
    return out;
}

std::vector<TUpiMeterRecord> ParseUpiMeters(std::span<const std::uint8_t> frame) {
    std::vector<TUpiMeterRecord> out;
    ForEachRecord(frame, UpiMeterRecordSize, [&](std::span<const std::uint8_t> r) {
        TUpiMeterRecord m;
        m.Number = UpiGet16(r, 0);
        m.Type = UpiGet16(r, 2);
        m.Serial = Get32(r, 4);
        m.NetNum = UpiGet16(r, 8);
        m.ChannelsCount = UpiGet16(r, 10);
        // The high half must be widened before the shift, as shifting a 32-bit value by 32 is
        // undefined. Bit j of the result stands for parameter j + 1.
        m.Mask = static_cast<std::uint64_t>(Get32(r, 24)) << 32 | Get32(r, 28);
        out.push_back(m);
    });
    return out;
}

std::vector<TUpiChannelRecord> ParseUpiChannels(std::span<const std::uint8_t> frame) {
    std::vector<TUpiChannelRecord> out;
    ForEachRecord(frame, UpiChannelRecordSize, [&](std::span<const std::uint8_t> r) {
        // Bytes 4 to 19 of the record are not read.
        out.push_back({UpiGet16(r, 0), UpiGet16(r, 2), NameField(r.subspan(20, 32))});
    });
    return out;
}

// Makes a meter that has just its group of current values. The other groups come later, when
// AddUpiChannelRecord meets the first channel record of this meter.
std::unique_ptr<TUpiCounterUnit> MakeUpiCounter(const TUpiMeterRecord& record, const std::string& typeName) {
    auto meter = std::make_unique<TUpiCounterUnit>();
    meter->Name = typeName;
    meter->Serial = record.Serial;
    meter->Number = record.Number;
    meter->NetNum = record.NetNum;
    meter->ChannelsCount = record.ChannelsCount;
    // The group is given the meter's plain address. Moving the unique_ptr to the caller and on
    // into the model does not move the meter, so the address holds.
    auto group = std::make_unique<TUpiGroup>(meter.get());
    group->Name = UpiCounterTexts::CurrentGroup;
    for (unsigned j = 0; j < 64; ++j) {
        // One channel for each set bit: the mask 0x0101 has bits 0 and 8 and gives parameters 1
        // and 9.
        if (!(record.Mask >> j & 1)) continue;
        auto channel = std::make_unique<TUpiChannel>(group.get());
        channel->Number = static_cast<std::uint16_t>(j + 1);
        channel->Name = UpiParamName(j + 1);
        channel->Command = UPIFuncCurrentValues;
        channel->CurrentValues = true;
        channel->DeviceNumber = record.Number;
        group->AddChannel(std::move(channel));
    }
    meter->AddGroup(std::move(group));
    return meter;
}

void AddUpiChannelRecord(TUpiCounterUnit& meter, const TUpiChannelRecord& record, unsigned tariffs) {
    // A request names its tariff in one byte: a larger count from the concentrator would wrap to the
    // sum's number and multiply the channels past any real meter.
    tariffs = std::min(tariffs, unsigned{UINT8_MAX});
    for (const TUpiCounterGroupDef& def : UpiCounterGroups) {
        // Groups are found by name, so the first record of a meter creates them and later records
        // add their channels to the same ones.
        auto found = meter.Groups.find(def.Name);
        TUpiGroup* group = nullptr;
        if (found != meter.Groups.end()) {
            group = found->second.get();
        } else {
            auto made = std::make_unique<TUpiGroup>(&meter);
            made->Name = def.Name;
            // Ownership passes to the meter, and the returned pointer is used to fill the group in
            // place.
            group = meter.AddGroup(std::move(made));
        }
        // Number 0 is the sum over tariffs, so four tariffs give five channels in each group. The
        // cap at 255 also lets this unsigned counter pass its limit and end the loop.
        for (unsigned t = 0; t <= tariffs; ++t) {
            auto channel = std::make_unique<TUpiChannel>(group);
            channel->Number = record.Number;
            channel->Name = t == 0 ? record.Name + UpiCounterTexts::SumName
                                   : fmt::sprintf(UpiCounterTexts::TariffName, record.Name, t);
            channel->DeviceNumber = meter.Number;
            channel->Command = def.Command;
            channel->ParamIndex = def.Index;
            channel->Tariff = static_cast<std::uint8_t>(t);
            group->AddChannel(std::move(channel));
        }
    }
}

// ---- reader ----

TUpiCountersReader::TUpiCountersReader(TUPIDevice* device)
    : TThreadEx("TUpiCountersReader"), FDevice(device) {
    // A device without a channel gets no traffic log; SaveBuffToLog then does nothing.
    if (TChannel* channel = FDevice->GetChannel(0)) {
        FSourceName = channel->GetName();
        FBuffLogSource = std::make_shared<TLogsSource>(FSourceName);
        AllLogsAddSource(FBuffLogSource);
    }
}

TUpiCountersReader::~TUpiCountersReader() {
    // The thread has to end here and not in the base destructor, which runs after this class's
    // members are gone. The log source is removed last because the thread may write to it until
    // then.
    Terminate();
    WaitFor();
    if (FBuffLogSource) AllLogsRemoveSource(FBuffLogSource);
}

void TUpiCountersReader::Start() {
    FConnected = false;
    FCurrStep = stepInfo;
    SetMessageString({});
    FDevicesCount = FChannelsCount = FMaxPackectLength = 0;
    // This takes one number out of the process-wide sequence. Each SendRecieve call then draws a
    // fresh one for its own request.
    FControlCode = GetCmdCounter();
    // The owner gives the device a model first; one is made here when it did not.
    if (!FDevice->GetUspd()) FDevice->SetUspd(std::make_unique<TUpiUspd>());
    // The model is emptied so that a repeated run does not add to the meters of the last one.
    FDevice->GetUspd()->Clear();
    // The thread is started last, so that Execute finds the state already reset.
    TThreadEx::Start();
}

std::string TUpiCountersReader::GetMessageString() const {
    // The text is written by the reader's thread and read by others; the copy is made while the
    // lock is held.
    std::lock_guard guard(FMessageLock);
    return FMessageString;
}

void TUpiCountersReader::SetMessageString(const std::string& text) {
    std::lock_guard guard(FMessageLock);
    FMessageString = text;
}

// Stores and logs a progress text, and posts it to the state handler only when notify is set.
// MakeErrorString logs with the error format and posts nothing, while UpdateError posts to the
// error handler and logs nothing itself.
void TUpiCountersReader::MakeMessageString(const std::string& text, bool notify) {
    SetMessageString(text);
    SaveAppLog(fmt::sprintf(UpiCounterTexts::StateLog, FDevice->GetName(), text));
    if (notify) PostToMain(FOnReaderStateChange, text);
}

void TUpiCountersReader::MakeErrorString(const std::string& text) {
    SetMessageString(text);
    SaveAppLog(fmt::sprintf(UpiCounterTexts::ErrorLog, FDevice->GetName(), text));
}

void TUpiCountersReader::UpdateError(const std::string& text) {
    SetMessageString(text);
    PostToMain(FOnError, text);
}

void TUpiCountersReader::SaveBuffToLog(std::span<const std::uint8_t> bytes, bool sent) {
    if (bytes.empty() || !FBuffLogSource) return;
    const std::string text = fmt::sprintf(
        UpiCounterTexts::TrafficRecord, sent ? UpiCounterTexts::TrafficSend : UpiCounterTexts::TrafficReceive,
        static_cast<unsigned>(bytes.size()), GetStringFromHex(bytes, true));
    FBuffLogSource->AddLog(std::make_shared<TChannelLogRecord>(FSourceName, TDateTime(0), text));
}

void TUpiCountersReader::Pause(std::uint32_t ms) {
    // Sleeping in 5 ms slices lets Terminate cut the wait short, and the steady clock keeps
    // changes of the system time out of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!GetTerminated() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void TUpiCountersReader::Execute() {
    FStopped.store(false);
    MakeMessageString(UpiCounterTexts::ReaderStart, false);
    try {
        while (!GetTerminated()) {
            // Connect calls Terminate on each path that returns false, so this continue leaves the
            // loop and does not retry.
            if (!FConnected && !Connect()) continue;
            try {
                switch (FCurrStep) {
                    case stepInfo:
                        ReadInfo();
                        break;
                    case stepTypesList:
                        ReadTypesList();
                        break;
                    case stepCounters:
                        ReadCounters();
                        break;
                    case stepChannels:
                        ReadChannels();
                        break;
                    case stepNone:
                        // The loop condition ends the run at the next turn.
                        Terminate();
                        break;
                }
            } catch (const std::exception& e) {
                MakeErrorString(fmt::sprintf(UpiCounterTexts::StepError, e.what()));
                // An exception discards the whole model. A step that merely got no answer sets
                // stepNone instead and keeps what was read so far.
                FDevice->GetUspd()->Clear();
                // The handler lies outside the switch, so this leaves the while loop and goes on
                // to the normal shutdown.
                break;
            }
        }
    } catch (...) {
        // Reached by exceptions not derived from std::exception and by those thrown outside a
        // step, for example in Connect. The link is closed and the stop flag set before the
        // rethrow, since the lines after the loop will not run.
        Disconnect();
        FStopped.store(true);
        throw;  // reported at the thread's top
    }
    Disconnect();
    // Logged before Stopped: an owner may free the device once it sees the reader stopped.
    MakeMessageString(UpiCounterTexts::ReaderEnd, false);
    FStopped.store(true);
}

bool TUpiCountersReader::Connect() {
    TChannel* channel = FDevice->GetChannel(0);
    // A device without a channel gives a null exchange, handled like a channel of no usable kind.
    auto exchange = channel ? std::make_unique<TChannelExchange>(*channel) : nullptr;
    if (!exchange || exchange->GetKind() == TChannelExchange::ekNone) {
        // Handled as an error of a step.
        MakeErrorString(fmt::sprintf(UpiCounterTexts::StepError, UpiCounterTexts::NoChannel));
        FDevice->GetUspd()->Clear();
        Terminate();
        return false;
    }
    std::string error;
    if (exchange->Open(error)) {
        // The member is set only after a successful opening, so the steps may use FExchange
        // without testing it.
        FExchange = std::move(exchange);
        FConnected = true;
        return true;
    }
    // A serial failure is stored and logged only; on other kinds of link the error handler is
    // notified as well.
    if (exchange->GetKind() == TChannelExchange::ekSerial) {
        MakeErrorString(UpiCounterTexts::NoLink);
        Terminate();
    } else {
        const std::string text = fmt::sprintf(UpiCounterTexts::ConnectError, FDevice->GetName());
        SaveAppLog(text);
        UpdateError(text);
        FCurrStep = stepNone;
        Terminate();
    }
    return false;
}

void TUpiCountersReader::Disconnect() {
    // The exchange is null when no opening succeeded, as after a failed Connect.
    if (FExchange) FExchange->Close();
    FExchange.reset();
    FConnected = false;
}

bool TUpiCountersReader::SendRecieve(std::uint16_t func, std::span<const std::uint8_t> body,
                                     std::vector<std::uint8_t>& answer) {
    // Built once, before the loop, so all tries carry the same control code and CheckUPIAnswer
    // compares against that one. FExchange must be open.
    const std::vector<std::uint8_t> request = MakeUPIRequest(FDevice->FID, func, body, FControlCode, false);
    const bool tcp = FExchange->GetKind() == TChannelExchange::ekTcp;
    const auto stop = [this] { return GetTerminated(); };
    const auto chunk = [tcp](std::size_t n) {
        if (tcp) SaveAppLog(fmt::sprintf(UpiCounterTexts::ReadBytes, static_cast<int>(n)));
    };
    // FTryCount counts the repeats after the first try, so 2 means three sends.
    const std::uint32_t tries = FDevice->FTryCount + 1;
    for (std::uint32_t attempt = 0; attempt < tries; ++attempt) {
        if (GetTerminated()) return false;
        // A late answer of an earlier try never joins this one's.
        answer.clear();
        SaveBuffToLog(request, true);
        std::string error;
        if (!FExchange->Send(request, error)) {
            if (tcp) {
                // A failed TCP write gives up at once, whereas a failed serial write just uses up
                // one try.
                SaveAppLog(UpiCounterTexts::WriteError);
                return false;
            }
            continue;
        }
        // The whole answer, not one read of up to 255 bytes: a list answer runs to the concentrator's
        // longest answer, and a frame cut short would fail its check at every try.
        answer = FExchange->Receive(stop, chunk);
        // A stop request can end Receive early, so whatever came in is not examined.
        if (GetTerminated()) return false;
        if (!answer.empty()) {
            SaveBuffToLog(answer, false);
            // Checked, so that a frame spoilt on the line or the late answer of an earlier request is
            // asked again rather than read as meters and channels into the model.
            const TUPICheckResult check = CheckUPIAnswer(answer, FDevice->FID, func, FControlCode);
            // The status is the steps' business: an error answer simply has no records.
            if (check.Result == TUPICheck::ucOk || check.Result == TUPICheck::ucErrorStatus) return true;
            MakeMessageString(check.Message, false);
        }
        // Only TCP waits between tries, and not after the last one, where the pause would merely
        // delay the failure.
        if (tcp && attempt + 1 < tries) Pause(FDevice->FTryDelay);
    }
    // Bytes of a last answer that failed its check must not reach the caller as data.
    answer.clear();
    if (!tcp) SaveAppLog(UpiCounterTexts::SerialNoAnswer);
    return false;
}

void TUpiCountersReader::ReadInfo() {
    MakeMessageString(UpiCounterTexts::ReadingInfo, true);
    std::vector<std::uint8_t> answer;
    // No acceptable answer ends the run, because the later steps depend on the counts read here.
    if (!SendRecieve(UPIFuncInfo, {}, answer)) {
        FCurrStep = stepNone;
        return;
    }
    const auto info = ParseUspdInfoAnswer(answer);
    if (!info) {
        MakeErrorString(fmt::sprintf(UpiCounterTexts::WrongInfoSize, static_cast<int>(answer.size()),
                                     static_cast<int>(UpiInfoAnswerSize)));
        FCurrStep = stepNone;
        return;
    }
    // The counts bound the loops of the later steps, the longest answer sizes their requests, and
    // the tariff count sets how many channels one record makes.
    FDevicesCount = info->DevicesCount;
    FMaxDevicesCount = info->MaxDevicesCount;
    FChannelsCount = info->ChannelsCount;
    FMaxPackectLength = info->MaxPacketLength;
    FMaxTarrifs = info->Tariffs;
    FDevice->GetUspd()->ObjectName = info->ObjectName;
    FDevice->GetUspd()->Serial = info->Serial;
    MakeMessageString(fmt::sprintf(UpiCounterTexts::DevicesCount, static_cast<int>(FDevicesCount)), false);
    FCurrStep = stepTypesList;
}

void TUpiCountersReader::ReadTypesList() {
    if (FDevicesCount == 0) {
        FCurrStep = stepNone;
        return;
    }
    MakeMessageString(UpiCounterTexts::ReadingTypes, true);
    const std::uint16_t perRequest = UpiListCount(FMaxPackectLength, UpiTypeRecordSize, UpiTypesPerRequest);
    auto& types = FDevice->GetUspd()->DeviseTypes;
    std::vector<std::uint8_t> answer;
    // List positions start at 1. The bound is the largest number of meters the concentrator can
    // have, not the number it has now.
    for (std::uint32_t index = 1; !GetTerminated() && index <= FMaxDevicesCount;) {
        // The last request is cut to what remains: with 5 positions and 2 per request the counts
        // are 2, 2 and 1.
        const auto count =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(perRequest, FMaxDevicesCount - index + 1));
        if (!SendRecieve(UPIFuncMeterTypes, MakeUpiListBody(static_cast<std::uint16_t>(index), count),
                         answer)) {
            FCurrStep = stepNone;
            return;
        }
        const auto records = ParseUpiTypes(answer);
        // An answer without records ends the list but not the run. It also has to leave the loop,
        // since index would not advance.
        if (records.empty()) break;
        // If a type number comes twice, its first name stays.
        for (const TUpiTypeRecord& r : records) types.try_emplace(r.Id, r.Name);
        // Advances by the records received, not by those asked for, so after a short answer the
        // next request starts right behind it.
        index += static_cast<std::uint32_t>(records.size());
        MakeMessageString(fmt::sprintf(UpiCounterTexts::TypesProgress, static_cast<int>(index - 1),
                                       static_cast<int>(FMaxDevicesCount)),
                          true);
    }
    FCurrStep = stepCounters;
}

void TUpiCountersReader::ReadCounters() {
    if (FDevicesCount == 0) {
        FCurrStep = stepNone;
        return;
    }
    MakeMessageString(UpiCounterTexts::ReadingMeters, true);
    const std::uint16_t perRequest = UpiListCount(FMaxPackectLength, UpiMeterRecordSize, UpiMetersPerRequest);
    TUpiUspd& uspd = *FDevice->GetUspd();
    std::vector<std::uint8_t> answer;
    for (std::uint32_t number = 1; !GetTerminated() && number <= FDevicesCount;) {
        const auto count =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(perRequest, FDevicesCount - number + 1));
        if (!SendRecieve(UPIFuncMeters, MakeUpiListBody(static_cast<std::uint16_t>(number), count), answer)) {
            FCurrStep = stepNone;
            return;
        }
        const auto records = ParseUpiMeters(answer);
        if (records.empty()) break;
        for (const TUpiMeterRecord& r : records) {
            // The names come from the preceding step. A meter of an unlisted type stays out of the
            // model, and ReadChannels then drops its channels.
            const auto type = uspd.DeviseTypes.find(r.Type);
            if (type == uspd.DeviseTypes.end()) {
                MakeMessageString(fmt::sprintf(UpiCounterTexts::UnknownType, static_cast<unsigned>(r.Type)),
                                  true);
                continue;
            }
            auto meter = MakeUpiCounter(r, type->second);
            MakeMessageString(
                fmt::sprintf(UpiCounterTexts::AddingMeter, meter->Name, static_cast<unsigned>(meter->Number)),
                true);
            // The message above uses the meter first, because the pointer is empty after this
            // move.
            uspd.AddCounter(std::move(meter));
        }
        // Skipped meters count too, so the numbering stays in step with the concentrator's list.
        number += static_cast<std::uint32_t>(records.size());
        MakeMessageString(fmt::sprintf(UpiCounterTexts::MetersProgress, static_cast<int>(number - 1),
                                       static_cast<unsigned>(FDevicesCount)),
                          true);
    }
    FCurrStep = stepChannels;
}

void TUpiCountersReader::ReadChannels() {
    if (FChannelsCount == 0) {
        FCurrStep = stepNone;
        return;
    }
    MakeMessageString(UpiCounterTexts::ReadingChannels, true);
    const std::uint16_t perRequest =
        UpiListCount(FMaxPackectLength, UpiChannelRecordSize, UpiChannelsPerRequest);
    TUpiUspd& uspd = *FDevice->GetUspd();
    std::vector<std::uint8_t> answer;
    // No stop test is needed in this condition: SendRecieve returns false once the thread is
    // terminated, and that ends the step.
    for (std::uint32_t number = 1; number <= FChannelsCount;) {
        const auto count =
            static_cast<std::uint16_t>(std::min<std::uint32_t>(perRequest, FChannelsCount - number + 1));
        if (!SendRecieve(UPIFuncChannels, MakeUpiListBody(static_cast<std::uint16_t>(number), count),
                         answer)) {
            FCurrStep = stepNone;
            return;
        }
        const auto records = ParseUpiChannels(answer);
        if (records.empty()) break;
        for (const TUpiChannelRecord& r : records) {
            const auto meter = uspd.Counters.find(r.Meter);
            // One record adds channels to several groups of its meter; a record whose meter is not
            // in the model is passed over.
            if (meter != uspd.Counters.end()) AddUpiChannelRecord(*meter->second, r, FMaxTarrifs);
        }
        number += static_cast<std::uint32_t>(records.size());
        MakeMessageString(fmt::sprintf(UpiCounterTexts::ChannelsProgress, static_cast<int>(number - 1),
                                       static_cast<unsigned>(FChannelsCount)),
                          true);
    }
    // The last step: the next turn of Execute sees stepNone and terminates.
    FCurrStep = stepNone;
}

}  // namespace orvik
