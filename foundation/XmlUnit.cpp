#include "foundation/XmlUnit.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/XmlCursor.h"
#include "platform/Files.h"
#include "platform/HostInfo.h"

namespace orvik {

namespace {
constexpr const char* NotRegularText = "не является обычным файлом";
constexpr const char* NoElementText = "XML: no element to set attribute \"{}\" on";
constexpr const char* NodeNotAssignedText = "XML: node is not assigned";
constexpr const char* ParentNotAssignedText = "XML: parent node is not assigned";
constexpr const char* FileParseErrorText = "{}: {} (offset {})";
constexpr const char* TextParseErrorText = "XML: {} (offset {})";
constexpr const char* CreateFileErrorText = "Не удалось создать файл {}: {}";
constexpr const char* WriteFileErrorText = "Не удалось записать файл {}: {}";
}  // namespace

std::unique_ptr<TXmlDocument> CreateXmlDomDocument() {
    return std::make_unique<TXmlDocument>();
}

std::string GetAttributeValue(const TXmlNode& node, std::string_view name, std::string_view def) {
    if (!node) return std::string(def);
    const pugi::xml_attribute attr = node.attribute(std::string(name).c_str());
    if (!attr) return std::string(def);
    return attr.value();
}

const char* AttributeText(const TXmlNode& node, const char* name) {
    if (!node) return nullptr;
    const pugi::xml_attribute attr = node.attribute(name);
    return attr ? attr.value() : nullptr;
}

std::int64_t AttributeTextInt(const char* text, std::int64_t def) {
    long long v = 0;
    return text && TryStrToInt64(text, v) ? v : def;
}

double AttributeTextFloat(const char* text, double def) {
    double v = 0;
    return text && TryStrToFloat(text, v) ? v : def;
}

bool AttributeTextBool(const char* found, bool def) {
    if (!found) return def;
    if (EqualsIgnoreCaseAscii(found, "true")) return true;
    if (EqualsIgnoreCaseAscii(found, "false")) return false;
    double v = 0;
    return TryStrToFloat(LowerAscii(found), v) ? v != 0 : def;
}

std::int64_t GetAttributeInt(const TXmlNode& node, std::string_view name, std::int64_t def) {
    return AttributeTextInt(AttributeText(node, std::string(name).c_str()), def);
}

std::uint32_t GetAttributeCardinal(const TXmlNode& node, std::string_view name, std::uint32_t def) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(GetAttributeInt(node, name, def), 0, 0xFFFFFFFFll));
}

double GetAttributeFloat(const TXmlNode& node, std::string_view name, double def) {
    return AttributeTextFloat(AttributeText(node, std::string(name).c_str()), def);
}

bool GetAttributeBool(const TXmlNode& node, std::string_view name, bool def) {
    return AttributeTextBool(AttributeText(node, std::string(name).c_str()), def);
}

namespace {
void SetText(TXmlNode element, std::string_view name, std::string_view value) {
    if (!element) throw Exception(fmt::format(NoElementText, name));
    const std::string key(name);
    pugi::xml_attribute attr = element.attribute(key.c_str());
    if (!attr) attr = element.append_attribute(key.c_str());
    attr.set_value(std::string(value).c_str());
}
}  // namespace

void SetAttributeValue(TXmlNode element, std::string_view name, std::string_view value) {
    SetText(element, name, value);
}
void SetAttributeValue(TXmlNode element, std::string_view name, const char* value) {
    SetText(element, name, value ? value : "");
}
void SetAttributeValue(TXmlNode element, std::string_view name, const std::string& value) {
    SetText(element, name, value);
}
void SetAttributeValue(TXmlNode element, std::string_view name, std::int64_t value) {
    SetText(element, name, std::to_string(value));
}
void SetAttributeValue(TXmlNode element, std::string_view name, int value) {
    SetText(element, name, std::to_string(value));
}
void SetAttributeValue(TXmlNode element, std::string_view name, unsigned value) {
    SetText(element, name, std::to_string(value));
}
void SetAttributeValue(TXmlNode element, std::string_view name, double value) {
    SetText(element, name, FloatToStr(value));
}
void SetAttributeValue(TXmlNode element, std::string_view name, bool value) {
    SetText(element, name, value ? "True" : "False");
}

bool IsAttributeExists(const TXmlNode& node, std::string_view name) {
    if (!node) throw Exception(NodeNotAssignedText);
    return static_cast<bool>(node.attribute(std::string(name).c_str()));
}

TXmlNode GetChildNode(TXmlNode parent, std::string_view name) {
    if (!parent) throw Exception(ParentNotAssignedText);
    const std::string key(name);
    TXmlNode child = parent.child(key.c_str());
    if (!child) child = parent.append_child(key.c_str());
    return child;
}

TXmlNode GetChildNode(TXmlDocument&, TXmlNode parent, std::string_view name) {
    return GetChildNode(parent, name);
}

std::vector<TXmlNode> ChildElements(const TXmlNode& parent) {
    std::vector<TXmlNode> out;
    for (TXmlNode child : parent.children())
        if (child.type() == pugi::node_element) out.push_back(child);
    return out;
}

