// Everything of a tag that is persisted or exchanged as text: the element of the configuration
// file, the CSV fields and the MQTT topic names.
#include <algorithm>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "core/DeviceImportCSVUnit.h"
#include "core/GroupUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/TagHooks.h"
#include "core/TagsUnit.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/LogQuote.h"

namespace orvik {

namespace {
// An integer of the element; a text that does not convert raises to the loader. Plain digits, as a
// save writes them, are read in place (every tag of a large file has two).
std::int64_t TagSettingsNumber(const char* text) {
    // The digits are gathered in place and the result is kept only if the text ends right after
    // them. "10000" gives five digits, then the terminator, and returns 10000. "-5" stops at once
    // with no digits, "12a" stops at the letter, and both go to StrToInt64, as does an empty text.
    std::int64_t value = 0;
    int digits = 0;
    // The cap of 18 digits keeps the multiplication from overflowing: the largest such number,
    // 10^18 - 1, fits in 64 signed bits, while 19 digits may not. A longer number stops at the cap
    // with a digit still waiting, so the end test fails and StrToInt64 reads the whole text.
    for (const char* c = text; *c >= '0' && *c <= '9' && digits < 18; ++c, ++digits)
        value = value * 10 + (*c - '0');
    return digits > 0 && text[digits] == '\0' ? value : StrToInt64(text);
}
// The default stands in for a missing attribute, where the lookup yields null. An attribute that
// is present but empty is not missing: its text goes to the conversion.
std::int64_t TagSettingsReadInt(const TXmlNode& node, const char* key, std::int64_t def) {
    const char* text = AttributeText(node, key);
    return text ? TagSettingsNumber(text) : def;
}

// A hook that nobody registered counts as "no". The test before the call is needed because calling
// an empty std::function throws.
bool KeepsOPCUAIdentifiers() {
    auto& hooks = TagHooks();
    return hooks.KeepOPCUAIdentifiers && hooks.KeepOPCUAIdentifiers();
}
}  // namespace

// An empty result is the mark of an unsupported type, and IsSupportedType rests on it, so a case
// added here also makes that type supported. The names do not map back one to one: varDate with
// the unixTime flag and varUnixTime both give "UnixTime".
std::string TTag::VarTypeName(TVarType type, bool unixTime) {
    switch (type) {
        case varSmallint:
            return "Int16";
        case varInteger:
            return "Int32";
        case varSingle:
            return "Float";
        case varDouble:
            return "Double";
        case varCurrency:
            return "Currency";
        case varDate:
            return unixTime ? "UnixTime" : "DateTime";
        case varOleStr:
            return "String";
        case varBoolean:
            return "Bool";
        case varShortInt:
            return "Int8";
        case varByte:
            return "UInt8";
        case varWord:
            return "UInt16";
        case varLongWord:
            return "UInt32";
        case varInt64:
            return "Int64";
        case varUInt64:
            return "UInt64";
        case varUnixTime:
            return "UnixTime";
        case varLocalText:
            return "LocalText";
        default:
            return "";
    }
}

std::string TTag::GetVarTypeAsString() const {
    return VarTypeName(FType, FUnixTime);
}

// The flag can be left out because varDate has a name with it or without it. varString has no case
// above and so is not supported, which is why both readers of a type, LoadDataType and
// GetDataTypeFormCSV, turn it into varOleStr.
bool TTag::IsSupportedType(TVarType type) {
    return !VarTypeName(type).empty();
}

// ---- the element ----

namespace {
// The scale and MQTT settings live in parts a tag allocates only once one of them differs from its
// default, so setting a default on a tag without the part allocates nothing.
template <auto Member>
auto ScaleGet(const TTag& t) {
    return t.Scale().*Member;
}
template <auto Member, typename T>
void ScaleSet(TTag& t, const T& v) {
    // Both halves of the test matter. Without the part, a default value changes nothing and can be
    // dropped; with the part, the same default must be written, or a tag holding bounds on could
    // never have them switched off by a load.
    if (!t.HasScale() && TTagScale::Defaults().*Member == v) return;
    t.ChangeScale([&](TTagScale& s) { s.*Member = v; });
}
// An import keeps an end as the row's text; one that is no number is written as the 0 the file
// would read it as, so that it never fails the save of the whole configuration.
double ScaleNumber(const TVariant& v) {
    try {
        return v.AsDouble();
    } catch (const std::exception&) {
        return 0;
    }
}
template <auto Member>
double ScaleNumberGet(const TTag& t) {
    return ScaleNumber(t.Scale().*Member);
}
// A number read from the file is a real, which the default's integer zero is not: a tag with
// scaling on holds the part even with every end at zero.
template <auto Member>
void ScaleNumberSet(TTag& t, double v) {
    t.ChangeScale([&](TTagScale& s) { s.*Member = TVariant(v); });
}

// A tag without the part answers MQTT() with the shared defaults object, so the address tells the
// two apart. Comparing contents would not do: a part of its own whose values happen to equal the
// defaults still counts as allocated and must take writes.
bool MQTTAllocated(const TTag& t) {
    return &t.MQTT() != &TTagMQTT::Defaults();
}
template <auto Member>
auto MQTTGet(const TTag& t) {
    return t.MQTT().*Member;
}
template <auto Member, typename T>
void MQTTSet(TTag& t, const T& v) {
    if (!MQTTAllocated(t) && TTagMQTT::Defaults().*Member == v) return;
    t.ChangeMQTT([&](TTagMQTT& m) { m.*Member = v; });
}
template <auto Member>
std::string MQTTTextGet(const TTag& t) {
    return (t.MQTT().*Member).str();
}
template <auto Member>
void MQTTTextSet(TTag& t, const std::string& v) {
    // The same rule as MQTTSet, with the default turned to plain text first so that it can be
    // compared with the std::string a row hands over.
    if (!MQTTAllocated(t) && (TTagMQTT::Defaults().*Member).str() == v) return;
    t.ChangeMQTT([&](TTagMQTT& m) { m.*Member = v; });
}
}  // namespace

// The table is built once and shared by the file and CSV code. Its row order is part of the
// contract: savers and loaders take runs of rows by first and last key ("desc" to "pollonce",
// "scale" to "inverse", "broker" to "mqttsubsuf"). A new row belongs inside the run that should
// carry it, and renaming or moving a row at the edge of a run means changing the callers that name
// it.
const TSettingsTable<TTag>& TTag::Settings() {
    using R = TSettingRows<TTag>;
    static const auto scaled = R::When<[](const TTag& t) { return t.FEnableScale; }>();
    // Bounds are judged on their own, not together with scaling, so a tag with bounds on and
    // scaling off still writes its limit rows.
    static const auto bounded = R::When<[](const TTag& t) { return t.Scale().FEnableBounds; }>();
    static const auto published =
        R::When<[](const TTag& t) { return !t.MQTT().FMQTTBroker.str().empty(); }>();
    // The MQTT group is written only for a tag bound to a broker but always read.
    static const auto always = R::When<[](const TTag&) { return true; }>();
    // The default of an MQTT row has to equal the default of the part's field. The shortcut in
    // LoadMQTTSettings leaves the part unallocated instead of applying the rows, and the two ways
    // agree only while, for example, the false of "publish" is also what TTagMQTT::Defaults()
    // holds.
    static const R::TTable table = R::Table(
        nullptr,
        {
            R::Text("name", R::Field<&TTag::FName>()).CSV().Names(TNameKind::nkTag),
            R::Text("desc", R::Via<std::string, [](const TTag& t) { return t.FDescription.str(); },
                                   [](TTag& t, const std::string& v) { t.FDescription = v; }>())
                .CSV(),
            R::Int("period",
                   R::Via<std::uint32_t, [](const TTag& t) { return t.FPeriod[0]; },
                          [](TTag& t, std::uint32_t v) { t.FPeriod[0] = v; }>(),
                   10000)
                .Range(0, UINT32_MAX)
                .Strict()
                .CSV()
                .CSVListed(),
            R::Int("rperiod",
                   R::Via<std::uint32_t, [](const TTag& t) { return t.FPeriod[1]; },
                          [](TTag& t, std::uint32_t v) { t.FPeriod[1] = v; }>(),
                   10000)
                .Range(0, UINT32_MAX)
                .Strict()
                .CSV()
                .CSVListed(),
            R::Enum("access", R::Field<&TTag::FAccessType>(), 0, {0, 1, 2})
                .Strict()
                .CSV()
                .CSVAsWords({{static_cast<int>(TTagAccessType::atRead), "READ"},
                             {static_cast<int>(TTagAccessType::atWrite), "WRITE"},
                             {static_cast<int>(TTagAccessType::atFull), "FULL"}},
                            static_cast<int>(TTagAccessType::atFull)),
            R::Bool("unixtime", R::Field<&TTag::FUnixTime>(), false).Strict(),
            R::Bool("updchanges", R::Field<&TTag::FUpdateWithoutChanges>(), false).Strict().CSV().CSVListed(),
            R::Bool("pollonce", R::Field<&TTag::FPollOnce>(), false).Strict().CSV().CSVListed(),
            // Scale: the raw and engineering ends only while scaling is on, the limits only while
            // bounds are on.
            R::Bool("scale", R::Field<&TTag::FEnableScale>(), false).Strict().CSV(),
            R::Real(
                "minraw",
                R::Via<double, ScaleNumberGet<&TTagScale::FMinRaw>, ScaleNumberSet<&TTagScale::FMinRaw>>(), 0)
                .SavedOnlyWhen(scaled)
                .PartOfAWhole(),
            R::Real(
                "maxraw",
                R::Via<double, ScaleNumberGet<&TTagScale::FMaxRaw>, ScaleNumberSet<&TTagScale::FMaxRaw>>(), 0)
                .SavedOnlyWhen(scaled)
                .PartOfAWhole(),
            R::Real("mineu",
                    R::Via<double, ScaleNumberGet<&TTagScale::FMinEu>, ScaleNumberSet<&TTagScale::FMinEu>>(),
                    0)
                .SavedOnlyWhen(scaled)
                .PartOfAWhole(),
            R::Real("maxeu",
                    R::Via<double, ScaleNumberGet<&TTagScale::FMaxEu>, ScaleNumberSet<&TTagScale::FMaxEu>>(),
                    0)
                .SavedOnlyWhen(scaled)
                .PartOfAWhole(),
            R::Bool("bounds",
                    R::Via<bool, ScaleGet<&TTagScale::FEnableBounds>,
                           ScaleSet<&TTagScale::FEnableBounds, bool>>(),
                    false)
                .Strict()
                .PartOfAWhole()
                .CSV(),
            R::Real("resmin",
                    R::Via<double, ScaleNumberGet<&TTagScale::FResultMin>,
                           ScaleNumberSet<&TTagScale::FResultMin>>(),
                    0)
                .SavedOnlyWhen(bounded)
                .PartOfAWhole(),
            R::Real("resmax",
                    R::Via<double, ScaleNumberGet<&TTagScale::FResultMax>,
                           ScaleNumberSet<&TTagScale::FResultMax>>(),
                    0)
                .SavedOnlyWhen(bounded)
                .PartOfAWhole(),
            R::Enum("limtype",
                    R::Via<TLimitType, ScaleGet<&TTagScale::FLimitType>,
                           ScaleSet<&TTagScale::FLimitType, TLimitType>>(),
                    0, {0, 1})
                .Strict()
                .SavedOnlyWhen(bounded)
                .PartOfAWhole()
                .CSV()
                .CSVAsWords({{static_cast<int>(TLimitType::ltBounds), "BOUNDS"},
                             {static_cast<int>(TLimitType::ltLastValue), "VALUE"}},
                            static_cast<int>(TLimitType::ltLastValue)),
            R::Enum("limsource",
                    R::Via<TLimitSource, ScaleGet<&TTagScale::FLimitSource>,
                           ScaleSet<&TTagScale::FLimitSource, TLimitSource>>(),
                    0, {0, 1})
                .Strict()
                .SavedOnlyWhen(bounded)
                .PartOfAWhole()
                .CSV()
                .CSVAsWords({{static_cast<int>(TLimitSource::lsScale), "SCALE"},
                             {static_cast<int>(TLimitSource::lsManual), "MANUAL"}},
                            static_cast<int>(TLimitSource::lsManual)),
            R::Int("boundstime",
                   R::Via<std::uint32_t, ScaleGet<&TTagScale::FBoundsTime>,
                          ScaleSet<&TTagScale::FBoundsTime, std::uint32_t>>(),
                   0)
                .Range(0, UINT32_MAX)
                .Strict()
                .SavedOnlyWhen(bounded)
                .PartOfAWhole()
                .CSV(),
            R::Bool("inverse", R::Field<&TTag::FEnableInverse>(), false).Strict(),
            // MQTT.
            R::Text("broker", R::Via<std::string, MQTTTextGet<&TTagMQTT::FMQTTBroker>,
                                     MQTTTextSet<&TTagMQTT::FMQTTBroker>>())
                .SavedOnlyWhen(published, always)
                .CSV(),
            R::Text(
                "topic",
                R::Via<std::string, MQTTTextGet<&TTagMQTT::FMQTTTopic>, MQTTTextSet<&TTagMQTT::FMQTTTopic>>())
                .SavedOnlyWhen(published, always)
                .CSV(),
            R::Bool("publish",
                    R::Via<bool, MQTTGet<&TTagMQTT::FMQTTPublish>, MQTTSet<&TTagMQTT::FMQTTPublish, bool>>(),
                    false)
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV(),
            R::Bool(
                "subscribe",
                R::Via<bool, MQTTGet<&TTagMQTT::FMQTTSubscribe>, MQTTSet<&TTagMQTT::FMQTTSubscribe, bool>>(),
                false)
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV(),
            R::Text(
                "mqtt_template",
                R::Via<std::string, MQTTTextGet<&TTagMQTT::FMQTTJson>, MQTTTextSet<&TTagMQTT::FMQTTJson>>())
                .SavedOnlyWhen(published, always),
            R::Int("mqtt_type", R::Field<&TTag::FMQTTDataType>(), varWord)
                .Range(0, UINT16_MAX)
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("mqtttype")
                .CSVNarrowNumber(),
            R::Int("mqtt_string_type", R::Field<&TTag::FMQTTStringType>(), 0)
                .Clamped(0, 2)
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("mqttstring", TCSVNumber::cnClamp)
                .CSVNarrowNumber(),
            R::Int("mqtt_format",
                   R::Via<TMQTTDataFormat, MQTTGet<&TTagMQTT::FMQTTDataFormat>,
                          MQTTSet<&TTagMQTT::FMQTTDataFormat, TMQTTDataFormat>>(),
                   static_cast<std::int64_t>(TTagMQTT::Defaults().FMQTTDataFormat))
                .Clamped(0, 2)
                .KeepsHeld()
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("mqttformat")
                .CSVAsWords({{static_cast<int>(TMQTTDataFormat::mqttdfNone), "NONE"},
                             {static_cast<int>(TMQTTDataFormat::mqttdfLSB), "LSB"},
                             {static_cast<int>(TMQTTDataFormat::mqttdfMSB), "MSB"}},
                            std::nullopt),
            R::Int("mqtt_subqos",
                   R::Via<std::uint8_t, MQTTGet<&TTagMQTT::FSUBMQTTQOS>,
                          MQTTSet<&TTagMQTT::FSUBMQTTQOS, std::uint8_t>>(),
                   TTagMQTT::Defaults().FSUBMQTTQOS)
                .Range(0, 2)
                .KeepsHeld()
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("sub")
                .CSVNarrowNumber(),
            R::Int("mqtt_pubqos",
                   R::Via<std::uint8_t, MQTTGet<&TTagMQTT::FPUBMQTTQOS>,
                          MQTTSet<&TTagMQTT::FPUBMQTTQOS, std::uint8_t>>(),
                   TTagMQTT::Defaults().FPUBMQTTQOS)
                .Range(0, 2)
                .KeepsHeld()
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("pub")
                .CSVNarrowNumber(),
            R::Bool("mqtt_retain",
                    R::Via<bool, MQTTGet<&TTagMQTT::FMQTTRetain>, MQTTSet<&TTagMQTT::FMQTTRetain, bool>>(),
                    TTagMQTT::Defaults().FMQTTRetain)
                .KeepsHeld()
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("retain"),
            R::Int("mqtt_points",
                   R::Via<std::uint8_t, MQTTGet<&TTagMQTT::FMQTTPoints>,
                          MQTTSet<&TTagMQTT::FMQTTPoints, std::uint8_t>>(),
                   TTagMQTT::Defaults().FMQTTPoints)
                .Range(0, 255)
                .KeepsHeld()
                .Strict()
                .SavedOnlyWhen(published, always),
            R::Bool("mqttautoconf",
                    R::Via<bool, MQTTGet<&TTagMQTT::FMQTTAutoConfig>,
                           MQTTSet<&TTagMQTT::FMQTTAutoConfig, bool>>(),
                    false)
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("mqttauto"),
            R::Int("mqttnaming",
                   R::Via<std::uint8_t, MQTTGet<&TTagMQTT::FMQTTNaming>,
                          MQTTSet<&TTagMQTT::FMQTTNaming, std::uint8_t>>(),
                   0)
                .Range(0, 255)
                .Strict()
                .SavedOnlyWhen(published, always)
                .CSV("naming")
                .CSVNarrowNumber(),
            R::Text("mqttpubsuf", R::Via<std::string, MQTTTextGet<&TTagMQTT::FMQTTPublishSuffix>,
                                         MQTTTextSet<&TTagMQTT::FMQTTPublishSuffix>>())
                .SavedOnlyWhen(published, always)
                .CSV("pubsuf"),
            R::Text("mqttsubsuf", R::Via<std::string, MQTTTextGet<&TTagMQTT::FMQTTSubscribeSuffix>,
                                         MQTTTextSet<&TTagMQTT::FMQTTSubscribeSuffix>>())
                .SavedOnlyWhen(published, always)
                .CSV("subsuf"),
        });
    return table;
}

// The order of the calls is the order of the attributes in the element, and LoadTagSettings walks
// its cursor the same way; change both together. Type and group are written by hand between two
// runs of rows: the type is read back through LoadDataType rather than a row, and the group is the
// path of the owner, not a field of the tag.
void TTag::SaveSettings(INode& node) {
    Settings().Save(this, node, "name", "name");
    node.AppendNumber("type", TVariant(static_cast<std::int64_t>(FType)));
    node.AppendString("group", GetOwnerFullPath());
    Settings().Save(this, node, "desc", "pollonce");
    SaveScaleSettings(node);
    SaveMQTTSettings(node);
    SaveOPCUASettings(node);
}

// A missing type reads as varWord. The change from varString to varOleStr comes before SetVarType
// so that the tag never takes the unsupported form. The type is applied through SetVarType here,
// whereas the CSV import assigns FType directly.
void TTag::LoadDataType(const TXmlNode& node) {
    TVarType type = static_cast<TVarType>(TagSettingsReadInt(node, "type", varWord));
    if (type == varString) type = varOleStr;
    SetVarType(type);
}

void TTag::LoadSettings(const TXmlNode& node) {
    TAttributeCursor cursor(node);
    LoadTagSettings(node, cursor);
}

// Control goes from the name to the type, the common rows, the scale, the MQTT rows and the OPC UA
// identifier, all on the caller's cursor. The slices are static, so their keys are looked up once
// and not again for each tag of a large file.
void TTag::LoadTagSettings(const TXmlNode& node, TAttributeCursor& cursor) {
    // One cursor for the whole element: its parts are read in the order they are saved.
    static const TSettingSlice named = Settings().SliceOf("name", "name");
    static const TSettingSlice common = Settings().SliceOf("desc", "pollonce");
    Settings().Load(this, cursor, named);
    LoadDataType(node);
    // The result is dropped on purpose: LoadDataType has already read the value from the node. The
    // call takes the cursor through the type's place in the saved order before the rows that
    // follow it are asked for.
    cursor.Text("type");
    Settings().Load(this, cursor, common);
    LoadScaleSettings(cursor);
    LoadMQTTSettings(cursor);
    LoadOPCUASettings(cursor);
}

void TTag::SaveScaleSettings(INode& node) {
    Settings().Save(this, node, "scale", "inverse");
}

// For a caller that has only the element: it opens a cursor of its own and shares the other
// overload, so the limits are settled the same way on both roads.
void TTag::LoadScaleSettings(const TXmlNode& node) {
    TAttributeCursor cursor(node);
    LoadScaleSettings(cursor);
}

// The run ends at "inverse", a field of the tag itself rather than of its scale part, and has to
// match the run in SaveScaleSettings.
void TTag::LoadScaleSettings(TAttributeCursor& cursor) {
    static const TSettingSlice scale = Settings().SliceOf("scale", "inverse");
    Settings().Load(this, cursor, scale);
    // Limits taken from the scale follow its engineering ends, whatever the file says.
    if (Scale().FEnableBounds && Scale().FLimitSource == TLimitSource::lsScale)
        ChangeScale([](TTagScale& s) {
            // This has to follow the load of the whole run, since it needs the bounds switch, the
            // limit source and both engineering ends. With mineu 0, maxeu 100, resmin 5, resmax 80
            // and the source lsScale, the tag ends up with the limits 0 and 100. With lsManual it
            // keeps 5 and 80.
            s.FResultMin = s.FMinEu;
            s.FResultMax = s.FMaxEu;
        });
}

// The rows carry the condition themselves: a tag whose broker name is empty writes nothing here,
// so callers need no test of their own. TSystemTag saves through this method too.
void TTag::SaveMQTTSettings(INode& node) {
    Settings().Save(this, node, "broker", "mqttsubsuf");
}

// A run of one row, for a caller that wants the data type without touching the other MQTT
// settings.
void TTag::LoadMQTTDataType(const TXmlNode& node) {
    Settings().Load(this, node, "mqtt_type", "mqtt_type");
}

// This overload runs the rows straight from the node and does not take the shortcut of the cursor
// overload. Both must name the same first and last key.
void TTag::LoadMQTTSettings(const TXmlNode& node) {
    Settings().Load(this, node, "broker", "mqttsubsuf");
}

namespace {
// The MQTT rows' keys, and the defaults of the two that live on the tag itself rather than in its
// MQTT part.
struct TTagMQTTRows {
    TAttributeNameSet Keys;
    TVarType DataType = varWord;
    TStringType StringType = TStringType::stASCII;
};
// The keys and the two defaults are drawn from the settings table, not listed again, so a row
// added between "broker" and "mqttsubsuf" joins the shortcut's test by itself. The work is done
// once, on the first call.
const TTagMQTTRows& TagMQTTRows() {
    static const TTagMQTTRows rows = [] {
        TTagMQTTRows r;
        bool in = false;
        for (const TSettingRow& row : TTag::Settings().GetRows()) {
            in = in || std::string_view(row.Key) == "broker";
            // Rows before "broker" are passed over; from there on each key is collected until the
            // run's last one.
            if (!in) continue;
            r.Keys.Add(row.Key);
            // The default is held in a variant, and std::get throws if it holds another type. Both
            // rows read here are therefore bound to keep an integer default; for "mqtt_type" it is
            // varWord.
            if (std::string_view(row.Key) == "mqtt_type")
                r.DataType = static_cast<TVarType>(std::get<std::int64_t>(row.Default));
            else if (std::string_view(row.Key) == "mqtt_string_type")
                r.StringType = static_cast<TStringType>(std::get<std::int64_t>(row.Default));
            // The test comes after the key was added, so "mqttsubsuf" itself belongs to the set.
            // Breaking before the Add would let an element with only that key take the shortcut
            // and lose its value.
            if (std::string_view(row.Key) == "mqttsubsuf") break;
        }
        return r;
    }();
    return rows;
}
}  // namespace

void TTag::LoadMQTTSettings(TAttributeCursor& cursor) {
    // Most tags of a file have no MQTT key and no MQTT part. Each row would then set its default:
    // the part's rows leave the part unallocated (their defaults are the part's), so only the two
    // type fields on the tag change. A key the cursor cannot rule out is read the whole way.
    const TTagMQTTRows& rows = TagMQTTRows();
    // A tag that already holds a part cannot take the shortcut even when the element has no MQTT
    // key: the rows must still run, because an absent key may have to put a default over a value
    // the tag holds from before.
    if (!FMQTT && cursor.LacksAll(rows.Keys)) {
        // These two fields live on the tag and have no part to stand in for their defaults, so
        // they are set here explicitly. Otherwise a tag loaded again would keep its earlier types.
        FMQTTDataType = rows.DataType;
        FMQTTStringType = rows.StringType;
        return;
    }
    static const TSettingSlice mqtt = Settings().SliceOf("broker", "mqttsubsuf");
    Settings().Load(this, cursor, mqtt);
}

// The identifier is written only while the configuration keeps identifiers. The loaders do not ask
// the hook: they take the attribute if it is there and 0 if it is not.
void TTag::SaveOPCUASettings(INode& node) {
    if (KeepsOPCUAIdentifiers()) node.AppendNumber("opcuaident", TVariant(FOPCUAIdentifier));
}

// The number is read as 64 bits and then narrowed, so the full unsigned range survives:
// "4294967295" is read in place and becomes 0xFFFFFFFF, the value a new tag starts with. The
// cursor overload below gives the same results.
void TTag::LoadOPCUASettings(const TXmlNode& node) {
    FOPCUAIdentifier = static_cast<std::uint32_t>(TagSettingsReadInt(node, "opcuaident", 0));
}

void TTag::LoadOPCUASettings(TAttributeCursor& cursor) {
    const char* text = cursor.Text("opcuaident");
    FOPCUAIdentifier = static_cast<std::uint32_t>(text ? TagSettingsNumber(text) : 0);
}

const TSettingsTable<TTag>& TDefaultValueTag::Settings() {
    using R = TSettingRows<TTag, TDefaultValueTag>;
    static const auto enabled = R::When<[](const TDefaultValueTag& t) { return t.FEnableDefault; }>();
    // A default read from the file is read by the loader's own step: a missing one is no value at
    // all, not an empty text.
    static const auto never = R::When<[](const TDefaultValueTag&) { return false; }>();
    // "defval" has different rules for each direction: it is saved only while "endef" is on, then
    // even when empty, and its row does not read it from the file. Its setter still serves the CSV
    // import, which keeps the field's text as the value.
    static const R::TTable table = R::Table(
        &TSimpleTag::Settings(),
        {
            R::Bool("endef", R::Field<&TDefaultValueTag::FEnableDefault>(), false).Strict().CSV().CSVListed(),
            R::Text(
                "defval",
                R::Via<std::string, [](const TDefaultValueTag& t) { return VarToStr(t.FDefaultValue); },
                       [](TDefaultValueTag& t, const std::string& v) { t.FDefaultValue = TVariant(v); }>())
                .SavedOnlyWhen(enabled, never)
                .SavedEvenEmpty()
                .PartOfAWhole()
                .CSV()
                .CSVListed(),
        });
    return table;
}

void TDefaultValueTag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    Settings().Save(this, node);
}

