#pragma once
// Tags: value, quality and time of one process value, with scaling, bounds, write value and the
// fan-out of changes to OPC DA, MQTT and OPC UA.
// TTag's persisted side (configuration element, CSV fields, MQTT topic names) is in
// core/TagSettingsUnit.cpp.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ConfigSpace.h"
#include "core/MQTTTypes.h"
#include "core/SettingsTable.h"
#include "foundation/AuxilClasses.h"
#include "foundation/CompactString.h"
#include "foundation/DateTimeUnit.h"
#include "foundation/ObjectIdentity.h"
#include "foundation/ThreadUnit.h"
#include "foundation/Variants.h"
#include "foundation/XmlUnit.h"

namespace orvik {

class TGroup;
class TGroupList;

enum class TTagAccessType : std::uint8_t { atFull = 0, atRead = 1, atWrite = 2 };
enum class TLimitType : std::uint8_t { ltBounds = 0, ltLastValue = 1 };
enum class TLimitSource : std::uint8_t { lsScale = 0, lsManual = 1 };

class TSystemTag;

// What owns tags at run time (a device): its full name prefixes the tags' paths.
class TTagOwner {
public:
    virtual ~TTagOwner() = default;
    virtual std::string GetOwnerFullName() const = 0;
    // One of the owner's system tags took a value, quality or write value (any thread).
    virtual void SystemTagChanged(TSystemTag&) {}
};

class TTag;
using TTagTypeChangeEvent = std::function<void(TTag* tag)>;
// The OPC DA change callback: value, quality, time stamp as a UTC FILETIME.
using TTagUpdateEvent =
    std::function<void(const TVariant& value, std::uint16_t quality, std::uint64_t fileTime)>;

// Scaling and bounds of a tag. Few tags enable either, so a tag holds them apart and allocates them
// only when one is set to other than these defaults.
struct TTagScale {
    TVariant FMinRaw{0}, FMaxRaw{0}, FMinEu{0}, FMaxEu{0};
    TVariant FResultMin{0}, FResultMax{0};
    bool FEnableBounds = false;
    TLimitType FLimitType = TLimitType::ltBounds;
    TLimitSource FLimitSource = TLimitSource::lsScale;
    std::uint32_t FBoundsTime = 0;
    // Run-time state of the bounds check, kept here since only a bounded tag needs it; no setting,
    // so it takes no part in comparisons.
    struct TLastValid {
        TVariant FValue = TVariant::Null();
        std::uint64_t FTime = 0;
        friend bool operator==(const TLastValid&, const TLastValid&) { return true; }
    } FLastValid;

    // Exact identity of every setting: a text "0" is not the number 0.
    friend bool operator==(const TTagScale&, const TTagScale&) = default;
    static const TTagScale& Defaults();
};

// MQTT settings and publish state of a tag. Few tags are published or subscribed, so a tag holds
// them apart and allocates them only when one is set to other than these defaults. The payload's
// data type and text coding stay on the tag: a tag read from a file without MQTT keys has other
// values there than a new one, and would otherwise hold these for nothing.
class TMQTTBroker;

struct TTagMQTT {
    // Run-time state: written by the broker link and the start, never persisted.
    std::int32_t FMQTTBrokerIndex = -1;
    // Read by the tag's updating threads while the link writes them.
    TMQTTRunState<std::uint64_t> FMQTTLastPublishTime{0};
    bool FMQTTPublished = false;
    TMQTTRunState<bool> FMQTTPending{false};  // a change found the broker away: published once it is back
    // A visit found the quality not good: the quality's rise asks for the next one.
    TMQTTRunState<bool> FMQTTAwaitGood{false};
    std::uint32_t FMQTTPublishIndex = 0;  // the tag's place in its broker's publish schedule
    TVariant FMQTTValue;
    TCompactString FMQTTSubTopic, FMQTTPubTopic;
    // Settings.
    TGuid FMQTTBrokerGuid{};
    TCompactString FMQTTBroker, FMQTTTopic, FMQTTJson, FMQTTPublishSuffix, FMQTTSubscribeSuffix;
    TMQTTDataFormat FMQTTDataFormat = TMQTTDataFormat::mqttdfLSB;
    std::uint8_t FMQTTNaming = 0;
    std::uint8_t FSUBMQTTQOS = 0, FPUBMQTTQOS = 0;
    std::uint8_t FMQTTPoints = 6;
    bool FMQTTRetain = false, FMQTTAutoConfig = false, FMQTTPublish = false, FMQTTSubscribe = false;

