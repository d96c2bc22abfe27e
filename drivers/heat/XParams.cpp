/*
 * Loads parameter bases from XML and keeps them in one process-wide list. The text is brought to
 * UTF-8, parsed, and turned by SetDocument into groups, subgroups and parameters that can be found
 * by tag. CheckXParams is the way in at start: it makes the folder, lists the versions found
 * there, loads the highest one and falls back on the embedded base if that gives nothing. The
 * functions that combine a lookup with a load hold the list's lock throughout, and they call each
 * other while holding it, so a thread must be able to take that lock again.
 */
#include "drivers/heat/XParams.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/printf.h>

#include "drivers/heat/EmbeddedFiles.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Exceptions.h"
#include "foundation/FormatsUnit.h"
#include "foundation/Logs.h"
#include "foundation/OSUnit.h"

namespace orvik {

namespace {

// Name used to find the base among the embedded files, not a path on disk.
constexpr const char* EmbeddedBaseFile = "xparams_42.xml";

std::string Lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 0x7F can be in a plain char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The encoding the XML declaration names; empty when there is no declaration or no such attribute.
std::string DeclaredEncoding(std::string_view data) {
    // The declaration must be at the very start, so the caller removes a byte order mark first.
    if (data.substr(0, 5) != "<?xml") return {};
    const std::size_t end = data.find("?>");
    // If the closing mark is missing, end is npos and the whole text is searched.
    const std::string_view decl = data.substr(0, end);
    const std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    const std::size_t open = decl.find_first_of("\"'", at);
    if (open == std::string_view::npos) return {};
    // The value ends at the same kind of quote that opened it, so both kinds work. From
    // encoding="Windows-1251" the result is windows-1251.
    const std::size_t close = decl.find(decl[open], open + 1);
    if (close == std::string_view::npos) return {};
    return Lower(std::string(decl.substr(open + 1, close - open - 1)));
}

// The file's text as UTF-8: as declared, UTF-8 or windows-1251; no declaration means windows-1251,
// which is what the controller writes.
void ParseBaseText(TXmlDocument& document, std::string data, const std::string& fileName) {
    static constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";
    if (data.size() >= 2 &&
        ((static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xFE) ||
         (static_cast<unsigned char>(data[0]) == 0xFE && static_cast<unsigned char>(data[1]) == 0xFF))) {
        LoadXmlText(document, data);  // UTF-16 says so by its mark
        return;
    }
    // A UTF-8 mark outweighs the declaration: with it, even an encoding that would otherwise be
    // refused is let through and the text is taken as UTF-8.
    bool utf8 = data.starts_with(Utf8Bom);
    if (utf8) data.erase(0, Utf8Bom.size());
    const std::string encoding = DeclaredEncoding(data);
    if (encoding == "utf-8" || encoding == "utf8")
        utf8 = true;
    else if (!utf8 && !encoding.empty() && encoding != "windows-1251" && encoding != "cp1251")
        throw Exception(fmt::sprintf(XParamsTexts::BadEncoding, encoding));
    if (!utf8) data = AnsiToUtf8(data);
    // The encoding is given outright because the declaration may still say windows-1251 after the
    // conversion. load_buffer makes its own copy, so data may go away afterwards.
    const pugi::xml_parse_result r =
        document.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) throw Exception(fmt::format("{}: {} ({})", fileName, r.description(), r.offset));
}

void ParseBase(TXmlDocument& document, const std::string& fileName) {
    std::string data;
    // Both kinds of failure become an exception that starts with the file name; only a system
    // error has a code to turn into text.
    if (const TFileReadError error = ReadRegularFile(fileName, 64u << 20, data))
        throw Exception(fileName + ": " +
                        (error.Kind == TFileReadError::System ? std::string(std::strerror(error.Code))
                                                              : std::string("not a regular file")));
    ParseBaseText(document, std::move(data), fileName);
}

std::uint16_t Word(std::int64_t value) {
    // Keeps the low 16 bits, so 65541 becomes 5 and -1 becomes 65535.
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

std::int64_t Number(std::string_view text) {
    return StrToInt(text);
}

// The register base of a subgroup: relative with a leading "+", absolute otherwise; a text that is
// no number gives the main group's base.
std::uint16_t SubBase(const std::string& text, std::uint16_t regbase) {
    // A missing attribute gives base 0, not the main group's base.
    if (text.empty()) return 0;
    try {
        // With a main base of 100, "+16" gives 116 and "16" gives 16.
        if (text[0] == '+') return Word(regbase + Number(std::string_view(text).substr(1)));
        return Word(Number(text));
    } catch (const EConvertError&) {
        return regbase;
    }
}

std::uint16_t ParamType(const std::string& text) {
    if (text == "float") return varSingle;
    if (text == "ulong") return varLongWord;
    if (text == "double") return varDouble;
    if (text == "bmask") return varBoolean;
    if (text == "string") return varOleStr;
    // An unknown or missing type name counts as a word. The names are compared with case.
    return varWord;
}

// Converts each option's value to the parameter's own type, so FParamType must be set before this
// is called.
void ReadOptions(TXParam& param, TXmlNode options) {
    for (TXmlNode option : options.children()) {
        // Skips comments and stray text between the options.
        if (option.type() != pugi::node_element) continue;
        auto item = std::make_unique<TParamOption>();
        item->Caption = option.attribute("caption").value();
        item->Value = VarAsType(TVariant(std::string(option.attribute("value").value())),
                                static_cast<TVarType>(param.FParamType));
        param.FOptions.push_back(std::move(item));
    }
}

// The child element of "device" of that name (type and option blocks).
TXmlNode Block(TXmlNode device, const char* name) {
    // A null or empty name gives an empty node, which callers test like a block that was not
    // found.
    return name && *name ? device.child(name) : TXmlNode();
}

}  // namespace

// ---- lists ----

TParamsList::~TParamsList() {
    // A list that does not own its items only borrows the pointers; deleting them there would free
    // them twice.
    if (FOwnsObjects)
        for (TXParam* param : FItems) delete param;
}

TXParam* TParamsList::GetItem(long index) const {
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    return index < 0 || static_cast<std::size_t>(index) >= FItems.size() ? nullptr : FItems[index];
}

void TParamsList::Add(TXParam* param) {
    FItems.push_back(param);
}

long TParamsList::IndexOf(const TXParam* param) const {
    // Compares addresses, not contents, and gives -1 when the pointer is not in the list.
    const auto it = std::find(FItems.begin(), FItems.end(), param);
    return it == FItems.end() ? -1 : static_cast<long>(it - FItems.begin());
}

// ---- one base ----

void TXParams::SetDocument(std::unique_ptr<TXmlDocument> document) {
    // The document is stored first and kept, because FDeviceNode is only a handle into it.
    FDoc = std::move(document);
    const TXmlNode device = FDoc->select_node("//device").node();
    // Without a device element the base stays without groups, and its version is not read.
    if (!device) return;
    FDeviceNode = device;
    // The version is an attribute of the root element, not of the device element.
    FVersion = Word(GetAttributeInt(FDoc->document_element(), "version", 0));
    for (TXmlNode mnode : device.children("mgroup")) {
        TMGroup* group = FGroups.Add(std::make_unique<TMGroup>(this));
        group->FCaption = mnode.attribute("caption").value();
        group->FRegbase = Word(GetAttributeInt(mnode, "regbase", 0));
        group->FObjNum = Word(GetAttributeInt(mnode, "objnum", 0));
        group->FTagPreffix = mnode.attribute("tagprefx").value();
        group->FTypeBase = GetAttributeValue(mnode, "typebase", "none");
        // A group can take its subgroups from a shared block named by typebase. If there is no
        // such block, they are read from the group's own element. Groups that share a block still
        // get their own parameter objects, because bases and tags differ between them.
        TXmlNode source = Block(device, group->FTypeBase.c_str());
        if (!source) source = mnode;
        for (TXmlNode snode : source.children("msubgroup")) {
            TSubGroup* sub = group->FSubGroups.Add(std::make_unique<TSubGroup>(group));
            sub->FCaption = snode.attribute("caption").value();
            sub->FRegBase = SubBase(snode.attribute("regsubbase").value(), group->FRegbase);
            for (TXmlNode pnode : snode.children("param")) {
                auto param = std::make_unique<TXParam>();
                param->FParent = sub;
                for (TXmlNode child : pnode.children()) {
                    if (child.type() != pugi::node_element) continue;
                    const std::string name = child.name();
                    const std::string text = child.child_value();
                    if (name == "pName") {
                        param->FName = text;
                    } else if (name == "address") {
                        // The double plus is tested first, since such a text also contains a
                        // single one. With a main base of 100 and a subgroup base of 116, "++5"
                        // gives 121, "+5" gives 105 and "5" gives 5.
                        if (text.find("++") != std::string::npos)
                            param->FAddress = Word(sub->FRegBase + Number(std::string_view(text).substr(2)));
                        else if (text.find('+') != std::string::npos)
                            param->FAddress =
                                Word(group->FRegbase + Number(std::string_view(text).substr(1)));
                        else
                            param->FAddress = Word(Number(text));
                    } else if (name == "type") {
                        param->FParamType = ParamType(text);
                    } else if (name == "point") {
                        param->FPoint = Word(Number(text));
                    }
                }
                std::string tag = pnode.attribute("tag").value();
                // Keeps tags apart when several groups read the same block: tag t1 becomes t1_2
                // for object 2. Object 0 adds nothing.
                if (group->FObjNum != 0) tag += "_" + std::to_string(group->FObjNum);
                param->FTag = group->FTagPreffix + tag;
                // The presence of the attribute decides; its value is not looked at.
                param->FReadOnly = static_cast<bool>(pnode.attribute("readonly"));
                if (const pugi::xml_attribute optype = pnode.attribute("optypebase")) {
                    // Options come from the named block or from the parameter itself, never from
                    // both. If the named block is missing, the parameter gets no options. The type
                    // is already known here, wherever it stood among the child elements.
                    if (const TXmlNode block = Block(device, optype.value()))
                        ReadOptions(*param, block.child("options"));
                } else {
                    ReadOptions(*param, pnode.child("options"));
                }
                // The subgroup's list and the tag lookup share this one object. The lookup holds a
                // plain pointer, so the object must live as long as the base is searched.
                TXParam* raw = param.release();
                sub->FParams.Add(raw);
                AddParam(raw);
            }
        }
    }
}

TXParam* TXParams::GetParam(const std::string& tag) const {
    const auto it = FParams.find(tag);
    return it == FParams.end() ? nullptr : it->second;
}

void TXParams::AddParam(TXParam* param) {
    FParams.emplace(param->FTag, param);  // a later entry of the same name stays unfound
    // Counts repeated tags too, so the count can exceed the number of tags that can be found.
    ++FParamsCount;
}

// ---- the global list ----

TXParams* TXParamsList::Add(std::unique_ptr<TXParams> params) {
    std::lock_guard guard(FLock);
    // The list owns the base from here on. The returned pointer stays valid when the vector grows,
    // because only the unique_ptr moves.
    FParamsList.push_back(std::move(params));
    return FParamsList.back().get();
}

std::size_t TXParamsList::GetCount() const {
    std::lock_guard guard(FLock);
    return FParamsList.size();
}

TXParams* TXParamsList::GetItem(long index) const {
    std::lock_guard guard(FLock);
    // An index out of range gives null. The lock covers the lookup only, not later use of the
    // base.
    return index < 0 || static_cast<std::size_t>(index) >= FParamsList.size() ? nullptr
                                                                              : FParamsList[index].get();
}

std::size_t TXParamsList::GetVersionsCount() const {
    std::lock_guard guard(FLock);
    return FVersions.size();
}

std::uint16_t TXParamsList::GetVersion(long index) const {
    std::lock_guard guard(FLock);
    // Version 0 stands for an index out of range.
    return index < 0 || static_cast<std::size_t>(index) >= FVersions.size() ? 0 : FVersions[index];
}

std::vector<std::uint16_t> TXParamsList::GetVersions() const {
    std::lock_guard guard(FLock);
    return FVersions;
}

void TXParamsList::GetBasesList(const std::string& folder) {
    std::vector<std::uint16_t> versions;
    std::error_code ec;
    // The error code form does not throw when the folder cannot be opened; the loop is then
    // skipped and the version list ends up empty.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        const std::string name = it->path().filename().string();
        // The extension is checked here, with case ignored, because XParamsVersionFromName cuts
        // off four characters without looking at them.
        if (name.size() < 4 || Lower(name.substr(name.size() - 4)) != ".xml") continue;
        std::uint16_t version = 0;
        if (XParamsVersionFromName(name, version)) versions.push_back(version);
    }
    // Highest version first: GetLastXParams relies on item 0 being the newest.
    std::sort(versions.begin(), versions.end(), std::greater<>());
    // The folder is read without the lock, which is taken just to put the finished list in place.
    std::lock_guard guard(FLock);
    FVersions = std::move(versions);
}

