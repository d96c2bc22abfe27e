/*
 * Moves a device's groups, blocks and tags to and from a sectioned, semicolon-separated text file,
 * and saves, loads and copies user tags for the configuration. Export empties the target file,
 * then writes the sections through TCSVTextFile, which converts between UTF-8 in memory and the
 * 8-bit text on disk. Import parses the file into a fresh clone of the device, section by section,
 * and the live device takes over the clone's content only if the parse was not aborted. Groups
 * have to be in place before tag rows are read, because a tag is bound to its group while its row
 * is processed. Failures go to the device messages and to a message box that is shown through one
 * process-wide hook.
 */
#include "core/DeviceImportCSVUnit.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/printf.h>

#include "core/CSVUnit.h"
#include "core/DeviceTagsCommon.h"
#include "core/NameRules.h"
#include "foundation/AuxilFunctions.h"
#include "foundation/Dispatcher.h"
#include "foundation/Exceptions.h"
#include "foundation/LogQuote.h"
#include "foundation/Logs.h"

namespace orvik {

// ---- message boxes ----

namespace {
// Guards gMessageBoxHook, which workers read in ShowMessageBox while another thread may be
// replacing it.
std::mutex gMessageBoxLock;
TMessageBoxHook gMessageBoxHook;

// Returns an own string instead of a pointer into a buffer that threads may share, as strerror
// can, so workers may call it at the same time. Pass errno straight after the failing call, since
// a later library call may overwrite it.
std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}
}  // namespace

void SetMessageBoxHook(TMessageBoxHook hook) {
    std::lock_guard guard(gMessageBoxLock);
    gMessageBoxHook = std::move(hook);
}

bool MessageBoxHookSet() {
    std::lock_guard guard(gMessageBoxLock);
    return static_cast<bool>(gMessageBoxHook);
}

void ShowMessageBox(const std::string& text, const std::string& caption, TMessageBoxIcon icon) {
    TMessageBoxHook hook;
    {
        // The hook is copied and the lock released before the box opens. Holding the lock while
        // the user reads the box would block other threads in SetMessageBoxHook, and a hook that
        // called it itself would deadlock.
        std::lock_guard guard(gMessageBoxLock);
        hook = gMessageBoxHook;
    }
    IDispatcher* dispatcher = MainDispatcher();
    if (!hook || !dispatcher) return;
    // Widgets live on the main thread only; a worker waits there for the box to be closed.
    dispatcher->Send([&] {
        // An exception from the hook ends here as a log record, so a box that fails to show cannot
        // break the import or export that asked for it.
        try {
            hook(text, caption, icon);
        } catch (const std::exception& e) {
            SaveAppLog(e.what());
        }
    });
}

// ---- the file ----

TCSVTextFile::TCSVTextFile(const std::string& fileName, TMode mode) : FFileName(fileName) {
    // "b" keeps the C library from translating line ends, which this class writes and reads
    // itself. "e" closes the descriptor in programs the process starts. Append mode keeps what the
    // file already holds, so emptying it is up to the caller.
    FFile = std::fopen(fileName.c_str(), mode == fmRead ? "rbe" : "abe");
    if (!FFile) throw Exception(ErrnoText(errno));
}

// Closes without reporting a failure, because a destructor must not throw. Code that has written
// data calls Close first to learn whether it reached the file.
TCSVTextFile::~TCSVTextFile() {
    if (FFile) std::fclose(FFile);
}

void TCSVTextFile::WriteLine(std::string_view text) {
    std::string line(text);
    // A quoted field cannot span lines in this file, so a line break inside a text would split
    // its record.
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    // Conversion and line end come after the replacement loop, so the CR LF added here is the only
    // break in the record. A text "a\r\nb" goes out as "a", two blanks, "b", then CR LF.
    line = Utf8ToAnsi(line);
    line += "\r\n";
    // A short write counts as failure. Success here only means that stdio accepted the bytes: they
    // may still sit in its buffer, and a full disk may show up only in Close.
    if (!FFile || std::fwrite(line.data(), 1, line.size(), FFile) != line.size())
        throw Exception(fmt::sprintf("%s: %s", FFileName, ErrnoText(errno)));
}

