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
// The bytes that end a run copied as it is: those escaped, and the end of the text.
struct TXmlEscapeStops {
    bool Attribute[256] = {};
    bool Text[256] = {};
    constexpr TXmlEscapeStops() {
        for (const char c : {'\0', '&', '<', '>', '\r'})
            Attribute[static_cast<unsigned char>(c)] = Text[static_cast<unsigned char>(c)] = true;
        for (const char c : {'"', '\n', '\t'}) Attribute[static_cast<unsigned char>(c)] = true;
    }
};
constexpr TXmlEscapeStops XmlEscapeStops;

bool IsXmlBlank(char c) {
    return static_cast<unsigned char>(c) <= ' ';
}

// The text as it is made. With a file it goes out a chunk at a time, so a large configuration's
// text (tens of megabytes) is never held whole, nor copied as it grows. Blanks and control
// characters at both ends are trimmed as if the text were whole. The string is written through
// as a buffer: its first FSize bytes are the text, the rest is room.
class TXmlTextOut {
public:
    TXmlTextOut(std::string& out, TAtomicFileWriter* file)
        : FOut(out), FStart(out.size()), FSize(out.size()), FFile(file) {}
    // Room for size more bytes, to be written at the pointer and then taken with Advance.
    char* Room(std::size_t size) {
        if (FOut.size() - FSize < size) FOut.resize(std::max(FOut.size() * 2, FSize + size + 4096));
        return FOut.data() + FSize;
    }
    void Advance(const char* end) { FSize = static_cast<std::size_t>(end - FOut.data()); }
    void Put(const char* text, std::size_t size) {
        std::memcpy(Room(size), text, size);
        FSize += size;
    }
    void Put(const char* text) { Put(text, std::strlen(text)); }
    void Put(char c) {
        *Room(1) = c;
        ++FSize;
    }
    // Between nodes.
    void Pass() {
        if (FFile && FSize >= ChunkSize) Flush();
    }
    // Trims, ends the last line and writes what is left.
    void Finish() {
        TrimFront();
        FSize = TrimmedEnd();
        if (FStarted) Put("\r\n", 2);
        FOut.resize(FSize);
        if (FFile) {
            FFile->Write(FOut);
            FOut.clear();
        }
    }

private:
    static constexpr std::size_t ChunkSize = std::size_t{1} << 20;

    void Drop(std::size_t from, std::size_t count) {
        std::memmove(FOut.data() + from, FOut.data() + from + count, FSize - from - count);
        FSize -= count;
    }
    void TrimFront() {
        if (FStarted) return;
        std::size_t b = FStart;
        while (b < FSize && IsXmlBlank(FOut[b])) ++b;
        Drop(FStart, b - FStart);
        FStarted = FSize > FStart;
    }
    std::size_t TrimmedEnd() const {
        std::size_t e = FSize;
        while (e > FStart && IsXmlBlank(FOut[e - 1])) --e;
        return e;
    }
    // Blanks at the end stay: they are trimmed unless something follows them.
    void Flush() {
        TrimFront();
        const std::size_t e = TrimmedEnd();
        FFile->Write(std::string_view(FOut.data(), e));
        Drop(0, e);
        FStart = 0;
    }

    std::string& FOut;
    std::size_t FStart;     // where the document's text begins in FOut
    std::size_t FSize;      // the bytes of FOut written
    bool FStarted = false;  // something not blank has been seen
    TAtomicFileWriter* FFile;
};

// The text an escaped character is written as; empty for one that ends the text.
std::string_view XmlEntityOf(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";  // only tags end lines: a break after a ">" in a value would read back as a blank
        case '"':
            return "&quot;";
        case '\r':
            return "&#13;";
        case '\n':
            return "&#10;";
        case '\t':
            return "&#9;";
        default:
            return {};
    }
}