TXParams* TXParamsList::GetXparamByVersion(std::uint16_t version) const {
    std::lock_guard guard(FLock);
    for (const auto& params : FParamsList)
        if (params->GetVersion() == version) return params.get();
    return nullptr;
}

void TXParamsList::Clear() {
    std::lock_guard guard(FLock);
    // Frees every base, so pointers handed out earlier by Add, GetItem or GetXparamByVersion must
    // no longer be used.
    FParamsList.clear();
    FVersions.clear();
}

TXParamsList& XParamsList() {
    // Created on first use, which the language makes thread-safe.
    static TXParamsList list;
    return list;
}

// ---- files ----

std::string GetXParamsPath() {
    return GetAppDataPath() + "/" + XParamsTexts::FolderName;
}

std::string XParamsFileName(const std::string& folder, std::uint16_t version) {
    return folder + "/" + fmt::sprintf(XParamsTexts::FileNameFormat, static_cast<unsigned>(version));
}

// Takes the digits that end the name before its four-character extension: xparams_42.xml gives 42.
// A name without such digits is refused. When the result is false, version is left unchanged.
bool XParamsVersionFromName(const std::string& fileName, std::uint16_t& version) {
    if (fileName.size() < 4) return false;
    const std::string stem = fileName.substr(0, fileName.size() - 4);
    std::size_t first = stem.size();
    while (first > 0 && std::isdigit(static_cast<unsigned char>(stem[first - 1]))) --first;
    if (first == stem.size()) return false;
    // A version beyond 16 bits would wrap onto another one: such a file is not a base of ours.
    const std::string digits = stem.substr(first);
    // At most five digits keep stoul from overflowing. A number such as 70000 still gets this far
    // and is refused below.
    if (digits.size() > 5) return false;
    const unsigned long value = std::stoul(digits);
    if (value > 0xFFFF) return false;
    version = static_cast<std::uint16_t>(value);
    return true;
}