    // The settings only; the run-time state stays.
    friend bool operator==(const TTagMQTT&, const TTagMQTT&) = default;
    static const TTagMQTT& Defaults();
};

inline constexpr std::uint32_t OPCUA_NO_HANDLE = 0xFFFFFFFFu;
inline constexpr std::int32_t TAG_MANUAL_REFERENCES = 0x40000000;

// Tag message texts.
namespace TagTexts {
inline constexpr const char* DivisionByZero = "Division by zero";
inline constexpr const char* ChangeCheckError = "Ошибка при проверке на изменение значения тега \"%s\": %s";
inline constexpr const char* DataChangeFailed = "Сбой в процедуре OnDataChange - ";
inline constexpr const char* UnsupportedDataType = "Unsipported data type: %s for tag \"%s\"";
// A default value that is no value of its tag's type: the tag starts without it.
inline constexpr const char* DefaultNotTaken = "Тег \"%s\": значение по умолчанию не применено - %s";
// Why a client's write does not fit (ConvertWriteValue), besides the conversions' own reasons.
inline constexpr const char* TextTooLong = "текст длиннее %d байт";
inline constexpr const char* ZeroScale = "шкала тега нулевой ширины";
// The value written, then the conversion's reason for the raw value it scales to.
inline constexpr const char* ScaledOutOfRange = "для значения %s после масштабирования %s";
// Access rights as shown to users.
inline constexpr const char* AccessRead = "Чтение";
inline constexpr const char* AccessWrite = "Запись";
inline constexpr const char* AccessReadWrite = "Чтение/Запись";
}  // namespace TagTexts

// How a client's write value fits a tag (ConvertWriteValue).
enum class TWriteValueFit { wfOk, wfOutOfRange, wfTypeMismatch };
// What is wrong with a refused write value, whatever the value: one kind is one reason however the
// values differ (the MQTT road counts the repeats of a reason, not of a value).
enum class TWriteRefusal {
    wrNone,
    wrNoValue,
    wrNotOneValue,
    wrTextTooLong,
    wrZeroScale,
    wrOutOfRange,
    wrFraction,
    wrNotConvertible  // a text that is no number, date or Boolean word
};

class TTag {
public:
    TTag();
    virtual ~TTag();
    TTag(const TTag&) = delete;
    TTag& operator=(const TTag&) = delete;
    // Unique in the process: tells this tag from one made later at its freed address.
    std::uint64_t GetIdentity() const { return FIdentity; }