// Peeks one byte and pushes it back, because stdio notices the end only after a read has failed. A
// file whose last line ends in CR LF therefore reports its end right after that line, with no
// extra empty line. A closed file counts as ended.
bool TCSVTextFile::Eof() {
    if (!FFile) return true;
    const int c = std::fgetc(FFile);
    if (c == EOF) {
        if (std::ferror(FFile)) throw Exception(fmt::sprintf("%s: %s", FFileName, ErrnoText(errno)));
        return true;
    }
    std::ungetc(c, FFile);
    return false;
}

// An empty result can mean a blank line or the end of the file, so callers ask Eof first. A last
// line without a line end is returned like the others.
std::string TCSVTextFile::ReadLine() {
    std::string line;
    if (!FFile) return line;
    for (;;) {
        const int c = std::fgetc(FFile);
        if (c == EOF) {
            if (std::ferror(FFile)) throw Exception(fmt::sprintf("%s: %s", FFileName, ErrnoText(errno)));
            break;
        }
        if (c == '\n') break;
        if (c == '\r') {
            // A CR may stand alone or begin a CR LF pair. In "a\r\nb" the LF is swallowed with the
            // CR; in "a\rb" the "b" is pushed back, to become the first byte of the next line.
            const int next = std::fgetc(FFile);
            if (next != '\n' && next != EOF) std::ungetc(next, FFile);
            break;
        }
        line += static_cast<char>(c);
    }
    return AnsiToUtf8(line);
}

void TCSVTextFile::Close() {
    if (!FFile) return;
    std::FILE* file = FFile;
    // Cleared before fclose, since the stream is gone even when fclose fails; otherwise the
    // destructor, run after the exception below, would close it a second time.
    FFile = nullptr;
    if (std::fclose(file) != 0) throw Exception(fmt::sprintf("%s: %s", FFileName, ErrnoText(errno)));
}

// ---- user tags in the configuration ----

void TImportCSVDevice::SaveUserTags(INode& writer, const std::function<bool(const TTag*)>& saved) {
    // The filter is tested before it is called: calling an empty std::function throws, and an
    // empty one means that no tag is left out.
    SaveGroupedTags(writer, FTags, [&saved](const TTag& tag) { return !saved || saved(&tag); });
}

void TImportCSVDevice::LoadUserTags(const TXmlNode& node, const std::function<void(TTag*)>& add) {
    const TXmlNode tags = node.child("tags");
    if (!tags) return;
    auto& env = DeviceEnvironment();
    // A device's tags come group by group: the group is looked up, and the start of its tags' full
    // names made, once for each run of tags in it. A tag whose group is not there is placed (and
    // logged) one by one.
    const std::string device = GetFullName();
    std::string groupText, prefix, fullName;
    TGroup* group = nullptr;
    bool looked = false;
    for (TXmlNode child : tags.children()) {
        if (child.type() != pugi::node_element) continue;
        const char* text = AttributeText(child, "group");
        if (!text) text = "";
        // A lookup happens only when the group text changes: tags in groups A, A, B need two,
        // while A, B, A needs three. Without the looked flag, a first tag that has no group
        // attribute would match the initially empty groupText and skip its lookup.
        if (!looked || groupText != text) {
            groupText = text;
            // A path with a nameless step is not searched for. It leaves group null, which sends
            // the run's tags through GroupOfLoadedTag below.
            group = HasNamelessStep(groupText) ? nullptr : FGroups->FindGroup(groupText);
            looked = true;
            if (group) prefix = device + "." + group->GetFullName() + ".";
        }
        std::unique_ptr<TTag> tag = CreateTag();
        tag->LoadSettings(child);
        if (group) {
            tag->SetGroup(group);
            fullName.assign(prefix);
        } else {
            // Runs after LoadSettings because the placement needs the tag's name. The returned
            // group is dereferenced at once, so it must not be null.
            TGroup* placed = GroupOfLoadedTag(groupText, tag->GetName());
            tag->SetGroup(placed);
            fullName.assign(device).append(1, '.').append(placed->GetFullName()).append(1, '.');
        }
        fullName.append(tag->GetName());
        tag->SetFullName(fullName);
        // The receiver gets a raw pointer and with it the ownership; an adder that drops the tag
        // has to delete it. Group and full name are already set at this point.
        if (add)
            add(tag.release());
        else
            AddTag(tag.release());
        if (env.UpdateProgress) env.UpdateProgress();
    }
}