void Escape(TXmlTextOut& out, const char* text, const bool (&stops)[256]) {
    const char* p = text;
    for (;;) {
        // Runs of characters that stay as they are go in at once.
        const char* plain = p;
        while (!stops[static_cast<unsigned char>(*p)]) ++p;
        out.Put(plain, static_cast<std::size_t>(p - plain));
        if (*p == '\0') return;
        const std::string_view entity = XmlEntityOf(*p++);
        out.Put(entity.data(), entity.size());
    }
}

bool IsText(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// A line break follows every tag, except where the next node is text (a break there would become
// part of the text).
void BreakUnlessText(TXmlTextOut& out, const pugi::xml_node& next) {
    if (!next || !IsText(next)) out.Put("\r\n", 2);
}

// Names and values are short and most values need no escape: an attribute goes in with one check
// for room and is copied by the loops that look for its ends (a library call per text costs more
// than the text); a longer one goes on the general way.
void WriteAttributes(TXmlTextOut& out, const pugi::xml_node& node) {
    constexpr std::size_t Short = 64;
    const bool(&stops)[256] = XmlEscapeStops.Attribute;
    for (pugi::xml_attribute attr = node.first_attribute(); attr; attr = attr.next_attribute()) {
        const char* name = attr.name();
        const char* value = attr.value();
        char* p = out.Room(2 * Short + 4);
        *p++ = ' ';
        std::size_t i = 0;
        for (char c; i < Short && (c = name[i]) != '\0'; ++i) p[i] = c;
        p += i;
        if (name[i]) {
            out.Advance(p);
            out.Put(name + i);
            p = out.Room(Short + 3);
        }
        *p++ = '=';
        *p++ = '"';
        i = 0;
        for (char c; i < Short && !stops[static_cast<unsigned char>(c = value[i])]; ++i) p[i] = c;
        p += i;
        if (value[i]) {
            out.Advance(p);
            Escape(out, value + i, stops);
            p = out.Room(1);
        }
        *p++ = '"';
        out.Advance(p);
    }
}

// Everything of a node up to its children: the whole node unless it is an element with children.
void WriteOpening(TXmlTextOut& out, const pugi::xml_node& node) {
    switch (node.type()) {
        case pugi::node_element:
            out.Put('<');
            out.Put(node.name());
            WriteAttributes(out, node);
            if (!node.first_child()) {
                out.Put("/>", 2);
                BreakUnlessText(out, node.next_sibling());
            } else {
                out.Put('>');
                BreakUnlessText(out, node.first_child());
            }
            return;
        case pugi::node_pcdata:
            Escape(out, node.value(), XmlEscapeStops.Text);
            return;
        case pugi::node_cdata:
            out.Put("<![CDATA[", 9);
            out.Put(node.value());
            out.Put("]]>", 3);
            return;
        case pugi::node_comment:
            out.Put("<!--", 4);
            out.Put(node.value());
            out.Put("-->", 3);
            BreakUnlessText(out, node.next_sibling());
            return;
        case pugi::node_declaration:
        case pugi::node_pi:
            out.Put("<?", 2);
            out.Put(node.name());
            WriteAttributes(out, node);
            if (node.type() == pugi::node_pi && *node.value()) {
                out.Put(' ');
                out.Put(node.value());
            }
            out.Put("?>", 2);
            BreakUnlessText(out, node.next_sibling());
            return;
        default:
            return;
    }
}

// The closing tag of an element with children.
void WriteClosing(TXmlTextOut& out, const pugi::xml_node& node) {
    out.Put("</", 2);
    out.Put(node.name());
    out.Put('>');
    BreakUnlessText(out, node.next_sibling());
}

// Walks the tree through the nodes' own links instead of recursing, so that no depth of nesting
// can exhaust the stack.
void Write(TXmlTextOut& out, const pugi::xml_node& top) {
    pugi::xml_node node = top.first_child();
    while (node) {
        WriteOpening(out, node);
        out.Pass();
        if (node.type() == pugi::node_element && node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (!node.next_sibling()) {
            node = node.parent();
            if (!node || node == top) return;
            WriteClosing(out, node);
            out.Pass();
        }
        node = node.next_sibling();
    }
}
}  // namespace

std::string XmlDocumentText(const TXmlDocument& document) {
    std::string text;
    TXmlTextOut out(text, nullptr);
    Write(out, document);
    out.Finish();
    return text;
}

void SaveXMlDocumnet(const TXmlDocument& document, const std::string& fileName, unsigned mode) {
    TAtomicFileWriter file(fileName, mode);
    std::string chunk = "\xEF\xBB\xBF";
    TXmlTextOut out(chunk, &file);
    Write(out, document);
    out.Finish();
    file.Commit();
}

namespace {
// ` name="value"` at p, the value escaped as Escape writes it; the end. At most
// AttributeTextBound bytes.
char* WriteAttributeText(char* p, std::string_view name, std::string_view value) {
    const bool(&stops)[256] = XmlEscapeStops.Attribute;
    *p++ = ' ';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '=';
    *p++ = '"';
    for (const char c : value) {
        if (!stops[static_cast<unsigned char>(c)]) {
            *p++ = c;
            continue;
        }
        if (c == '\0') break;
        const std::string_view entity = XmlEntityOf(c);
        std::memcpy(p, entity.data(), entity.size());
        p += entity.size();
    }
    *p++ = '"';
    return p;
}

std::size_t AttributeTextBound(std::string_view name, std::string_view value) {
    return name.size() + value.size() * std::string_view("&quot;").size() + 4;
}

// One attribute of an element's text; the value as it is written.
struct TWrittenAttribute {
    std::string_view Name, Value;
    std::size_t ValueAt;  // where the value begins in the text
};

// The attribute written at offset at of the text, which is where the one before it ends; false at
// the end. The value holds no quote (it is escaped), so the next one after `="` ends it.
bool NextWrittenAttribute(std::string_view text, std::size_t& at, TWrittenAttribute& attribute) {
    if (at >= text.size()) return false;
    const std::size_t nameAt = at + 1;
    const std::size_t equals = text.find("=\"", nameAt);
    const std::size_t valueAt = equals + 2;
    const std::size_t valueEnd = text.find('"', valueAt);
    attribute = {text.substr(nameAt, equals - nameAt), text.substr(valueAt, valueEnd - valueAt), valueAt};
    at = valueEnd + 1;
    return true;
}

// Whether the text may hold the name: there it stands as ` name="`, which only the end of a value
// (where quotes are escaped) can also make up. One look for the name instead of a parse of the
// text's attributes: two names of an element may share both bits (one key of every tag does).
bool MayBeWritten(std::string_view text, std::string_view name) {
    for (std::size_t p = text.find(name, 1); p != std::string_view::npos; p = text.find(name, p + 1))
        if (text[p - 1] == ' ' && text.substr(p + name.size(), 2) == "=\"") return true;
    return false;
}

std::string UnescapedValue(std::string_view text) {
    std::string value;
    value.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            value.push_back(text[i]);
            continue;
        }
        const std::size_t end = text.find(';', i);
        if (end == std::string_view::npos) break;
        const std::string_view entity = text.substr(i, end + 1 - i);
        for (const char c : {'&', '<', '>', '"', '\r', '\n', '\t'})
            if (XmlEntityOf(c) == entity) value.push_back(c);
        i = end;
    }
    return value;
}
}  // namespace

