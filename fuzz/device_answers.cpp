// The answers of the instruments whose decoding lives in the device units rather than in a frame
// codec: the Abak+ parameter base and the registers its entries name, the Pulsar meter's Modbus
// register map and clock, the RT-2010 controller's records, and the USPD configuration reader's
// records. The first byte picks the instrument; the rest is what that instrument is sent to read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "drivers/electric/UpiCounterUnit.h"
#include "drivers/heat/AbakDevice.h"
#include "drivers/heat/PulsarModbus.h"
#include "drivers/heat/XParams.h"
#include "drivers/modbus/ModbusSpace.h"
#include "drivers/wake/RT2010Records.h"
#include "foundation/Exceptions.h"
#include "foundation/OPCQuality.h"
#include "foundation/XmlUnit.h"
#include "fuzz/FuzzSupport.h"

namespace {

using namespace orvik;
using Bytes = std::span<const std::uint8_t>;

// A block of registers (or coils) as a read answer leaves it in the device's image: start address,
// then the data bytes, good quality over what they cover.
void AnswerToSpace(TModbusSpace& image, TModbusSpaceType space, std::uint16_t start, Bytes data) {
    const bool bits = space == TModbusSpaceType::msRC || space == TModbusSpaceType::msRDI;
    const auto count = static_cast<std::uint32_t>(
        std::min<std::size_t>(bits ? data.size() * 8 : data.size() / 2, 0x10000u - start));
    if (count == 0) return;
    image.BuffToSpace(start, count, space, data);
    image.QualityToSpace(start, count, space, OPC_QUALITY_GOOD);
}

void ReadRegister(const TModbusSpace& image, TModbusRegister& tag) {
    const std::uint32_t items =
        tag.GetVarType() == varBoolean ? 1 : static_cast<std::uint32_t>(std::max(tag.GetRegsCount(), 0));
    const std::uint16_t quality = image.QualityFromSpace(tag.FAddr, items, tag.FSpaceType);
    tag.SetVQT(ReadModbusTagValue(image, tag), quality, TDateTime(0));
}

// ---- Abak+ ----

// Every entry of a base bound to a tag and read from an image, as the device does once it polls them.
void ReadBaseEntries(TXParams& base, const TModbusSpace& image) {
    for (std::size_t g = 0; g < base.GetGroups().GetCount(); ++g) {
        TMGroup* group = base.GetGroups().GetItem(static_cast<long>(g));
        for (std::size_t s = 0; s < group->GetSubGroups().GetCount(); ++s) {
            const TParamsList& params = group->GetSubGroups().GetItem(static_cast<long>(s))->GetParams();
            for (std::size_t p = 0; p < params.GetCount(); ++p) {
                TXParam* param = params.GetItem(static_cast<long>(p));
                (void)base.GetParam(param->GetTag());
                TAbakTag tag;
                tag.SetParam(param);
                try {
                    ReadRegister(image, tag);
                } catch (const std::exception&) {
                    // The device logs a value that does not convert and goes on with the next tag.
                }
            }
        }
    }
}

// A parameter base file as downloaded from the controller.
void AbakBase(fuzz::TFuzzInput& in) {
    static TModbusSpace image;
    static const bool filled = [] {
        std::vector<std::uint8_t> pattern(2 * 0x1000);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 37 + 11);
        for (std::uint32_t start = 0; start < 0x10000; start += 0x1000)
            AnswerToSpace(image, TModbusSpaceType::msRHR, static_cast<std::uint16_t>(start), pattern);
        return true;
    }();
    (void)filled;
    std::unique_ptr<TXParams> base;
    try {
        base =
            MakeXParamsFromText(std::string(reinterpret_cast<const char*>(in.Rest()), in.RestSize()), "fuzz");
    } catch (const Exception&) {
        return;  // refused with its reason: the loader logs it
    }
    ReadBaseEntries(*base, image);
}