void TImportCSVDevice::CopyUserTags(const TImportCSVDevice& source,
                                    const std::function<bool(const TTag*)>& copied,
                                    const std::function<void(TTag*)>& add) {
    for (std::size_t i = 0; i < source.FTags.GetCount(); ++i) {
        const TTag* from = source.FTags.GetItem(static_cast<long>(i));
        if (copied && !copied(from)) continue;
        // The source tag's group object belongs to the source device, so its counterpart is
        // searched by full name among this device's own groups.
        TGroup* group = from->GetGroup() ? FGroups->FindGroup(from->GetGroup()->GetFullName()) : nullptr;
        if (!group) continue;
        std::unique_ptr<TTag> tag = CreateTag();
        tag->Assign(*from);
        // Group and full name are set after Assign so that this device's values are the ones that
        // remain. Copying from device "A" to device "B" turns "A.G.T" into "B.G.T".
        tag->SetGroup(group);
        tag->SetFullName(GetFullName() + "." + group->GetFullName() + "." + tag->GetName());
        if (add)
            add(tag.release());
        else
            AddTag(tag.release());
    }
}

// ---- export ----

std::string TImportCSVDevice::MakeTagHeader() {
    std::string header = MakeTagMainSettingsHeaderForCSV();
    // A driver drops a set of columns by returning an empty string for it. Empty parts add no
    // separator, so the header never gets an unnamed column between two sets.
    for (const std::string& part : {MakeScaledSetingsHeaderForCSV(), MakeMQTTTagHeaderForCSV()})
        if (!part.empty()) header += ";" + part;
    return header;
}

void TImportCSVDevice::ExportTo(const std::string& fileName) {
    MessageString(std::string(ImportCSVTexts::ExportTo) + fileName);
    std::unique_ptr<TCSVTextFile> file = OpenFileForExport(fileName);
    if (!file) return;
    try {
        ExportToCSVInternal(*file);
        // Closed explicitly because only Close reports data that could not be flushed; leaving it
        // to the destructor would let a truncated export pass as complete.
        file->Close();
    } catch (const std::exception& e) {
        const std::string text = std::string(ImportCSVTexts::ExportError) + e.what();
        MessageString(text);
        ShowMessageBox(text, ImportCSVTexts::ExportCaption, TMessageBoxIcon::mbError);
    }
}

// Returns null after it has logged and shown the reason itself, so the caller just stops.
std::unique_ptr<TCSVTextFile> TImportCSVDevice::OpenFileForExport(const std::string& fileName) {
    // Write mode creates the file or empties an existing one. The append mode used afterwards
    // would otherwise put the new sections behind those of an earlier export.
    std::FILE* created = std::fopen(fileName.c_str(), "wbe");
    if (!created) {
        // The system's reason below the file, as every failure box gives it.
        const std::string reason = std::generic_category().message(errno);
        const std::string text = std::string(ImportCSVTexts::CannotCreate) + fileName + "\n" + reason;
        MessageString(text);
        ShowMessageBox(text, ImportCSVTexts::ExportCaption, TMessageBoxIcon::mbError);
        return nullptr;
    }
    std::fclose(created);
    try {
        return std::make_unique<TCSVTextFile>(fileName, TCSVTextFile::fmAppend);
    } catch (const std::exception& e) {
        const std::string text =
            fmt::sprintf(ImportCSVTexts::ErrorWithReason,
                         fmt::sprintf(ImportCSVTexts::CannotOpen, fileName) + "\n\r", e.what());
        MessageString(text);  // one record: the log takes the break out
        ShowMessageBox(text, ImportCSVTexts::ExportCaption, TMessageBoxIcon::mbError);
        return nullptr;
    }
}