// The steps depend on each other: the base loads first, then the rows set FEnableDefault, and only
// then can the default value be decided.
void TDefaultValueTag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    Settings().Load(this, node);
    // Three cases are kept apart. With "endef" on, defval="" gives an empty text and a missing
    // "defval" gives Null; with "endef" off the value is Null even if the element has a "defval".
    // The assignment is made in each case, so a value from an earlier load does not linger.
    FDefaultValue = FEnableDefault && node.attribute("defval") ? TVariant(GetAttributeValue(node, "defval"))
                                                               : TVariant::Null();
}

// A system tag persists far less than an ordinary one: its name, the MQTT rows and the OPC UA
// identifier, with no type, group, periods or scale. The load takes back the last two and leaves
// FName as it is.
void TSystemTag::SaveSettings(INode& node) {
    node.AppendString("name", FName);
    SaveMQTTSettings(node);
    SaveOPCUASettings(node);
}

void TSystemTag::LoadSettings(const TXmlNode& node) {
    TAttributeCursor cursor(node);
    LoadMQTTSettings(cursor);
    LoadOPCUASettings(cursor);
}

// ---- CSV ----

namespace {
// The scale's ends: an import keeps the field's text as the value, so the export writes what the
// value holds, not a number the row would make of it.
using TScaleEnd = TVariant TTagScale::*;
// Import and export both ask this function, so a column is treated as a scale end in both
// directions or in neither. For another column it returns a null member pointer, which tests false
// in the callers' conditions; a pointer to the first member of the struct is not null.
TScaleEnd ScaleEndOfColumn(std::string_view column) {
    static constexpr std::pair<const char*, TScaleEnd> ends[] = {
        {"minraw", &TTagScale::FMinRaw},    {"maxraw", &TTagScale::FMaxRaw},
        {"mineu", &TTagScale::FMinEu},      {"maxeu", &TTagScale::FMaxEu},
        {"resmin", &TTagScale::FResultMin}, {"resmax", &TTagScale::FResultMax},
    };
    for (const auto& [name, end] : ends)
        if (column == name) return end;
    return nullptr;
}

// Each column of a ";"-separated list, in order (an empty list has one empty column).
template <typename F>
void ForEachColumn(std::string_view columns, F visit) {
    // The "<=" lets a trailing separator yield its empty last column. For "a;" the size is 2: the
    // first pass visits "a" and sets from to 2, the second visits an empty column and sets it to
    // 3, which ends the loop. With "<" that last column would be lost.
    for (std::size_t from = 0; from <= columns.size();) {
        // When no separator is left, find returns npos, and the minimum turns it into the end of
        // the list. It also keeps "to + 1" from wrapping round to 0, which would start the loop
        // again.
        const std::size_t to = std::min(columns.find(';', from), columns.size());
        visit(columns.substr(from, to - from), from == 0);
        from = to + 1;
    }
}

// Whole columns are compared, not substrings, so "period" is not found in a list that has only
// "rperiod".
bool ListsColumn(std::string_view columns, std::string_view column) {
    bool listed = false;
    ForEachColumn(columns, [&](std::string_view c, bool) { listed = listed || c == column; });
    return listed;
}
}  // namespace

