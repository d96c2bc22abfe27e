#pragma once
// The forms of the SPbus heat and gas computers (eleven models). The device form is its table,
// everything on OK, captioned by the model. The tag form is built by hand around the model's
// parameter catalogue: a channel kind, a channel number for kinds that number their channels, a
// parameter of the kind and, for array parameters, one element; the tag takes its value type, and a
// new tag its name, from the chosen entry. The plain settings (description, periods, the OPC flags)
// are rows of its table.
#include <optional>
#include <vector>

#include "drivers/heat/SPbusCatalogue.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QComboBox;
class QLabel;

namespace orvik {

class TSpBusDevice;
class TSpBusParamTag;

class TSpBusDeviceForm : public TTableDeviceForm {
public:
    explicit TSpBusDeviceForm(QWidget* owner);

protected:
    void PrimaryInit(TDeviceType type) override;
};

// The tag form's rows, over the working tag.
const TTagFormTable& SpParamTagFormTable();

class TSpParamTagForm : public TTableTagForm {
public:
    TSpParamTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    void PrimaryInit() override;

private:
    TSpBusParamTag& Tag() const;
    const TSpBusDevice& Device() const;

    void FillChannelNumberBox(TSpChannelType kind);
    int GetChannelNumber() const;
    void FillSpParamBox(TSpChannelType kind);
    void FillIndexBox();
    // The parameter and element boxes show the tag's binding (ShowSettings steps 5 to 7).
    void ShowParamBoxes();
    void SetChannelNumControl();
    void OnTagParamChange();
    const TSpBusParam* SelectedParam() const;
    // The element index of the element box's item, -1 for none; the item of an element index.
    int ElementIndexOfItem(int item) const;
    void SelectElement(int index);

    void SpChannelTypeBoxChange();
    void SpChNumBoxChange(int item);
    void SpParamBoxChange();
    void IndexBoxChange(int item);

    // The kind the channel number and parameter boxes were filled for.
    std::optional<TSpChannelType> FShownKind;
    std::vector<TSpChannelType> FKinds;
    std::vector<const TSpBusParam*> FParams;
    // The element box's entries: an element is named by its own index, which may skip or not start at 0.
    std::vector<const TSpBusParam*> FElements;

    QComboBox* SpChannelTypeBox;
    QComboBox* SpChNumBox;
    QComboBox* SpParamBox;
    QComboBox* IndexBox;
    // The captions of the combos, in their order.
    std::vector<QLabel*> FLabels;
};

// Registers both forms for the eleven model types; repeated calls register once.
void RegisterSpBusForms();

}  // namespace orvik
