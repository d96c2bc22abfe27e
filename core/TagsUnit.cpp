#include "core/TagsUnit.h"

#include <chrono>
#include <cmath>
#include <variant>

#include <fmt/printf.h>

#include "core/GroupUnit.h"
#include "core/MQTTBrokerSettings.h"
#include "core/OPCWriteSection.h"
#include "core/SettingsUnit.h"
#include "core/TagHooks.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OPCQuality.h"

namespace orvik {

namespace {
bool IsFloatCode(TVarType t) {
    return t == varSingle || t == varDouble;
}
}  // namespace

const TTagScale& TTagScale::Defaults() {
    static const TTagScale defaults;
    return defaults;
}

TTagScale& TTag::EditScale() {
    if (!FScale) FScale = std::make_unique<TTagScale>();
    return *FScale;
}

const TTagMQTT& TTagMQTT::Defaults() {
    static const TTagMQTT defaults;
    return defaults;
}

TTagMQTT& TTag::EditMQTT() {
    if (!FMQTT) FMQTT = std::make_unique<TTagMQTT>();
    return *FMQTT;
}

TTag::TTag() : FUpdateTime(TDateTime::Now()) {
    // What SetVarType(varWord) gives, set directly: nobody else sees the tag yet and a load sets its
    // type again.
    FType = varWord;
    FValue = TVariant(std::uint16_t{0});
    FOldValue = FValue;
    auto& hooks = TagHooks();
    FOPCUAIdentifier = hooks.KeepOPCUAIdentifiers && hooks.KeepOPCUAIdentifiers() ? 0xFFFFFFFFu : 0;
}

TTag::~TTag() {
    delete FEvents.load(std::memory_order_acquire);
}

TVariant TTag::ToTagType(const TVariant& value) const {
    if (value.IsNull() || value.IsEmpty()) return value;
    return VarAsTypeEx(value, FType);
}

TVariant TTag::ZeroOfType() const {
    switch (FType) {
        case varOleStr:
        case varString:
        case varLocalText:
            return ToTagType(TVariant(std::string()));
        case varBoolean:
            return TVariant(false);
        default:
            return FType <= varNull ? TVariant(0) : ToTagType(TVariant(0));
    }
}

// ---- value, quality and time ----

void TTag::SetValue(const TVariant& value) {
    {
        auto guard = Lock();
        FValue = ToTagType(value);
        FUpdateTime = TDateTime::Now();
    }
    AfterChange();
}

void TTag::SetVQT(const TVariant& value, std::uint16_t quality, TDateTime time) {
    {
        auto guard = Lock();
        StoreVQT(value, quality, time);
    }
    AfterChange();
}

void TTag::StoreVQT(const TVariant& value, std::uint16_t quality, TDateTime time) {
    if (value.IsNull() || value.IsEmpty()) {
        FValue = value;
    } else if (FType >= 2) {
        FValue = ToTagType(value);
    } else {
        FValue = value;
        FType = value.Type();
    }
    FQuality = quality;
    FUpdateTime = time.Value() == 0 ? TDateTime::Now() : time;
}

void TTag::SetQuality(std::uint16_t value) {
    {
        auto guard = Lock();
        FQuality = value;
    }
    AfterChange();
}

std::uint16_t TTag::GetQuality() const {
    std::lock_guard g(FFieldsSection);
    return FQuality;
}

void TTag::SetUpdateTime(TDateTime value) {
    auto guard = Lock();
    FUpdateTime = value;
}

TDateTime TTag::GetUpdateTime() const {
    std::lock_guard g(FFieldsSection);
    return FUpdateTime;
}

TVariant TTag::GetRawValue() const {
    std::lock_guard g(FFieldsSection);
    return FValue;
}

TVariant TTag::GetValue() {
    auto guard = Lock();
    return GetValueUnlocked();
}

TVariant TTag::GetValueUnlocked() {
    if (FValue.IsNull() || FValue.IsEmpty()) return FValue;
    // Nearly every read: a value already of the tag's type, neither inverted, scaled nor bounded.
    if (FValue.Type() == FType && (FType & ~varArray) != varString && !FEnableInverse && !FEnableScale &&
        !(FScale && FScale->FEnableBounds))
        return FValue;
    TVariant result = ToTagType(FValue);
    if (FType == varBoolean && FEnableInverse) {
        try {
            return TVariant(!result.AsBool());
        } catch (const std::exception&) {
            return result;
        }
    }
    if (FEnableScale) {
        const TTagScale& s = Scale();
        try {
            result = VarAsType(orvik::Scale(result, s.FMinRaw, s.FMaxRaw, s.FMinEu, s.FMaxEu), varDouble);
        } catch (const std::exception&) {
            return result;  // unscaled, and not bounded
        }
    }
    return CheckBoundsOnRead(result);
}

TVariant TTag::CheckBoundsOnRead(const TVariant& value) {
    // The defaults enable no bounds: a tag with bounds holds its own scale settings.
    if (!FScale || !FScale->FEnableBounds || (FQuality & 0xC0) != 0xC0) return value;
    TTagScale& s = *FScale;
    const std::uint64_t now = NowAsInt64();
    const bool expired = s.FBoundsTime != 0 && now - s.FLastValid.FTime > s.FBoundsTime;
    auto substitute = [&](const TVariant& bound) -> TVariant {
        if (expired) return value;
        if (s.FLimitType == TLimitType::ltLastValue && !s.FLastValid.FValue.IsNull())
            return s.FLastValid.FValue;
        try {
            return VarAsType(bound, value.Type());
        } catch (const std::exception&) {
            return bound;
        }
    };
    if (VarCompareValue(value, s.FResultMin) == TVariantRelationship::vrLessThan)
        return substitute(s.FResultMin);
    if (VarCompareValue(value, s.FResultMax) == TVariantRelationship::vrGreaterThan)
        return substitute(s.FResultMax);
    s.FLastValid = {value, now};
    return value;
}

void TTag::InitValues(const TVariant& value) {
    SetValue(value);
    {
        auto guard = Lock();
        FOldValue = value;
    }
    SetWriteValue(value);
}

void TTag::SetOldQuality(std::uint16_t value) {
    auto guard = Lock();
    FOldQuality = value;
}

void TTag::SetZeroValue() {
    SetValue(ZeroOfType());
}

void TTag::SetFailValue() {
    // The action is read first: with none set (the default) the quality is not even looked at.
    const int action = AppSettings().FailAction.load();
    if (action != 1 && action != 2) return;
    if ((GetQuality() & 0xC0) != 0) return;
    switch (action) {
        case 1:
            SetZeroValue();
            break;
        case 2:
            if (GetWriteOnly())
                SetZeroValue();
            else
                SetValue(TVariant::Null());
            break;
        default:
            break;
    }
}

void TTag::SetVarType(TVarType value) {
    {
        auto guard = Lock();
        FType = value == varString ? varOleStr : value;
        try {
            FValue = ZeroOfType();
        } catch (const std::exception&) {
            FValue = TVariant(0);
        }
        FOldValue = FValue;
    }
    // Set and called by the form that shows the tag, on its own thread.
    if (TEvents* events = FEvents.load(std::memory_order_acquire); events && events->TypeChange)
        events->TypeChange(this);
}

void TTag::SetWriteValue(const TVariant& value) {
    StoreWriteValue(value);
    AfterChange();
}

void TTag::StoreWriteValue(const TVariant& value) {
    auto guard = Lock();
    if (value.IsNull()) {
        FWriteValue = value;
        return;
    }
    if (FType == varBoolean && FEnableInverse) {
        try {
            FWriteValue = TVariant(!ToTagType(value).AsBool());
        } catch (const std::exception&) {
            FWriteValue = value;
        }
        return;
    }
    if (FEnableScale) {
        const TTagScale& s = Scale();
        try {
            const double minRaw = s.FMinRaw.AsDouble(), maxRaw = s.FMaxRaw.AsDouble();
            const double minEu = s.FMinEu.AsDouble(), maxEu = s.FMaxEu.AsDouble();
            if (maxEu == minEu) throw EZeroDivide(TagTexts::DivisionByZero);
            double raw = minRaw + (value.AsDouble() - minEu) * (maxRaw - minRaw) / (maxEu - minEu);
            // Clamped before the conversion, so an unsigned raw type takes its lower bound, not a
            // range error. Clamped to the range between the two ends: with the raw range reversed,
            // a clamp below the first end and above the second would send an end for every value.
            if (s.FEnableBounds) raw = std::clamp(raw, std::min(minRaw, maxRaw), std::max(minRaw, maxRaw));
            FWriteValue = ToTagType(TVariant(raw));
        } catch (const std::exception&) {
            FWriteValue = value;
        }
        return;
    }
    FWriteValue = value;
}

TVariant TTag::GetWriteValue() const {
    std::lock_guard g(FFieldsSection);
    return FWriteValue;
}

TWriteValueFit TTag::ConvertWriteValue(const TVariant& value, TVariant& converted, std::string* reason,
                                       TWriteRefusal* kind) const {
    if (kind) *kind = TWriteRefusal::wrNone;
    auto refuse = [reason, kind](TWriteValueFit fit, TWriteRefusal why, std::string text) {
        if (reason) *reason = std::move(text);
        if (kind) *kind = why;
        return fit;
    };
    if (value.IsNull() || value.IsEmpty())
        return refuse(TWriteValueFit::wfTypeMismatch, TWriteRefusal::wrNoValue, VariantTexts::NoValue);
    if (value.IsArray())
        return refuse(TWriteValueFit::wfTypeMismatch, TWriteRefusal::wrNotOneValue,
                      VariantTexts::NotOneValue);
    if (const auto* text = std::get_if<TVariantTextPtr>(&value.Storage());
        text && GetLongestText() > 0 && (*text)->size() > GetLongestText())
        return refuse(TWriteValueFit::wfOutOfRange, TWriteRefusal::wrTextTooLong,
                      fmt::sprintf(TagTexts::TextTooLong, GetLongestText()));
    try {
        std::lock_guard g(FFieldsSection);
        if (FEnableScale) {
            // The raw value is worked out as SetWriteValue does; it is the one that must fit.
            const double eu = value.AsDouble();
            const TTagScale& s = Scale();
            const double minRaw = s.FMinRaw.AsDouble(), maxRaw = s.FMaxRaw.AsDouble();
            const double minEu = s.FMinEu.AsDouble(), maxEu = s.FMaxEu.AsDouble();
            if (maxEu == minEu)
                return refuse(TWriteValueFit::wfOutOfRange, TWriteRefusal::wrZeroScale, TagTexts::ZeroScale);
            double raw = minRaw + (eu - minEu) * (maxRaw - minRaw) / (maxEu - minEu);
            if (s.FEnableBounds) raw = std::clamp(raw, std::min(minRaw, maxRaw), std::max(minRaw, maxRaw));
            try {
                (void)ToTagType(TVariant(raw));
            } catch (const EVariantOverflowError& e) {
                // The client's value is not the one out of range: say both.
                return refuse(TWriteValueFit::wfOutOfRange, TWriteRefusal::wrOutOfRange,
                              fmt::sprintf(TagTexts::ScaledOutOfRange, FloatToStr(eu), e.Message()));
            }
            converted = TVariant(eu);
            return TWriteValueFit::wfOk;
        }
        // Rounded, 12.7 would reach the device as 13: an integer tag takes whole numbers only, on every
        // client's road alike (an OPC UA client cannot even send a real to an integer node).
        converted = FType == varBoolean && FEnableInverse ? TVariant(VarAsType(value, varBoolean).AsBool())
                                                          : VarAsTypeUnrounded(value, FType);
        return TWriteValueFit::wfOk;
    } catch (const EVariantOverflowError& e) {
        return refuse(TWriteValueFit::wfOutOfRange, TWriteRefusal::wrOutOfRange, e.Message());
    } catch (const EVariantFractionError& e) {
        return refuse(TWriteValueFit::wfTypeMismatch, TWriteRefusal::wrFraction, e.Message());
    } catch (const std::exception&) {
        return refuse(TWriteValueFit::wfTypeMismatch, TWriteRefusal::wrNotConvertible,
                      ExceptionMessage(std::current_exception()));
    }
}

// ---- change reports ----

bool TTag::SameValue(const TVariant& a, const TVariant& b) const {
    return VarSameValue(a, b);
}

bool TTag::ValueChangedUnlocked(const TVariant& v) {
    const TVariant& old = FOldValue;
    if (IsFloatCode(v.Type()) && IsFloatCode(old.Type())) {
        const double x = v.AsDouble(), y = old.AsDouble();
        if (std::isnan(x) && std::isnan(y)) return false;
        if (std::isinf(x) && std::isinf(y)) return false;
        if (std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y)) return true;
    }
    return !SameValue(v, old);
}