    // ---- value, quality and time (each under the field lock) ----
    // Null and an empty value are kept as given, not converted to the tag's type: a driver that has
    // no value for a tag says which of the two, and a client reads it as such (VT_NULL, VT_EMPTY).
    virtual void SetValue(const TVariant& value);  // raises when the value does not convert
    void SetVQT(const TVariant& value, std::uint16_t quality, TDateTime time);  // time 0: now
    void SetQuality(std::uint16_t value);
    std::uint16_t GetQuality() const;
    void SetUpdateTime(TDateTime value);
    TDateTime GetUpdateTime() const;
    // The value as clients see it: converted, inverted or scaled, bounds checked.
    TVariant GetValue();
    // The same, by a caller that holds Lock() already.
    TVariant GetValueUnlocked();
    // The stored raw value.
    TVariant GetRawValue() const;
    void InitValues(const TVariant& value);
    // The quality last published; a tag made with a known quality starts with it as published.
    void SetOldQuality(std::uint16_t value);
    void SetZeroValue();
    void SetFailValue();
    void SetVarType(TVarType value);
    TVarType GetVarType() const { return FType; }
    void SetWriteValue(const TVariant& value);
    TVariant GetWriteValue() const;
    // A client's write value checked against the tag before anything is sent: converted is what
    // SetWriteValue then takes (engineering units for a scaled tag, the client's sense for an
    // inverted one). wfOutOfRange when the value, or for a scaled tag its raw value, does not fit
    // the tag's type; wfTypeMismatch when it does not convert at all (Null, an array, a text that
    // is no number) or when an integer tag is given a number with a fraction (never rounded). The
    // MQTT and OPC UA write roads both decide by it. The tag is not changed. A text longer than
    // GetLongestText() bytes is wfOutOfRange before it is converted or copied. A refusal's reason,
    // as a log line says it, goes to reason when given, and its kind to kind.
    TWriteValueFit ConvertWriteValue(const TVariant& value, TVariant& converted,
                                     std::string* reason = nullptr, TWriteRefusal* kind = nullptr) const;
    // The longest text in UTF-8 bytes a client may write to the tag; 0: no bound of its own (the
    // client's road has one).
    virtual std::size_t GetLongestText() const { return 0; }
    [[nodiscard]] ICritSection Lock() { return EnterLinkCriticalSection(FFieldsSection); }

    // ---- change reports ----
    void UpdateOnChange();
    // An answer's value for a polled tag: SetVQT, SetFailValue, the poll flag raised when poll, then
    // UpdateOnChange, as one hold of the field lock where no fail value is to be set.
    void TakeAnswer(const TVariant& value, std::uint16_t quality, TDateTime time, bool poll);
    void UpdateEventProc(const TVariant& writeValue);
    // As UpdateEventProc(GetValue()).
    void UpdateEventProc();
    void CallUpdateEvents();
    void CallUpdateOPCUA();
    void PublishToMQTT(bool force);
    bool GetValueChanged();
    // Whether the owner's pass over its system tags is to visit this tag, taking the mark; a tag that
    // keeps no mark is visited on every pass.
    virtual bool TakeWalkDue() { return true; }
    void SetUpdateEvent(TTagUpdateEvent event);           // an empty function clears it
    void SetOnDataTypeChange(TTagTypeChangeEvent event);  // an empty function clears it
    void SetLogString(const std::string& text);

    // ---- run ----
    virtual void Start(TTagOwner* owner, bool manual);
    virtual void SetZeroValueOnStart();

    // ---- settings, access and texts ----
    virtual std::unique_ptr<TTag> CloneSelf() const = 0;
    // Copies the settings of every class level both tags share (the stored-settings tables) and the
    // base's own state; a kind overrides it only for state no table holds.
    virtual void Assign(const TTag& source);
    // The base's stored settings; a kind with settings of its own has a table whose parent is its
    // base's, hides this with its own Settings() and returns it from GetSettingsTable.
    static const TSettingsTable<TTag>& Settings();
    virtual const TSettingsTable<TTag>& GetSettingsTable() const { return Settings(); }
    bool GetReadOnly() const { return FAccessType == TTagAccessType::atRead; }
    bool GetWriteOnly() const { return FAccessType == TTagAccessType::atWrite; }
    virtual bool GetEnableMQTTPublish() const;
    virtual bool GetEnableMQTTSubscribe() const;
    virtual bool EnableMQTTPublish() const;
    virtual bool GetMQQTOnlyDevice() const { return false; }
    std::string GetFullPath() const;
    std::string GetOwnerFullPath() const;
    bool GetEnableExport() const;
    TVarType GetOPCVarType() const;
    std::string GetValueAsString();
    std::string GetUpdateTimeAsString() const;
    std::string GetQualityAsString() const;
    std::string GetAccessTypeString() const;
    std::string GetMainPeriodString() const { return std::to_string(FPeriod[0]); }
    std::string GetResPeriodString() const { return std::to_string(FPeriod[1]); }

