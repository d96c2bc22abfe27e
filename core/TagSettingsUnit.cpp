// Everything of a tag that is persisted or exchanged as text: the element of the configuration
// file, the CSV fields and the MQTT topic names.
#include <set>

#include "core/CSVUnit.h"
#include "core/GroupUnit.h"
#include "core/TagHooks.h"
#include "core/TagsUnit.h"
#include "foundation/FormatsUnit.h"

namespace orvik {

namespace {
// Numbers of the scale group: a text that is not a number reads as 0.
TVariant ReadScaleNumber(const TXmlNode& node, const char* key) {
    return TVariant(GetAttributeFloat(node, key, 0.0));
}

// Integers of the element; a text that does not convert raises to the loader.
std::int64_t ReadInt(const TXmlNode& node, const char* key, std::int64_t def) {
    const char* text = AttributeText(node, key);
    return text ? StrToInt64(text) : def;
}

const std::set<std::string>& ScaleFields() {
    static const std::set<std::string> fields{"scale",   "bounds",    "minraw",    "maxraw",
                                              "mineu",   "maxeu",     "resmin",    "resmax",
                                              "limtype", "limsource", "boundstime"};
    return fields;
}
const std::set<std::string>& MQTTFields() {
    static const std::set<std::string> fields{"mqttauto", "naming",     "topic",  "publish",    "subscribe",
                                              "mqtttype", "mqttformat", "broker", "mqttstring", "sub",
                                              "pub",      "retain",     "pubsuf", "subsuf"};
    return fields;
}

bool KeepsOPCUAIdentifiers() {
    auto& hooks = TagHooks();
    return hooks.KeepOPCUAIdentifiers && hooks.KeepOPCUAIdentifiers();
}
}  // namespace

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

bool TTag::IsSupportedType(TVarType type) {
    return !VarTypeName(type).empty();
}

// ---- the element ----

void TTag::SaveSettings(INode& node) {
    node.AppendString("name", FName);
    node.AppendNumber("type", TVariant(static_cast<std::int64_t>(FType)));
    node.AppendString("group", GetOwnerFullPath());
    node.AppendString("desc", FDescription);
    node.AppendNumber("period", TVariant(FPeriod[0]));
    node.AppendNumber("rperiod", TVariant(FPeriod[1]));
    node.AppendNumber("access", TVariant(static_cast<std::int64_t>(FAccessType)));
    node.AppendBool("unixtime", FUnixTime);
    node.AppendBool("updchanges", FUpdateWithoutChanges);
    node.AppendBool("pollonce", FPollOnce);
    SaveScaleSettings(node);
    SaveMQTTSettings(node);
    SaveOPCUASettings(node);
}

void TTag::LoadDataType(const TXmlNode& node) {
    TVarType type = static_cast<TVarType>(ReadInt(node, "type", varWord));
    if (type == varString) type = varOleStr;
    SetVarType(type);
}

void TTag::LoadSettings(const TXmlNode& node) {
    FName = GetAttributeValue(node, "name", "");
    LoadDataType(node);
    FDescription = GetAttributeValue(node, "desc", "");
    FPeriod[0] = static_cast<std::uint32_t>(ReadInt(node, "period", 10000));
    FPeriod[1] = static_cast<std::uint32_t>(ReadInt(node, "rperiod", 10000));
    const std::int64_t access = ReadInt(node, "access", 0);
    FAccessType = access == 1   ? TTagAccessType::atRead
                  : access == 2 ? TTagAccessType::atWrite
                                : TTagAccessType::atFull;
    FUnixTime = ReadCSVBool(node, "unixtime", false);
    FUpdateWithoutChanges = ReadCSVBool(node, "updchanges", false);
    FPollOnce = ReadCSVBool(node, "pollonce", false);
    LoadScaleSettings(node);
    LoadMQTTSettings(node);
    LoadOPCUASettings(node);
}

void TTag::SaveScaleSettings(INode& node) {
    const TTagScale& s = Scale();
    node.AppendBool("scale", FEnableScale);
    if (FEnableScale) {
        node.AppendNumber("minraw", s.FMinRaw);
        node.AppendNumber("maxraw", s.FMaxRaw);
        node.AppendNumber("mineu", s.FMinEu);
        node.AppendNumber("maxeu", s.FMaxEu);
    }
    node.AppendBool("bounds", s.FEnableBounds);
    if (s.FEnableBounds) {
        node.AppendNumber("resmin", s.FResultMin);
        node.AppendNumber("resmax", s.FResultMax);
        node.AppendNumber("limtype", TVariant(static_cast<std::int64_t>(s.FLimitType)));
        node.AppendNumber("limsource", TVariant(static_cast<std::int64_t>(s.FLimitSource)));
        node.AppendNumber("boundstime", TVariant(s.FBoundsTime));
    }
    node.AppendBool("inverse", FEnableInverse);
}

void TTag::LoadScaleSettings(const TXmlNode& node) {
    FEnableScale = ReadCSVBool(node, "scale", false);
    const bool bounds = ReadCSVBool(node, "bounds", false);
    // A tag with neither keeps what it holds, and one that holds nothing stays without.
    ChangeScale([&](TTagScale& s) {
        if (FEnableScale) {
            s.FMinRaw = ReadScaleNumber(node, "minraw");
            s.FMaxRaw = ReadScaleNumber(node, "maxraw");
            s.FMinEu = ReadScaleNumber(node, "mineu");
            s.FMaxEu = ReadScaleNumber(node, "maxeu");
        }
        s.FEnableBounds = bounds;
        if (s.FEnableBounds) {
            s.FLimitType = ReadInt(node, "limtype", 0) == 1 ? TLimitType::ltLastValue : TLimitType::ltBounds;
            s.FLimitSource =
                ReadInt(node, "limsource", 0) == 1 ? TLimitSource::lsManual : TLimitSource::lsScale;
            if (s.FLimitSource == TLimitSource::lsManual) {
                s.FResultMin = ReadScaleNumber(node, "resmin");
                s.FResultMax = ReadScaleNumber(node, "resmax");
            } else {
                s.FResultMin = s.FMinEu;
                s.FResultMax = s.FMaxEu;
            }
            s.FBoundsTime = static_cast<std::uint32_t>(ReadInt(node, "boundstime", 0));
        }
    });
    FEnableInverse = ReadCSVBool(node, "inverse", false);
}

void TTag::SaveMQTTSettings(INode& node) {
    const TTagMQTT& m = MQTT();
    if (m.FMQTTBroker.empty()) return;
    node.AppendString("broker", m.FMQTTBroker);
    node.AppendString("topic", m.FMQTTTopic);
    node.AppendBool("publish", m.FMQTTPublish);
    node.AppendBool("subscribe", m.FMQTTSubscribe);
    node.AppendString("mqtt_template", m.FMQTTJson);
    node.AppendNumber("mqtt_type", TVariant(static_cast<std::int64_t>(FMQTTDataType)));
    node.AppendNumber("mqtt_string_type", TVariant(static_cast<std::int64_t>(FMQTTStringType)));
    node.AppendNumber("mqtt_format", TVariant(static_cast<std::int64_t>(m.FMQTTDataFormat)));
    node.AppendNumber("mqtt_subqos", TVariant(static_cast<std::int64_t>(m.FSUBMQTTQOS)));
    node.AppendNumber("mqtt_pubqos", TVariant(static_cast<std::int64_t>(m.FPUBMQTTQOS)));
    node.AppendBool("mqtt_retain", m.FMQTTRetain);
    node.AppendNumber("mqtt_points", TVariant(static_cast<std::int64_t>(m.FMQTTPoints)));
    node.AppendBool("mqttautoconf", m.FMQTTAutoConfig);
    node.AppendNumber("mqttnaming", TVariant(static_cast<std::int64_t>(m.FMQTTNaming)));
    node.AppendString("mqttpubsuf", m.FMQTTPublishSuffix);
    node.AppendString("mqttsubsuf", m.FMQTTSubscribeSuffix);
}

void TTag::LoadMQTTDataType(const TXmlNode& node) {
    FMQTTDataType = static_cast<TVarType>(ReadInt(node, "mqtt_type", varWord));
}

void TTag::LoadMQTTSettings(const TXmlNode& node) {
    ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTBroker = GetAttributeValue(node, "broker", "");
        m.FMQTTTopic = GetAttributeValue(node, "topic", "");
        m.FMQTTPublish = ReadCSVBool(node, "publish", false);
        m.FMQTTSubscribe = ReadCSVBool(node, "subscribe", false);
        m.FMQTTJson = GetAttributeValue(node, "mqtt_template", "");
        LoadMQTTDataType(node);
        FMQTTStringType =
            static_cast<TStringType>(std::clamp<std::int64_t>(ReadInt(node, "mqtt_string_type", 0), 0, 2));
        m.FMQTTDataFormat = static_cast<TMQTTDataFormat>(std::clamp<std::int64_t>(
            ReadInt(node, "mqtt_format", static_cast<std::int64_t>(m.FMQTTDataFormat)), 0, 2));
        m.FSUBMQTTQOS = static_cast<std::uint8_t>(ReadInt(node, "mqtt_subqos", m.FSUBMQTTQOS));
        m.FPUBMQTTQOS = static_cast<std::uint8_t>(ReadInt(node, "mqtt_pubqos", m.FPUBMQTTQOS));
        m.FMQTTRetain = ReadCSVBool(node, "mqtt_retain", m.FMQTTRetain);
        m.FMQTTPoints = static_cast<std::uint8_t>(ReadInt(node, "mqtt_points", m.FMQTTPoints));
        m.FMQTTAutoConfig = ReadCSVBool(node, "mqttautoconf", false);
        m.FMQTTNaming = static_cast<std::uint8_t>(ReadInt(node, "mqttnaming", 0));
        m.FMQTTPublishSuffix = GetAttributeValue(node, "mqttpubsuf", "");
        m.FMQTTSubscribeSuffix = GetAttributeValue(node, "mqttsubsuf", "");
    });
}

