#pragma once
// Browsing a foreign OPC server: the wait window that runs a browse on a worker task and lets the
// user cancel it, the window that picks an item or a branch of the browsed address space, and the
// questions a browse puts to the user, asked on the main thread.
#include <QDialog>
#include <QFuture>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "sources/OPCUAClientItemUnit.h"
#include "ui/base/ModalForm.h"

class QLabel;
class QPushButton;
class QSplitter;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvik {

class IDispatcher;
class TOPCItem;
class TOPCItemsGroup;
class TOPCServerClient;

namespace OPCBrowseFormTexts {
inline constexpr const char* WaitCaption = "Чтение конфигурации OPC сервера";
inline constexpr const char* Waiting = "Идет чтение конфигурации OPC сервера. Пожалуйста, подождите.";
// The animated form: without the final dot, then one, two and three dots.
inline constexpr const char* WaitingStem = "Идет чтение конфигурации OPC сервера. Пожалуйста, подождите";
inline constexpr const char* Dot = ".";
inline constexpr const char* Cancel = "Отмена";
inline constexpr const char* TagCaption = "Выбор тега";
inline constexpr const char* GroupCaption = "Выбор группы";
inline constexpr const char* NameColumn = "Имя";
inline constexpr const char* TypeColumn = "Тип";
inline constexpr const char* AccessColumn = "Доступ";
inline constexpr const char* PathColumn = "Путь";
inline constexpr const char* DescriptionColumn = "Описание";
inline constexpr const char* Read = "r";
inline constexpr const char* Write = "w";
inline constexpr const char* ReadWrite = "rw";
inline constexpr const char* Ok = "OK";
inline constexpr const char* Refresh = "Обновить";
}  // namespace OPCBrowseFormTexts

// The wait window of one browse. The browse runs on the default thread pool (with COM for its
// thread) while the window's modal loop serves the main thread; the window cannot be closed until
// the browse has ended, and "Отмена" asks the connection to stop it.
class TOPCUABrowseWaitForm : public TModalForm {
public:
    static constexpr int TimerInterval = 100;         // ms
    static constexpr std::uint64_t StepPeriod = 500;  // ms between two forms of the label

    // The browse of the connection's BrowseOPCServer behind the window; its result. An error of the
    // browse is reported and raised here again.
    static bool BrowseOPCServer(QWidget* owner, TOPCServerClient& client, TOPCItemsGroup* parent, bool force,
                                bool full, const std::string& position);
    static bool BrowseOPCServerRecursive(QWidget* owner, TOPCServerClient& client, TOPCItemsGroup* parent,
                                         const std::string& position);

    TOPCUABrowseWaitForm(QWidget* owner, TOPCServerClient& client);
    // A browse still running is cancelled and waited for.
    ~TOPCUABrowseWaitForm() override;

    // Starts the browse on the worker task and the window's timer.
    void Start(std::function<bool()> browse);
    // After the modal loop: the browse's result, or its error raised again.
    bool TakeResult();
    bool GetFinished() const { return FFinished; }
    // The millisecond tick the label's animation reads (tests set their own clock).
    void SetTickSource(std::function<std::uint64_t()> source);

private:
    void Tick();

    TOPCServerClient& FServerClient;
    QFuture<bool> FBrowseFuture;
    std::exception_ptr FError;  // written by the task before it ends, read after
    bool FFinished = false;
    std::uint64_t FTicks = 0;
    int FStep = 0;
    std::function<std::uint64_t()> FTickSource;
    QLabel* FWaitLabel;
    QTimer* FTimer;
};

// The choice of one item of a foreign server (or, in group mode, one branch) from its address space,
// which the caller has browsed before.
class TOPCBrowseForm : public QDialog {
public:
    explicit TOPCBrowseForm(QWidget* owner = nullptr);

    // Set before showing (not owned).
    void SetServer(TOPCServerClient* server) { FServer = server; }
    TOPCServerClient* GetServer() const { return FServer; }
    // Group mode: the tree alone, and OK gives a branch read whole.
    void SetTreeOnly(bool value) { FTreeOnly = value; }
    bool GetTreeOnly() const { return FTreeOnly; }
    // The choice after OK; either may be none.
    TOPCItem* GetItem() const { return FItem; }
    TOPCItemsGroup* GetGroup() const { return FGroup; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowSettings();
    QTreeWidgetItem* AddGroupNode(QTreeWidgetItem* under, TOPCItemsGroup& group);
    void AddItemNodes(QTreeWidgetItem& node, TOPCItemsGroup& group);
    void AddBranch(QTreeWidgetItem& node, TOPCItemsGroup& group);
    void NodeClicked(QTreeWidgetItem* node);
    void ShowItems(TOPCItemsGroup* group);
    void Refresh();
    void Ok();

    TOPCServerClient* FServer = nullptr;
    bool FTreeOnly = false;
    TOPCItem* FItem = nullptr;
    TOPCItemsGroup* FGroup = nullptr;
    bool FShown = false;
    bool FListRemoved = false;
    QTreeWidget* FNodesTree;
    QSplitter* FSplitter;
    QWidget* FListPanel;
    QLabel* FGroupNameLabel;
    QTreeWidget* FItemsList;
    QPushButton* FOkButton;
};

// A question of a browse, on the main thread: a message in an error box (false), a certificate in a
// warning box with Yes and No (true for Yes).
bool AskBrowseQuestion(TBrowseQuestion kind, const std::string& caption, const std::string& text);
// The question hook of the desktop shape: the browse's thread waits while the main thread asks (the
// wait window's modal loop serves it). No once the loop has quit.
TBrowseQuestionHook MakeBrowseQuestionHook(IDispatcher& main);

}  // namespace orvik
