#pragma once
// A small registry stand-in: keys ("Software\orvik\LastFiles") holding named string values, kept in
// one text file and rewritten atomically. Key and value names compare without regard to case.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvik::platform {

class TKeyStore {
public:
    explicit TKeyStore(std::string filePath) : FFilePath(std::move(filePath)) {}

    // Each call reads the file afresh (another process may have written it); writers hold a
    // lock file beside it while they read, change and rename.
    std::optional<std::string> ReadString(const std::string& key, const std::string& name) const;
    bool WriteString(const std::string& key, const std::string& name, const std::string& value,
                     std::string* error = nullptr);
    bool DeleteValue(const std::string& key, const std::string& name, std::string* error = nullptr);
    bool DeleteKey(const std::string& key, std::string* error = nullptr);  // and its sub-keys
    // A key with no values (a registry key that only marks something by its presence).
    bool CreateKey(const std::string& key, std::string* error = nullptr);
    bool KeyExists(const std::string& key) const;
    std::vector<std::string> ValueNames(const std::string& key) const;
    // The names of the key's direct sub-keys as first written, each once; a sub-key counts also when
    // only keys below it were written.
    std::vector<std::string> SubKeyNames(const std::string& key) const;
    const std::string& GetFilePath() const { return FFilePath; }

private:
    struct TKey {
        std::string Name;                                         // as first written
        std::vector<std::pair<std::string, std::string>> Values;  // in write order
    };
    using TKeys = std::map<std::string, TKey>;  // by lower-cased name
    TKeys Load() const;
    bool Save(const TKeys& keys, std::string* error) const;
    template <typename F>
    bool Modify(F&& change, std::string* error);

    std::string FFilePath;
};

}  // namespace orvik::platform