// Groups go first because the import loads them when the next section starts, and the tag rows
// further down are resolved against them.
void TImportCSVDevice::ExportToCSVInternal(TCSVTextFile& file) {
    ExportGroups(file);
    ExportBlocks(file);
    ExportTags(file);
}

void TImportCSVDevice::ExportGroups(TCSVTextFile& file) {
    file.WriteLine(ImportCSVTexts::GroupsSection);
    file.WriteLine(MakeGroupsHeader());
    for (std::size_t i = 0; i < FGroups->GetCount(); ++i) {
        const TGroup* group = FGroups->GetItem(static_cast<long>(i));
        // ExportTags leaves out the tags of invisible groups too, so no exported tag names a group
        // that was skipped here for being invisible.
        if (!group->GetVisible()) continue;
        const std::string row = group->MakeCSVExportString();
        if (!row.empty()) file.WriteLine(row);
    }
    // The blank line only sets the sections apart for the reader; the import skips it.
    file.WriteLine("");
}

void TImportCSVDevice::ExportBlocks(TCSVTextFile& file) {
    file.WriteLine(ImportCSVTexts::BlocksSection);
    file.WriteLine(MakeBlocksHeader());
    // FReadBlocks is also the list that imported block rows are added to.
    for (TBlock* block : FReadBlocks) {
        const std::string row = block->MakeCSVExportString();
        if (!row.empty()) file.WriteLine(row);
    }
    file.WriteLine("");
}

void TImportCSVDevice::ExportTags(TCSVTextFile& file) {
    file.WriteLine(ImportCSVTexts::TagsSection);
    file.WriteLine(MakeTagHeader());
    auto& env = DeviceEnvironment();
    for (std::size_t i = 0; i < FTags.GetCount(); ++i) {
        TTag* tag = FTags.GetItem(static_cast<long>(i));
        const TGroup* group = tag->GetGroup();
        // The import refuses a tag row that ends up without a group, so a tag without one is not
        // written. Progress is reported only for tags that pass this test.
        if (!group || !group->GetVisible()) continue;
        if (env.UpdateProgress) env.UpdateProgress();
        const std::string row = tag->MakeCSVExportString();
        if (!row.empty()) file.WriteLine(row);
    }
    file.WriteLine("");
}

// ---- import ----

namespace {
// The row's "name" field; empty when the row or its header has none.
std::string_view ImportCSVRowName(const std::vector<std::string>& header,
                                  const std::vector<std::string>& row) {
    // The column is found by its title, so its position in the file is free. The result is a view
    // into row and must not outlive it.
    const auto column = std::find(header.begin(), header.end(), "name");
    const auto index = static_cast<std::size_t>(column - header.begin());
    return column == header.end() || index >= row.size() ? std::string_view() : std::string_view(row[index]);
}
}  // namespace

std::unique_ptr<TCSVTextFile> TImportCSVDevice::OpenFileForImport(const std::string& fileName) {
    try {
        return std::make_unique<TCSVTextFile>(fileName, TCSVTextFile::fmRead);
    } catch (const std::exception& e) {
        // The file name is formatted in first and the finished text passed on as an argument, so a
        // percent sign in the name is not taken for a format specifier.
        const std::string text =
            fmt::sprintf(ImportCSVTexts::ErrorWithReason,
                         fmt::sprintf(ImportCSVTexts::CannotOpen, fileName) + "\n\r", e.what());
        MessageString(text);  // one record: the log takes the break out
        ShowMessageBox(text, ImportCSVTexts::ImportCaption, TMessageBoxIcon::mbError);
        return nullptr;
    }
}