bool TTag::GetValueChanged() {
    bool changed = false;
    try {
        // One round trip of the field lock for the value, the old value and the quality.
        auto guard = Lock();
        const TVariant v = GetValueUnlocked();
        changed = ValueChangedUnlocked(v);
        if (FPollFlag)
            changed = true;
        else if (GetQuality() != FOldQuality)
            changed = true;
        FExceptionChange = false;
    } catch (const std::exception& e) {
        SetValue(TVariant::Null());
        SetQuality(OPC_QUALITY_UNCERTAIN);
        SetLogString(fmt::sprintf(TagTexts::ChangeCheckError, FItemName, e.what()));
        changed = !FExceptionChange;
        FExceptionChange = true;
    }
    FPollFlag = false;
    return changed;
}

bool TTag::TakeChangeUnlocked() {
    const TVariant v = GetValueUnlocked();
    const bool changed = FPollFlag || FQuality != FOldQuality || ValueChangedUnlocked(v);
    FExceptionChange = false;
    FPollFlag = false;
    if (changed) {
        FOldValue = v;
        FOldQuality = FQuality;
    }
    return changed;
}

void TTag::UpdateOnChange() {
    try {
        // The change test and the new reference values under one hold of the field lock.
        auto guard = Lock();
        if (!TakeChangeUnlocked()) return;
    } catch (const std::exception&) {
        // A value that does not convert: the full test marks the tag and logs, outside the lock.
        if (!GetValueChanged()) return;
        auto guard = Lock();
        FOldValue = GetValueUnlocked();
        FOldQuality = FQuality;
    }
    CallUpdateEvents();
}