std::string TTag::MakeTypeStringForCSV() {
    return MakeString(static_cast<std::int64_t>(FType));
}

// This list does two jobs: it gives the order of the main fields in an export, and it decides in
// ReadCSVSetting whether the rows marked CSVListed, such as "period", are accepted on import.
std::string TTag::CSVMainColumns() const {
    return ImportCSVTexts::TagMainHeader;
}

// The line always has one field for each column of the list. MakeCSVColumnText is asked first,
// then the table of the tag's own class; a column neither knows stays empty but keeps its place,
// so three columns of which the second is unknown give "A;;C" and the third value still stands
// under its header.
std::string TTag::MakeCSVColumns(std::string_view columns) {
    const TSettingsTable<TTag>& table = GetSettingsTable();
    std::string line;
    ForEachColumn(columns, [&](std::string_view column, bool first) {
        if (!first) line += ';';
        if (std::optional<std::string> text = MakeCSVColumnText(column))
            line += *text;
        else if (const TSettingRow* row = table.FindCSV(column))
            line += table.GetCSVText(this, *row);
    });
    return line;
}

// No value and an empty text mean different things here: nullopt sends the caller on to the
// settings table, while an empty string, such as the path of a tag without one, is the field
// itself.
std::optional<std::string> TTag::MakeCSVColumnText(std::string_view column) {
    if (column == "type") return MakeTypeStringForCSV();
    if (column == "group") return MakeString(GetOwnerFullPath());
    if (const TScaleEnd end = ScaleEndOfColumn(column)) return MakeString(Scale().*end);
    return std::nullopt;
}

