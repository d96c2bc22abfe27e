/*
 * Turns the line-based text of a parameter catalogue into tables of channel kinds, parameters and
 * array elements, and answers lookups on them. ForModel finds the embedded text by type string and
 * caches the result; Parse drives the reader in two passes. Collect first flattens the text and
 * its included sections into one list of lines, then Body walks that list, repeats the run blocks
 * and passes the other lines to Entry. The current group, the open counters and the last parameter
 * description carry over from line to line, so the order of lines in a catalogue matters.
 */
#include "drivers/heat/SPbusCatalogue.h"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/printf.h>

#include "drivers/heat/EmbeddedFiles.h"
#include "foundation/Exceptions.h"

namespace orvik {

namespace {
// Empty fields are kept, so positions stay fixed: "param|7|A|||first" gives six parts, two of them
// empty. An empty line gives one empty part, which is why callers may read element 0 without a
// check.
std::vector<std::string> Split(std::string_view line, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find(separator, start);
        parts.emplace_back(
            line.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The whole text must be a number that fits an int: "-2" passes, while "", "5x", "+5" and an
// overflowing value give nullopt.
std::optional<int> ToInt(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A value of a run line's argument.
struct TArg {
    // Tells which of the two values below is in use; FormatArgs rejects %s for a number and %d for
    // a text.
    bool IsText = false;
    int Number = 0;
    std::string Text;
};

// printf's %d, %.Nd and %s, which is all the catalogue files use.
std::optional<std::string> FormatArgs(std::string_view format, const std::vector<TArg>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        ++i;
        // The precision is a minimum digit count: "%.3d" with 7 gives "007".
        int precision = 0;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && format[i] >= '0' && format[i] <= '9')
                precision = precision * 10 + (format[i++] - '0');
        }
        // Rejects a format that ends inside a specifier or asks for more arguments than were
        // given. "%%" is not an escape here and fails too.
        if (i >= format.size() || next >= args.size()) return std::nullopt;
        const TArg& arg = args[next++];
        if (format[i] == 's' && arg.IsText) {
            out += arg.Text;
        } else if (format[i] == 'd' && !arg.IsText) {
            // The sign is set aside before padding, so -5 under "%.3d" becomes "-005".
            std::string digits = std::to_string(arg.Number < 0 ? -arg.Number : arg.Number);
            if (static_cast<int>(digits.size()) < precision)
                digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
            out += (arg.Number < 0 ? "-" : "") + digits;
        } else {
            return std::nullopt;
        }
    }
    // An argument left over is an error as well, so the format and its list must match exactly.
    if (next != args.size()) return std::nullopt;
    return out;
}
}  // namespace

// Fills a catalogue it only refers to, so the catalogue must outlive the reader. One reader serves
// one text, because the group, counters and last description are never reset.
class TSpBusCatalogueReader {
public:
    TSpBusCatalogueReader(TSpBusCatalogue& catalogue, const std::string& fileName)
        : FCatalogue(catalogue), FFileName(fileName) {}

    void Read(std::string_view text) {
        std::vector<TLine> lines;
        Collect(text, FFileName, {}, 0, lines);
        // Body and the index form of Fail look lines up through this pointer. It refers to a local
        // list and is valid only until Read returns.
        FLines = &lines;
        // At the top level Body should run to the end of the list. An earlier stop means an "end"
        // that closes no run: "group|3|5|ro" followed by "end" stops at index 1 of 2.
        const std::size_t stop = Body(0, true);
        if (stop != lines.size()) Fail(static_cast<int>(stop), "\"end\" без \"run\"");
    }

private:
    // A line with the file and line number it came from, for the error message.
    struct TLine {
        // Both are views: Text points into the text given to Collect, File into FFileName or
        // FNames, and those must outlive the line.
        std::string_view Text, File;
        int Number = 0;
    };

    [[noreturn]] void Fail(std::string_view file, int number, const std::string& what) const {
        throw Exception(fmt::sprintf(SpBusCatalogueTexts::BadLine, std::string(file), number, what));
    }
    // Takes an index into the collected lines and reports where that line came from, so an error
    // in an included section names the included file, not the including one.
    [[noreturn]] void Fail(int line, const std::string& what) const {
        const TLine& at = (*FLines)[static_cast<std::size_t>(line)];
        Fail(at.File, at.Number, what);
    }