TXmlWriteTree::TXmlWriteTree(std::string_view rootName, bool part)
    : FChunkBits(part ? 6 : 12), FBlockSize(part ? std::size_t{1} << 14 : std::size_t{1} << 20) {
    Append(NoElement, rootName);
}

TXmlWriteTree::TElement TXmlWriteTree::Append(TElement parent, std::string_view name) {
    const TElement added = FCount++;
    if ((added >> FChunkBits) == FChunks.size())
        FChunks.push_back(std::make_unique<TItem[]>(1u << FChunkBits));
    Item(added).Name = name.substr(0, name.find('\0'));
    if (parent == NoElement) return added;
    TItem& p = Item(parent);
    if (p.LastChild == NoElement)
        p.FirstChild = added;
    else
        Item(p.LastChild).Next = added;
    p.LastChild = added;
    return added;
}

TXmlWriteTree::TElement TXmlWriteTree::AppendChild(TElement parent, std::string_view name) {
    return Append(parent, name);
}

void TXmlWriteTree::AppendCopy(TElement parent, const TXmlNode& element) {
    TItem& item = Item(Append(parent, {}));
    item.Copy = FCopies.append_child("copy");
    item.Copy.append_copy(element);
}

void TXmlWriteTree::AppendTree(TElement parent, std::unique_ptr<TXmlWriteTree> tree) {
    if (!tree) return;
    FTrees.push_back(std::move(tree));
    Item(Append(parent, {})).Tree = static_cast<std::uint32_t>(FTrees.size());
}

