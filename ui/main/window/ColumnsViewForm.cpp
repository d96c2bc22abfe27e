/*
 * Lets the user sort a device kind's columns into a hidden and a shown box and reorder the shown
 * ones. The combo box index picks an entry of ColumnsKinds, and its type picks the column list in
 * the form's settings. Edits go straight into the column objects, and Refresh then rebuilds both
 * boxes together with the pointer vectors that tie each row to its column. The first show does the
 * first fill, so the opener has to assign its settings before running the dialog.
 */
#include "ui/main/window/ColumnsViewForm.h"
#include "ui/base/FormWidgets.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "ui/base/DialogsControl.h"

namespace orvik {

// The position here is also the combo box index: the constructor adds the captions in this order
// and SelectedList looks the type up by the same index. Reordering the entries therefore reorders
// the dialog, and the first entry is the kind it opens on.
const std::vector<TColumnsKind>& ColumnsKinds() {
    static const std::vector<TColumnsKind> kinds{
        {"Modbus, СПТ 940(Modbus)", dtModbus},
        {"ИВК АБАК+", dtAbak},
        {"Поточный вычислитель Omni", dtOmni},
        {"DCON устройства", dtI7017},
        {"ИВТМ-7М", dtIVTM7M},
        {"Электрические счетчики Меркурий, ПСЧ, СЭТ, СЭБ, CE303, СС-101/301", dtMercury230},
        {"Теплосчётчик ВКТ-7", dtVKT7},
        {"Вычислители СПГ, СПТ", dtSPG761},
        {"Частотный привод PROSTAR PR6100", dtProstarPR6100},
        {"Расходомер ВСЭ И(БИ)-485", dtVSE},
        {"Приборы Пульсар (Modbus)", dtPulsarModbusCounter},
        {"Счётчики Пульсар, SANEXT mono RM", dtPulsarV4},
        {"Теплорегулятор РТ-2010", dtRT2010},
        {"Регулятор ТРМ138, Крионасос KDCP-IC", dtTRM138},
        {"Вакуумметр CC-10,", dtCC10},
        {"УСПД СЭМ-3", dtSEM3},
        {"Управление службами", dtService},
        {"SNMP утройство", dtSNMP},
        {"Симуляция", dtSimulation},
        {"OPC DA клиент", dtOPCDAServer},
    };
    return kinds;
}

namespace {
using forms::MakeButton;

// Extended selection lets one click on a button move several rows at once. The object name is what
// the tests find the box by.
QListWidget* ColumnsViewFormMakeBox(const char* name) {
    auto* box = new QListWidget;
    box->setObjectName(name);
    box->setSelectionMode(QAbstractItemView::ExtendedSelection);
    box->setMinimumSize(200, 240);
    return box;
}
}  // namespace

// Builds the widgets and connections but leaves both boxes empty, because the settings are still
// defaults here and the opener replaces them after construction.
TColumnsViewForm::TColumnsViewForm(QWidget* owner)
    : TModalForm(owner), FSett(std::make_unique<TAppViewSettings>()) {
    namespace T = ColumnsViewTexts;
    setWindowTitle(QString::fromUtf8(T::Caption));
    SetFixedBorder(true);

    FDeviceTypeBox = new QComboBox;
    FDeviceTypeBox->setObjectName("DeviceTypeBox");
    for (const TColumnsKind& kind : ColumnsKinds()) FDeviceTypeBox->addItem(QString::fromUtf8(kind.Caption));
    // Qt emits activated only when the user picks an entry, not on setCurrentIndex, so code that
    // changes the index has to call Refresh itself.
    connect(FDeviceTypeBox, &QComboBox::activated, this, [this] { Refresh(); });
    FHiddenBox = ColumnsViewFormMakeBox("HiddenColumnsBox");
    FVisibleBox = ColumnsViewFormMakeBox("VisibleColumnsBox");

    QPushButton* showCol = MakeButton("ShowColButton", T::ShowCol);
    QPushButton* showAll = MakeButton("ShowAllButton", T::ShowAll);
    QPushButton* hideCol = MakeButton("HideColButton", T::HideCol);
    QPushButton* hideAll = MakeButton("HideAllButton", T::HideAll);
    QPushButton* up = MakeButton("UpButton", T::Up);
    QPushButton* down = MakeButton("DownButton", T::Down);
    QPushButton* defaults = MakeButton("DefaultButton", T::Default);
    QPushButton* ok = MakeButton("OkButton", T::Ok);
    QPushButton* cancel = MakeButton("CancelButton", T::Cancel);
    ok->setDefault(true);
    // The arrows need no more room than their glyphs.
    for (QPushButton* arrow : {showCol, showAll, hideCol, hideAll, up, down})
        arrow->setFixedWidth(arrow->fontMetrics().horizontalAdvance(arrow->text()) + 32);
    connect(showCol, &QPushButton::clicked, this,
            [this] { SetVisible(Selected(*FHiddenBox, FHiddenRows), true); });
    // Passes the member vector itself, not a copy; SetVisible is written with that in mind.
    connect(showAll, &QPushButton::clicked, this, [this] { SetVisible(FHiddenRows, true); });
    connect(hideCol, &QPushButton::clicked, this,
            [this] { SetVisible(Selected(*FVisibleBox, FVisibleRows), false); });
    connect(hideAll, &QPushButton::clicked, this, [this] { SetVisible(FVisibleRows, false); });
    connect(up, &QPushButton::clicked, this, [this] { Move(-1); });
    connect(down, &QPushButton::clicked, this, [this] { Move(1); });
    connect(defaults, &QPushButton::clicked, this, [this] { SetDefaults(); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, [this] { Cancel(); });

    auto* moves = new QVBoxLayout;
    moves->addStretch();
    for (QPushButton* button : {showCol, showAll, hideCol, hideAll}) moves->addWidget(button);
    moves->addStretch();
    auto* order = new QVBoxLayout;
    order->addStretch();
    order->addWidget(up);
    order->addWidget(down);
    order->addStretch();

    auto* grid = new QGridLayout;
    // Four grid columns: hidden box, show/hide buttons, shown box, order buttons. The kind label
    // and its combo box span all four.
    grid->addWidget(new QLabel(QString::fromUtf8(T::DeviceTypeLabel)), 0, 0, 1, 4);
    grid->addWidget(FDeviceTypeBox, 1, 0, 1, 4);
    grid->addWidget(new QLabel(QString::fromUtf8(T::HiddenLabel)), 2, 0);
    grid->addWidget(new QLabel(QString::fromUtf8(T::VisibleLabel)), 2, 2);
    grid->addWidget(FHiddenBox, 3, 0);
    grid->addLayout(moves, 3, 1);
    grid->addWidget(FVisibleBox, 3, 2);
    grid->addLayout(order, 3, 3);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(defaults);
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    // Giving the layout this form as parent makes the form adopt the widgets placed in it, which
    // were created without a parent.
    auto* page = new QVBoxLayout(this);
    page->addLayout(grid);
    page->addLayout(buttons);
}

TColumnsViewForm::~TColumnsViewForm() = default;

void TColumnsViewForm::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored. Skipping them and later shows keeps the kind the user has chosen.
    if (FFirstShow && !event->spontaneous()) {
        FFirstShow = false;
        FDeviceTypeBox->setCurrentIndex(0);
        Refresh();
    }
    TModalForm::showEvent(event);
}

// Returns null when the index is outside ColumnsKinds, such as the -1 of a combo box without a
// current entry; Refresh then leaves both boxes empty.
TDeviceColumnsList* TColumnsViewForm::SelectedList() const {
    const int index = FDeviceTypeBox->currentIndex();
    if (index < 0 || index >= static_cast<int>(ColumnsKinds().size())) return nullptr;
    return FSett->GetItem(ColumnsKinds()[static_cast<std::size_t>(index)].Type);
}

void TColumnsViewForm::Refresh() {
    // Boxes and vectors are cleared and filled in step, so row n of a box always belongs to
    // element n of its vector. Selected and Move index by that rule.
    FHiddenBox->clear();
    FVisibleBox->clear();
    FHiddenRows.clear();
    FVisibleRows.clear();
    TDeviceColumnsList* list = SelectedList();
    if (!list) return;
    for (int i = 0; i < list->GetCount(); ++i) {
        TDeviceColumn* column = list->GetItem(i);
        // A run-only column gets neither a row nor a vector entry, so no button can reach it, not
        // even the ones that show or hide all.
        if (column->ViewMode == dcvmRun) continue;
        QListWidget* box = column->Visible ? FVisibleBox : FHiddenBox;
        (column->Visible ? FVisibleRows : FHiddenRows).push_back(column);
        box->addItem(QString::fromStdString(column->Name));
    }
}

// Expects rows to be the vector that belongs to box. The result follows row order, not the order
// of clicking, and is a separate vector that survives the next Refresh.
std::vector<TDeviceColumn*> TColumnsViewForm::Selected(const QListWidget& box,
                                                       const std::vector<TDeviceColumn*>& rows) {
    std::vector<TDeviceColumn*> selected;
    for (int row = 0; row < box.count(); ++row)
        if (box.item(row)->isSelected()) selected.push_back(rows[static_cast<std::size_t>(row)]);
    return selected;
}

void TColumnsViewForm::SetVisible(const std::vector<TDeviceColumn*>& columns, bool visible) {
    // The loop has to finish before Refresh, since columns may be FHiddenRows or FVisibleRows
    // itself, which Refresh clears.
    for (TDeviceColumn* column : columns) column->Visible = visible;
    Refresh();
}

void TColumnsViewForm::Move(int step) {
    int first = -1;
    for (int row = 0; row < FVisibleBox->count() && first < 0; ++row)
        if (FVisibleBox->item(row)->isSelected()) first = row;
    // With nothing selected, first is -1 and a step of +1 gives target 0, which looks valid, so
    // first is tested too. Moving row 0 up gives -1, and moving row 4 of 5 down gives 5; both
    // return without a change.
    const int target = first + step;
    if (first < 0 || target < 0 || target >= static_cast<int>(FVisibleRows.size())) return;
    // The two columns exchange their contents, so the hidden and run-only ones between them stay put.
    std::swap(*FVisibleRows[static_cast<std::size_t>(first)],
              *FVisibleRows[static_cast<std::size_t>(target)]);
    Refresh();
    // Refresh dropped the selection. Making the moved column current selects it again, so repeated
    // clicks carry the same column further.
    FVisibleBox->setCurrentRow(target);
}

void TColumnsViewForm::SetDefaults() {
    // This resets every kind, not just the selected one. The row vectors still point to columns of
    // the replaced object, so Refresh has to follow at once.
    FSett = std::make_unique<TAppViewSettings>();
    Refresh();
}

bool ShowColumnsSettingsForm(TAppViewSettings& global, const std::function<void()>& refreshList,
                             QWidget* owner) {
    TColumnsViewForm form(owner);
    // Has to precede Exec, because the first show fills the boxes from these settings.
    form.Settings().Assign(global);
    TRegisteredDialog registered(form);
    // Any result other than OK leaves here, before the global settings, the file or the list are
    // touched.
    if (registered.Exec() != QDialog::Accepted) return false;
    // The order matters: SaveSettings and refreshList both come after the edited copy has reached
    // global. An empty refreshList is allowed.
    global.Assign(form.Settings());
    global.SaveSettings();
    if (refreshList) refreshList();
    return true;
}

}  // namespace orvik