std::string TTag::MakeMainSettingsStringForCSV() {
    return MakeCSVColumns(CSVMainColumns());
}

std::string TTag::MakeScaleSettingsStringForCSV() {
    return MakeCSVColumns(ImportCSVTexts::TagScaleHeader);
}

std::string TTag::MakeMQTTSettingsStringForCSV() {
    return MakeCSVColumns(ImportCSVTexts::TagMQTTHeader);
}

// The three parts are joined in a fixed order: main, scale, MQTT. A part whose fields are all
// blank still holds its separators (three blank columns give ";;") and is therefore appended,
// which keeps the later columns aligned. An entirely empty part adds no separator.
std::string TTag::MakeCSVExportString() {
    std::string row = MakeMainSettingsStringForCSV();
    for (const std::string& part : {MakeScaleSettingsStringForCSV(), MakeMQTTSettingsStringForCSV()})
        if (!part.empty()) row += ";" + part;
    return row;
}

void TTag::ProcessCSVData(const std::vector<std::string>& fields, const std::vector<std::string>& values,
                          TGroupList* groups) {
    // Names and values are paired by position up to the shorter list: with five names and three
    // values the last two settings stay as they are.
    const std::size_t n = std::min(fields.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        try {
            // The result is ignored, so a column the tag does not know is passed over without an
            // error. Fields take effect one by one: if the third is refused, the first two have
            // already changed the tag, and nothing here restores them.
            GetSpecificDataFromCSV(fields[i], values[i], groups);
        } catch (const std::exception&) {
            // The line names the tag; this names the field.
            throw EConvertError(fmt::sprintf(CSVTexts::FieldRefused, LogQuote(fields[i]),
                                             ExceptionMessage(std::current_exception())));
        }
    }
}

