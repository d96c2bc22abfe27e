#pragma once
// The tag form of the devices whose tags are bound to a parameter of the driver's catalogue: the user
// picks a group, then one of its parameters, and the form binds the working tag to it at once. The
// catalogue is seen through ICatalogue; what differs between the kinds' forms is a policy, so each
// kind's form is its policy and its adapter. The plain settings (access, description, name, periods,
// the OPC flags) are rows of the kind's table; the form adds the group and parameter combos.
#include <cstddef>
#include <memory>
#include <optional>

#include "ui/forms/common/Catalogue.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QPlainTextEdit;

namespace orvik {

namespace CatalogueTagFormTexts {
inline constexpr const char* SettingsPage = "Настройки тега";
inline constexpr const char* ScalePage = "Масштаб и лимиты";
inline constexpr const char* MQTTPage = "MQTT";
inline constexpr const char* Group = "Группа параметров";
inline constexpr const char* Groups = "Группы параметров";
inline constexpr const char* Param = "Параметр";
inline constexpr const char* Access = "Доступ";
inline constexpr const char* AccessFull = "Чтение и запись";
inline constexpr const char* AccessRead = "Только чтение";
inline constexpr const char* AccessWrite = "Только запись";
inline constexpr const char* Description = "Описание";
inline constexpr const char* Name = "Имя тега";
inline constexpr const char* Period = "Период опроса, мс";
inline constexpr const char* ResPeriod = "Период опроса по рез. каналу, мс";
inline constexpr const char* OPCUpdate = "Обновлять в OPC при отсутствии изменений";
inline constexpr const char* OPCUpdateHint =
    "Обновляет значение тега в OPC пространстве даже если оно не изменилось.";
inline constexpr const char* PollOnce = "Однократный опрос";
inline constexpr const char* PollOnceHint = "Параметр будет опрошен один раз";
inline constexpr const char* NoCatalogue = "The device type %s has no parameter catalogue";
}  // namespace CatalogueTagFormTexts

// What differs between the catalogue tag forms.
struct TCatalogueTagPolicy {
    // Every showing applies the tag's parameter again, so its type and access are the parameter's.
    bool RebindOnShow = false;
    // A parameter's description replaces the tag's also for an existing tag.
    bool DescriptionFollows = false;
    // A new tag takes the name (and what else the binding gives a new tag) of each parameter applied.
    bool NewTagTakesName = true;
    // A tag whose parameter is not found is bound to the first one as a new tag, whatever the form.
    bool MissingBindsAsNew = false;
    // The group combo's hint shows the group.
    bool GroupHint = true;
    // The group is selected once more after the parameter list was filled.
    bool SelectGroupAgain = false;
    // The scale panel's page.
    bool ScalePage = false;
    // The access combo; without it the access is the binding's alone.
    bool AccessRow = true;
    // Whether the access combo may change the working tag's access; none: the parameter the tag is
    // bound to is writable in the catalogue.
    bool (*AccessEditable)(const TTag& tag) = nullptr;
    // The MQTT panel shows the working tag again after each parameter applied.
    bool RefillsMQTT = false;
    // The group row's names and caption.
    const char* GroupsLabelName = "Label1";
    const char* GroupsBoxName = "GroupsBox";
    const char* GroupsCaption = CatalogueTagFormTexts::Group;
};

// The rows of a kind's form: its pages and the plain settings, over the working tag.
TTagFormTable MakeCatalogueTagFormTable(const TCatalogueTagPolicy& policy);

// The table a catalogue form's policy makes, kept by the form before its panel is built on it.
struct TCatalogueTagFormRows {
    explicit TCatalogueTagFormRows(const TCatalogueTagPolicy& policy)
        : Rows(MakeCatalogueTagFormTable(policy)) {}
    TTagFormTable Rows;
};

class TCatalogueTagForm : private TCatalogueTagFormRows, public TTableTagForm {
public:
    ~TCatalogueTagForm() override;

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

    const ICatalogue& GetCatalogue() const { return *FCatalogue; }

protected:
    TCatalogueTagForm(QWidget* owner, TDevice& device, bool newTag, const TCatalogueTagPolicy& policy);

    // The working tag is the device's own kind of tag.
    void PrimaryInit() override;

    // Fills the parameter combo with the parameters of the group the group combo shows; selects the
    // first.
    void FillParamsBox();
    // Applies the selected parameter to the working tag and shows what it changed.
    void ParamsBoxChange();
    void GroupsBoxChange();
    // The periods follow the poll-once flag (the rows' states again).
    void EnablePeriodBoxes();
    // The settings page's rows, for a form that adds rows of its own or hides some.
    QFormLayout& SettingsRows() const;

    QComboBox* GroupsBox;
    QComboBox* ParamsBox;
    // The table's controls, for the kinds that show or place them themselves.
    QComboBox* AccessBox;
    QPlainTextEdit* DescrMemo;
    QLineEdit* TagNameEdit;
    QLineEdit* PeriodEdit;
    QLineEdit* ResPeriodEdit;
    QCheckBox* OPCUpdateCheckBox;
    QCheckBox* PollOnceCheckBox;

private:
    void Build();
    std::optional<std::size_t> SelectedParam() const;
    void SelectGroup(const std::string& group);
    void SelectParam(std::size_t param);
    void Apply(std::size_t param);
    // The rows as the working tag now has them (name, description, access), and the name's mark.
    void ShowBinding();

    TCatalogueTagPolicy FPolicy;
    std::unique_ptr<ICatalogue> FCatalogue;
    TTag* FWorking = nullptr;  // the base's working tag, once made
};

// The five kinds' forms: each is its policy over its device's catalogue.
class TOwenTagForm : public TCatalogueTagForm {
public:
    TOwenTagForm(QWidget* owner, TDevice& device, bool newTag);
};

class TEditTelevacTagForm : public TCatalogueTagForm {
public:
    TEditTelevacTagForm(QWidget* owner, TDevice& device, bool newTag);
};

class TCryoPumpTagForm : public TCatalogueTagForm {
public:
    TCryoPumpTagForm(QWidget* owner, TDevice& device, bool newTag);
};

class TRT2010TagForm : public TCatalogueTagForm {
public:
    TRT2010TagForm(QWidget* owner, TDevice& device, bool newTag);
};

class TProstarTagForm : public TCatalogueTagForm {
public:
    TProstarTagForm(QWidget* owner, TDevice& device, bool newTag);
};

// Registers the five forms for their device types; repeated calls register once.
void RegisterCatalogueTagForms();

}  // namespace orvik