void TTag::TakeAnswer(const TVariant& value, std::uint16_t quality, TDateTime time, bool poll) {
    const int action = AppSettings().FailAction.load();
    if ((action == 1 || action == 2) && (quality & 0xC0) == 0) {
        // A bad answer takes the fail value: each step on its own, as always.
        SetVQT(value, quality, time);
        SetFailValue();
        FPollFlag = FPollFlag || poll;
        UpdateOnChange();
        return;
    }
    bool changed = false;
    bool converts = true;
    {
        auto guard = Lock();
        StoreVQT(value, quality, time);
        FPollFlag = FPollFlag || poll;
        try {
            changed = TakeChangeUnlocked();
        } catch (const std::exception&) {
            converts = false;
        }
    }
    AfterChange();
    if (!converts)
        UpdateOnChange();  // its full test marks the tag and logs
    else if (changed)
        CallUpdateEvents();
}

void TTag::UpdateEventProc(const TVariant& writeValue) {
    if (!ReportChangeDue(nullptr)) return;
    SetWriteValue(writeValue);
    FinishUpdateEvent();
}

void TTag::UpdateEventProc() {
    {
        // One hold of the field lock and one read of the value: the change test, the write value
        // and the value reported are the same one.
        auto guard = Lock();
        const TVariant value = GetValueUnlocked();
        if (!ReportChangeDue(&value)) return;
        StoreWriteValue(value);
        FOldValue = value;
        FUpdateTime = TDateTime::Now();
    }
    AfterChange();
    CallUpdateEvents();
}