namespace {
void Escape(std::string& out, const char* text, bool attribute) {
    for (const char* p = text; *p; ++p) {
        // Runs of characters that stay as they are go in at once.
        const char* plain = p;
        while (*p && *p != '&' && *p != '<' && *p != '>' && *p != '"' && *p != '\r' && *p != '\n' &&
               *p != '\t')
            ++p;
        out.append(plain, static_cast<std::size_t>(p - plain));
        if (!*p) return;
        switch (*p) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;  // so that only tags end lines
            case '"':
                if (attribute)
                    out += "&quot;";
                else
                    out += '"';
                break;
            case '\r':
                out += "&#13;";
                break;
            case '\n':
                if (attribute)
                    out += "&#10;";
                else
                    out += '\n';
                break;
            case '\t':
                if (attribute)
                    out += "&#9;";
                else
                    out += '\t';
                break;
            default:
                out += *p;
        }
    }
}

bool IsText(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// A line break follows every tag, except where the next node is text (a break there would become
// part of the text).
void BreakUnlessText(std::string& out, const pugi::xml_node& next) {
    if (!next || !IsText(next)) out += "\r\n";
}

void WriteAttributes(std::string& out, const pugi::xml_node& node) {
    for (auto attr : node.attributes()) {
        out += ' ';
        out += attr.name();
        out += "=\"";
        Escape(out, attr.value(), true);
        out += '"';
    }
}

// Everything of a node up to its children: the whole node unless it is an element with children.
void WriteOpening(std::string& out, const pugi::xml_node& node) {
    switch (node.type()) {
        case pugi::node_element:
            out += '<';
            out += node.name();
            WriteAttributes(out, node);
            if (!node.first_child()) {
                out += "/>";
                BreakUnlessText(out, node.next_sibling());
            } else {
                out += '>';
                BreakUnlessText(out, node.first_child());
            }
            return;
        case pugi::node_pcdata:
            Escape(out, node.value(), false);
            return;
        case pugi::node_cdata:
            out += "<![CDATA[";
            out += node.value();
            out += "]]>";
            return;
        case pugi::node_comment:
            out += "<!--";
            out += node.value();
            out += "-->";
            BreakUnlessText(out, node.next_sibling());
            return;
        case pugi::node_declaration:
        case pugi::node_pi:
            out += "<?";
            out += node.name();
            WriteAttributes(out, node);
            if (node.type() == pugi::node_pi && *node.value()) {
                out += ' ';
                out += node.value();
            }
            out += "?>";
            BreakUnlessText(out, node.next_sibling());
            return;
        default:
            return;
    }
}

// The closing tag of an element with children.
void WriteClosing(std::string& out, const pugi::xml_node& node) {
    out += "</";
    out += node.name();
    out += '>';
    BreakUnlessText(out, node.next_sibling());
}

// Walks the tree through the nodes' own links instead of recursing, so that no depth of nesting
// can exhaust the stack.
void Write(std::string& out, const pugi::xml_node& top) {
    pugi::xml_node node = top.first_child();
    while (node) {
        WriteOpening(out, node);
        if (node.type() == pugi::node_element && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (!node.next_sibling()) {
            node = node.parent();
            if (!node || node == top) return;
            WriteClosing(out, node);
        }
        node = node.next_sibling();
    }
}
}  // namespace

namespace {
// The document's text after what out holds already (a BOM), trimmed in place: a large
// configuration's text is tens of megabytes, made once and never copied.
void AppendDocumentText(std::string& out, const TXmlDocument& document) {
    const std::size_t start = out.size();
    Write(out, document);
    // Trim blanks and control characters at both ends, then end the last line.
    std::size_t b = start, e = out.size();
    while (b < e && static_cast<unsigned char>(out[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(out[e - 1]) <= ' ') --e;
    out.erase(e);
    out.erase(start, b - start);
    if (out.size() > start) out += "\r\n";
}
}  // namespace

std::string XmlDocumentText(const TXmlDocument& document) {
    std::string out;
    AppendDocumentText(out, document);
    return out;
}

void SaveXMlDocumnet(const TXmlDocument& document, const std::string& fileName) {
    std::string out = "\xEF\xBB\xBF";
    AppendDocumentText(out, document);
    WriteFileAtomic(fileName, out);
}

void LoadXmlDocument(TXmlDocument& document, const std::string& fileName) {
    std::string data;
    if (const TFileReadError error =
            ReadRegularFile(fileName, std::numeric_limits<std::uint64_t>::max(), data))
        throw Exception(
            fmt::format("{}: {}", fileName,
                        error.Kind == TFileReadError::System ? std::strerror(error.Code) : NotRegularText));
    const pugi::xml_parse_result r =
        document.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) throw Exception(fmt::format(FileParseErrorText, fileName, r.description(), r.offset));
}

void LoadXmlText(TXmlDocument& document, std::string_view text) {
    const pugi::xml_parse_result r =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) throw Exception(fmt::format(TextParseErrorText, r.description(), r.offset));
}

namespace {
constexpr const char* TempInfix = ".tmp";
}  // namespace

// Only a process that is gone can no longer be writing its temporary file. A live process (of any
// owner) may still be saving, and is left alone.
std::vector<std::string> RemoveStaleTemporaries(const std::string& fileName) {
    std::vector<std::string> removed;
    const std::size_t slash = fileName.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : fileName.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? fileName : fileName.substr(slash + 1)) + TempInfix;
    std::error_code listError;
    std::filesystem::directory_iterator dir(folder, listError);
    const long self = platform::CurrentProcessId();
    for (; !listError && dir != std::filesystem::directory_iterator(); dir.increment(listError)) {
        const std::string entry = dir->path().filename().string();
        const std::string_view name(entry);
        if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view digits = name.substr(prefix.size());
        long long pid = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 ||
            pid > std::numeric_limits<std::int32_t>::max() || pid == self)
            continue;
        if (platform::ProcessExists(static_cast<long>(pid))) continue;
        const std::string path = (folder == "/" ? "" : folder) + "/" + std::string(name);
        // Not through a link: only our own temporary file is removed.
        std::error_code statError;
        if (std::filesystem::symlink_status(path, statError).type() == std::filesystem::file_type::regular &&
            std::filesystem::remove(path, statError))
            removed.push_back(path);
    }
    return removed;
}

