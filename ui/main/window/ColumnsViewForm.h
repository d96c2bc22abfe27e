#pragma once
// The columns dialog: which columns of each device kind the main list shows and in which order. It
// edits a copy of the view settings of its own; the "Колонки" command copies it back on OK.
#include <functional>
#include <memory>
#include <vector>

#include "core/DeviceTypes.h"
#include "ui/base/ModalForm.h"
#include "ui/main/window/ViewSettings.h"

class QComboBox;
class QListWidget;

namespace orvik {

namespace ColumnsViewTexts {
inline constexpr const char* Caption = "Колонки устройств";
inline constexpr const char* DeviceTypeLabel = "Тип устройства";
inline constexpr const char* HiddenLabel = "Скрытые колонки";
inline constexpr const char* VisibleLabel = "Показанные колонки";
inline constexpr const char* ShowCol = ">";
inline constexpr const char* ShowAll = ">>";
inline constexpr const char* HideCol = "<";
inline constexpr const char* HideAll = "<<";
inline constexpr const char* Up = "^";
inline constexpr const char* Down = "v";
inline constexpr const char* Default = "По умолчанию";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Cancel = "Отмена";
}  // namespace ColumnsViewTexts

// A device kind of the dialog and the type whose column list it edits.
struct TColumnsKind {
    const char* Caption;
    TDeviceType Type;
};
// The kinds in the order the dialog offers them (the device list of a group is not among them).
const std::vector<TColumnsKind>& ColumnsKinds();

class TColumnsViewForm : public TModalForm {
public:
    explicit TColumnsViewForm(QWidget* owner = nullptr);
    ~TColumnsViewForm() override;

    // The dialog's own copy, with defaults until the opener assigns into it.
    TAppViewSettings& Settings() { return *FSett; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Fills both boxes from the selected kind's list; run-only columns never appear.
    void Refresh();
    TDeviceColumnsList* SelectedList() const;
    void SetVisible(const std::vector<TDeviceColumn*>& columns, bool visible);
    static std::vector<TDeviceColumn*> Selected(const QListWidget& box,
                                                const std::vector<TDeviceColumn*>& rows);
    // Exchanges the first selected shown column with its shown neighbour (step -1 or +1).
    void Move(int step);
    void SetDefaults();

    std::unique_ptr<TAppViewSettings> FSett;
    QComboBox* FDeviceTypeBox = nullptr;
    QListWidget* FHiddenBox = nullptr;
    QListWidget* FVisibleBox = nullptr;
    std::vector<TDeviceColumn*> FHiddenRows;   // the columns of the hidden box's rows
    std::vector<TDeviceColumn*> FVisibleRows;  // the columns of the shown box's rows
    bool FFirstShow = true;
};

// The "Колонки" command: the dialog edits a copy of the global settings; on OK the copy goes back,
// view.xml is written and refreshList rebuilds the main list for the selected tree node. True on OK.
bool ShowColumnsSettingsForm(TAppViewSettings& global, const std::function<void()>& refreshList,
                             QWidget* owner = nullptr);

}  // namespace orvik