void TImportCSVDevice::ImportFrom(const std::string& fileName) {
    MessageString(ImportCSVTexts::ImportFrom);
    std::unique_ptr<TCSVTextFile> file = OpenFileForImport(fileName);
    if (!file) return;
    TImportResult result = TImportResult::irAborted;
    try {
        // Read into a copy and take it over only when the whole file was read: a file that fails
        // half way leaves the device exactly as it was.
        std::unique_ptr<TDevice> copy = CloneSelf();
        auto* target = dynamic_cast<TImportCSVDevice*>(copy.get());
        if (!target) throw Exception(ImportCSVTexts::CloneKindMismatch);
        // The clone starts with this device's own content. Clearing it and running InitDevice
        // gives the file an initial state to load into, so the import replaces the settings and
        // does not merge with them.
        target->ClearSettings();
        target->InitDevice();
        result = target->ImportFromCSVInternal(*file);
        file.reset();
        // Failed rows do not prevent the takeover: the good rows are used and the user is warned
        // below. An aborted import has already been reported by ImportFromCSVInternal, so nothing
        // more is shown for it.
        if (result != TImportResult::irAborted) TakeImportedSettings(*target);
    } catch (const std::exception& e) {
        const std::string text = std::string(ImportCSVTexts::ImportError) + e.what();
        MessageString(text);
        ShowMessageBox(text, ImportCSVTexts::ImportCaption, TMessageBoxIcon::mbError);
        return;
    }
    if (result == TImportResult::irRowsFailed) {
        std::string summary = ImportCSVTexts::ImportHadErrors;
        if (!summary.empty() && summary.back() == '.') summary.pop_back();  // the device's line ends it
        MessageString(summary);
        ShowMessageBox(ImportCSVTexts::ImportHadErrors, ImportCSVTexts::ImportCaption,
                       TMessageBoxIcon::mbWarning);
    }
}

// Consumes the source: its groups and blocks move here and its tags are copied. The source must
// stay alive until this returns, because the moved blocks point at its tags until the last loop.
void TImportCSVDevice::TakeImportedSettings(TImportCSVDevice& source) {
    // InitDevice may set up more than groups, blocks and tags; those three come from the copy.
    ClearSettings();
    InitDevice();
    ClearSettings();
    // Swapping keeps the group objects at their addresses, so group pointers held by the source's
    // tags stay valid and now refer to groups this device owns.
    std::swap(FGroups, source.FGroups);
    // Taking item 0 until the list is empty moves the blocks in their original order.
    for (TBlocksList* list : {&FReadBlocks, &FWriteBlocks}) {
        TBlocksList& from = list == &FReadBlocks ? source.FReadBlocks : source.FWriteBlocks;
        while (!from.GetIsEmpty()) list->Add(from.Extract(from.GetItem(0)));
    }
    // Tag lists cannot hand their tags over, so the tags are copied (their groups came along
    // above) and the blocks are pointed at the copies.
    std::unordered_map<const TTag*, TTag*> copies;
    for (std::size_t i = 0; i < source.FTags.GetCount(); ++i) {
        const TTag* tag = source.FTags.GetItem(static_cast<long>(i));
        std::unique_ptr<TTag> copy = tag->CloneSelf();
        copy->SetFullName(tag->GetFullName());
        // Maps each source tag to its copy, because the blocks know their tags only by pointer.
        copies.emplace(tag, copy.get());
        AddTag(copy.release());
    }
    for (TBlocksList* list : {&FReadBlocks, &FWriteBlocks})
        for (TBlock* block : *list) {
            TTagsList& tags = block->GetTags();
            // The replacements are collected before Clear empties the list they are read from. A
            // tag that has no copy is dropped, so no block keeps a pointer into the source, which
            // is destroyed after the import.
            std::vector<TTag*> mapped;
            for (std::size_t i = 0; i < tags.GetCount(); ++i) {
                TTag* tag = tags.GetItem(static_cast<long>(i));
                const auto it = copies.find(tag);
                if (it != copies.end()) mapped.push_back(it->second);
            }
            tags.Clear();
            for (TTag* tag : mapped) tags.Add(tag);
        }
}

