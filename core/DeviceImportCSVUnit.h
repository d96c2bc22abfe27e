#pragma once
// The device base that knows the device settings CSV file: groups, blocks and tags written as
// ";"-separated rows in the 8-bit code page and read back. Drivers add their own columns or
// sections through the virtual operations.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/DevicesUnit.h"
#include "foundation/XmlUnit.h"

namespace orvik {

namespace ImportCSVTexts {
inline constexpr const char* ExportTo = "Экспорт настроек в ";
inline constexpr const char* ImportFrom = "Импорт настроек из CSV файла";
inline constexpr const char* ExportCaption = "Экспорт настроек в CSV файл";
inline constexpr const char* ImportCaption = "Импорт настроек из CSV файла";
inline constexpr const char* CannotCreate = "Не удалось создать файл: ";
inline constexpr const char* CannotOpen = "Невозможно открыть файл - %s!";
inline constexpr const char* ErrorWithReason = "%sОшибка - %s";
inline constexpr const char* ExportError = "Ошибка экспорта: ";
inline constexpr const char* ImportError = "Ошибка импорта: ";
// The line feed before the carriage return is as users have always seen it.
inline constexpr const char* ImportHadErrors =
    "При импорте настроек возникли ошибки.\n\rПодробности можно посмотреть в логах приложения.";
inline constexpr const char* BadLine = "Ошибка импорта из csv файла, не удалось разобрать строку #%d: %s";
inline constexpr const char* RowError = "%s \"%s\"";
inline constexpr const char* NoGroup = "Отсутствует группа к которой привязан тег \"%s\"";
inline constexpr const char* TagExists = "Тег с именем \"%s\" уже существует";
// A group or tag row that gives no name: its line number and text.
inline constexpr const char* EmptyGroupName = "Пустое имя группы, строка #%d: %s";
inline constexpr const char* EmptyTagName = "Пустое имя тега, строка #%d: %s";
// A group or tag row whose name the kind's rule refuses: the line number, then the rule's reason (the
// line itself may be kilobytes long).
inline constexpr const char* NameRefused = "Строка #%d не загружена: %s";
inline constexpr const char* CloneKindMismatch = "CloneSelf did not make a device of the same kind";

inline constexpr const char* GroupsSection = "groups";
inline constexpr const char* BlocksSection = "blocks";
inline constexpr const char* TagsSection = "tags";
inline constexpr const char* GroupsHeader = "name;parent";
inline constexpr const char* TagMainHeader = "name;type;group;desc;access";
inline constexpr const char* TagScaleHeader =
    "scale;bounds;minraw;maxraw;mineu;maxeu;resmin;resmax;limtype;limsource;boundstime";
inline constexpr const char* TagMQTTHeader =
    "mqttauto;naming;topic;publish;subscribe;mqtttype;mqttformat;broker;mqttstring;sub;pub;retain;pubsuf;"
    "subsuf";
}  // namespace ImportCSVTexts

// Message boxes of work that runs off the main thread. The desktop shape sets the hook while it
// lives, before any worker starts; the box is shown on the main thread and the caller waits for it.
enum class TMessageBoxIcon { mbError, mbWarning, mbInformation };
using TMessageBoxHook =
    std::function<void(const std::string& text, const std::string& caption, TMessageBoxIcon icon)>;
void SetMessageBoxHook(TMessageBoxHook hook);
bool MessageBoxHookSet();
// Through the hook on the main dispatcher; without a hook (or a dispatcher) nothing is shown. The
// caller has logged the text already: a box never adds a second line to the log.
void ShowMessageBox(const std::string& text, const std::string& caption, TMessageBoxIcon icon);

// The open settings file: UTF-8 texts inside, Windows-1251 and CR LF line ends on disk.
class TCSVTextFile {
public:
    enum TMode { fmRead, fmAppend };
    // Raises with the system's reason when the file cannot be opened.
    TCSVTextFile(const std::string& fileName, TMode mode);
    ~TCSVTextFile();
    TCSVTextFile(const TCSVTextFile&) = delete;
    TCSVTextFile& operator=(const TCSVTextFile&) = delete;

