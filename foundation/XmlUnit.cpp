#include "foundation/XmlUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"

namespace orvik {

std::unique_ptr<TXmlDocument> CreateXmlDomDocument() { return std::make_unique<TXmlDocument>(); }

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

std::int64_t GetAttributeInt(const TXmlNode& node, std::string_view name, std::int64_t def) {
    if (!node) throw Exception("XML: node is not assigned");
    const char* text = AttributeText(node, std::string(name).c_str());
    long long v = 0;
    return text && TryStrToInt64(text, v) ? v : def;
}

double GetAttributeFloat(const TXmlNode& node, std::string_view name, double def) {
    const char* text = AttributeText(node, std::string(name).c_str());
    double v = 0;
    return text && TryStrToFloat(text, v) ? v : def;
}

bool GetAttributeBool(const TXmlNode& node, std::string_view name, bool def) {
    const char* found = AttributeText(node, std::string(name).c_str());
    if (!found) return def;
    std::string text = found;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "true") return true;
    if (text == "false") return false;
    double v = 0;
    return TryStrToFloat(text, v) ? v != 0 : def;
}

namespace {
void SetText(TXmlNode element, std::string_view name, std::string_view value) {
    if (!element) throw Exception("XML: no element to set attribute \"" + std::string(name) + "\" on");
    const std::string key(name);
    pugi::xml_attribute attr = element.attribute(key.c_str());
    if (!attr) attr = element.append_attribute(key.c_str());
    attr.set_value(std::string(value).c_str());
}
}  // namespace

void SetAttributeValue(TXmlNode element, std::string_view name, std::string_view value) { SetText(element, name, value); }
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
    if (!node) throw Exception("XML: node is not assigned");
    return static_cast<bool>(node.attribute(std::string(name).c_str()));
}

TXmlNode GetChildNode(TXmlNode parent, std::string_view name) {
    if (!parent) throw Exception("XML: parent node is not assigned");
    const std::string key(name);
    TXmlNode child = parent.child(key.c_str());
    if (!child) child = parent.append_child(key.c_str());
    return child;
}

TXmlNode GetChildNode(TXmlDocument&, TXmlNode parent, std::string_view name) { return GetChildNode(parent, name); }

namespace {
void Escape(std::string& out, const char* text, bool attribute) {
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;  // so that only tags end lines
            case '"':
                if (attribute) out += "&quot;"; else out += '"';
                break;
            case '\r': out += "&#13;"; break;
            case '\n':
                if (attribute) out += "&#10;"; else out += '\n';
                break;
            case '\t':
                if (attribute) out += "&#9;"; else out += '\t';
                break;
            default: out += *p;
        }
    }
}

bool IsText(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// A line break follows every tag, except where the next node is text (a break there would become
// part of the text).
void Write(std::string& out, const pugi::xml_node& node) {
    const auto breakUnlessText = [&](const pugi::xml_node& next) {
        if (!next || !IsText(next)) out += "\r\n";
    };
    switch (node.type()) {
        case pugi::node_document:
            for (auto child : node.children()) Write(out, child);
            return;
        case pugi::node_element: {
            out += '<';
            out += node.name();
            for (auto attr : node.attributes()) {
                out += ' ';
                out += attr.name();
                out += "=\"";
                Escape(out, attr.value(), true);
                out += '"';
            }
            if (!node.first_child()) {
                out += "/>";
            } else {
                out += '>';
                breakUnlessText(node.first_child());
                for (auto child : node.children()) Write(out, child);
                out += "</";
                out += node.name();
                out += '>';
            }
            breakUnlessText(node.next_sibling());
            return;
        }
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
            breakUnlessText(node.next_sibling());
            return;
        case pugi::node_declaration:
        case pugi::node_pi:
            out += "<?";
            out += node.name();
            for (auto attr : node.attributes()) {
                out += ' ';
                out += attr.name();
                out += "=\"";
                Escape(out, attr.value(), true);
                out += '"';
            }
            if (node.type() == pugi::node_pi && *node.value()) {
                out += ' ';
                out += node.value();
            }
            out += "?>";
            breakUnlessText(node.next_sibling());
            return;
        default:
            return;
    }
}
}  // namespace

std::string XmlDocumentText(const TXmlDocument& document) {
    std::string out;
    Write(out, document);
    // Trim blanks and control characters at both ends, then end the last line.
    size_t b = 0, e = out.size();
    while (b < e && static_cast<unsigned char>(out[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(out[e - 1]) <= ' ') --e;
    out = out.substr(b, e - b);
    if (!out.empty()) out += "\r\n";
    return out;
}

void SaveXMlDocumnet(const TXmlDocument& document, const std::string& fileName) {
    WriteFileAtomic(fileName, "\xEF\xBB\xBF" + XmlDocumentText(document));
}

void LoadXmlDocument(TXmlDocument& document, const std::string& fileName) {
    const pugi::xml_parse_result r = document.load_file(fileName.c_str(), pugi::parse_default, pugi::encoding_auto);
    if (!r) throw Exception(fmt::format("{}: {} (offset {})", fileName, r.description(), r.offset));
}

void LoadXmlText(TXmlDocument& document, std::string_view text) {
    const pugi::xml_parse_result r = document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) throw Exception(fmt::format("XML: {} (offset {})", r.description(), r.offset));
}

void WriteFileAtomic(const std::string& fileName, std::string_view data, unsigned mode) {
    const std::string tmp = fileName + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw Exception(fmt::format("Не удалось создать файл {}: {}", fileName, std::strerror(errno)));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Exception(fmt::format("Не удалось записать файл {}: {}", fileName, std::strerror(e)));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw Exception(fmt::format("Не удалось записать файл {}: {}", fileName, std::strerror(e)));
    }
    if (::rename(tmp.c_str(), fileName.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw Exception(fmt::format("Не удалось записать файл {}: {}", fileName, std::strerror(e)));
    }
}

}  // namespace orvik
