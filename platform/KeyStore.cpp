/*
 * Keeps the whole store in one text file and no copy in memory between calls. Reading methods
 * parse the file through Load and search the result; changing methods pass a function to Modify,
 * which locks, loads, applies the change and saves. Lookups go by lower-cased names, while the
 * spelling first written is stored beside them and is what reaches the file. Readers take no lock:
 * Save writes a temporary file and renames it over the old one, so a reader finds either the old
 * or the new content.
 */
#include "platform/KeyStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

#include "platform/Files.h"
#include "platform/LockFile.h"

namespace orvik::platform {

namespace {
// Changes one byte for one byte, so the result has the same length as the input; SubKeyNames
// relies on this.
std::string Lower(std::string s) {
    // Key and value names are ASCII in practice; other bytes compare as they are.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One line per entry: "[key]" opens a key, "name=value" a value; "\\", "\n", "\r", "\=" and "\]"
// escape what would break the form.
std::string Escape(const std::string& s, bool isName) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '=':
                // Only names need this, since a line is split at its first unescaped equals sign:
                // the value "/a/b=c.cfx" is written unchanged.
                out += isName ? "\\=" : "=";
                break;
            case ']':
                out += "\\]";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reverses Escape: after a backslash, n and r become the control characters and any other
// character stands for itself. A lone backslash at the end is kept.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char n = s[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Steps over each backslash together with the character after it. In a\=b=c the search for = skips
// index 2 and returns 4, which splits the line into name "a=b" and value "c".
size_t FindUnescaped(const std::string& s, char what) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
            continue;
        }
        if (s[i] == what) return i;
    }
    return std::string::npos;
}

}  // namespace

TKeyStore::TKeys TKeyStore::Load() const {
    TKeys keys;
    std::string text;
    if (ReadWholeFile(FFilePath, text) != 0) return keys;
    std::istringstream in(text);
    std::string line;
    TKey* current = nullptr;
    while (std::getline(in, line)) {
        // Accepts files with Windows line ends. A carriage return that belongs to a value is
        // stored as an escape, so it is not lost here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.front() == '[') {
            const size_t end = FindUnescaped(line, ']');
            if (end == std::string::npos) continue;
            const std::string name = Unescape(line.substr(1, end - 1));
            // Headers that differ only in case share one entry, and the first spelling stays.
            TKey& key = keys[Lower(name)];
            if (key.Name.empty()) key.Name = name;
            // Pointers to map elements stay valid when later keys are inserted.
            current = &key;
            continue;
        }
        if (!current) continue;
        const size_t eq = FindUnescaped(line, '=');
        if (eq == std::string::npos) continue;
        current->Values.emplace_back(Unescape(line.substr(0, eq)), Unescape(line.substr(eq + 1)));
    }
    return keys;
}