void TTag::SaveOPCUASettings(INode& node) {
    if (KeepsOPCUAIdentifiers()) node.AppendNumber("opcuaident", TVariant(FOPCUAIdentifier));
}

void TTag::LoadOPCUASettings(const TXmlNode& node) {
    FOPCUAIdentifier = static_cast<std::uint32_t>(ReadInt(node, "opcuaident", 0));
}

void TDefaultValueTag::SaveSettings(INode& node) {
    TSimpleTag::SaveSettings(node);
    node.AppendBool("endef", FEnableDefault);
    if (FEnableDefault) node.AppendString("defval", VarToStr(FDefaultValue));
}

void TDefaultValueTag::LoadSettings(const TXmlNode& node) {
    TSimpleTag::LoadSettings(node);
    FEnableDefault = ReadCSVBool(node, "endef", false);
    FDefaultValue = FEnableDefault && node.attribute("defval") ? TVariant(GetAttributeValue(node, "defval"))
                                                               : TVariant::Null();
}

void TSystemTag::SaveSettings(INode& node) {
    node.AppendString("name", FName);
    SaveMQTTSettings(node);
    SaveOPCUASettings(node);
}

void TSystemTag::LoadSettings(const TXmlNode& node) {
    LoadMQTTSettings(node);
    LoadOPCUASettings(node);
}