// The device with the compiled-in base and a tag on every entry, polled without clients.
TAbakDevice& AbakDeviceOnDefaultBase() {
    static TAbakDevice* device = [] {
        auto* made = new TAbakDevice;
        made->Init();
        auto group = std::make_unique<TGroup>(true);
        group->SetName("G");
        TGroup* owned = group.get();
        made->GetGroups().Add(group.release());
        TXParams* base = made->GetXParams();
        for (std::size_t g = 0; base && g < base->GetGroups().GetCount(); ++g) {
            TMGroup* mgroup = base->GetGroups().GetItem(static_cast<long>(g));
            for (std::size_t s = 0; s < mgroup->GetSubGroups().GetCount(); ++s) {
                const TParamsList& params = mgroup->GetSubGroups().GetItem(static_cast<long>(s))->GetParams();
                for (std::size_t p = 0; p < params.GetCount(); ++p) {
                    auto tag = std::make_unique<TAbakTag>();
                    tag->SetGroup(owned);
                    made->AddTag(tag.get());
                    tag->SetParam(params.GetItem(static_cast<long>(p)));
                    tag->FReferences = AbakAlwaysPolled;
                    (void)tag.release();
                }
            }
        }
        return made;
    }();
    return *device;
}

// A read answer of holding registers: its start, then its data.
void AbakRegisters(fuzz::TFuzzInput& in) {
    TAbakDevice& device = AbakDeviceOnDefaultBase();
    TModbusSpace& image = device.GetModbusSpace();
    image.Clear();
    const std::uint16_t start = in.Word();
    AnswerToSpace(image, TModbusSpaceType::msRHR, start,
                  Bytes(in.Rest(), std::min<std::size_t>(in.RestSize(), 250)));
    device.UpdateTags(nullptr);
    for (const char* name : {AbakTexts::Year, AbakTexts::Month, AbakTexts::Day, AbakTexts::Hour,
                             AbakTexts::Minute, AbakTexts::Second, AbakTexts::ContractHour})
        if (TAbakTag* tag = device.FindAbakTag(name)) ReadRegister(image, *tag);
    device.CalculateAbakTime();
    (void)device.GetAbakDateTime();
}

// ---- Pulsar over Modbus ----

struct TPulsarMap {
    std::unique_ptr<TPulsarModbusCounter> Counter;
    std::vector<std::unique_ptr<TPulsarModbusTag>> Tags;
};

TPulsarMap MakePulsarMap(TPulsarModbusType type) {
    TPulsarMap map;
    map.Counter = std::make_unique<TPulsarModbusCounter>();
    map.Counter->Init();
    TXmlDocument doc;
    LoadXmlText(doc, type == TPulsarModbusType::pmtCH10 ? R"(<device countertype="0"/>)" : "<device/>");
    map.Counter->LoadSettings(doc.child("device"));
    for (std::size_t i = 0; i < map.Counter->GetParamsCount(); ++i)
        map.Tags.push_back(map.Counter->CreateTagFromParam(*map.Counter->GetParam(static_cast<long>(i))));
    return map;
}

