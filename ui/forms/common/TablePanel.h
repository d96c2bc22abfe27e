#pragma once
// The controls of a field table (FieldTable.h) over one subject, as every settings editor embeds them:
// its pages, boxes and controls in the table's order, filled quietly and marked afterwards,
// immediate fields written at every change, on-OK fields written by Apply once every one of them
// passed its check, read-only over every field, and the enabled and visible predicates refreshed
// after each change. The editor keeps what is truly its own (a name check, a block list, browsing).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QWidget>

#include "ui/forms/common/FieldTable.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QTabWidget;

namespace orvik {

// The rows of one editor over its subject, as the panel reaches them without knowing its type.
class TFieldSource {
public:
    virtual ~TFieldSource() = default;
    virtual std::size_t Size() const = 0;
    virtual const TFieldLook& Look(std::size_t i) const = 0;
    virtual std::optional<TSettingValue> Read(std::size_t i) = 0;
    virtual std::string Write(std::size_t i, const TSettingValue& value) = 0;
    // The stored setting a keyed row reaches now; null for the rest.
    virtual const TSettingRow* Setting(std::size_t i) = 0;
    virtual std::optional<TFieldWidth> Width(std::size_t i) const = 0;
    virtual bool ChoosesOnShow(std::size_t i) const = 0;
    virtual std::vector<TFieldChoice> ChoicesOnShow(std::size_t i) = 0;
    // Unset predicates: always.
    virtual bool Enabled(std::size_t i) = 0;
    virtual std::optional<bool> Visible(std::size_t i) = 0;
    virtual std::string Accepts(std::size_t i, const TSettingValue& value) = 0;
    virtual void AfterChange(std::size_t i) = 0;
};

// A subject's rows: subject gives the object edited now (an editor may replace its working copy),
// selected what the editor's list has selected (null: nothing).
template <class Subject>
class TFieldSourceOf final : public TFieldSource {
public:
    TFieldSourceOf(const std::vector<TFieldRowOf<Subject>>& rows, std::function<Subject*()> subject,
                   std::function<void*()> selected = {})
        : FRows(rows), FSubject(std::move(subject)), FSelected(std::move(selected)) {}

    std::size_t Size() const override { return FRows.size(); }
    const TFieldLook& Look(std::size_t i) const override { return FRows[i]; }
    std::optional<TSettingValue> Read(std::size_t i) override {
        Subject* subject = FSubject();
        return subject ? ReadField(FRows[i], *subject, Selected()) : std::nullopt;
    }
    std::string Write(std::size_t i, const TSettingValue& value) override {
        return WriteField(FRows[i], *FSubject(), Selected(), value);
    }
    const TSettingRow* Setting(std::size_t i) override {
        Subject* subject = FSubject();
        return subject ? FindBoundSetting(FRows[i], *subject, Selected()).Row : nullptr;
    }
    std::optional<TFieldWidth> Width(std::size_t i) const override { return FRows[i].Binding.Width; }
    bool ChoosesOnShow(std::size_t i) const override { return static_cast<bool>(FRows[i].ChoicesOnShow); }
    std::vector<TFieldChoice> ChoicesOnShow(std::size_t i) override {
        return FRows[i].ChoicesOnShow(*FSubject());
    }
    bool Enabled(std::size_t i) override { return !FRows[i].Enabled || FRows[i].Enabled(*FSubject()); }
    std::optional<bool> Visible(std::size_t i) override {
        if (!FRows[i].Visible) return std::nullopt;
        return FRows[i].Visible(*FSubject());
    }
    std::string Accepts(std::size_t i, const TSettingValue& value) override {
        return FRows[i].Accepts ? FRows[i].Accepts(*FSubject(), value) : std::string();
    }
    void AfterChange(std::size_t i) override {
        if (FRows[i].AfterChange) FRows[i].AfterChange(*FSubject());
    }

private:
    void* Selected() const { return FSelected ? FSelected() : nullptr; }

    const std::vector<TFieldRowOf<Subject>>& FRows;
    std::function<Subject*()> FSubject;
    std::function<void*()> FSelected;
};

// What the editor adds to the panel's own handling.
struct TTablePanelOptions {
    // The editor's own name handling takes the name row's edit.
    std::function<void(QLineEdit& edit)> OnNameEdit;
    // After an immediate field stored its value (a model switch redraws what depends on it).
    std::function<void(std::size_t row)> OnFieldChanged;
    const char* PagesName = "PageControl1";
};

class TTablePanel : public QWidget {
public:
    using TOptions = TTablePanelOptions;
    // The layout and the source's rows outlive the panel (the kinds keep their tables static).
    TTablePanel(QWidget* parent, const TFormLayout& layout, std::unique_ptr<TFieldSource> source,
                TOptions options = {});
    ~TTablePanel() override;

    // Fills the fields (only those which takes, when given) quietly, then marks them.
    void Fill(const std::function<bool(std::size_t row)>& which = {});
    // The enabled and visible predicates over the subject, and the read-only flag.
    void RefreshStates();
    void SetReadOnly(bool readOnly);
    bool GetReadOnly() const { return FReadOnly; }
    // Checks every on-OK field and writes them only when none is refused, so a refused OK leaves the
    // subject as it was; false when any is refused (and marked).
    bool Apply();

    // A page or group box of the table, by object name; null when none.
    QWidget* FindContainer(std::string_view name) const;
    // The box of the channel panel, and the MQTT page; null when the table has none.
    QWidget* GetChannelsParent() const { return FChannelsParent; }
    QWidget* GetMQTTPage() const { return FMQTTPage; }
    QWidget* GetScalePage() const { return FScalePage; }
    QTabWidget* GetPages() const { return FPages; }
    bool AnyFollowsChannels() const;
    // The rows as the panel reaches them, and the control of a row (tests drive every bound field).
    TFieldSource& GetSource() const { return *FSource; }
    QWidget* GetControl(std::size_t row) const { return FFields[row].Widget; }

private:
    struct TField {
        std::size_t Index = 0;
        const TFieldLook* Look = nullptr;
        QWidget* Widget = nullptr;
        QLabel* Label = nullptr;
        std::vector<QRadioButton*> Radios;
        std::vector<TFieldChoice> Items;  // a combo's items of this showing
    };

    void Build();
    void BuildField(TField& field);
    void Connect(TField& field);
    void FillField(TField& field);
    void Mark(TField& field);
    void Unmark(TField& field);
    void Changed(TField& field);
    // The control's value with its check; Value is empty for a combo or radio row without a choice.
    TRuleResult Current(TField& field);
    TRuleResult Checked(TField& field, std::string_view text);
    bool IsBrowsable(const TFieldLook& look) const;

    const TFormLayout& FLayout;
    std::unique_ptr<TFieldSource> FSource;
    TOptions FOptions;
    QTabWidget* FPages = nullptr;
    std::vector<std::pair<std::string, QWidget*>> FContainers;
    std::vector<TField> FFields;
    QWidget* FChannelsParent = nullptr;
    QWidget* FMQTTPage = nullptr;
    QWidget* FScalePage = nullptr;
    bool FReadOnly = false;
};

}  // namespace orvik