// ---- CSV ----

std::string TTag::MakeTypeStringForCSV() {
    return MakeString(static_cast<std::int64_t>(FType));
}

std::string TTag::MakeMainSettingsStringForCSV() {
    const char* access = FAccessType == TTagAccessType::atRead    ? "READ"
                         : FAccessType == TTagAccessType::atWrite ? "WRITE"
                                                                  : "FULL";
    return MakeString(FName) + ";" + MakeTypeStringForCSV() + ";" + MakeString(GetOwnerFullPath()) + ";" +
           MakeString(FDescription) + ";" + access;
}

std::string TTag::MakeScaleSettingsStringForCSV() {
    const TTagScale& s = Scale();
    return MakeString(FEnableScale) + ";" + MakeString(s.FEnableBounds) + ";" + MakeString(s.FMinRaw) + ";" +
           MakeString(s.FMaxRaw) + ";" + MakeString(s.FMinEu) + ";" + MakeString(s.FMaxEu) + ";" +
           MakeString(s.FResultMin) + ";" + MakeString(s.FResultMax) + ";" +
           (s.FLimitType == TLimitType::ltLastValue ? "VALUE" : "BOUNDS") + ";" +
           (s.FLimitSource == TLimitSource::lsManual ? "MANUAL" : "SCALE") + ";" + MakeString(s.FBoundsTime);
}