// Byte: counter type, coils or registers, period, channel; word: start (the meter's own address,
// coils below 0x1000, registers from 0x4000); word: archive record count; then the data.
void PulsarRegisters(fuzz::TFuzzInput& in) {
    static std::array<TPulsarMap, 2> maps{MakePulsarMap(TPulsarModbusType::pmtCH10),
                                          MakePulsarMap(TPulsarModbusType::pmtCH16)};
    static TModbusSpace image;
    const std::uint8_t flags = in.Byte();
    const TPulsarMap& map = maps[flags & 1];
    const TModbusSpaceType space = flags & 2 ? TModbusSpaceType::msRC : TModbusSpaceType::msRHR;
    const auto period = static_cast<TPulsarPeriod>((flags >> 2) % 3);
    const auto channel = static_cast<std::uint8_t>(flags >> 4);
    const auto start = static_cast<std::uint16_t>(in.Word() & 0xFFF);
    const int records = in.Word() % (PulsarArchiveRecords + 2);
    image.Clear();
    AnswerToSpace(image, space, start, Bytes(in.Rest(), std::min<std::size_t>(in.RestSize(), 250)));
    for (const auto& tag : map.Tags) ReadRegister(image, *tag);

    // The clock's year (less 2000), month, day and hour, as the archive window starts from it.
    std::array<int, 4> fields{};
    for (std::size_t i = 0; i < fields.size() && i < map.Tags.size(); ++i) {
        const TVariant v = map.Tags[i]->GetValue();
        fields[i] = v.IsNull() || v.IsEmpty() ? -1 : static_cast<int>(v.AsInt64());
    }
    TDateTime clock;
    if (fields[0] < 0 || fields[1] < 0 || fields[2] < 0 || fields[3] < 0 ||
        !TDateTime::TryEncode(fields[0] + 2000, fields[1], fields[2], fields[3], 0, 0, 0, clock))
        return;
    const TDateTime end = PulsarPeriodStart(period, clock);
    const TDateTime first =
        PulsarBorderTime(period, -PulsarMaxRowsCount(period, map.Counter->FCounterType), end);
    TDateTime t = first;
    for (int k = 0; k < records; ++k) t = PulsarBorderTime(period, 1, t);
    (void)MakePulsarArchiveCommand(first, t, period, channel);
}

// ---- RT-2010 ----

// Byte: command, byte: catalogue entry (or, past the catalogue, a target from the next three bytes),
// then the answer's data.
void RT2010Answer(fuzz::TFuzzInput& in) {
    const std::vector<TRT2010Entry>& catalogue = RT2010Catalogue();
    const std::uint8_t command = in.Byte();
    const std::uint8_t pick = in.Byte();
    std::uint32_t target = 0;
    const std::uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte();
    if (pick < catalogue.size())
        target = catalogue[pick].Target;
    else
        target = RT2010Target(a, b, c);
    (void)RT2010ReadData(command, target);
    static TRT2010Memory memory{};
    const Bytes data(in.Rest(), in.RestSize());
    if (!RT2010StoreAnswer(memory, command, target, data)) return;
    for (const TRT2010Entry& entry : catalogue) {
        if (entry.ReadCmd != command || entry.Target != target) continue;
        const auto value = RT2010ReadField(memory, command, target, entry.Index);
        (void)RT2010FieldAt(command, entry.Index);
        if (!value || !entry.WriteCmd) continue;
        // A write of the value read back, and one just past it, on a copy as the device does.
        TRT2010Memory changed = memory;
        for (const std::int64_t v : {*value, *value + 1})
            if (RT2010PutField(changed, entry.WriteCmd, target, entry.Index, v) == TRT2010Put::pOk)
                (void)RT2010WriteData(changed, entry.WriteCmd, target);
    }
}

// ---- the USPD configuration reader ----

// Byte: which answer; then its whole frame. A channels answer takes the tariff count from the
// information answer the reader read first (the next word).
void UspdReader(fuzz::TFuzzInput& in) {
    const std::uint8_t kind = in.Byte() % 4;
    const std::uint16_t tariffs = in.Word();
    const Bytes frame(in.Rest(), in.RestSize());
    switch (kind) {
        case 0:
            (void)ParseUspdInfoAnswer(frame);
            break;
        case 1:
            (void)ParseUpiTypes(frame);
            break;
        case 2:
            for (const TUpiMeterRecord& r : ParseUpiMeters(frame)) (void)MakeUpiCounter(r, "T");
            break;
        default: {
            TUpiMeterRecord record;
            const auto meter = MakeUpiCounter(record, "T");
            for (const TUpiChannelRecord& r : ParseUpiChannels(frame))
                AddUpiChannelRecord(*meter, r, tariffs);
            break;
        }
    }
}

using TDecoder = void (*)(fuzz::TFuzzInput&);
constexpr TDecoder Decoders[] = {AbakBase, AbakRegisters, PulsarRegisters, RT2010Answer, UspdReader};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvik::fuzz::FuzzRoot();
    orvik::fuzz::TFuzzInput in(data, size);
    Decoders[in.Byte() % std::size(Decoders)](in);
    return 0;
}