bool TTag::ReportChangeDue(const TVariant* current) {
    bool changed;
    if (FPollFlag) {
        changed = true;
        FExceptionChange = false;
    } else {
        try {
            changed = !SameValue(current ? *current : GetValue(), FOldValue);
            FExceptionChange = false;
        } catch (const std::exception&) {
            changed = !FExceptionChange;
            FExceptionChange = true;
        }
    }
    FPollFlag = false;
    return changed;
}

void TTag::FinishUpdateEvent() {
    {
        auto guard = Lock();
        FOldValue = GetValueUnlocked();
        FUpdateTime = TDateTime::Now();
    }
    CallUpdateEvents();
}

void TTag::CallUpdateEvents() {
    // Most tags never had a callback: no lock for them.
    if (FEvents.load(std::memory_order_acquire)) {
        std::lock_guard g(FUpdateEventSection);
        if (TEvents* events = FEvents.load(std::memory_order_acquire);
            events && events->Update && OPCClientsCount() > 0) {
            try {
                events->Update(GetValue(), GetQuality(), GetUpdateTime().ToFileTimeLocal());
            } catch (...) {
                SetLogString(TagTexts::DataChangeFailed + FItemName);
            }
        }
    }
    // Each step is contained: one bad tag or consumer never stops the others.
    try {
        // Only a published tag compares its value with the one last published.
        if (EnableMQTTPublish()) {
            bool force = true;
            try {
                force = !SameValue(MQTT().FMQTTValue, GetValue());
            } catch (const std::exception&) {
                force = true;
            }
            PublishToMQTT(force);
        }
    } catch (const std::exception& e) {
        SetLogString(e.what());
    }
    try {
        CallUpdateOPCUA();
    } catch (const std::exception& e) {
        SetLogString(e.what());
    }
}

