#pragma once
// The remote OPC servers dialog: the list of the configuration's connections to foreign OPC DA and
// OPC UA servers on the left, the selected one's settings panel on the right. It edits copies that
// keep their connections' identities and puts them in place of the configuration's on OK.
#include <QComboBox>
#include <QTreeWidget>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/OpcClientCore.h"
#include "ui/base/EmbeddedForm.h"
#include "ui/base/ModalForm.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace orvik {

class TOPCDAServerClient;
class TOPCUAServerClient;

// An editable combo box that tells before its list drops down, so the list can be filled then.
class TDropDownComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> OnDropDown;
    void showPopup() override;
};

// The settings panel of one connection, embedded in the dialog's settings area. It writes each
// change into the connection at once; a refused name or ProgID is marked and not stored.
class TOPCServerPanel : public TEmbeddedForm {
public:
    // The row of the connection follows these.
    std::function<void(const std::string& name)> OnNameChange;
    std::function<void(const std::string& host)> OnHostChange;

    // Fills the controls from the connection without writing anything back.
    virtual void ShowSettings() = 0;

protected:
    // servers: the dialog's list, for the name rule (not owned, nor is the connection).
    TOPCServerPanel(QWidget* owner, QWidget& parent, TOPCServerClient& client,
                    const TOPCServersList& servers);
    QLineEdit* MakeNameEdit();
    QPlainTextEdit* MakeDescrMemo();
    QLineEdit* MakeHostEdit(const char* name);

    TOPCServerClient& FClient;
    const TOPCServersList& FServers;
    QLineEdit* FNameEdit = nullptr;
    QPlainTextEdit* FDescrMemo = nullptr;
};

class TOPCDAClientForm : public TOPCServerPanel {
public:
    TOPCDAClientForm(QWidget* owner, QWidget& parent, TOPCDAServerClient& client,
                     const TOPCServersList& servers);
    void ShowSettings() override;

private:
    void FillProgIDs();
    void ProgIDChanged(const QString& text);

    TOPCDAServerClient& FDAClient;
    TDropDownComboBox* FProgIDBox;
    QLineEdit* FHostEdit;
    QCheckBox* FSyncBox;
};

class TOPCUAClientForm : public TOPCServerPanel {
public:
    TOPCUAClientForm(QWidget* owner, QWidget& parent, TOPCUAServerClient& client,
                     const TOPCServersList& servers);
    void ShowSettings() override;

private:
    QLineEdit* NumberEdit(const char* name, std::uint32_t TOPCUAServerClient::*field);
    QLineEdit* TextEdit(const char* name, std::string TOPCUAServerClient::*field);
    // The edit with its "..." button, which the edit's file choice fills.
    QWidget* FileRow(QLineEdit* edit, const char* buttonName, QPushButton*& button);
    void ApplyModeRule();
    void EnableTokenControls();

    TOPCUAServerClient& FUAClient;
    QLineEdit *FSessionEdit, *FUriEdit, *FLoginEdit, *FPasswordEdit, *FCertificateEdit, *FPrivateKeyEdit;
    QComboBox *FPolicyBox, *FModeBox;
    QRadioButton *FAnonimusButton, *FLoginButton, *FCertificateButton;
    QPushButton *FCertificateFileButton = nullptr, *FPrivateKeyFileButton = nullptr;
    std::vector<std::pair<QLineEdit*, std::uint32_t TOPCUAServerClient::*>> FNumbers;
};

// The choice of a new server's protocol.
class TSelectOPCTypeForm : public TModalForm {
public:
    explicit TSelectOPCTypeForm(QWidget* owner = nullptr);
    // Asks; a new connection of the chosen kind with its class defaults, or none on Cancel.
    static std::unique_ptr<TOPCServerClient> CreateOPCServerClient(QWidget* owner);

private:
    QComboBox* FServerTypeBox;
};

class TOPCDAClientsForm : public TModalForm {
public:
    // Copies of target's connections (same identities) become the rows; OK puts them in its place.
    TOPCDAClientsForm(QWidget* owner, TOPCServersList& target);
    ~TOPCDAClientsForm() override;

    TOPCServersList& Servers() { return FServers; }
    // The server of the selected row, or none; its panel.
    TOPCServerClient* Selected() const;
    TOPCServerPanel* Panel() const { return FPanel; }
    // Whether OK put the servers in place (never during a run).
    bool GetApplied() const { return FApplied; }

private:
    void AddServer(std::unique_ptr<TOPCServerClient> server);
    void NewServer(const TOPCServerClient* source);
    void DeleteServer();
    void ShowSelected();
    // Delete and Duplicate act on the one selected server: each is enabled only then.
    void EnableListButtons();
    void Ok();

    TOPCServersList& FTarget;
    TOPCServersList FServers;
    QTreeWidget* FList;
    QPushButton* FDeleteButton;
    QPushButton* FDuplicateButton;
    QWidget* FSettingsArea;
    TOPCServerPanel* FPanel = nullptr;
    bool FApplied = false;
};

// The "OPC серверы" command: the dialog over copies of the configuration's servers; changed runs
// when OK put them in place. True when it did.
bool EditOPCDAServersSettings(QWidget* owner, const std::function<void()>& changed);

// Binds the command in every main window made from now on (safe to call again).
void RegisterOPCServersDialogs();

}  // namespace orvik