// Reads line by line, with section and header as the state that decides what a row means. A bad
// row is logged and skipped, and the ones counted as failures make the result irRowsFailed; an
// exception that gets this far ends the import with irAborted.
TImportCSVDevice::TImportResult TImportCSVDevice::ImportFromCSVInternal(TCSVTextFile& file) {
    std::vector<std::string> header;
    // Owns the nodes in which group rows are gathered, so that the groups can be loaded together
    // in the form LoadSettings reads. It has to outlive the groups handle.
    TXmlDocument scratch;
    TXmlNode groups = scratch.append_child("root").append_child("groups");
    std::string section;
    int lineNumber = 0;
    bool rowFailed = false;
    try {
        while (!file.Eof()) {
            const std::string line = file.ReadLine();
            // Counts blank, section and header lines as well, so the number in a message matches
            // what a text editor shows.
            ++lineNumber;
            if (line.empty()) continue;
            const std::vector<std::string> row = ExtractRow(line);
            if (row.empty()) {
                MessageString(fmt::sprintf(ImportCSVTexts::BadLine, lineNumber, LogQuote(line)));
                continue;
            }
            // Only the first field is compared, so a section line that a spreadsheet padded to
            // "tags;;;;" is still recognised.
            const std::string& first = row.front();
            if (first == ImportCSVTexts::GroupsSection || first == ImportCSVTexts::BlocksSection ||
                CheckTagsSectionName(first)) {
                // A new section line closes the section before it. Groups collected so far become
                // real here, before the first tag row needs them.
                if (section == ImportCSVTexts::GroupsSection) {
                    FGroups->LoadSettings(groups, false);
                    // Taken: a second groups section must not add these again.
                    while (groups.first_child()) groups.remove_child(groups.first_child());
                } else if (section == ImportCSVTexts::BlocksSection) {
                    ProcessBlocksInfo();
                }
                section = first;
                header.clear();
                if (!file.Eof()) {
                    header = ExtractRow(file.ReadLine());
                    ++lineNumber;
                }
                continue;
            }
            const bool named = section == ImportCSVTexts::GroupsSection || CheckTagsSectionName(section);
            // Has to come before the name test, which would otherwise count a row such as ";;;;"
            // as a failure and warn the user about it.
            if (named && std::all_of(row.begin(), row.end(), [](const std::string& f) { return f.empty(); }))
                continue;  // a row of separators alone, as spreadsheets write blank lines
            if (named && ImportCSVRowName(header, row).empty()) {
                // An empty name would make a full name with an empty step, which no file brings back.
                rowFailed = true;
                MessageString(fmt::sprintf(section == ImportCSVTexts::GroupsSection
                                               ? ImportCSVTexts::EmptyGroupName
                                               : ImportCSVTexts::EmptyTagName,
                                           lineNumber, LogQuote(line)));
                continue;
            }
            if (named) {
                const TNameKind kind =
                    section == ImportCSVTexts::GroupsSection ? TNameKind::nkGroup : TNameKind::nkTag;
                if (const std::string refusal = NameRefusal(kind, ImportCSVRowName(header, row));
                    !refusal.empty()) {
                    rowFailed = true;
                    MessageString(fmt::sprintf(ImportCSVTexts::NameRefused, lineNumber, refusal));
                    continue;
                }
            }
            if (first.empty()) continue;
            if (section == ImportCSVTexts::GroupsSection)
                MakeGroupConfigNodeFromCSVData(header, row, groups);
            else if (section == ImportCSVTexts::BlocksSection)
                ProcessBlockDataFromCSV(header, row, rowFailed);
            else if (!section.empty() && CheckTagsSectionName(section))
                ProcessTagDataFromCSV(header, row, rowFailed, section);
        }
        // Inside the try, so an exception from a driver's override aborts the import just as a
        // read error does.
        PostProcessDataFromCSV();
    } catch (const std::exception& e) {
        // Clears the device being filled, which is the clone when ImportFrom is the caller. The
        // error is reported here and turned into a result instead of being rethrown, so the user
        // sees one box.
        ClearSettings();
        const std::string text = std::string(ImportCSVTexts::ImportError) + e.what();
        MessageString(text);
        ShowMessageBox(text, ImportCSVTexts::ImportCaption, TMessageBoxIcon::mbError);
        return TImportResult::irAborted;
    }
    return rowFailed ? TImportResult::irRowsFailed : TImportResult::irOk;
}