char* TXmlWriteTree::Room(TItem& item, std::size_t size) {
    const auto last = static_cast<std::uint32_t>(FBlocks.size() - 1);
    const bool atEnd =
        !FBlocks.empty() && item.Size > 0 && item.Block == last && item.At + item.Size == FBlocks[last].Used;
    if (atEnd && FBlocks[last].Size - FBlocks[last].Used >= size)
        return FBlocks[last].Data.get() + FBlocks[last].Used;
    const std::size_t need = item.Size + size;
    if (FBlocks.empty() || FBlocks.back().Size - FBlocks.back().Used < need) {
        const std::size_t blockSize = std::max(FBlockSize, need);
        FBlocks.push_back({std::make_unique_for_overwrite<char[]>(blockSize), blockSize, 0});
    }
    TBlock& block = FBlocks.back();
    char* to = block.Data.get() + block.Used;
    if (item.Size > 0) std::memcpy(to, TextOf(item).data(), item.Size);
    item.Block = static_cast<std::uint32_t>(FBlocks.size() - 1);
    item.At = block.Used;
    block.Used += item.Size;
    return to + item.Size;
}

void TXmlWriteTree::Grow(TItem& item, std::size_t written) {
    item.Size += written;
    FBlocks[item.Block].Used += written;
}

void TXmlWriteTree::SetAttribute(TElement element, std::string_view name, std::string_view value) {
    TItem& item = Item(element);
    if (item.Names.MayHold(name) && MayBeWritten(TextOf(item), name)) {
        const std::string_view text = TextOf(item);
        std::size_t at = 0;
        for (TWrittenAttribute a; NextWrittenAttribute(text, at, a);) {
            if (a.Name != name) continue;
            // The text again with the new value, at the end of the last block.
            std::string replaced(text.substr(0, a.ValueAt - name.size() - 3));
            std::string attribute(AttributeTextBound(name, value), '\0');
            attribute.resize(static_cast<std::size_t>(WriteAttributeText(attribute.data(), name, value) -
                                                      attribute.data()));
            replaced += attribute;
            replaced += text.substr(at);
            item.Size = 0;
            std::memcpy(Room(item, replaced.size()), replaced.data(), replaced.size());
            Grow(item, replaced.size());
            return;
        }
    }
    item.Names.Add(name);
    char* p = Room(item, AttributeTextBound(name, value));
    Grow(item, static_cast<std::size_t>(WriteAttributeText(p, name, value) - p));
}

void TXmlWriteTree::BuildDocument(TXmlDocument& document, std::vector<TXmlNode>& nodes) const {
    nodes.assign(FCount, TXmlNode());
    nodes[Root] = document.append_child(Item(Root).Name.c_str());
    // A child is made after its parent, so each element's node is there before its children's.
    for (TElement e = 0; e < FCount; ++e) {
        const TItem& item = Item(e);
        const std::string_view text = item.Size > 0 ? TextOf(item) : std::string_view();
        std::size_t at = 0;
        for (TWrittenAttribute a; NextWrittenAttribute(text, at, a);)
            nodes[e].append_attribute(std::string(a.Name).c_str()).set_value(UnescapedValue(a.Value).c_str());
        for (TElement c = item.FirstChild; c != NoElement; c = Item(c).Next) {
            const TItem& child = Item(c);
            if (child.Copy) {
                nodes[c] = nodes[e].append_copy(child.Copy.first_child());
            } else if (child.Tree) {
                TXmlDocument part;
                std::vector<TXmlNode> partNodes;
                FTrees[child.Tree - 1]->BuildDocument(part, partNodes);
                nodes[c] = nodes[e].append_copy(part.first_child());
            } else {
                nodes[c] = nodes[e].append_child(child.Name.c_str());
            }
        }
    }
}

