#pragma once
// The Abak+ parameter base: an XML file naming every register of the controller by its Abak tag
// name, with address, value type and presentation. Bases live in the data folder's "xparams"
// folder, one file per version, are loaded at most once into one process-wide list, and a default
// base compiled into the program is written out when the folder holds none.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Variants.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace XParamsTexts {
inline constexpr const char* Loading = "Загрузка базы данных параметров ИВК Абак+: %s";
inline constexpr const char* LoadError = "Ошибка при загрузке базы параметров ИВК Абак+: %s";
// The first letter is a Latin C, as the message has always read.
inline constexpr const char* CreatingFolder = "Cоздание директории - \"%s\"";
inline constexpr const char* CheckingFile = "Проверка наличия файла xparams";
inline constexpr const char* BadEncoding = "неподдерживаемая кодировка \"%s\"";
inline constexpr const char* FolderName = "xparams";
inline constexpr const char* FileNameFormat = "xparams_%u.xml";
inline constexpr const char* ResourceName = "xparams";
inline constexpr const char* ResourceType = "xml";
}  // namespace XParamsTexts

// The version of the base compiled into the program.
inline constexpr std::uint16_t DefaultXParamsVersion = 42;

class TXParams;
class TMGroup;
class TSubGroup;

struct TParamOption {
    std::string Caption;
    TVariant Value;  // of the entry's type
};

class TXParam {
public:
    const std::string& GetName() const { return FName; }
    const std::string& GetTag() const { return FTag; }
    std::uint16_t GetAddress() const { return FAddress; }
    std::uint16_t GetParamType() const { return FParamType; }
    std::uint16_t GetPoint() const { return FPoint; }
    bool GetReadOnly() const { return FReadOnly; }
    TSubGroup* GetParent() const { return FParent; }
    const std::vector<std::unique_ptr<TParamOption>>& GetOptions() const { return FOptions; }

    std::string FName;              // display name
    std::string FTag;               // full Abak tag name
    std::uint16_t FAddress = 0;     // register number counted from 1
    std::uint16_t FParamType = 18;  // variant type code
    std::uint16_t FPoint = 0;       // bit mask of "bmask", register count of "string"
    TSubGroup* FParent = nullptr;   // not owned
    std::vector<std::unique_ptr<TParamOption>> FOptions;
    bool FReadOnly = false;
};

// Ordered entries; the subgroups' lists own theirs, the pickers' lists do not.
class TParamsList {
public:
    explicit TParamsList(bool ownsObjects) : FOwnsObjects(ownsObjects) {}
    ~TParamsList();
    TParamsList(const TParamsList&) = delete;
    TParamsList& operator=(const TParamsList&) = delete;

    std::size_t GetCount() const { return FItems.size(); }
    TXParam* GetItem(long index) const;  // null outside 0 .. count - 1
    void Add(TXParam* param);
    long IndexOf(const TXParam* param) const;

private:
    bool FOwnsObjects;
    std::vector<TXParam*> FItems;
};

class TSubGroup {
public:
    explicit TSubGroup(TMGroup* parent) : FParent(parent) {}
    const std::string& GetCaption() const { return FCaption; }
    std::uint16_t GetRegBase() const { return FRegBase; }
    TMGroup* GetParent() const { return FParent; }
    TParamsList& GetParams() { return FParams; }
    const TParamsList& GetParams() const { return FParams; }

    std::string FCaption;
    std::uint16_t FRegBase = 0;
    TMGroup* FParent;
    TParamsList FParams{true};
};

template <typename T>
class TOwnedList {
public:
    std::size_t GetCount() const { return FItems.size(); }
    T* GetItem(long index) const {
        return index < 0 || static_cast<std::size_t>(index) >= FItems.size() ? nullptr : FItems[index].get();
    }
    T* Add(std::unique_ptr<T> item) {
        FItems.push_back(std::move(item));
        return FItems.back().get();
    }

private:
    std::vector<std::unique_ptr<T>> FItems;
};
using TSubGroupsList = TOwnedList<TSubGroup>;

