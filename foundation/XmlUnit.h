#pragma once
// The thin layer every XML file of the system goes through: documents, attributes with defaults,
// find-or-create children, and the saved form (UTF-8 with BOM, CR LF, one tag a line).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace orvik {

using TXmlDocument = pugi::xml_document;
using TXmlNode = pugi::xml_node;

std::unique_ptr<TXmlDocument> CreateXmlDomDocument();

// The attribute's text when the node has it (an empty value stays empty); otherwise the default.
// Never raises.
std::string GetAttributeValue(const TXmlNode& node, std::string_view name, std::string_view def = {});
// The attribute's text, or null when the node or the attribute is missing: one look-up where an
// existence test and a read would make two (a large configuration reads millions of attributes).
const char* AttributeText(const TXmlNode& node, const char* name);
// Typed reads of the same text: a missing node or attribute, or a text that does not parse, gives
// the default.
std::int64_t GetAttributeInt(const TXmlNode& node, std::string_view name, std::int64_t def);
// The same number held to the unsigned 32-bit range.
std::uint32_t GetAttributeCardinal(const TXmlNode& node, std::string_view name, std::uint32_t def);
double GetAttributeFloat(const TXmlNode& node, std::string_view name, double def);
// "True"/"False" in any case, or a number (non-zero is true).
bool GetAttributeBool(const TXmlNode& node, std::string_view name, bool def);

// Sets (or replaces) the attribute. Numbers are written in the process formats.
void SetAttributeValue(TXmlNode element, std::string_view name, std::string_view value);
void SetAttributeValue(TXmlNode element, std::string_view name, const char* value);
void SetAttributeValue(TXmlNode element, std::string_view name, const std::string& value);
void SetAttributeValue(TXmlNode element, std::string_view name, std::int64_t value);
void SetAttributeValue(TXmlNode element, std::string_view name, int value);
void SetAttributeValue(TXmlNode element, std::string_view name, unsigned value);
void SetAttributeValue(TXmlNode element, std::string_view name, double value);
void SetAttributeValue(TXmlNode element, std::string_view name, bool value);  // "True"/"False"

bool IsAttributeExists(const TXmlNode& node, std::string_view name);  // raises on a null node

// The first child element of that name; created and appended when there is none. Raises on a null
// parent.
TXmlNode GetChildNode(TXmlNode parent, std::string_view name);
TXmlNode GetChildNode(TXmlDocument& document, TXmlNode parent, std::string_view name);
// The child elements in document order; comments, text and the like are passed over. Empty for a
// null parent.
std::vector<TXmlNode> ChildElements(const TXmlNode& parent);

// The document's text with a line break after every tag (never inside attribute values or text,
// where ">" is escaped), trimmed, as UTF-8 with a BOM and CR LF line ends. The file is replaced
// atomically (see TAtomicFileWriter), the text written as it is made, never held whole. Raises on
// failure.
void SaveXMlDocumnet(const TXmlDocument& document, const std::string& fileName, unsigned mode = 0660);
// The same text, as it would be written (without BOM).
std::string XmlDocumentText(const TXmlDocument& document);
// The attribute names set on an element, two bits of 256 each: a new name (nearly every one a
// save writes) is mostly told new without comparing it with each name before it (a tag has some
// thirty), and a name may have been set only where both its bits are.
class TXmlNameSet {
public:
    bool MayHold(std::string_view name) const {
        const TBits b = BitsOf(name);
        return ((FBits[b.First >> 6] >> (b.First & 63u)) & 1u) &&
               ((FBits[b.Second >> 6] >> (b.Second & 63u)) & 1u);
    }
    void Add(std::string_view name) {
        const TBits b = BitsOf(name);
        FBits[b.First >> 6] |= std::uint64_t{1} << (b.First & 63u);
        FBits[b.Second >> 6] |= std::uint64_t{1} << (b.Second & 63u);
    }
    void Clear() { FBits[0] = FBits[1] = FBits[2] = FBits[3] = 0; }

private:
    struct TBits {
        unsigned First, Second;
    };
    // One bit from the first two letters, one from the length and the last letter: no walk of the
    // name, and the keys of one element rarely share both.
    static TBits BitsOf(std::string_view name) {
        if (name.empty()) return {0, 0};
        const auto first = static_cast<unsigned char>(name.front());
        const auto second = static_cast<unsigned char>(name.size() > 1 ? name[1] : '\0');
        const auto last = static_cast<unsigned char>(name.back());
        return {(first * 31u + second) & 255u,
                (static_cast<unsigned>(name.size()) * 37u + last * 7u + first) & 255u};
    }
    std::uint64_t FBits[4] = {0, 0, 0, 0};
};

// A document made only to be written, far lighter than a DOM: an element keeps its attributes as
// the text they are written as (a large configuration's millions of attributes cost about its
// file's size and are written by copying), and elements read from a file go in as copies written
// exactly as they were read. Its text is the one SaveXMlDocumnet gives for the same document.
class TXmlWriteTree {
public:
    using TElement = std::uint32_t;
    static constexpr TElement Root = 0;