// The walk Write makes of a DOM, with a stack of the open elements instead of parent links.
template <class Out>
void TXmlWriteTree::WriteTo(Out& out) const {
    std::vector<TElement> open;
    TElement e = Root;
    for (;;) {
        const TItem& item = Item(e);
        if (item.Copy) {
            Write(out, item.Copy);
        } else if (item.Tree) {
            FTrees[item.Tree - 1]->WriteTo(out);
        } else {
            out.Put('<');
            out.Put(item.Name.data(), item.Name.size());
            if (item.Size > 0) out.Put(TextOf(item).data(), item.Size);
            if (item.FirstChild != NoElement) {
                out.Put(">\r\n", 3);
                out.Pass();
                open.push_back(e);
                e = item.FirstChild;
                continue;
            }
            out.Put("/>\r\n", 4);
        }
        out.Pass();
        while (Item(e).Next == NoElement) {
            if (open.empty()) return;
            e = open.back();
            open.pop_back();
            out.Put("</", 2);
            out.Put(Item(e).Name.data(), Item(e).Name.size());
            out.Put(">\r\n", 3);
            out.Pass();
        }
        e = Item(e).Next;
    }
}

void TXmlWriteTree::Save(const std::string& fileName, unsigned mode) const {
    TAtomicFileWriter file(fileName, mode);
    std::string chunk = "\xEF\xBB\xBF";
    TXmlTextOut out(chunk, &file);
    WriteTo(out);
    out.Finish();
    file.Commit();
}

std::string TXmlWriteTree::Text() const {
    std::string text;
    TXmlTextOut out(text, nullptr);
    WriteTo(out);
    out.Finish();
    return text;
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

TAtomicFileWriter::TAtomicFileWriter(const std::string& fileName, unsigned mode)
    : FFileName(fileName), FTemporary(fileName + TempInfix + std::to_string(platform::CurrentProcessId())) {
    RemoveStaleTemporaries(fileName);
    if (const int e = platform::CreateFile(FTemporary, {.Mode = mode}, FFd)) {
        FFd = -1;
        throw Exception(fmt::format(CreateFileErrorText, fileName, std::strerror(e)));
    }
}

TAtomicFileWriter::~TAtomicFileWriter() {
    if (FFd < 0) return;
    platform::CloseFile(FFd);
    std::error_code ignored;
    std::filesystem::remove(FTemporary, ignored);
}

void TAtomicFileWriter::Fail(int code) {
    if (FFd >= 0) platform::CloseFile(std::exchange(FFd, -1));
    std::error_code ignored;
    std::filesystem::remove(FTemporary, ignored);
    throw Exception(fmt::format(WriteFileErrorText, FFileName, std::strerror(code)));
}

void TAtomicFileWriter::Write(std::string_view data) {
    std::size_t done = 0;
    if (const int e = platform::WriteAll(FFd, data, done)) Fail(e);
}

void TAtomicFileWriter::Commit() {
    if (const int e = platform::SyncFile(FFd)) Fail(e);
    if (const int e = platform::CloseFile(std::exchange(FFd, -1))) Fail(e);
    std::error_code renameError;
    std::filesystem::rename(FTemporary, FFileName, renameError);
    if (renameError) Fail(renameError.value());
}

void WriteFileAtomic(const std::string& fileName, std::string_view data, unsigned mode) {
    TAtomicFileWriter file(fileName, mode);
    file.Write(data);
    file.Commit();
}

}  // namespace orvik