    // ---- persisted settings, CSV fields and MQTT topics ----
    virtual std::string GetVarTypeAsString() const;
    // A list column's text by its property name ("Name", "ValueAsString", …); none for a name
    // the tag has not. Never allocates a settings part the tag does not hold.
    virtual std::optional<std::string> GetPropertyText(std::string_view name);
    static bool IsSupportedType(TVarType type);
    static std::string VarTypeName(TVarType type, bool unixTime = false);
    virtual void SaveSettings(INode& node);
    virtual void LoadSettings(const TXmlNode& node);
    virtual void SaveMQTTSettings(INode& node);
    void LoadMQTTSettings(const TXmlNode& node);
    virtual void LoadMQTTDataType(const TXmlNode& node);
    virtual void LoadDataType(const TXmlNode& node);
    void SaveScaleSettings(INode& node);
    void LoadScaleSettings(const TXmlNode& node);
    void SaveOPCUASettings(INode& node);
    void LoadOPCUASettings(const TXmlNode& node);
    // TTag's own part of LoadSettings through the cursor of the tag's element, for a kind with no
    // level between it and TSimpleTag that loads anything, whose keys follow on the same cursor.
    void LoadTagSettings(const TXmlNode& node, TAttributeCursor& cursor);
    // The same parts read through the one cursor of the tag's element.
    void LoadScaleSettings(TAttributeCursor& cursor);
    void LoadMQTTSettings(TAttributeCursor& cursor);
    void LoadOPCUASettings(TAttributeCursor& cursor);
    // CSV: a column that is a stored setting is written and read through its row (the row names
    // its column and its CSV form); a kind lists its columns and writes and reads the others.
    virtual std::string MakeCSVExportString();
    virtual std::string MakeMainSettingsStringForCSV();
    virtual std::string MakeScaleSettingsStringForCSV();
    virtual std::string MakeMQTTSettingsStringForCSV();
    virtual std::string MakeTypeStringForCSV();
    // This kind's main columns, ";"-separated, as its device's tag header names them.
    virtual std::string CSVMainColumns() const;
    // The fields of the columns given (";"-separated; an empty column gives an empty field).
    std::string MakeCSVColumns(std::string_view columns);
    // A column that is no stored setting, or whose CSV form its row cannot say; none for the rest.
    virtual std::optional<std::string> MakeCSVColumnText(std::string_view column);
    virtual void ProcessCSVData(const std::vector<std::string>& fields,
                                const std::vector<std::string>& values, TGroupList* groups);
    // True when the column was taken. Kinds take their own columns first; the base takes the
    // columns that are no stored setting, then the stored settings through their rows.
    virtual bool GetSpecificDataFromCSV(const std::string& field, const std::string& value,
                                        TGroupList* groups);
    virtual TVarType GetDataTypeFormCSV(const std::string& value);
    // The field of a stored setting's column through its row; false when no row of this kind has
    // that column.
    bool ReadCSVSetting(std::string_view column, const std::string& value);
    std::string GetMQTTPubTopic();
    std::string GetMQTTSubTopic();
    void UpdateMQTTTopicNames();

    // ---- scaling and bounds (the field lock guards them as it guards the value) ----
    const TTagScale& Scale() const { return FScale ? *FScale : TTagScale::Defaults(); }
    TTagScale& EditScale();  // allocates them
    bool HasScale() const { return FScale != nullptr; }
    // Applies a change; while none are held, a change that leaves the defaults allocates nothing.
    template <class F>
    void ChangeScale(F&& change) {
        if (FScale) {
            change(*FScale);
            return;
        }
        TTagScale scale;
        change(scale);
        if (!(scale == TTagScale::Defaults())) FScale = std::make_unique<TTagScale>(std::move(scale));
    }