    // The lines of a file, or of one of its sections, with "include|<file>|<section>" replaced by the
    // lines of that section: models that share a list keep it in one place. Section markers are
    // skipped, so a file reads the same whether or not others take parts of it. False when the
    // section is not in the text.
    bool Collect(std::string_view text, std::string_view file, std::string_view section, int depth,
                 std::vector<TLine>& out) {
        // An empty section name asks for the whole text, which counts as found even when there are
        // no lines in it.
        bool inside = section.empty(), found = section.empty();
        int number = 0, nested = 0;  // sections opened inside the wanted one
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            // Counted before anything is skipped, so the number matches the physical line in the
            // file.
            ++number;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.starts_with("section|")) {
                if (section.empty()) continue;
                // A section opened inside the wanted one is part of it; the count keeps its
                // "endsection" from closing the outer one. A second section with the wanted name
                // later in the text is appended to the first.
                if (inside)
                    ++nested;
                else if (line.substr(8) == section)
                    inside = found = true;
                continue;
            }
            if (line == "endsection") {
                if (section.empty() || !inside) continue;
                if (nested > 0)
                    --nested;
                else
                    inside = false;
                continue;
            }
            if (!inside) continue;
            if (!line.starts_with("include|")) {
                out.push_back({line, file, number});
                continue;
            }
            const std::vector<std::string> f = Split(line, '|');
            if (f.size() != 3 || f[1].empty() || f[2].empty()) Fail(file, number, "include|<файл>|<раздел>");
            const auto other = FindEmbeddedFile(f[1]);
            if (!other) Fail(file, number, "нет файла \"" + f[1] + "\"");
            // The outermost text has depth 0, so eight includes may nest and a ninth fails. This
            // also ends files that include each other in a circle.
            if (depth >= 8) Fail(file, number, "вложенность \"include\"");
            // The included lines go straight into the same list, at the place of the include. A
            // missing section is reported here, against the including line.
            if (!Collect(*other, FNames.emplace_back(f[1]), FNames.emplace_back(f[2]), depth + 1, out))
                Fail(file, number, "нет раздела \"" + f[2] + "\" в \"" + f[1] + "\"");
        }
        return found;
    }

    // Reads lines from `from` until an "end" (returned, not consumed) or the end of the text.
    std::size_t Body(std::size_t from, bool emit) {
        const auto& lines = *FLines;
        std::size_t i = from;
        while (i < lines.size()) {
            const std::string_view line = lines[i].Text;
            // Blank lines and comments are dropped here and not in Collect; '#' counts only in the
            // first column.
            if (line.empty() || line.front() == '#') {
                ++i;
                continue;
            }
            const std::vector<std::string> f = Split(line, '|');
            if (f[0] == "end") return i;
            if (f[0] == "run") {
                if (f.size() != 4) Fail(static_cast<int>(i), "run|<счётчик>|<от>|<до>");
                const auto low = ToInt(f[2]), high = ToInt(f[3]);
                if (!low || !high || f[1].empty()) Fail(static_cast<int>(i), "границы счётчика");
                std::size_t end = i + 1;
                // An empty range still has to be walked once with entries switched off, so that
                // nested runs are matched and the right "end" is found. "run|k|3|2" thus adds
                // nothing.
                if (*low > *high) {
                    end = Body(i + 1, false);  // only to find the run's "end"
                } else {
                    // Each pass reads the same lines with the next counter value and comes back
                    // with the index of the same "end".
                    for (int k = *low; k <= *high; ++k) {
                        FCounters[f[1]] = k;
                        end = Body(i + 1, emit);
                    }
                }
                // The counter's name ends with its run. Once no counter is left, Text treats
                // fields as literals again.
                FCounters.erase(f[1]);
                // The body reached the end of the list without meeting its "end".
                if (end >= lines.size()) Fail(static_cast<int>(i), "нет \"end\"");
                i = end + 1;
                continue;
            }
            if (emit) Entry(static_cast<int>(i), f);
            ++i;
        }
        return i;
    }

    // Accepts a number, a counter, or a counter with one offset: with k at 2, "k+10" gives 12. An
    // unknown counter name raises.
    int Expr(int line, const std::string& text) const {
        if (auto number = ToInt(text)) return *number;
        // The search starts at the second character, so an operator always has a name in front of
        // it.
        std::size_t op = text.find_first_of("+-", 1);
        const std::string name = text.substr(0, op);
        const auto it = FCounters.find(name);
        if (it == FCounters.end()) Fail(line, "\"" + text + "\"");
        if (op == std::string::npos) return it->second;
        const auto offset = ToInt(text.substr(op + 1));
        if (!offset) Fail(line, "\"" + text + "\"");
        return text[op] == '+' ? it->second + *offset : it->second - *offset;
    }

    // A name or description: literal outside runs, a format with its arguments inside.
    std::string Text(int line, const std::string& field, int number, int index) const {
        // Outside a run, '%' and ';' are ordinary characters. Inside one the first part is the
        // format and the rest are arguments: for parameter 7 and k = 2, "%.3dн%.2d;n;k" gives
        // "007н02".
        if (FCounters.empty()) return field;
        const std::vector<std::string> parts = Split(field, ';');
        std::vector<TArg> args;
        for (std::size_t p = 1; p < parts.size(); ++p) {
            // A bare n, i or d means the parameter number, the element index or the last whole
            // parameter's description, even when a counter has that name.
            if (parts[p] == "n")
                args.push_back({false, number, {}});
            else if (parts[p] == "i")
                args.push_back({false, index, {}});
            else if (parts[p] == "d")
                args.push_back({true, 0, FLastDescription});
            else
                args.push_back({false, Expr(line, parts[p]), {}});
        }
        const auto text = FormatArgs(parts[0], args);
        if (!text) Fail(line, "формат \"" + field + "\"");
        return *text;
    }

    void Entry(int line, const std::vector<std::string>& f) {
        if (f[0] == "kind") {
            // A wrong field count leaves the value empty, so one test below covers both a short
            // line and a bad number.
            const auto type = f.size() == 4 ? ToInt(f[1]) : std::nullopt;
            const auto count = f.size() == 4 ? ToInt(f[2]) : std::nullopt;
            if (!type || !count || *type < spSystem || *type > spReg)
                Fail(line, "kind|<вид>|<каналов>|<имя>");
            FCatalogue.FChannels.push_back({f[3], static_cast<TSpChannelType>(*type), *count});
            return;
        }
        if (f[0] == "group") {
            const auto type = f.size() == 4 ? ToInt(f[1]) : std::nullopt;
            const auto vtype = f.size() == 4 ? ToInt(f[2]) : std::nullopt;
            if (!type || !vtype || *type < spSystem || *type > spReg || (f[3] != "rw" && f[3] != "ro"))
                Fail(line, "group|<вид>|<тип>|<rw|ro>");
            // These defaults hold for the entries that follow, until the next "group" line.
            FKind = static_cast<TSpChannelType>(*type);
            FType = static_cast<TVarType>(*vtype);
            FReadOnly = f[3] == "ro";
            FHaveGroup = true;
            return;
        }
        const bool whole = f[0] == "param";
        // An "elem" line has one field more than "param": the element index after the parameter
        // number.
        if ((!whole && f[0] != "elem") || f.size() != (whole ? 6u : 7u)) Fail(line, "\"" + f[0] + "\"");
        if (!FHaveGroup) Fail(line, "нет строки \"group\"");
        // Position of the name; type, access and description follow it in both kinds of line.
        const std::size_t at = whole ? 2 : 3;
        TSpBusParam entry;
        entry.Param = Expr(line, f[1]);
        entry.ParamIndex = whole ? -1 : Expr(line, f[2]);
        entry.ChannelType = FKind;
        entry.vType = FType;
        // An empty type or access field inherits from the group. Under "group|3|5|ro", the line
        // "param|7|B|8|rw|second" gets type 8 and is writable.
        if (!f[at + 1].empty()) {
            const auto vtype = ToInt(f[at + 1]);
            if (!vtype) Fail(line, "тип \"" + f[at + 1] + "\"");
            entry.vType = static_cast<TVarType>(*vtype);
        }
        entry.ReadOnly = FReadOnly;
        if (f[at + 2] == "ro" || f[at + 2] == "rw")
            entry.ReadOnly = f[at + 2] == "ro";
        else if (!f[at + 2].empty())
            Fail(line, "доступ \"" + f[at + 2] + "\"");
        // Number and index must be set by now, since the format may refer to them.
        entry.Name = Text(line, f[at], entry.Param, entry.ParamIndex);
        entry.Description = Text(line, f[at + 3], entry.Param, entry.ParamIndex);
        if (whole) {
            // Element lines that follow can quote this through the argument d. It has to be copied
            // before the entry is moved away.
            FLastDescription = entry.Description;
            FCatalogue.FParams.push_back(std::move(entry));
        } else {
            FCatalogue.FSubParams.push_back(std::move(entry));
        }
    }

    TSpBusCatalogue& FCatalogue;
    std::string FFileName;
    const std::vector<TLine>* FLines = nullptr;
    // A deque, because appending leaves references to earlier names valid, and the collected lines
    // hold views into them. A vector would move short strings when it grows.
    std::deque<std::string> FNames;  // names of included files and sections, kept for the lines' origins
    // Current values of the open runs' counters by name; empty means no run is open.
    std::map<std::string, int> FCounters;
    std::string FLastDescription;
    // Until a "group" line sets it, the three defaults below are placeholders that no entry may
    // use.
    bool FHaveGroup = false;
    TSpChannelType FKind = spSystem;
    TVarType FType = varOleStr;
    bool FReadOnly = false;
};