// False means the column is not one of this tag's. That covers a column without a row and also a
// row marked CSVListed that is absent from the tag's main columns. The row does the conversion of
// the value itself.
bool TTag::ReadCSVSetting(std::string_view column, const std::string& value) {
    const TSettingsTable<TTag>& table = GetSettingsTable();
    const TSettingRow* row = table.FindCSV(column);
    if (!row || (row->CSVListedOnly && !ListsColumn(CSVMainColumns(), column))) return false;
    table.SetCSVText(this, *row, value);
    return true;
}

// The columns that need more than a row come first, and the rest go to ReadCSVSetting. The scale
// ends must be caught before the table because the import keeps their text as it stands, where the
// row's setter would store a number. Without a group list the tag's group is set to null.
bool TTag::GetSpecificDataFromCSV(const std::string& f, const std::string& v, TGroupList* groups) {
    if (f == "type")
        FType = GetDataTypeFormCSV(v);  // without resetting the value
    else if (f == "group")
        SetGroup(groups ? groups->FindGroup(v) : nullptr);
    else if (const TScaleEnd end = ScaleEndOfColumn(f))
        ChangeScale([&](TTagScale& s) { s.*end = TVariant(v); });
    else if (f == "broker") {
        // The name binds the tag to the broker of that name.
        ReadCSVSetting(f, v);
        // The name and the GUID are stored separately, and FormTopic works from the GUID. A tag
        // that had no GUID thus still has no topic after importing a broker name that the list
        // does not hold, although the name itself is kept.
        TGuid guid;
        if (const TMQTTBrokersList* brokers = CurrentMQTTBrokers();
            brokers && brokers->GetGuidByName(v, guid))
            ChangeMQTT([&](TTagMQTT& m) { m.FMQTTBrokerGuid = guid; });
    } else
        return ReadCSVSetting(f, v);
    // True says that the column was recognised, not that the group or the broker it names was
    // found.
    return true;
}