TXParams* LoadXParams(const std::string& fileName) {
    std::error_code ec;
    // A missing file gives null without a log entry, unlike one that fails to load.
    if (!std::filesystem::is_regular_file(fileName, ec)) return nullptr;
    SaveAppLog(fmt::sprintf(XParamsTexts::Loading, fileName));
    try {
        auto document = std::make_unique<TXmlDocument>();
        ParseBase(*document, fileName);
        auto params = std::make_unique<TXParams>();
        params->SetDocument(std::move(document));
        params->FPath = fileName;
        // The base joins the list only after it has been parsed and filled, so a failure above
        // leaves the list unchanged. Whether the version is already loaded is for the caller to
        // check, as LoadXParamsByVersion does.
        return XParamsList().Add(std::move(params));
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(XParamsTexts::LoadError, e.what()));
        return nullptr;
    }
}

// Builds a base outside the global list, and the caller owns it. Errors are thrown to the caller,
// not logged; name serves only in their text.
std::unique_ptr<TXParams> MakeXParamsFromText(std::string data, const std::string& name) {
    auto document = std::make_unique<TXmlDocument>();
    ParseBaseText(*document, std::move(data), name);
    auto params = std::make_unique<TXParams>();
    params->SetDocument(std::move(document));
    return params;
}