std::string TTag::MakeMQTTSettingsStringForCSV() {
    const TTagMQTT& m = MQTT();
    const char* format = m.FMQTTDataFormat == TMQTTDataFormat::mqttdfNone  ? "NONE"
                         : m.FMQTTDataFormat == TMQTTDataFormat::mqttdfMSB ? "MSB"
                                                                           : "LSB";
    return MakeString(m.FMQTTAutoConfig) + ";" + MakeString(static_cast<std::int64_t>(m.FMQTTNaming)) + ";" +
           MakeString(m.FMQTTTopic) + ";" + MakeString(m.FMQTTPublish) + ";" + MakeString(m.FMQTTSubscribe) +
           ";" + MakeString(static_cast<std::int64_t>(FMQTTDataType)) + ";" + format + ";" +
           MakeString(m.FMQTTBroker) + ";" + MakeString(static_cast<std::int64_t>(FMQTTStringType)) + ";" +
           MakeString(static_cast<std::int64_t>(m.FSUBMQTTQOS)) + ";" +
           MakeString(static_cast<std::int64_t>(m.FPUBMQTTQOS)) + ";" + MakeString(m.FMQTTRetain) + ";" +
           MakeString(m.FMQTTPublishSuffix) + ";" + MakeString(m.FMQTTSubscribeSuffix);
}

std::string TTag::MakeCSVExportString() {
    std::string row = MakeMainSettingsStringForCSV();
    for (const std::string& part : {MakeScaleSettingsStringForCSV(), MakeMQTTSettingsStringForCSV()})
        if (!part.empty()) row += ";" + part;
    return row;
}

bool TTag::IsCSVScaleField(const std::string& field) {
    return ScaleFields().count(field) != 0;
}
bool TTag::IsCSVMQTTField(const std::string& field) {
    return MQTTFields().count(field) != 0;
}

void TTag::ProcessCSVData(const std::vector<std::string>& fields, const std::vector<std::string>& values,
                          TGroupList* groups) {
    const std::size_t n = std::min(fields.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (IsCSVScaleField(fields[i]))
            GetScaleDataFromCSV(fields[i], values[i]);
        else if (IsCSVMQTTField(fields[i]))
            GetMQTTDataFromCSV(fields[i], values[i]);
        else
            GetSpecificDataFromCSV(fields[i], values[i], groups);
    }
}

bool TTag::GetScaleDataFromCSV(const std::string& f, const std::string& v) {
    if (f == "scale") {
        FEnableScale = CSVStrToBool(v);
        return true;
    }
    if (!IsCSVScaleField(f)) return false;
    // Parsed before the change, so a text that does not convert changes nothing.
    const bool flag = f == "bounds" && CSVStrToBool(v);
    const std::uint32_t boundsTime = f == "boundstime" ? static_cast<std::uint32_t>(StrToInt64(v)) : 0;
    ChangeScale([&](TTagScale& s) {
        if (f == "bounds")
            s.FEnableBounds = flag;
        else if (f == "minraw")
            s.FMinRaw = TVariant(v);
        else if (f == "maxraw")
            s.FMaxRaw = TVariant(v);
        else if (f == "mineu")
            s.FMinEu = TVariant(v);
        else if (f == "maxeu")
            s.FMaxEu = TVariant(v);
        else if (f == "resmin")
            s.FResultMin = TVariant(v);
        else if (f == "resmax")
            s.FResultMax = TVariant(v);
        else if (f == "limtype")
            s.FLimitType = v == "BOUNDS" ? TLimitType::ltBounds : TLimitType::ltLastValue;
        else if (f == "limsource")
            s.FLimitSource = v == "SCALE" ? TLimitSource::lsScale : TLimitSource::lsManual;
        else if (f == "boundstime")
            s.FBoundsTime = boundsTime;
    });
    return true;
}