    // One record a line: a CR or LF inside the text becomes a blank. Raises on a write error.
    void WriteLine(std::string_view text);
    bool Eof();
    // The next line without its end (CR LF, LF or CR); raises on a read error.
    std::string ReadLine();
    // Raises when written data could not be flushed.
    void Close();

private:
    std::FILE* FFile = nullptr;
    std::string FFileName;
};

class TImportCSVDevice : public TDevice {
public:
    enum class TImportResult { irOk, irRowsFailed, irAborted };

    // Each reports through device messages and message boxes; neither raises.
    void ExportTo(const std::string& fileName);
    // A file that cannot be read through leaves the device as it was; rows that fail one by one
    // are only left out.
    void ImportFrom(const std::string& fileName);

    std::string MakeTagHeader();
    virtual std::string MakeGroupsHeader() { return ImportCSVTexts::GroupsHeader; }
    virtual std::string MakeBlocksHeader() { return SBlockCSVHeader; }
    virtual std::string MakeTagMainSettingsHeaderForCSV() { return ImportCSVTexts::TagMainHeader; }
    virtual std::string MakeScaledSetingsHeaderForCSV() { return ImportCSVTexts::TagScaleHeader; }
    virtual std::string MakeMQTTTagHeaderForCSV() { return ImportCSVTexts::TagMQTTHeader; }

protected:
    virtual void MakeGroupNodeFromCSVData(const std::string& field, const std::string& value, TXmlNode node);
    virtual void ProcessBlockDataFromCSV(const std::vector<std::string>& fields,
                                         const std::vector<std::string>& values, bool& error);
    // Called when the blocks section ends.
    virtual void ProcessBlocksInfo() {}
    virtual void PostProcessDataFromCSV();
    virtual TImportResult ImportFromCSVInternal(TCSVTextFile& file);
    virtual void ExportBlocks(TCSVTextFile& file);
    virtual void ExportTags(TCSVTextFile& file);
    virtual bool CheckTagImportResultFromCSV(TTag* tag);
    virtual bool CheckTagsSectionName(const std::string& name) { return name == ImportCSVTexts::TagsSection; }
    virtual std::unique_ptr<TTag> ImportTagDataFromCSV(const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& values, bool& error,
                                                       const std::string& sectionName);
    // Replaces this device's groups, blocks and tags by those an import read into a copy. Drivers
    // that keep more of an import call this and take the rest.
    virtual void TakeImportedSettings(TImportCSVDevice& source);

    // The "tags" array: one "tag" node per user tag the filter passes (all without one), with
    // progress per tag saved.
    void SaveUserTags(INode& writer, const std::function<bool(const TTag*)>& saved = {});
    // Reads the "tags" child of the device node; a tag whose group is not there goes where
    // GroupOfLoadedTag says. Each tag goes through AddTag unless the caller hands its own adder (e.g.
    // to rebuild once at the end).
    void LoadUserTags(const TXmlNode& node, const std::function<void(TTag*)>& add = {});
    // Copies the source's user tags the filter passes into the group of the same full name here
    // (a tag without such a group is left out); the adder works as in LoadUserTags.
    void CopyUserTags(const TImportCSVDevice& source, const std::function<bool(const TTag*)>& copied,
                      const std::function<void(TTag*)>& add = {});

    void ExportToCSVInternal(TCSVTextFile& file);
    void ExportGroups(TCSVTextFile& file);
    std::unique_ptr<TCSVTextFile> OpenFileForExport(const std::string& fileName);
    std::unique_ptr<TCSVTextFile> OpenFileForImport(const std::string& fileName);
    void MakeGroupConfigNodeFromCSVData(const std::vector<std::string>& header,
                                        const std::vector<std::string>& row, TXmlNode groups);
    void ImportBlockDataFromCSV(const std::vector<std::string>& fields,
                                const std::vector<std::string>& values, bool& error);
    void ProcessTagDataFromCSV(const std::vector<std::string>& fields, const std::vector<std::string>& values,
                               bool& error, const std::string& sectionName);
};

}  // namespace orvik