std::shared_ptr<const TSpBusCatalogue> TSpBusCatalogue::Parse(std::string_view text,
                                                              const std::string& fileName) {
    auto catalogue = std::make_shared<TSpBusCatalogue>();
    // A malformed line raises out of here, so a half-filled catalogue never reaches the caller.
    TSpBusCatalogueReader(*catalogue, fileName).Read(text);
    return catalogue;
}

std::shared_ptr<const TSpBusCatalogue> TSpBusCatalogue::ForModel(const std::string& typeString) {
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<const TSpBusCatalogue>> cache;
    // Held during parsing too, so threads that ask for the same model at once parse it once and
    // get the same object.
    const std::lock_guard guard(lock);
    // The slot is created empty before the file is looked up. If that or the parsing raises, it
    // stays empty and the next call tries again.
    auto& slot = cache[typeString];
    if (!slot) {
        const std::string fileName = typeString + ".txt";
        const auto text = FindEmbeddedFile(fileName);
        if (!text) throw Exception(fmt::sprintf(SpBusCatalogueTexts::Missing, fileName));
        slot = Parse(*text, fileName);
    }
    return slot;
}

// The pointer leads into the catalogue's own table and is valid only while the catalogue is held.
const TSpBusParam* TSpBusCatalogue::FindParam(int param) const {
    for (const TSpBusParam& entry : FParams)
        if (entry.Param == param) return &entry;
    return nullptr;
}