class TMGroup {
public:
    explicit TMGroup(TXParams* params) : FParams(params) {}
    const std::string& GetCaption() const { return FCaption; }
    std::uint16_t GetRegbase() const { return FRegbase; }
    std::uint16_t GetObjNum() const { return FObjNum; }
    TSubGroupsList& GetSubGroups() { return FSubGroups; }
    TXParams* GetParams() const { return FParams; }

    std::string FCaption;
    std::string FTagPreffix;
    std::uint16_t FRegbase = 0;
    std::uint16_t FObjNum = 0;
    TSubGroupsList FSubGroups;
    TXParams* FParams;
    std::string FTypeBase = "none";
};
using TMGroupsList = TOwnedList<TMGroup>;

// One loaded base.
class TXParams {
public:
    TXParams() = default;
    TXParams(const TXParams&) = delete;
    TXParams& operator=(const TXParams&) = delete;

    // Builds the base from a parsed document; raises on a value that does not convert.
    void SetDocument(std::unique_ptr<TXmlDocument> document);
    // The first entry filed under that full tag name (case-sensitive), else null.
    TXParam* GetParam(const std::string& tag) const;
    void AddParam(TXParam* param);

    std::uint16_t GetVersion() const { return FVersion; }
    const std::string& GetPath() const { return FPath; }
    TMGroupsList& GetGroups() { return FGroups; }
    std::size_t GetParamsCount() const { return FParamsCount; }
    TXmlNode GetDeviceNode() const { return FDeviceNode; }

    std::string FPath;

private:
    std::unique_ptr<TXmlDocument> FDoc;  // keeps the "device" element alive
    TXmlNode FDeviceNode;
    TMGroupsList FGroups;
    std::unordered_map<std::string, TXParam*> FParams;
    std::size_t FParamsCount = 0;  // entries filed, duplicates included
    std::uint16_t FVersion = 0;
};

// The process-wide list of loaded bases and of the versions found on disk. The download thread
// rescans while devices read, so every operation takes the list's lock; bases once added stay
// until the program ends, so their addresses may be kept.
class TXParamsList {
public:
    TXParams* Add(std::unique_ptr<TXParams> params);
    std::size_t GetCount() const;
    TXParams* GetItem(long index) const;  // null out of range
    std::size_t GetVersionsCount() const;
    std::uint16_t GetVersion(long index) const;  // 0 is the newest; 0 out of range
    std::vector<std::uint16_t> GetVersions() const;
    // Rescans the folder's "*.xml" files into the versions list, newest first.
    void GetBasesList(const std::string& folder);
    TXParams* GetXparamByVersion(std::uint16_t version) const;
    // Forgets every base and version (tests start from an empty list).
    void Clear();

    std::recursive_mutex& Lock() const { return FLock; }

private:
    mutable std::recursive_mutex FLock;
    std::vector<std::unique_ptr<TXParams>> FParamsList;
    std::vector<std::uint16_t> FVersions;
};
TXParamsList& XParamsList();

// The base folder: data folder + "/xparams" (not created here).
std::string GetXParamsPath();
// The file of a version in a folder: "<folder>/xparams_<version>.xml".
std::string XParamsFileName(const std::string& folder, std::uint16_t version);
// The version a file name gives: the trailing digits before its last four characters; none when
// there are no digits there or the number does not fit 16 bits.
bool XParamsVersionFromName(const std::string& fileName, std::uint16_t& version);

// Loads a file into a new base added to the global list; null when the file is missing (no log
// line) or cannot be loaded (logged).
TXParams* LoadXParams(const std::string& fileName);
// Builds a base from a file's bytes, read as a file on disk is; it is not added to the list.
// Raises with the reason (name leads the parser's message).
std::unique_ptr<TXParams> MakeXParamsFromText(std::string data, const std::string& name);
TXParams* LoadXParamsByVersion(std::uint16_t version);
void LoadBasesList(bool force);
// The base of the newest version on disk; null when there is none or it cannot be loaded.
TXParams* GetLastXParams();
// Makes sure a base exists (writing the compiled-in one when the folder has none) and returns the
// newest; null when not even the default base could be had.
TXParams* CheckXParams();
// Registers the compiled-in default base as the resource "xparams"/"xml".
void RegisterXParamsResource();

}  // namespace orvik
