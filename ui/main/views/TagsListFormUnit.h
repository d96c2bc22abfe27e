#pragma once
// The tag search of the main window: the search dialog, made once and reused so that it keeps its
// last entry, and the window that lists the tags found, from which a tag is brought into view in the
// main window.
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "ui/base/ModalForm.h"

class QCheckBox;
class QLineEdit;
class QMenu;
class QTableWidget;

namespace orvik {

class TTag;

namespace TagsListFormTexts {
inline constexpr const char* Caption = "Список тегов";
inline constexpr const char* TagColumn = "Тег";
inline constexpr const char* PathColumn = "Полный путь";
inline constexpr const char* GoToTag = "Перейти к тегу";
inline constexpr const char* GoToTagShortcut = "Ctrl+G";
inline constexpr const char* FindCaption = "Поиск тега";
inline constexpr const char* TagName = "Имя тега";
inline constexpr const char* Criteria = " Критерии поиска ";
inline constexpr const char* ExactMatch = "точное совпадение";
inline constexpr const char* CaseSensitive = "с учетом регистра";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace TagsListFormTexts

class TTagsListForm : public QWidget {
public:
    explicit TTagsListForm(QWidget* owner = nullptr);

    // One row per tag, in order: its name and its full item name.
    void SetTags(const std::vector<TTag*>& tags);
    // The selected row's tag goes to OnShowTag (when it still belongs to the configuration), then
    // the window closes.
    void GoToTag();
    std::function<void(TTag*)> OnShowTag;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTableWidget* TagsListView;
    QMenu* FPopup;
    bool FPlaced = false;
};

class TFindTegForm : public TModalForm {
public:
    explicit TFindTegForm(QWidget* owner = nullptr);
    std::string GetText() const;
    bool GetExactMatch() const;
    bool GetCaseSensitive() const;

protected:
    // Each opening starts in the name field, the last entry selected, wherever the focus was left.
    void showEvent(QShowEvent* event) override;
    // The window system may make the window active after it is shown, and the name field's focus
    // comes with that activation: the entry is selected again then.
    void changeEvent(QEvent* event) override;

private:
    void StartInTheName();
    bool FStartPending = false;
    QLineEdit* TegNameEdit;
    QCheckBox* exactMatch;
    QCheckBox* caseSensce;
};

// The find command: the search dialog, registered while it is shown; no match is a warning with the
// caption given, else the tags list window shows the tags found.
void FindTag(TFindTegForm& find, TTagsListForm& list, const std::string& caption);

}  // namespace orvik