void TImportCSVDevice::MakeGroupConfigNodeFromCSVData(const std::vector<std::string>& header,
                                                      const std::vector<std::string>& row, TXmlNode groups) {
    TXmlNode node = groups.append_child("group");
    // Titles and values are paired by position up to the shorter list. Under "name;parent", a row
    // holding only "Pumps" sets name and leaves parent unset; fields beyond the header are
    // ignored.
    const std::size_t n = std::min(header.size(), row.size());
    for (std::size_t i = 0; i < n; ++i) MakeGroupNodeFromCSVData(header[i], row[i], node);
}

// Called once per field. Columns other than these two are ignored, and a driver with extra group
// columns overrides this to store them.
void TImportCSVDevice::MakeGroupNodeFromCSVData(const std::string& field, const std::string& value,
                                                TXmlNode node) {
    if (field == "name" || field == "parent") SetAttributeValue(node, field, value);
}

void TImportCSVDevice::ProcessBlockDataFromCSV(const std::vector<std::string>& fields,
                                               const std::vector<std::string>& values, bool& error) {
    ImportBlockDataFromCSV(fields, values, error);
}

// Kept apart from the virtual ProcessBlockDataFromCSV, so that an override can still call it for
// the common work. The error flag is only ever set, never reset, because it is shared by all the
// rows of the file.
void TImportCSVDevice::ImportBlockDataFromCSV(const std::vector<std::string>& fields,
                                              const std::vector<std::string>& values, bool& error) {
    std::unique_ptr<TBlock> block = CreateBlock();
    if (!block) return;  // a device without blocks
    try {
        block->ProcessCSVData(fields, values);
    } catch (const std::exception& e) {
        error = true;
        MessageString(fmt::sprintf(ImportCSVTexts::RowError, e.what(), block->GetName()));
        return;
    }
    FReadBlocks.Add(std::move(block));
}

// Returns null once a failure has been logged. The section name is not used here; it is passed for
// drivers that have more than one tag section.
std::unique_ptr<TTag> TImportCSVDevice::ImportTagDataFromCSV(const std::vector<std::string>& fields,
                                                             const std::vector<std::string>& values,
                                                             bool& error, const std::string&) {
    std::unique_ptr<TTag> tag = CreateTag();
    tag->SetOwner(this);
    try {
        tag->ProcessCSVData(fields, values, FGroups.get());
    } catch (const std::exception& e) {
        error = true;
        MessageString(fmt::sprintf(ImportCSVTexts::RowError, e.what(), tag->GetName()));
        return nullptr;
    }
    return tag;
}

// An override may accept only tags that have a group, since ProcessTagDataFromCSV dereferences the
// group right after this check.
bool TImportCSVDevice::CheckTagImportResultFromCSV(TTag* tag) {
    if (tag->GetGroup()) return true;
    MessageString(fmt::sprintf(ImportCSVTexts::NoGroup, tag->GetName()));
    return false;
}

void TImportCSVDevice::ProcessTagDataFromCSV(const std::vector<std::string>& fields,
                                             const std::vector<std::string>& values, bool& error,
                                             const std::string& sectionName) {
    std::unique_ptr<TTag> tag = ImportTagDataFromCSV(fields, values, error, sectionName);
    if (!tag) return;
    if (!CheckTagImportResultFromCSV(tag.get())) {
        error = true;
        return;
    }
    const std::string fullName =
        fmt::sprintf("%s.%s.%s", GetFullName(), tag->GetGroup()->GetFullName(), tag->GetName());
    tag->SetFullName(fullName);
    // The first tag of a name wins: a later duplicate is logged and discarded, but does not set
    // error, so duplicates alone still give irOk. The key is the whole path, such as "Dev.Grp.T1",
    // so equal tag names in different groups do not clash.
    if (FTags.FindTagByFullName(fullName)) {
        MessageString(fmt::sprintf(ImportCSVTexts::TagExists, fullName));
        return;
    }
    AddTag(tag.release());
}

// Runs once after the last line instead of after each tag. ImportFrom calls it on the clone,
// before the live device takes anything over.
void TImportCSVDevice::PostProcessDataFromCSV() {
    UpdateTagsNames();
}

}  // namespace orvik
