#pragma once
// The OPC UA certificate store as the certificates dialog works on it: the files of the trusted and
// the untrusted folder, adding a file to the trusted one, moving files between the two and deleting
// them. Every action takes effect on disk at once and reloads the lists it touched. No Qt.
#include <cstddef>
#include <string>
#include <vector>

namespace orvik {

class IFileDialogs;
class IMessages;

namespace CertificateTexts {
inline constexpr const char* Caption = "Управление сертификатами";
inline constexpr const char* TrustedGroup = " Доверенные ";
inline constexpr const char* UntrustedGroup = " Недоверенные ";
inline constexpr const char* Column = "Сертификат";
inline constexpr const char* Add = "Добавить сертификат";
inline constexpr const char* ToUntrustedHint = "Переместить в список недоверенных";
inline constexpr const char* ToTrustedHint = "Переместить в список доверенных";
inline constexpr const char* Delete = "Удалить";
inline constexpr const char* ToUntrustedItem = "В список недоверенных";
inline constexpr const char* ToTrustedItem = "В список доверенных";
inline constexpr const char* Filter = "certificates|*.der;*.pem";
inline constexpr const char* Missing = "Файл \"%s\" не существует";
inline constexpr const char* AddOverwrite = "Файл c именем \"%s\" уже существует, перезаписать?";
inline constexpr const char* MoveOverwrite = "Файл %s уже существует. Перезаписать?";
inline constexpr const char* MoveError = "Ошибка перемещения сертификата \"%s\": %s";
inline constexpr const char* DeleteOne = "Вы действительно хотите удалить сертификат \"%s\"?";
inline constexpr const char* DeleteMany = "Вы действительно хотите удалить выбранные сертификаты?";
inline constexpr const char* DeleteError = "Ошибка удаления сертификата \"%s\": %s";
}  // namespace CertificateTexts

class TCertificate {
public:
    explicit TCertificate(std::string path) : FPath(std::move(path)) {}
    const std::string& GetPath() const { return FPath; }
    std::string GetFileName() const;

private:
    std::string FPath;
};

enum class TCertificateList { clTrusted, clUntrusted };

class TCertificateStore {
public:
    // The OPC UA server's trusted and untrusted folders.
    TCertificateStore();
    TCertificateStore(const std::string& trustedPath, const std::string& untrustedPath);

    const std::string& GetPath(TCertificateList list) const;
    const std::vector<TCertificate>& Items(TCertificateList list) const;
    // Every file of the folder itself, in the order the file system gives them; a missing folder
    // lists nothing.
    void Load(TCertificateList list);
    void LoadAll();

    // Copies a chosen "*.der" or "*.pem" file into the trusted folder (asking before it replaces a
    // file of that name) and reloads it; a copy that fails is shown.
    void Add(IFileDialogs& dialogs, IMessages& messages);
    // Moves the rows' files to the other folder, in row order, asking before each replaces a file
    // there; a file that fails is logged and the next follows. Reloads both lists.
    void Move(TCertificateList from, const std::vector<std::size_t>& rows, IMessages& messages);
    // Deletes the rows' files after one question; a file that fails is logged and the next follows.
    // Reloads the list.
    void Delete(TCertificateList list, const std::vector<std::size_t>& rows, IMessages& messages);

private:
    std::vector<TCertificate>& List(TCertificateList list);

    std::string FTrustedPath;    // ends with "/"
    std::string FUntrustedPath;  // ends with "/"
    std::vector<TCertificate> FTrustedList;
    std::vector<TCertificate> FUntrustedList;
};

}  // namespace orvik
