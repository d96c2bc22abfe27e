#pragma once
// The forms of the devices that mirror a foreign OPC DA or OPC UA server: the two device forms on
// their tables (name, bound connection, description, defaults of new groups), the two group dialogs
// (name, update rate and, for OPC DA, deadband; the OPC UA one hands its rate down to the group's
// tags and subgroups), and the two tag forms, written at every change, whose "Выбрать" picks the
// item or node from the browsed address space of the bound connection.
#include <memory>

#include <QSpinBox>

#include "ui/base/ModalForm.h"
#include "ui/forms/common/TableDeviceFormUnit.h"
#include "ui/forms/common/TableTagFormUnit.h"

class QLineEdit;
class QPushButton;

namespace orvik {

class TDevice;
class TGroup;
class TOPCClientGroup;
class TOPCItem;
class TOPCServerClient;
class TOPCUAClientTag;

class TOPCDAClientDeviceForm : public TTableDeviceForm {
public:
    explicit TOPCDAClientDeviceForm(QWidget* owner);
};

class TOPCUAClientDeviceForm : public TTableDeviceForm {
public:
    explicit TOPCUAClientDeviceForm(QWidget* owner);
};

// ---- the group dialogs ----

// What both group dialogs share: a working copy of the group, the name edit with the group dialog's
// rule, the update rate and, where the kind has one, the deadband. OK is refused only for a refused
// name, as in the group dialog; otherwise the source takes the working copy.
class TOPCGroupEditForm : public TModalForm {
public:
    ~TOPCGroupEditForm() override;
    void SetReadOnly(bool readOnly);

protected:
    TOPCGroupEditForm(QWidget* owner, TGroup& group, bool withDeadband);
    virtual void OkButtonClick();
    // The group dialog's check of the shown name at OK.
    bool NameTakenAtOk();
    void showEvent(QShowEvent* event) override;

    TGroup& FSourceGroup;  // not owned
    std::unique_ptr<TGroup> FGroup;

private:
    TOPCClientGroup& Working() const;
    void FormShow();
    void GroupNameEditChange();
    void UpdateRateEditChange();
    void DeadbandEditChange();

    QWidget* MainPanel;
    QLineEdit* GroupNameEdit;
    QLineEdit* UpdateRateEdit;
    QLineEdit* DeadbandEdit = nullptr;
    QPushButton* OKButton;
    QPushButton* CancelButton;
};

class TOPCDAGroupEditForm : public TOPCGroupEditForm {
public:
    TOPCDAGroupEditForm(QWidget* owner, TGroup& group);
};

class TOPCUAGroupEditForm : public TOPCGroupEditForm {
public:
    TOPCUAGroupEditForm(QWidget* owner, TGroup& group, TDevice* device);

protected:
    // The source takes the copy, then its rate goes down to its tags and subgroups.
    void OkButtonClick() override;

private:
    TDevice* FDevice;  // not owned
};

// ---- the tag forms ----

// A namespace or queue size: a number above the box's maximum stays in the edit as typed, so the form
// can refuse it with the reason instead of the box dropping the key.
class TWordSpinBox : public QSpinBox {
public:
    using QSpinBox::QSpinBox;
    QLineEdit* Edit() const { return lineEdit(); }

protected:
    QValidator::State validate(QString& input, int& pos) const override;
};

// The table tag form with "Выбрать" beside the item's path, which picks the item from the browsed
// address space of the bound connection.
class TOPCDAClientTagForm : public TTableTagForm {
public:
    TOPCDAClientTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    void PrimaryInit() override;
    void FieldChanged(const TTagFieldRow& row) override;

private:
    void SelectButtonClick();

    TOPCServerClient* FOPCServer = nullptr;  // the bound OPC DA connection, not owned
    QLineEdit* TagPathEdit;
    QPushButton* SelectButton;
};

// The table tag form with the node's address of its own: the namespace and the identifier, which
// follows its type, and "Выбрать", which picks the node from the bound connection.
class TOPCUAClientTagForm : public TTableTagForm {
public:
    TOPCUAClientTagForm(QWidget* owner, TDevice& device, bool newTag);

    void ShowSettings() override;
    void SetReadOnly(bool readOnly) override;

protected:
    void PrimaryInit() override;
    void FieldChanged(const TTagFieldRow& row) override;

private:
    TOPCUAClientTag& Tag() const;
    void NamespaceEditChange();
    void IdentEditChange();
    void SelectButtonClick();

    TOPCServerClient* FOPCServer = nullptr;  // the bound OPC UA connection, not owned
    TWordSpinBox* NamespaceEdit;
    QLineEdit* IdentEdit;
    QPushButton* SelectButton;
};

// Registers the device, group and tag forms of both kinds; repeated calls register once.
void RegisterOPCClientForms();

}  // namespace orvik
