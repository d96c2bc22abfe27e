/*
 * Shows a fixed list of device kinds in a modal dialog and returns the one picked. The table feeds
 * the list, where each row carries its kind as an integer in the user data, and the selection is
 * turned back into a kind from there, so captions are for display alone. GetDeviceType keeps the
 * form on its stack and publishes its address for the length of the run; the form's destructor
 * withdraws it.
 */
#include "ui/forms/common/SelectDeviceUnit.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QVBoxLayout>

#include "ui/base/DialogsControl.h"
#include "ui/base/FormWidgets.h"

namespace orvik {

using forms::Q;

namespace {
// Not owned: it points at a local of GetDeviceType. A form built directly is not entered here.
TSelectDeviceForm* gSelectDeviceForm = nullptr;
constexpr int ListWidth = 300;
constexpr int ListHeight = 360;
}  // namespace

// The row order is the order on screen. Adding or removing a row means changing
// DeviceCatalogueSize too: one row too many does not compile, but one too few does, and leaves a
// last row with a null caption. The table is static, so the returned reference stays valid.
const std::array<TDeviceCatalogueRow, DeviceCatalogueSize>& DeviceCatalogue() {
    static constexpr std::array<TDeviceCatalogueRow, DeviceCatalogueSize> rows{{
        {"Modbus", dtModbus},
        {"ИВК АБАК+", dtAbak},
        {"Меркурий 230, 234, 236", dtMercury230},
        {"Меркурий 200", dtMercury200},
        {"Меркурий 203", dtMercury203},
        {"Меркурий 206", dtMercury206},
        {"ПСЧ-4ТМ.05", dtPSCh405},
        {"ПСЧ-4ТМ.05М", dtPSCh405M},
        {"ПСЧ-4ТМ.05Д", dtPSCh405D},
        {"ПСЧ-4ТМ.05МК", dtPSCh405MK},
        {"ПСЧ-4ТМ.05МД", dtPSCh405MD},
        {"ПСЧ-4ТМ.05МН", dtPSCh405MN},
        {"СЭТ-4ТМ.03", dtSet4TM03},
        {"СЭТ-4ТМ.02М", dtSet4TM02M},
        {"СЭТ-4ТМ.03М", dtSet4TM03M},
        {"СЭБ-1ТМ.02Д", dtSeb1TM02D},
        {"CE 303", dtCE303},
        {"СС-101 (ГРАН-ЭЛЕКТРО)", dtGran101},
        {"СС-301 (ГРАН-ЭЛЕКТРО)", dtGran301},
        {"Сумматор СЭМ-3", dtSEM3},
        {"SuperFlo-21B", dtSuperFlo21B},
        {"СПГ 761", dtSPG761},
        {"СПГ 761 мод. 1,2", dtSPG761_1},
        {"СПГ 762", dtSPG762},
        {"СПГ 762 мод. 1,2", dtSPG762_1},
        {"СПГ 763", dtSPG763},
        {"СПГ 763 мод. 1,2", dtSPG763_1},
        {"СПТ 961", dtSPT961},
        {"СПТ 961 мод. 1,2", dtSPT961_1},
        {"СПТ 961М", dtSPT961M},
        {"СПТ 961 мод. 1М/2М", dtSPT961_1M},
        {"СПТ 962", dtSPT962},
        {"СПТ 940 (Modbus)", dtSPT40Modbus},
        {"SNMP устройство", dtSNMP},
        {"I-7017", dtI7017},
        {"I-7041/I-7051/I-7052/I-7053", dtI7041},
        {"I-7042/I-7043/I-7045", dtI7043},
        {"I-7044/I-7050/I-7055", dtI7050},
        {"I-7012", dtI7012},
        {"Поточный вычислитель Omni", dtOmni},
        {"ИВТМ-7М", dtIVTM7M},
        {"PROSTAR PR6100", dtProstarPR6100},
        {"Расходомер ВСЭ И(БИ)-485", dtVSE},
        {"Счётчик воды Бетар СХВЭ/СГВЭ", dtBetarWater},
        {"Счётчик импульсов Пульсар (Modbus)", dtPulsarModbusCounter},
        {"Счётчик воды Пульсар", dtPulsarWC},
        {"Теплосчётчик Пульсар (V4)", dtPulsarV4},
        {"Теплосчётчик SANEXT mono RM", dtSANEXT},
        {"Теплосчётчик ВКТ-7", dtVKT7},
        {"Терморегулятор РТ2010", dtRT2010},
        {"Регулятор ТРМ138", dtTRM138},
        {"Вакуумметр СС-10", dtCC10},
        {"Вакуумметр MX4A", dtMX4A},
        {"Крионасос KDCP-IC", dtCryoPump},
        {"MQTT", dtMQTT},
        {"OPC DA сервер", dtOPCDAServer},
        {"OPC UA сервер", dtOPCUAServer},
        {"Симуляция", dtSimulation},
        // The services are systemd's.
        {"Управление системными службами", dtService},
        {"Системная информация", dtSysInfo},
    }};
    return rows;
}

// The list is filled last, once the widgets exist. Filling also selects the first row, so the
// dialog opens with something for OK to return.
TSelectDeviceForm::TSelectDeviceForm(QWidget* owner) : TModalForm(owner) {
    setObjectName("SelectDeviceForm");
    SetFixedBorder(true);
    setWindowTitle(Q(SelectDeviceTexts::Caption));
    auto* column = new QVBoxLayout(this);
    DevicesListBox = new QListWidget(this);
    DevicesListBox->setObjectName("DevicesListBox");
    DevicesListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    DevicesListBox->setMinimumSize(ListWidth, ListHeight);
    auto* prompt = forms::MakeLabel("DevicesListBox", SelectDeviceTexts::Prompt, DevicesListBox);
    auto* line = new QFrame(this);
    line->setObjectName("Bevel1");
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    column->addWidget(prompt);
    column->addWidget(line);
    column->addWidget(DevicesListBox, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    OkButton = forms::MakeButton("OkButton", SelectDeviceTexts::Ok);
    // The default button is the one Enter presses in a dialog.
    OkButton->setDefault(true);
    CancelButton = forms::MakeButton("CancelButton", SelectDeviceTexts::Cancel);
    buttons->addWidget(OkButton);
    buttons->addWidget(CancelButton);
    column->addLayout(buttons);

    connect(OkButton, &QPushButton::clicked, this, [this] { accept(); });
    connect(CancelButton, &QPushButton::clicked, this, [this] { Cancel(); });
    // The item in the signal can be ignored: the press that begins a double click has already
    // selected its row, and the result is read from the selection.
    connect(DevicesListBox, &QListWidget::itemDoubleClicked, this, [this] { accept(); });
    FillDevicesList();
}

// The comparison keeps a form that was never published from clearing the pointer of another one
// that is open.
TSelectDeviceForm::~TSelectDeviceForm() {
    if (gSelectDeviceForm == this) gSelectDeviceForm = nullptr;
}

// Reads the selection, not the current row; the two can differ, since clearing the selection
// leaves the current row in place.
TDeviceType TSelectDeviceForm::GetSelectedDeviceType() const {
    const QList<QListWidgetItem*> selected = DevicesListBox->selectedItems();
    if (selected.isEmpty()) return dtNone;
    return static_cast<TDeviceType>(selected.first()->data(Qt::UserRole).toInt());
}

// Constructing the item with the list as its parent both appends it and gives the list ownership,
// so there is no separate add or delete.
void TSelectDeviceForm::AddDeviceType(const char* caption, TDeviceType type) {
    auto* item = new QListWidgetItem(Q(caption), DevicesListBox);
    item->setData(Qt::UserRole, static_cast<int>(type));
}

// Clearing first keeps a second call from doubling the rows, and also drops rows added through
// AddDeviceType. In single selection mode setting the current row selects it, so the answer starts
// as dtModbus.
void TSelectDeviceForm::FillDevicesList() {
    DevicesListBox->clear();
    for (const TDeviceCatalogueRow& row : DeviceCatalogue()) AddDeviceType(row.Caption, row.Type);
    DevicesListBox->setCurrentRow(0);
}

// The pointer is good only while GetDeviceType runs, so callers should not store it.
TSelectDeviceForm* SelectDeviceForm() {
    return gSelectDeviceForm;
}

// The result code has to be checked before the selection: the first row is selected from the
// start, so after Cancel the form itself would still answer dtModbus. The TRegisteredDialog is a
// temporary that ends with its statement, before the form it wraps is destroyed.
TDeviceType GetDeviceType(QWidget* owner) {
    TSelectDeviceForm form(owner);
    gSelectDeviceForm = &form;
    const int result = TRegisteredDialog(form).Exec();
    return result == QDialog::Accepted ? form.GetSelectedDeviceType() : dtNone;
}

}  // namespace orvik