const TSpBusParam* TSpBusCatalogue::FindSubParam(int param, int index) const {
    for (const TSpBusParam& entry : FSubParams)
        if (entry.Param == param && entry.ParamIndex == index) return &entry;
    return nullptr;
}

// Items point at entries of this catalogue, so the caller has to keep it alive while the list is
// in use.
std::vector<TSpBusListItem> TSpBusCatalogue::GetParamsList(TSpChannelType type) const {
    std::vector<TSpBusListItem> list;
    for (const TSpBusParam& entry : FParams)
        if (entry.ChannelType == type) list.emplace_back(entry.Name + " - " + entry.Description, &entry);
    return list;
}

std::vector<TSpBusListItem> TSpBusCatalogue::GetSubParamsList(int param) const {
    std::vector<TSpBusListItem> list;
    for (const TSpBusParam& entry : FSubParams)
        if (entry.Param == param) list.emplace_back(entry.Name + " - " + entry.Description, &entry);
    return list;
}

int TSpBusCatalogue::GetChannelsCount(TSpChannelType type) const {
    // The system kind has no channel numbers, whatever count its "kind" line gives. A kind that is
    // not listed gets 0 as well.
    if (type == spSystem) return 0;
    for (const TSpChannelKind& kind : FChannels)
        if (kind.Type == type) return kind.Count;
    return 0;
}

}  // namespace orvik
