#pragma once
// The list columns of the main window: one column list per device kind, each serving a set of
// device types with its default columns, and the user's order, widths and visibility kept in
// view.xml of the data folder. No Qt; main thread only.
#include <bitset>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/DeviceTypes.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace ViewSettingsTexts {
inline constexpr const char* LoadError = "Ошибка при чтении настроек внешнего вида: %s";
inline constexpr const char* SectionError = "Ошибка загрузки настроек отображения устройства типа \"%s\": %s";
inline constexpr const char* SaveError = "Ошибка при сохранении настроек внешнего вида: %s";
inline constexpr const char* NoRoot = "Нет элемента \"root\"";
inline constexpr const char* NotBoolean = "'%s' is not a valid boolean value";
}  // namespace ViewSettingsTexts

// In which mode a column can appear.
enum TDeviceColumnViewMode : std::uint8_t {
    dcvmRun,   // only while polling runs
    dcvmEdit,  // only while polling is stopped
    dcvmBoth,
};

struct TDeviceColumn {
    std::string Name;          // caption
    std::string PropertyName;  // the listed object's property; the element name in view.xml
    std::uint16_t Width = 0;
    bool Visible = false;
    TDeviceColumnViewMode ViewMode = dcvmBoth;
    bool ConfigProtected = false;  // hidden while the configuration is locked and protected
    bool operator==(const TDeviceColumn&) const = default;
};

using TDeviceTypeSet = std::bitset<DeviceTypesCount>;

// A default column as the data table gives it.
struct TColumnDef {
    const char* Name;
    const char* PropertyName;
    TDeviceColumnViewMode ViewMode;
    bool ConfigProtected;
    bool Visible;
    std::uint16_t Width;
};

// What a list starts with before its own columns.
enum class TColumnsBase : std::uint8_t {
    Plain,         // the common tag columns
    WithChannels,  // the common tag columns and the two channel period columns
    OwnOnly,       // nothing: the device list of a device group
};

// One row of the column lists' table.
struct TColumnsListDef {
    const char* ClassName;
    TColumnsBase Base;
    const char* Section;
    std::span<const TDeviceType> Types;
    std::span<const TColumnDef> OwnColumns;
};

// The data table, in the order that decides which list serves a type.
std::span<const TColumnsListDef> ColumnsListDefs();
std::span<const TColumnDef> CommonTagColumns();
std::span<const TColumnDef> ChannelPeriodColumns();

// The columns of one device kind, in display order. Built by Create, it holds every one of its
// default columns exactly once; a load only reorders them and changes widths and visibility.
class TDeviceColumnsList {
public:
    // The list of the row's class, with its default columns.
    static std::unique_ptr<TDeviceColumnsList> Create(const TColumnsListDef& def);
    virtual ~TDeviceColumnsList() = default;
    TDeviceColumnsList(const TDeviceColumnsList&) = delete;
    TDeviceColumnsList& operator=(const TDeviceColumnsList&) = delete;

    // Appends the default columns.
    virtual void InitializeColumns();
    TDeviceColumn* CreateColumn(std::string name, std::string propertyName, std::uint16_t width, bool visible,
                                bool configProtected, TDeviceColumnViewMode viewMode);
    int GetCount() const { return static_cast<int>(FColumns.size()); }
    // Null out of range.
    TDeviceColumn* GetItem(int index) const;
    // Copies the other list's columns into this one's, position by position.
    void Assign(const TDeviceColumnsList& other);
    // Reads one section element. An error stops the section (logged, not raised); the columns not read
    // yet follow in their order, so the list stays complete.
    void LoadSettings(const TXmlNode& section);
    // Writes every column into the section element.
    void SaveSettings(TXmlNode section) const;

    const std::string& GetSection() const { return FSection; }
    const TDeviceTypeSet& GetDevicesTypes() const { return FDevicesTypes; }

protected:
    explicit TDeviceColumnsList(const TColumnsListDef& def);
    void AddColumns(std::span<const TColumnDef> columns);
    const TColumnsListDef& Def() const { return FDef; }

private:
    const TColumnsListDef& FDef;
    TDeviceTypeSet FDevicesTypes;
    std::vector<std::unique_ptr<TDeviceColumn>> FColumns;  // owned; their addresses stay through loads
    std::string FSection;
};

// A list of devices that work over channels: the channel period columns follow the common ones.
class TDeviceWithChannelsColumnsList : public TDeviceColumnsList {
public:
    void InitializeColumns() override;

private:
    friend class TDeviceColumnsList;
    explicit TDeviceWithChannelsColumnsList(const TColumnsListDef& def) : TDeviceColumnsList(def) {}
};

// Every column list of the program, in the table's order.
class TAppViewSettings {
public:
    TAppViewSettings();
    TAppViewSettings(const TAppViewSettings&) = delete;
    TAppViewSettings& operator=(const TAppViewSettings&) = delete;

    // Appends the lists of the table.
    void FillList();
    int GetCount() const { return static_cast<int>(FList.size()); }
    TDeviceColumnsList* GetList(int index) const { return FList.at(static_cast<std::size_t>(index)).get(); }
    // The first list that serves the type; null for a type in no list.
    TDeviceColumnsList* GetItem(TDeviceType type) const;
    // Copies the other settings' lists into these, list by list, column by column.
    void Assign(const TAppViewSettings& other);
    // Reads view.xml when it exists; errors are logged, the lists keep defaults where it says nothing.
    void LoadSettings();
    // Writes view.xml, keeping other children of "root"; errors are logged, never raised.
    void SaveSettings() const;

private:
    std::vector<std::unique_ptr<TDeviceColumnsList>> FList;  // owned
};

// The desktop program's settings (null in the service and before the windows exist). Not owned.
TAppViewSettings* AppViewSettings();
void SetAppViewSettings(TAppViewSettings* settings);

}  // namespace orvik