    // A part (a piece written apart to be joined into another tree) takes its memory in small steps.
    explicit TXmlWriteTree(std::string_view rootName, bool part = false);
    TXmlWriteTree(const TXmlWriteTree&) = delete;
    TXmlWriteTree& operator=(const TXmlWriteTree&) = delete;

    TElement AppendChild(TElement parent, std::string_view name);
    // Sets the attribute, replacing the value of one of that name where it stands. The value ends
    // at a zero byte, as in a DOM.
    void SetAttribute(TElement element, std::string_view name, std::string_view value);
    // Appends a copy of the element with everything in it.
    void AppendCopy(TElement parent, const TXmlNode& element);
    // Appends a tree written apart (on another thread, say) as the last child, taking it over.
    void AppendTree(TElement parent, std::unique_ptr<TXmlWriteTree> tree);

    // The same tree as a DOM under document; nodes[e] is the node of element e.
    void BuildDocument(TXmlDocument& document, std::vector<TXmlNode>& nodes) const;
    // As SaveXMlDocumnet and XmlDocumentText do for a DOM.
    void Save(const std::string& fileName, unsigned mode = 0660) const;
    std::string Text() const;

private:
    static constexpr TElement NoElement = ~TElement{0};
    struct TItem {
        std::string Name;
        TXmlNode Copy;           // for a copied element: the holder of the copy, written as it is
        std::uint32_t Tree = 0;  // for a joined tree: its place in FTrees, plus one
        // The attributes' text, ` name="value"` each, escaped as written: Size bytes of block
        // Block from At.
        std::uint32_t Block = 0;
        std::size_t At = 0, Size = 0;
        TElement FirstChild = NoElement, LastChild = NoElement, Next = NoElement;
        TXmlNameSet Names;
    };
    // Items are kept in chunks that never move; texts in blocks that never move. An element's
    // text grows where it ends a block's used part, and is moved to the end of the last block
    // when another element has been written after it.
    const unsigned FChunkBits;
    const std::size_t FBlockSize;
    struct TBlock {
        std::unique_ptr<char[]> Data;
        std::size_t Size = 0, Used = 0;
    };
    TItem& Item(TElement e) { return FChunks[e >> FChunkBits][e & ((1u << FChunkBits) - 1)]; }
    const TItem& Item(TElement e) const { return FChunks[e >> FChunkBits][e & ((1u << FChunkBits) - 1)]; }
    std::string_view TextOf(const TItem& item) const {
        return {FBlocks[item.Block].Data.get() + item.At, item.Size};
    }
    TElement Append(TElement parent, std::string_view name);
    // Room for size more bytes after the element's text; Grow then takes those written.
    char* Room(TItem& item, std::size_t size);
    void Grow(TItem& item, std::size_t written);
    template <class Out>
    void WriteTo(Out& out) const;

    std::vector<std::unique_ptr<TItem[]>> FChunks;
    TElement FCount = 0;
    std::vector<TBlock> FBlocks;
    TXmlDocument FCopies;
    std::vector<std::unique_ptr<TXmlWriteTree>> FTrees;
};

// Parses a file (a BOM is accepted; only a regular file is read, see ReadRegularFile); raises with
// the reason or the parser's message on failure.
void LoadXmlDocument(TXmlDocument& document, const std::string& fileName);
void LoadXmlText(TXmlDocument& document, std::string_view text);

// A whole file written through a temporary one ("<file>.tmp<pid>") in as many pieces as the
// writer likes: Commit syncs it and renames it over the old one, and a temporary never committed
// is removed. Temporaries of the same file left by processes that are gone (a save killed
// half-way) are removed first. Raises on failure.
class TAtomicFileWriter {
public:
    TAtomicFileWriter(const std::string& fileName, unsigned mode);
    ~TAtomicFileWriter();
    TAtomicFileWriter(const TAtomicFileWriter&) = delete;
    TAtomicFileWriter& operator=(const TAtomicFileWriter&) = delete;
    void Write(std::string_view data);
    void Commit();

private:
    [[noreturn]] void Fail(int code);
    std::string FFileName, FTemporary;
    int FFd = -1;
};
// A whole file at once, the same way.
void WriteFileAtomic(const std::string& fileName, std::string_view data, unsigned mode = 0660);
// Removes the file's temporaries ("<file>.tmp<pid>") whose process is gone; their paths.
std::vector<std::string> RemoveStaleTemporaries(const std::string& fileName);

// Why a file could not be read whole. The caller words it for its own log.
struct TFileReadError {
    enum TKind : std::uint8_t { None, System, Directory, Fifo, Device, Socket, OtherKind, TooLarge };
    TKind Kind = None;
    int Code = 0;            // errno of a System failure
    std::uint64_t Size = 0;  // bytes found when TooLarge
    explicit operator bool() const { return Kind != None; }
};
// Checks, without opening it, that the path names a regular file of at most maxSize bytes.
TFileReadError CheckRegularFile(const std::string& fileName, std::uint64_t maxSize);
// Reads a regular file whole. Anything else (a folder, a FIFO, a device, a socket) is refused
// before it is opened and the open itself never waits, so a reader is never blocked; a file
// larger than maxSize is refused unread.
TFileReadError ReadRegularFile(const std::string& fileName, std::uint64_t maxSize, std::string& data);

}  // namespace orvik