namespace {

TFileReadError KindError(const platform::TFileStatus& status, std::uint64_t maxSize) {
    TFileReadError error;
    switch (status.Kind) {
        case platform::TFileKind::Regular:
            if (status.Size > maxSize) {
                error.Kind = TFileReadError::TooLarge;
                error.Size = status.Size;
            }
            break;
        case platform::TFileKind::Directory:
            error.Kind = TFileReadError::Directory;
            break;
        case platform::TFileKind::Fifo:
            error.Kind = TFileReadError::Fifo;
            break;
        case platform::TFileKind::Device:
            error.Kind = TFileReadError::Device;
            break;
        case platform::TFileKind::Socket:
            error.Kind = TFileReadError::Socket;
            break;
        case platform::TFileKind::Other:
            error.Kind = TFileReadError::OtherKind;
            break;
    }
    return error;
}

TFileReadError SystemError(int code) {
    TFileReadError error;
    error.Kind = TFileReadError::System;
    error.Code = code;
    return error;
}
}  // namespace

TFileReadError CheckRegularFile(const std::string& fileName, std::uint64_t maxSize) {
    platform::TFileStatus status;
    if (const int code = platform::GetFileStatus(fileName, status)) return SystemError(code);
    return KindError(status, maxSize);
}

TFileReadError ReadRegularFile(const std::string& fileName, std::uint64_t maxSize, std::string& data) {
    data.clear();
    if (const TFileReadError error = CheckRegularFile(fileName, maxSize)) return error;
    // The path may have been replaced since: the open does not wait (a FIFO or a terminal put there
    // now) and what was opened is checked again.
    int fd = -1;
    if (const int code = platform::OpenForReading(fileName, fd)) return SystemError(code);
    platform::TFileStatus status;
    const int statCode = platform::GetFileStatus(fd, status);
    TFileReadError error = statCode != 0 ? SystemError(statCode) : KindError(status, maxSize);
    if (!error) {
        data.reserve(static_cast<std::size_t>(status.Size));
        char buffer[65536];
        for (;;) {
            std::size_t n = 0;
            if (const int code = platform::ReadSome(fd, buffer, sizeof buffer, n)) {
                error = SystemError(code);
                break;
            }
            if (n == 0) break;
            // A file still growing is cut off at the limit, not read without end.
            if (static_cast<std::uint64_t>(n) > maxSize - data.size()) {
                error.Kind = TFileReadError::TooLarge;
                error.Size = data.size() + static_cast<std::uint64_t>(n);
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    platform::CloseFile(fd);
    if (error) data.clear();
    return error;
}

void WriteFileAtomic(const std::string& fileName, std::string_view data, unsigned mode) {
    RemoveStaleTemporaries(fileName);
    const std::string tmp = fileName + TempInfix + std::to_string(platform::CurrentProcessId());
    int fd = -1;
    if (const int e = platform::CreateFile(tmp, {.Mode = mode}, fd))
        throw Exception(fmt::format(CreateFileErrorText, fileName, std::strerror(e)));
    const auto fail = [&](int e) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        throw Exception(fmt::format(WriteFileErrorText, fileName, std::strerror(e)));
    };
    std::size_t done = 0;
    if (const int e = platform::WriteAll(fd, data, done)) {
        platform::CloseFile(fd);
        fail(e);
    }
    if (const int e = platform::SyncFile(fd)) {
        platform::CloseFile(fd);
        fail(e);
    }
    if (const int e = platform::CloseFile(fd)) fail(e);
    std::error_code renameError;
    std::filesystem::rename(tmp, fileName, renameError);
    if (renameError) fail(renameError.value());
}

}  // namespace orvik