void TTag::PublishToMQTT(bool force) {
    if (!EnableMQTTPublish()) return;
    // A published tag holds its MQTT settings (publishing is one of them).
    TTagMQTT* mqtt = HeldMQTT();
    // The run's index into the configuration's list; the broker's link does the sending.
    const TMQTTBrokersList* brokers = CurrentMQTTBrokers();
    TMQTTBroker* broker = mqtt && brokers ? brokers->GetItem(mqtt->FMQTTBrokerIndex) : nullptr;
    if (!broker) return;
    if ((GetQuality() & 0xC0) != 0xC0) {
        mqtt->FMQTTAwaitGood = true;
        // A rise of the quality between the test and the mark would find no mark.
        if ((GetQuality() & 0xC0) == 0xC0 && mqtt->FMQTTAwaitGood.Exchange(false))
            broker->FPublishSchedule.Offer(mqtt->FMQTTPublishIndex, 0);
        return;
    }
    const std::uint64_t now = NowAsInt64();
    const std::uint32_t period = broker->FPublishPeriod;
    if (!force && mqtt->FMQTTLastPublishTime != 0 && !mqtt->FMQTTPending) {
        if (period == 0) return;
        if (now - mqtt->FMQTTLastPublishTime < period) {
            OfferPublishVisit(*mqtt, *broker, now);
            return;
        }
    }
    broker->Publish(*this);
    OfferPublishVisit(*mqtt, *broker, now);
}

void TTag::OfferPublishVisit(TTagMQTT& mqtt, TMQTTBroker& broker, std::uint64_t now) {
    // A value still to go (never sent, or pending) is offered again at the next cycle, as long as its
    // broker is connected; a sent one at its period's end, or never when only changes are published.
    const std::uint64_t last = mqtt.FMQTTLastPublishTime;
    const std::uint32_t period = broker.FPublishPeriod;
    if (last == 0 || mqtt.FMQTTPending)
        broker.FPublishSchedule.Offer(mqtt.FMQTTPublishIndex, now);
    else if (period != 0)
        broker.FPublishSchedule.Offer(mqtt.FMQTTPublishIndex, last + period);
}

void TTag::AfterChange() {
    NoteChange();
    // Only a published tag that a visit found with a quality not good carries the mark.
    TTagMQTT* mqtt = FMQTT.get();
    if (!mqtt || !mqtt->FMQTTAwaitGood || (GetQuality() & 0xC0) != 0xC0) return;
    if (!mqtt->FMQTTAwaitGood.Exchange(false)) return;
    const TMQTTBrokersList* brokers = CurrentMQTTBrokers();
    if (TMQTTBroker* broker = brokers ? brokers->GetItem(mqtt->FMQTTBrokerIndex) : nullptr)
        broker->FPublishSchedule.Offer(mqtt->FMQTTPublishIndex, 0);
}

void TTag::CallUpdateOPCUA() {
    // Pushed whether or not a client is connected: the address space stays current, so the first
    // read of a new session is never stale.
    const std::uint32_t handle = FOPCUAHandle.load();
    if (handle == OPCUA_NO_HANDLE) return;
    auto& hooks = TagHooks();
    if (!hooks.OPCUAUpdateTagValue) return;
    TOPCUATagValue push;
    push.Handle = handle;
    {
        // Time, quality and value as one state, read under one hold of the field lock.
        auto guard = Lock();
        push.Time = FUpdateTime;
        push.Quality = FQuality;
        push.Value = GetValue();
    }
    push.Type = FEnableScale ? varDouble : FType;
    // With failaction 2 a value that is not good is not shown: its status goes alone.
    if (AppSettings().FailAction.load() == 2 && push.Quality != OPC_QUALITY_GOOD)
        push.Value = TVariant::Null();
    if (!hooks.OPCUAUpdateTagValue(push))
        SetLogString(
            fmt::sprintf(TagTexts::UnsupportedDataType, VarTypeName(push.Type, FUnixTime), FItemName));
}

