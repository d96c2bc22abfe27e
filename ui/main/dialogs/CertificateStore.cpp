/*
 * Keeps two lists of certificate files, each a snapshot of one folder, and changes the folders on
 * request. Callers name files by row, so an action works on the list as last loaded and reloads
 * only after its last file, which keeps the rows valid meanwhile. File operations report through
 * error codes: a failed copy is shown to the user, while failed moves and deletions are logged so
 * that the remaining files still get their turn. Questions and file choices come through
 * interfaces passed in by the caller.
 */
#include "ui/main/dialogs/CertificateStore.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/printf.h>

#include "foundation/Logs.h"
#include "foundation/OSUnit.h"
#include "ui/base/FileDialogs.h"
#include "ui/base/Messages.h"

namespace orvik {

namespace fs = std::filesystem;

namespace {
// Lets a target be built as folder + name. "/a" becomes "/a/", and a path that already ends in a
// slash is left as it is.
std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

std::string FileNameOf(const std::string& path) {
    return fs::path(path).filename().string();
}

// The rows in row order, each once, those past the list left out.
std::vector<std::size_t> Rows(std::vector<std::size_t> rows, std::size_t count) {
    // std::unique drops equal neighbours only, so sorting comes first. With 4 items, {3, 1, 3, 9}
    // becomes {1, 3}.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    rows.erase(std::remove_if(rows.begin(), rows.end(), [count](std::size_t row) { return row >= count; }),
               rows.end());
    return rows;
}
}  // namespace

std::string TCertificate::GetFileName() const {
    return FileNameOf(FPath);
}

TCertificateStore::TCertificateStore()
    : TCertificateStore(GetOPCUACertificatesTrustedPath(), GetOPCUACertificatesUntrustedPath()) {}

TCertificateStore::TCertificateStore(const std::string& trustedPath, const std::string& untrustedPath)
    : FTrustedPath(WithSlash(trustedPath)), FUntrustedPath(WithSlash(untrustedPath)) {}

const std::string& TCertificateStore::GetPath(TCertificateList list) const {
    return list == TCertificateList::clTrusted ? FTrustedPath : FUntrustedPath;
}

const std::vector<TCertificate>& TCertificateStore::Items(TCertificateList list) const {
    return list == TCertificateList::clTrusted ? FTrustedList : FUntrustedList;
}

std::vector<TCertificate>& TCertificateStore::List(TCertificateList list) {
    return list == TCertificateList::clTrusted ? FTrustedList : FUntrustedList;
}

void TCertificateStore::Load(TCertificateList list) {
    std::vector<TCertificate>& items = List(list);
    // Cleared before the folder is opened, so a folder that has gone missing leaves an empty list
    // and not the old rows.
    items.clear();
    std::error_code error;
    fs::directory_iterator entries(GetPath(list), error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) {
        // Each entry has its own code: one whose kind can't be read is left out and the listing
        // goes on. Subfolders fail the test and are not entered.
        std::error_code kind;
        if (entry.is_regular_file(kind)) items.emplace_back(entry.path().string());
    }
}

void TCertificateStore::LoadAll() {
    Load(TCertificateList::clTrusted);
    Load(TCertificateList::clUntrusted);
}

void TCertificateStore::Add(IFileDialogs& dialogs, IMessages& messages) {
    TFileChoice choice;
    choice.Filter = CertificateTexts::Filter;
    const std::optional<std::string> chosen = dialogs.OpenFile(choice);
    // A cancelled choice ends here, with no message and no reload.
    if (!chosen) return;
    std::error_code error;
    if (!fs::exists(*chosen, error)) {
        messages.Error(CertificateTexts::Caption, fmt::sprintf(CertificateTexts::Missing, *chosen));
        return;
    }
    // Only the file's name is taken: the target stays inside the trusted folder.
    const std::string name = FileNameOf(*chosen);
    const std::string target = FTrustedPath + name;
    const bool replace = fs::exists(target, error);
    if (replace &&
        messages.WarningQuestion(CertificateTexts::Caption,
                                 fmt::sprintf(CertificateTexts::AddOverwrite, name)) != TAnswer::Yes)
        return;
    // Without a confirmed replacement the copy runs with none, which fails on an existing target.
    // A file that appears after the check above is thus reported and not overwritten unasked.
    fs::copy_file(*chosen, target, replace ? fs::copy_options::overwrite_existing : fs::copy_options::none,
                  error);
    if (error) messages.Error(CertificateTexts::Caption, error.message());
    // Also runs after a failed copy, so the list shows what the folder really holds.
    Load(TCertificateList::clTrusted);
}

void TCertificateStore::Move(TCertificateList from, const std::vector<std::size_t>& rows,
                             IMessages& messages) {
    // A reference to the list itself, so nothing may reload it before the loop ends.
    const std::vector<TCertificate>& items = List(from);
    const std::string& folder = GetPath(from == TCertificateList::clTrusted ? TCertificateList::clUntrusted
                                                                            : TCertificateList::clTrusted);
    for (std::size_t row : Rows(rows, items.size())) {
        const TCertificate& certificate = items[row];
        const std::string target = folder + certificate.GetFileName();
        std::error_code error;
        if (fs::exists(target, error)) {
            if (messages.WarningQuestion(CertificateTexts::Caption,
                                         fmt::sprintf(CertificateTexts::MoveOverwrite, target)) !=
                TAnswer::Yes)
                continue;
            fs::remove(target, error);
        }
        // Skipped when the check or the removal failed, for example on a non-empty folder of that
        // name; the first error is then the one logged.
        if (!error) fs::rename(certificate.GetPath(), target, error);
        if (error)
            SaveAppLog(fmt::sprintf(CertificateTexts::MoveError, certificate.GetPath(), error.message()));
    }
    LoadAll();
}

void TCertificateStore::Delete(TCertificateList list, const std::vector<std::size_t>& rows,
                               IMessages& messages) {
    const std::vector<TCertificate>& items = List(list);
    const std::vector<std::size_t> chosen = Rows(rows, items.size());
    // No valid row means no question, and it also ensures that front() below has an element.
    if (chosen.empty()) return;
    const std::string question =
        chosen.size() == 1 ? fmt::sprintf(CertificateTexts::DeleteOne, items[chosen.front()].GetFileName())
                           : CertificateTexts::DeleteMany;
    if (messages.WarningQuestion(CertificateTexts::Caption, question) != TAnswer::Yes) return;
    for (std::size_t row : chosen) {
        // fs::remove returns false without an error when the file does not exist, so that case
        // needs an error set by hand to be logged at all.
        std::error_code error;
        // A file gone meanwhile is a failure too, as the user asked for it.
        if (!fs::remove(items[row].GetPath(), error) && !error)
            error = std::make_error_code(std::errc::no_such_file_or_directory);
        if (error)
            SaveAppLog(fmt::sprintf(CertificateTexts::DeleteError, items[row].GetPath(), error.message()));
    }
    // Only this folder has changed, so the other list stays as loaded.
    Load(list);
}

}  // namespace orvik