    // ---- MQTT settings and publish state (settings change only while stopped) ----
    const TTagMQTT& MQTT() const { return FMQTT ? *FMQTT : TTagMQTT::Defaults(); }
    TTagMQTT& EditMQTT();  // allocates them; for settings only
    bool HasMQTT() const { return FMQTT != nullptr; }
    // The held ones or null: never allocates, so the run may write its state through it.
    TTagMQTT* HeldMQTT() { return FMQTT.get(); }
    // Applies a change; while none are held, a change that leaves the defaults allocates nothing
    // (so a default written at run time, such as no broker index, stores nothing).
    template <class F>
    void ChangeMQTT(F&& change) {
        if (FMQTT) {
            change(*FMQTT);
            return;
        }
        TTagMQTT mqtt;
        change(mqtt);
        if (!(mqtt == TTagMQTT::Defaults())) FMQTT = std::make_unique<TTagMQTT>(std::move(mqtt));
    }

    // ---- plain settings ----
    const std::string& GetName() const { return FName; }
    void SetName(const std::string& value) { FName = value; }
    const std::string& GetFullName() const { return FItemName; }
    void SetFullName(const std::string& value) { FItemName = value; }
    const std::string& GetDescription() const { return FDescription; }
    void SetDescription(const std::string& value) { FDescription = value; }
    TGroup* GetGroup() const;
    void SetGroup(TGroup* group);
    TTagOwner* GetOwner() const { return FOwner; }
    void SetOwner(TTagOwner* owner) { FOwner = owner; }
    TTagAccessType GetAccessType() const { return FAccessType; }
    void SetAccessType(TTagAccessType value) { FAccessType = value; }
    std::uint32_t GetPeriod(int index) const { return FPeriod[index & 1]; }
    void SetPeriod(int index, std::uint32_t value) { FPeriod[index & 1] = value; }

    // Fields other units read and write directly, named as the system names them.
    std::atomic<std::uint32_t> FOPCUAHandle{OPCUA_NO_HANDLE};
    bool FUpdateWithoutChanges = false;
    bool FPollFlag = false;  // forced report: the next change test reports a change
    std::uint32_t FOPCUAIdentifier = 0;
    std::atomic<std::int32_t> FReferences{0};
    bool FHistory = false;
    bool FUnixTime = false;
    bool FPollOnce = false;
    bool FEnableScale = false;
    bool FEnableInverse = false;
    TStringType FMQTTStringType = TStringType::stUTF8;
    TVarType FMQTTDataType = varOleStr;

protected:
    // The value converted to the tag's type (272 and 273 keep their codes).
    TVariant ToTagType(const TVariant& value) const;
    TVariant ZeroOfType() const;
    TVariant CheckBoundsOnRead(const TVariant& value);
    bool SameValue(const TVariant& a, const TVariant& b) const;
    bool ValueChangedUnlocked(const TVariant& newValue);
    // UpdateOnChange's test under the held field lock: whether the value, quality or poll flag
    // changed, the flags cleared and, on a change, the reference values taken. Throws, changing
    // nothing, for a value that does not convert.
    bool TakeChangeUnlocked();
    // The change test of UpdateEventProc (clears the poll flag); current: the value already read.
    bool ReportChangeDue(const TVariant* current);
    void FinishUpdateEvent();
    // After a value, quality or write value was set; may run under the field lock, so it takes none.
    virtual void NoteChange() {}
    // NoteChange, and the publication a quality not good held back is offered once it is good.
    void AfterChange();
    // The tag's next visit by its broker's publish schedule, as what is left to publish needs it.
    void OfferPublishVisit(TTagMQTT& mqtt, TMQTTBroker& broker, std::uint64_t now);
    void StoreWriteValue(const TVariant& value);
    // SetVQT's part under the field lock (held by the caller).
    void StoreVQT(const TVariant& value, std::uint16_t quality, TDateTime time);