TTag::TEvents& TTag::EventsLocked() {
    TEvents* events = FEvents.load(std::memory_order_relaxed);
    if (!events) {
        events = new TEvents;
        FEvents.store(events, std::memory_order_release);
    }
    return *events;
}

void TTag::SetUpdateEvent(TTagUpdateEvent event) {
    std::lock_guard g(FUpdateEventSection);
    if (event || FEvents.load(std::memory_order_relaxed)) EventsLocked().Update = std::move(event);
}

void TTag::SetOnDataTypeChange(TTagTypeChangeEvent event) {
    std::lock_guard g(FUpdateEventSection);
    if (event || FEvents.load(std::memory_order_relaxed)) EventsLocked().TypeChange = std::move(event);
}

void TTag::SetLogString(const std::string& text) {
    if (text == FOldException) return;
    FOldException = text;
    SaveAppLog(text);
}

// ---- run ----

void TTag::Start(TTagOwner* owner, bool manual) {
    FOwner = owner;
    FOPCUAHandle = OPCUA_NO_HANDLE;
    SetQuality(OPC_QUALITY_UNCERTAIN);
    FOldQuality = 0;
    SetZeroValueOnStart();
    {
        auto guard = Lock();
        FOldValue = GetValue();
        FWriteValue = TVariant::Null();
        if (FScale) FScale->FLastValid = {TVariant::Null(), NowAsInt64()};
    }
    FReferences = manual ? TAG_MANUAL_REFERENCES : 0;
    FPollFlag = false;
}

void TTag::SetZeroValueOnStart() {
    if (AppSettings().ZeroValues.load() || GetWriteOnly())
        SetZeroValue();
    else
        SetValue(TVariant::Null());
}

// ---- access and texts ----

bool TTag::GetEnableMQTTPublish() const {
    return FAccessType == TTagAccessType::atFull || FAccessType == TTagAccessType::atRead;
}
bool TTag::GetEnableMQTTSubscribe() const {
    return FAccessType == TTagAccessType::atFull || FAccessType == TTagAccessType::atWrite;
}
bool TTag::EnableMQTTPublish() const {
    return MQTT().FMQTTPublish && MQTT().FMQTTBrokerIndex != -1;
}

TGroup* TTag::GetGroup() const {
    return FGroup ? *FGroup : nullptr;
}
void TTag::SetGroup(TGroup* group) {
    FGroup = group ? group->GetLivenessToken() : nullptr;
}

std::string TTag::GetOwnerFullPath() const {
    const TGroup* group = GetGroup();
    return group ? group->GetFullName() : std::string();
}

std::string TTag::GetFullPath() const {
    if (FOwner) {
        const std::string groupPath = GetOwnerFullPath();
        return groupPath.empty() ? FOwner->GetOwnerFullName() : FOwner->GetOwnerFullName() + "." + groupPath;
    }
    return GetOwnerFullPath();
}

bool TTag::GetEnableExport() const {
    const TGroup* group = GetGroup();
    return group && group->GetVisible();
}

TVarType TTag::GetOPCVarType() const {
    return FEnableScale ? varDouble : FType;
}

std::string TTag::GetValueAsString() {
    const TVariant raw = GetRawValue();
    if (raw.IsNull()) return "(Null)";
    if (raw.IsEmpty()) return {};
    const TVariant v = GetValue();
    if (v.IsNull()) return "(Null)";
    if (FEnableScale || v.Type() == varDouble) return FloatToStr(v.AsDouble());
    if (v.Type() == varSingle) return fmt::format("{:.8g}", v.AsDouble());
    return VarToStr(v);
}

std::string TTag::GetUpdateTimeAsString() const {
    return DateTimeToStr(GetUpdateTime());
}
std::string TTag::GetQualityAsString() const {
    return QualityToStr(GetQuality());
}

std::string TTag::GetAccessTypeString() const {
    switch (FAccessType) {
        case TTagAccessType::atRead:
            return TagTexts::AccessRead;
        case TTagAccessType::atWrite:
            return TagTexts::AccessWrite;
        default:
            return TagTexts::AccessReadWrite;
    }
}