// The text is the type's number, as MakeTypeStringForCSV writes it, with the same change of
// varString to varOleStr as in LoadDataType.
TVarType TTag::GetDataTypeFormCSV(const std::string& value) {
    TVarType type = static_cast<TVarType>(StrToInt(value));
    return type == varString ? varOleStr : type;
}

// ---- MQTT topics ----

namespace {
// A tag without its MQTT settings has no topic, so this never allocates them.
std::string FormTopic(TTag& tag, bool publish) {
    // With automatic configuration the broker supplies prefix and suffix: prefix "plant", topic
    // "t1" and suffix "state" give "plant/t1/state", and an empty prefix gives "t1/state". Without
    // it the tag's own suffix is used and no prefix is added. A tag with no topic text or a null
    // broker GUID gets an empty result.
    TTagMQTT* mqtt = tag.HeldMQTT();
    if (!mqtt) return {};
    std::string topic = mqtt->FMQTTTopic;
    if (topic.empty() || mqtt->FMQTTBrokerGuid.IsNull()) return {};
    // A reference into the tag's own part, not a copy: the assignments below change the tag.
    // Asking for a topic under automatic configuration therefore also replaces the stored suffix,
    // which the "mqttpubsuf" and "mqttsubsuf" rows later save.
    TCompactString& ownSuffix = publish ? mqtt->FMQTTPublishSuffix : mqtt->FMQTTSubscribeSuffix;
    if (mqtt->FMQTTAutoConfig) {
        const TMQTTBrokersList* brokers = CurrentMQTTBrokers();
        const TMQTTBroker* broker =
            brokers ? brokers->GetItem(brokers->FindBrokerByUID(mqtt->FMQTTBrokerGuid)) : nullptr;
        // The GUID matches no broker in the list, or there is no list. The suffix taken from a
        // broker earlier is cleared so that it does not outlive it, and the bare topic is returned
        // without a prefix.
        if (!broker) {
            ownSuffix.clear();
            return topic;
        }
        if (!broker->FTopicPrefix.empty()) topic = broker->FTopicPrefix + "/" + topic;
        // The broker's suffix is taken over even when it is empty, and the test below then adds no
        // trailing slash.
        ownSuffix = publish ? broker->FPublishSuffix : broker->FSubscribeSuffix;
    }
    if (!ownSuffix.empty()) topic += "/" + ownSuffix.str();
    return topic;
}
}  // namespace

// Not a plain getter: through FormTopic it may rewrite the tag's publish suffix. The subscribe
// version does the same with its own suffix.
std::string TTag::GetMQTTPubTopic() {
    return FormTopic(*this, true);
}
std::string TTag::GetMQTTSubTopic() {
    return FormTopic(*this, false);
}

void TTag::UpdateMQTTTopicNames() {
    // Both topics are formed before ChangeMQTT is entered, because FormTopic reads the held part
    // and may write its suffixes. Call this again after a change to the topic, the suffixes or the
    // broker, since the stored names do not follow by themselves.
    std::string pub = GetMQTTPubTopic(), sub = GetMQTTSubTopic();
    // Empty topics are the defaults: a tag without MQTT settings stays without them.
    ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTPubTopic = std::move(pub);
        m.FMQTTSubTopic = std::move(sub);
    });
}

}  // namespace orvik