    TTagOwner* FOwner = nullptr;
    TCompactString FOldException;
    mutable TCriticalSection FUpdateEventSection;
    mutable TCriticalSection FFieldsSection;
    std::string FName = "Тег";
    std::string FItemName;
    TCompactString FDescription;
    TVariant FValue;
    TVariant FOldValue;
    TVariant FWriteValue = TVariant::Null();
    std::uint16_t FQuality = 0;
    std::uint16_t FOldQuality = 0;
    // Small fields kept together so the tag carries no padding between them.
    TVarType FType = varWord;
    TTagAccessType FAccessType = TTagAccessType::atFull;
    bool FExceptionChange = false;
    TDateTime FUpdateTime;
    std::shared_ptr<TGroup*> FGroup;  // the group's liveness token: null inside once the group is gone
    // Set only on tags a client registered or a form shows: one pointer while unset. Made the first
    // time either is set (under FUpdateEventSection) and kept until the tag goes, so the pointer is
    // read without the lock.
    struct TEvents {
        TTagUpdateEvent Update;          // under FUpdateEventSection
        TTagTypeChangeEvent TypeChange;  // set and called on the thread of the form showing the tag
    };
    std::atomic<TEvents*> FEvents{nullptr};
    TEvents& EventsLocked();            // under FUpdateEventSection
    std::unique_ptr<TTagScale> FScale;  // null: the defaults
    std::unique_ptr<TTagMQTT> FMQTT;    // null: the defaults
    std::array<std::uint32_t, 2> FPeriod{1000, 1000};
    const std::uint64_t FIdentity = NewObjectIdentity();
};

// CloneSelf of a kind that only copies: a new tag of the same class given every setting.
template <class T>
std::unique_ptr<TTag> CloneTag(const T& self) {
    auto clone = std::make_unique<T>();
    clone->Assign(self);
    return clone;
}

// The tag's value as a Boolean: false for no tag, Null, Empty or a value that does not convert.
bool TagBool(TTag* tag);
// True only when the tag holds a value that converts to false (an Empty value counts as false).
bool TagHoldsFalse(TTag* tag);
// The client's write value of the tag, or fallback when none was written (Null or Empty).
TVariant WriteValueOr(const TTag* tag, const TVariant& fallback);

class TSimpleTag : public TTag {
public:
    std::unique_ptr<TTag> CloneSelf() const override;
};

class TDefaultValueTag : public TSimpleTag {
public:
    TDefaultValueTag() = default;
    TDefaultValueTag(const TVariant& defaultValue, bool enableDefault)
        : FDefaultValue(defaultValue), FEnableDefault(enableDefault) {}
    void Assign(const TTag& source) override;
    static const TSettingsTable<TTag>& Settings();
    const TSettingsTable<TTag>& GetSettingsTable() const override { return Settings(); }
    void SetZeroValueOnStart() override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    bool GetStartedWithDefault() const { return FStartedWithDefault; }

    TVariant FDefaultValue = TVariant::Null();
    bool FEnableDefault = false;

protected:
    // Whether this run started with the default value (one that does not convert is not taken).
    bool FStartedWithDefault = false;
};

// The tags a device makes for itself; only the name and the MQTT and OPC UA settings persist.
class TSystemTag : public TDefaultValueTag {
public:
    using TDefaultValueTag::TDefaultValueTag;
    std::unique_ptr<TTag> CloneSelf() const override;
    void Start(TTagOwner* owner, bool manual) override;
    void SaveSettings(INode& node) override;
    void LoadSettings(const TXmlNode& node) override;
    bool TakeWalkDue() override {
        return FWalkDue.load(std::memory_order_relaxed) &&
               FWalkDue.exchange(false, std::memory_order_acq_rel);
    }
    // The owner's next pass visits the tag.
    void SetWalkDue() { FWalkDue.store(true, std::memory_order_release); }

protected:
    // The device's pass visits the system tags that changed, not all of them on every pass.
    void NoteChange() override {
        if (FOwner) FOwner->SystemTagChanged(*this);
    }

private:
    std::atomic<bool> FWalkDue{true};  // the first pass visits a new tag
};

// Archive values for history reads; keeps no current value.
class THistoryTag : public TSimpleTag {
public:
    THistoryTag();
    void Start(TTagOwner* owner, bool manual) override;
    TDateTime FAdwiseTime;
};

}  // namespace orvik
