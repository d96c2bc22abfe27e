#include "ui/main/MainScreens.h"

#include <mutex>

#include "ui/base/Screens.h"
#include "ui/main/Main.h"

namespace orvik {

namespace {
class TNoOpc : public IOpcHooks {
public:
    int ClientsCount() override { return 0; }
    void SetClientsCount(int) override {}
    void ClearSpace() override {}
    void ShutdownAll(const std::string&) override {}
};
}  // namespace

void RegisterMainScreens() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterScreen("main-window-empty", [] {
            static TNoOpc opc;
            return std::make_unique<TMainForm>(opc);
        });
    });
}

}  // namespace orvik