void TTag::Assign(const TTag& s) {
    FGroup = s.FGroup;
    SetVarType(s.FType);
    // The scale part as a whole: a source without one leaves none here either.
    if (!s.FScale)
        FScale.reset();
    else if (FScale)
        *FScale = *s.FScale;
    else
        FScale = std::make_unique<TTagScale>(*s.FScale);
    FHistory = s.FHistory;
    // Of the MQTT part, the settings only: the target keeps its own publish state.
    GetSettingsTable().CopyShared(this, s.GetSettingsTable(), &s);
    if (MQTT().FMQTTBrokerGuid != s.MQTT().FMQTTBrokerGuid)
        ChangeMQTT([&](TTagMQTT& m) { m.FMQTTBrokerGuid = s.MQTT().FMQTTBrokerGuid; });
    if (FMQTT && *FMQTT == TTagMQTT::Defaults()) FMQTT.reset();  // as if never set
}

// ---- kinds ----

std::unique_ptr<TTag> TSimpleTag::CloneSelf() const {
    return CloneTag(*this);
}

void TDefaultValueTag::Assign(const TTag& source) {
    TSimpleTag::Assign(source);
    // The default keeps its variant as it is; the table copies it as text.
    if (source.GetSettingsTable().Includes(Settings()))
        FDefaultValue = static_cast<const TDefaultValueTag&>(source).FDefaultValue;
}

void TDefaultValueTag::SetZeroValueOnStart() {
    FStartedWithDefault = false;
    if (FEnableDefault && !FDefaultValue.IsNull()) {
        // A stored default that is no value of the type (a hand-edited file, an imported row)
        // must not stop the whole run's start: this tag starts as one without a default, and says why.
        TVariant value;
        try {
            value = ToTagType(FDefaultValue);
        } catch (const std::exception& e) {
            SaveAppLog(fmt::sprintf(TagTexts::DefaultNotTaken, FItemName, e.what()));
            TSimpleTag::SetZeroValueOnStart();
            return;
        }
        SetValue(value);
        SetQuality(OPC_QUALITY_GOOD);
        FStartedWithDefault = true;
        return;
    }
    TSimpleTag::SetZeroValueOnStart();
}

std::unique_ptr<TTag> TSystemTag::CloneSelf() const {
    return CloneTag(*this);
}

void TSystemTag::Start(TTagOwner* owner, bool) {
    FOwner = owner;
    FPollFlag = false;
    FOPCUAHandle = OPCUA_NO_HANDLE;
    SetZeroValueOnStart();
    InitValues(FDefaultValue);
}

THistoryTag::THistoryTag() {
    FHistory = true;
}

void THistoryTag::Start(TTagOwner* owner, bool) {
    FOwner = owner;
    FPollFlag = false;
    FOPCUAHandle = OPCUA_NO_HANDLE;
}

bool TagBool(TTag* tag) {
    if (!tag) return false;
    try {
        const TVariant v = tag->GetValue();
        return !v.IsNull() && !v.IsEmpty() && v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

bool TagHoldsFalse(TTag* tag) {
    if (!tag) return false;
    try {
        const TVariant v = tag->GetValue();
        return !v.IsNull() && !v.AsBool();
    } catch (const std::exception&) {
        return false;
    }
}

TVariant WriteValueOr(const TTag* tag, const TVariant& fallback) {
    const TVariant v = tag->GetWriteValue();
    return v.IsNull() || v.IsEmpty() ? fallback : v;
}

std::optional<std::string> TTag::GetPropertyText(std::string_view name) {
    if (name == "Name") return GetName();
    if (name == "vTypeString") return GetVarTypeAsString();
    if (name == "ValueAsString") return GetValueAsString();
    if (name == "QualityAsString") return GetQualityAsString();
    if (name == "UpdateTimeAsString") return GetUpdateTimeAsString();
    if (name == "AccessTypeString") return GetAccessTypeString();
    if (name == "MQTTBroker") return std::string(MQTT().FMQTTBroker);
    if (name == "MQTTTopic") return std::string(MQTT().FMQTTTopic);
    if (name == "PollOnce") return std::string(FPollOnce ? "True" : "False");
    if (name == "Description") return GetDescription();
    if (name == "FullName") return GetFullName();
    if (name == "MainPeriodString") return GetMainPeriodString();
    if (name == "ResPeriodString") return GetResPeriodString();
    return std::nullopt;
}

}  // namespace orvik
