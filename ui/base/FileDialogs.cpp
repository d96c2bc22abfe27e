/*
 * Answers file and folder questions with Qt's own dialog unless another implementation is
 * installed. FileDialogs() hands out whatever the seam currently holds; the default builds a new
 * QFileDialog per call over the active window, sets it up from the caller's wishes and runs it
 * modally in Chosen. File filters go through ToQtFilter on the way, which turns pairs split by '|'
 * into Qt's list split by ";;".
 */
#include "ui/base/FileDialogs.h"

#include <QApplication>
#include <QFileDialog>

#include <vector>

#include "ui/base/Seam.h"

namespace orvik {

namespace {

// Empty parts are kept: "a||b" gives "a", "" and "b", so ToQtFilter can tell descriptions from
// patterns by index alone.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        // For the last part end is npos, so the count exceeds what is left and substr stops at the
        // end of the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Blocks until the dialog closes. Cancelling and an empty selection both give nullopt, so front()
// never meets an empty list.
std::optional<std::string> Chosen(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front().toStdString();
}

// Empty fields are skipped, which leaves the dialog's own defaults in place for them.
void Prepare(QFileDialog& dialog, const TFileChoice& choice) {
    // Qt's own dialog: the same on every desktop, and a modal window the tests can drive.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setWindowTitle(QString::fromStdString(choice.Caption));
    if (!choice.Filter.empty()) dialog.setNameFilter(QString::fromStdString(ToQtFilter(choice.Filter)));
    if (!choice.Folder.empty()) dialog.setDirectory(QString::fromStdString(choice.Folder));
    if (!choice.FileName.empty()) dialog.selectFile(QString::fromStdString(choice.FileName));
}

class TQtFileDialogs : public IFileDialogs {
public:
    std::optional<std::string> OpenFile(const TFileChoice& choice) override {
        QFileDialog dialog(QApplication::activeWindow());
        Prepare(dialog, choice);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        return Chosen(dialog);
    }
    std::optional<std::string> SaveFile(const TFileChoice& choice) override {
        QFileDialog dialog(QApplication::activeWindow());
        Prepare(dialog, choice);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setDefaultSuffix(QString::fromStdString(choice.DefaultExt));
        return Chosen(dialog);  // the dialog asks before it overwrites
    }
    std::optional<std::string> ChooseFolder(const std::string& caption, const std::string& folder) override {
        QFileDialog dialog(QApplication::activeWindow());
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setWindowTitle(QString::fromStdString(caption));
        if (!folder.empty()) dialog.setDirectory(QString::fromStdString(folder));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        return Chosen(dialog);
    }
};

TQtFileDialogs gQtDialogs;
TSeam<IFileDialogs> gFileDialogsSeam(gQtDialogs);

}  // namespace

std::string ToQtFilter(const std::string& filter) {
    if (filter.empty()) return {};
    const std::vector<std::string> parts = Split(filter, '|');
    std::string out;
    // Even indexes hold descriptions, odd ones the patterns that belong to them.
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        std::string description = parts[i];
        std::string patterns = i + 1 < parts.size() ? parts[i + 1] : std::string();
        for (char& c : patterns)
            if (c == ';') c = ' ';
        // Qt reads the patterns from the parentheses, so the description's own are replaced by them.
        if (!description.empty() && description.back() == ')') {
            // Only the last group goes: "Logs (old) (*.log)" is cut to "Logs (old) ", and the loop
            // below drops the space left at the end.
            const auto open = description.rfind('(');
            if (open != std::string::npos) description.erase(open);
        }
        while (!description.empty() && description.back() == ' ') description.pop_back();
        if (!out.empty()) out += ";;";
        out += description.empty() ? patterns : description + " (" + patterns + ")";
    }
    return out;
}

IFileDialogs& FileDialogs() {
    return gFileDialogsSeam.Get();
}

IFileDialogs* SetFileDialogs(IFileDialogs* dialogs) {
    return gFileDialogsSeam.Install(dialogs);
}

}  // namespace orvik