bool TKeyStore::Save(const TKeys& keys, std::string* error) const {
    std::ostringstream out;
    for (const auto& [lower, key] : keys) {
        out << '[' << Escape(key.Name, false) << "]\n";
        for (const auto& [name, value] : key.Values)
            out << Escape(name, true) << '=' << Escape(value, false) << '\n';
    }
    const std::string text = out.str();
    const std::string tmp = FFilePath + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from what is done and repeats a
    // call interrupted by a signal.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before close and unlink, as either may overwrite errno.
            if (error) *error = std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // Replaces the old file in one step; the fsync before it is there so that the content goes to
    // disk ahead of the new name.
    if (::rename(tmp.c_str(), FFilePath.c_str()) != 0) {
        if (error) *error = std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Runs change on freshly loaded keys and saves when it returns true. A false return means nothing
// changed: the file is left alone and the call still counts as a success.
template <typename F>
bool TKeyStore::Modify(F&& change, std::string* error) {
    // Writers of all processes take turns; a lock that cannot be had does not stop the save.
    TLockFile lock;
    lock.AcquireWaiting(FFilePath + ".lock");
    // Loading comes after the lock, because a change saved by another process in between would
    // otherwise be overwritten.
    TKeys keys = Load();
    if (!change(keys)) return true;
    return Save(keys, error);
}

// Gives nullopt when the key or the value is missing, which keeps that apart from a value stored
// as an empty string.
std::optional<std::string> TKeyStore::ReadString(const std::string& key, const std::string& name) const {
    const TKeys keys = Load();
    auto it = keys.find(Lower(key));
    if (it == keys.end()) return std::nullopt;
    const std::string lname = Lower(name);
    for (const auto& [n, v] : it->second.Values)
        if (Lower(n) == lname) return v;
    return std::nullopt;
}

bool TKeyStore::WriteString(const std::string& key, const std::string& name, const std::string& value,
                            std::string* error) {
    return Modify(
        [&](TKeys& keys) {
            TKey& k = keys[Lower(key)];
            if (k.Name.empty()) k.Name = key;
            const std::string lname = Lower(name);
            for (auto& [n, v] : k.Values)
                if (Lower(n) == lname) {
                    // Only the value is replaced; the name keeps its first spelling and its place
                    // in the order.
                    v = value;
                    return true;
                }
            k.Values.emplace_back(name, value);
            return true;
        },
        error);
}

bool TKeyStore::DeleteValue(const std::string& key, const std::string& name, std::string* error) {
    return Modify(
        [&](TKeys& keys) {
            auto it = keys.find(Lower(key));
            if (it == keys.end()) return false;
            auto& values = it->second.Values;
            const std::string lname = Lower(name);
            const auto before = values.size();
            values.erase(std::remove_if(values.begin(), values.end(),
                                        [&](const auto& p) { return Lower(p.first) == lname; }),
                         values.end());
            // The size tells whether anything was removed. The key itself stays, even with no
            // values left.
            return values.size() != before;
        },
        error);
}

bool TKeyStore::DeleteKey(const std::string& key, std::string* error) {
    return Modify(
        [&](TKeys& keys) {
            const std::string lkey = Lower(key);
            bool changed = false;
            for (auto it = keys.begin(); it != keys.end();) {
                // The backslash in the prefix marks the level: deleting "a" takes "a\b" but leaves
                // "ab".
                if (it->first == lkey || it->first.rfind(lkey + "\\", 0) == 0) {
                    it = keys.erase(it);
                    changed = true;
                } else {
                    ++it;
                }
            }
            return changed;
        },
        error);
}

bool TKeyStore::CreateKey(const std::string& key, std::string* error) {
    return Modify(
        [&](TKeys& keys) {
            // An existing key keeps its values and spelling, and the file is not rewritten.
            auto [it, added] = keys.try_emplace(Lower(key));
            if (added) it->second.Name = key;
            return added;
        },
        error);
}

bool TKeyStore::KeyExists(const std::string& key) const {
    return Load().count(Lower(key)) != 0;
}

std::vector<std::string> TKeyStore::ValueNames(const std::string& key) const {
    std::vector<std::string> names;
    const TKeys keys = Load();
    auto it = keys.find(Lower(key));
    if (it != keys.end())
        for (const auto& [n, v] : it->second.Values) names.push_back(n);
    return names;
}

// Collects the next name part of each key below the given one. The map is sorted, so those keys
// stand together from lower_bound on. For the 14-character prefix "classes\clsid\", the key
// "classes\clsid\{a}\progid" has its next backslash at 17 and yields characters 14 to 16, "{a}".
std::vector<std::string> TKeyStore::SubKeyNames(const std::string& key) const {
    std::vector<std::string> names;
    std::set<std::string> seen;
    const std::string prefix = Lower(key) + "\\";
    const TKeys keys = Load();
    for (auto it = keys.lower_bound(prefix); it != keys.end() && it->first.rfind(prefix, 0) == 0; ++it) {
        const size_t end = it->first.find('\\', prefix.size());
        // With no further backslash end is npos; the difference is still huge, so substr runs to
        // the end of the name.
        const std::string lower = it->first.substr(prefix.size(), end - prefix.size());
        if (lower.empty() || !seen.insert(lower).second) continue;
        // Offsets found in the lower-cased name fit the written one, as both have the same length.
        names.push_back(it->second.Name.substr(prefix.size(), lower.size()));
    }
    return names;
}

}  // namespace orvik::platform