TXParams* LoadXParamsByVersion(std::uint16_t version) {
    // Held from the lookup to the end of the load, so two threads cannot both miss the same
    // version and load it twice.
    std::lock_guard guard(XParamsList().Lock());
    if (TXParams* params = XParamsList().GetXparamByVersion(version)) return params;
    return LoadXParams(XParamsFileName(GetXParamsPath(), version));
}

void LoadBasesList(bool force) {
    // The count is of loaded bases, not of versions found, so without force the folder is read
    // again until a base has been loaded.
    if (XParamsList().GetCount() == 0 || force) XParamsList().GetBasesList(GetXParamsPath());
}

TXParams* GetLastXParams() {
    try {
        std::lock_guard guard(XParamsList().Lock());
        if (XParamsList().GetVersionsCount() == 0) return nullptr;
        // Tries the highest version only. If it fails to load, the result is null and no older one
        // is tried.
        return LoadXParamsByVersion(XParamsList().GetVersion(0));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Returns the newest base on disk, or else the default version after giving the embedded copy a
// chance to be written. The result can still be null if that fails too.
TXParams* CheckXParams() {
    const std::string folder = GetXParamsPath();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        SaveAppLog(fmt::sprintf(XParamsTexts::CreatingFolder, folder));
        ForceDirectories(folder);
    }
    std::lock_guard guard(XParamsList().Lock());
    LoadBasesList(false);
    // When this succeeds, the embedded base is not touched.
    if (TXParams* params = GetLastXParams()) return params;
    SaveAppLog(XParamsTexts::CheckingFile);
    try {
        // Must come before CheckResource, which refers to the resource by name.
        RegisterXParamsResource();
        CheckResource(XParamsFileName(folder, DefaultXParamsVersion), XParamsTexts::ResourceName,
                      XParamsTexts::ResourceType, false);
    } catch (const std::exception& e) {
        SaveAppLog(fmt::sprintf(XParamsTexts::LoadError, e.what()));
    }
    // Forced, so that a file which has just appeared in the folder gets into the version list.
    LoadBasesList(true);
    return LoadXParamsByVersion(DefaultXParamsVersion);
}

void RegisterXParamsResource() {
    static std::once_flag once;
    // Registers once however often it is called. If the embedded file is not found, nothing is
    // registered and later calls do not look again.
    std::call_once(once, [] {
        if (const auto data = FindEmbeddedFile(EmbeddedBaseFile))
            RegisterResource("XPARAMS", "XML", std::string(*data));
    });
}

}  // namespace orvik
