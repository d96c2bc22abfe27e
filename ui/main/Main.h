#pragma once
// The main window: the controls over the command logic of TMainFormBase. It holds the caption, the
// status bar with the configuration's path, the refresh timer of a run, the connection indicator
// and the tray icon where the desktop has a tray.
#include <QMainWindow>
#include <QPointer>

#include <map>
#include <memory>

#include "ui/main/MainFormBase.h"

class QAction;
class QFrame;
class QLabel;
class QSystemTrayIcon;
class QTimer;

namespace orvik {

namespace MainTexts {
inline constexpr const char* Caption = "Orvik сервер";
inline constexpr const char* SaveCaption = "Сохранить конфигурацию";
inline constexpr const char* ConfigFilter =
    "Файл конфигурации (*.cfx)|*.cfx|Файл конфигурации JSON (*.json)|*.json";
inline constexpr const char* ConfigExt = "cfx";
}  // namespace MainTexts

class TMainForm : public QMainWindow, private IMainView, public TMainFormBase {
public:
    explicit TMainForm(IOpcHooks& opc = DefaultOpcHooks());
    ~TMainForm() override;

    // A stop signal: no question, the run stops whoever started it, the window closes.
    void ForceExit();
    // The action standing for a control, so the mode rules reach it (the menus bind theirs).
    void BindControl(TMainControl control, QAction* action);
    bool HasTrayIcon() const { return FTrayIcon != nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // IMainView
    void ApplyControls(const TMainControls& controls) override;
    void SetRefreshTimer(bool on, int intervalMs) override;
    void CreateTrayIcon() override;
    void HideOrMinimise() override;
    bool IsHidden() const override { return FHidden; }
    void CloseWindow() override;
    std::string Caption() const override;
    void ShowConfigPath(const std::string& path) override;
    void ShowConnection(bool connected, const std::string& text) override;
    int TopVisibleRow() const override { return 0; }
    int VisibleRowCount() const override { return 0; }
    void RepaintRows(int first, int last) override;
    void CloseAllWindows() override;
    std::optional<std::string> AskSaveFileName() override;

    QTimer* FTimer = nullptr;
    QLabel* FPathPanel = nullptr;
    QFrame* FConnectionShape = nullptr;
    QLabel* FConnectionLabel = nullptr;
    std::unique_ptr<QSystemTrayIcon> FTrayIcon;
    std::map<TMainControl, QPointer<QAction>> FActions;
    bool FHidden = false;
    bool FFinalized = false;
};

}  // namespace orvik