bool TTag::GetMQTTDataFromCSV(const std::string& f, const std::string& v) {
    if (f == "mqtttype")
        FMQTTDataType = static_cast<TVarType>(StrToInt(v));
    else if (f == "mqttstring")
        FMQTTStringType = static_cast<TStringType>(std::clamp(StrToInt(v), 0, 2));
    else if (!IsCSVMQTTField(f))
        return false;
    else
        ChangeMQTT([&](TTagMQTT& m) {
            if (f == "mqttauto")
                m.FMQTTAutoConfig = CSVStrToBool(v);
            else if (f == "naming")
                m.FMQTTNaming = static_cast<std::uint8_t>(StrToInt(v));
            else if (f == "topic")
                m.FMQTTTopic = v;
            else if (f == "publish")
                m.FMQTTPublish = CSVStrToBool(v);
            else if (f == "subscribe")
                m.FMQTTSubscribe = CSVStrToBool(v);
            else if (f == "mqttformat") {
                if (v == "NONE")
                    m.FMQTTDataFormat = TMQTTDataFormat::mqttdfNone;
                else if (v == "LSB")
                    m.FMQTTDataFormat = TMQTTDataFormat::mqttdfLSB;
                else if (v == "MSB")
                    m.FMQTTDataFormat = TMQTTDataFormat::mqttdfMSB;
            } else if (f == "broker") {
                m.FMQTTBroker = v;
                auto& hooks = TagHooks();
                if (hooks.MQTTBrokerGuidByName)
                    if (auto guid = hooks.MQTTBrokerGuidByName(v)) m.FMQTTBrokerGuid = *guid;
            } else if (f == "sub")
                m.FSUBMQTTQOS = static_cast<std::uint8_t>(StrToInt(v));
            else if (f == "pub")
                m.FPUBMQTTQOS = static_cast<std::uint8_t>(StrToInt(v));
            else if (f == "retain")
                m.FMQTTRetain = CSVStrToBool(v);
            else if (f == "pubsuf")
                m.FMQTTPublishSuffix = v;
            else if (f == "subsuf")
                m.FMQTTSubscribeSuffix = v;
        });
    return true;
}

bool TTag::GetSpecificDataFromCSV(const std::string& f, const std::string& v, TGroupList* groups) {
    if (f == "name")
        FName = v;
    else if (f == "type")
        FType = GetDataTypeFormCSV(v);  // without resetting the value
    else if (f == "group")
        SetGroup(groups ? groups->FindGroup(v) : nullptr);
    else if (f == "desc")
        FDescription = v;
    else if (f == "access")
        FAccessType = v == "READ"    ? TTagAccessType::atRead
                      : v == "WRITE" ? TTagAccessType::atWrite
                                     : TTagAccessType::atFull;
    else
        return false;
    return true;
}

TVarType TTag::GetDataTypeFormCSV(const std::string& value) {
    TVarType type = static_cast<TVarType>(StrToInt(value));
    return type == varString ? varOleStr : type;
}

// ---- MQTT topics ----

namespace {
// A tag without its MQTT settings has no topic, so this never allocates them.
std::string FormTopic(TTag& tag, bool publish) {
    TTagMQTT* mqtt = tag.HeldMQTT();
    if (!mqtt) return {};
    std::string topic = mqtt->FMQTTTopic;
    if (topic.empty() || mqtt->FMQTTBrokerGuid.IsNull()) return {};
    TCompactString& ownSuffix = publish ? mqtt->FMQTTPublishSuffix : mqtt->FMQTTSubscribeSuffix;
    if (mqtt->FMQTTAutoConfig) {
        auto& hooks = TagHooks();
        std::optional<TMQTTBrokerTopics> broker;
        if (hooks.MQTTBrokerByGuid) broker = hooks.MQTTBrokerByGuid(mqtt->FMQTTBrokerGuid);
        if (!broker) {
            ownSuffix.clear();
            return topic;
        }
        if (!broker->TopicPrefix.empty()) topic = broker->TopicPrefix + "/" + topic;
        ownSuffix = publish ? broker->PublishSuffix : broker->SubscribeSuffix;
    }
    if (!ownSuffix.empty()) topic += "/" + ownSuffix.str();
    return topic;
}
}  // namespace

std::string TTag::GetMQTTPubTopic() {
    return FormTopic(*this, true);
}
std::string TTag::GetMQTTSubTopic() {
    return FormTopic(*this, false);
}

void TTag::UpdateMQTTTopicNames() {
    std::string pub = GetMQTTPubTopic(), sub = GetMQTTSubTopic();
    // Empty topics are the defaults: a tag without MQTT settings stays without them.
    ChangeMQTT([&](TTagMQTT& m) {
        m.FMQTTPubTopic = std::move(pub);
        m.FMQTTSubTopic = std::move(sub);
    });
}

}  // namespace orvik
