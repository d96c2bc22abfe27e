#pragma once
// The log viewer's window: the server's log sources as a tree and, for the selected source, its
// last records newest first, refreshed ten times a second; the refresh also reconnects.
#include <QMainWindow>

#include <memory>
#include <string>
#include <vector>

#include "diagnostics/DiagnosticsLogs.h"
#include "diagnostics/SourcesDocument.h"

class QAction;
class QLabel;
class QPlainTextEdit;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvik::diagnostics {

namespace FormTexts {
inline constexpr const char* Caption = "Диагностика";
inline constexpr const char* Resume = "Возобновить";
inline constexpr const char* Stop = "Остановить";
inline constexpr const char* NewWindow = "Новое окно";
// The status bar's line while the log socket is down, until the server answers again: an empty
// window alone does not tell a server that is not running from one with nothing to show.
inline constexpr const char* WaitingForServer = "Нет связи с сервером, ожидание подключения...";
}  // namespace FormTexts

inline constexpr int kFormWidth = 1036;
inline constexpr int kFormHeight = 554;
inline constexpr int kTreeWidth = 257;
inline constexpr int kRefreshMs = 100;
// Images of the tree's nodes.
inline constexpr int kGroupImage = 0;
inline constexpr int kSourceImage = 1;

class TMainForm : public QMainWindow {
public:
    // Connects at once when the server is there; the refresh runs from the start.
    TMainForm();
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;
    ~TMainForm() override;

    // The timer's work: reconnect, then show the selected source.
    void Refresh();
    // The running state (the timer on) or the stopped one.
    void SetRunning(bool running);
    bool GetRunning() const;
    // What "Новое окно" starts: this program's own file unless set otherwise.
    void SetProgramFile(std::string file) { FProgramFile = std::move(file); }
    TPipeProtocolClient& GetPipeClient() { return *FPipeClient; }
    TLogs& GetLogs() { return *FLogs; }
    // The image of a node: kGroupImage or kSourceImage.
    static int NodeImage(const QTreeWidgetItem& node);

private:
    void OnSourcesMessage(std::span<const std::uint8_t> message);
    void ClearSources();
    void AddNode(const TSourceNode& source, QTreeWidgetItem* parent);
    TLogsConsumer* ConsumerOf(const QTreeWidgetItem* node) const;
    void StartNewWindow();
    // The status bar tells whether the window is waiting for the server.
    void ShowConnectionState();

    std::shared_ptr<TLogs> FLogs;
    std::unique_ptr<TPipeProtocolClient> FPipeClient;
    std::shared_ptr<TPipeLogsSource> FPipeLogsSource;
    std::vector<std::shared_ptr<TLogsConsumer>> FConsumers;  // the source nodes' data
    const QTreeWidgetItem* FOldSelectedNode = nullptr;
    std::string FProgramFile;

    QAction* FResume = nullptr;
    QAction* FStop = nullptr;
    QTreeWidget* FSourcesTreeView = nullptr;
    QLabel* FSourceLabel = nullptr;
    QPlainTextEdit* FLogsMemo = nullptr;
    QLabel* FStatusPanel = nullptr;
    QTimer* FTimer1 = nullptr;
};

}  // namespace orvik::diagnostics
