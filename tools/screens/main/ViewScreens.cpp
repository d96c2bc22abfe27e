#include "tools/screens/main/ViewScreens.h"

#include <mutex>

#include "tools/screens/Screens.h"
#include "ui/main/window/ColumnsViewForm.h"

namespace orvik {

void RegisterViewScreens() {
    static std::once_flag once;
    // The dialog opens on its first kind, Modbus, with the default columns.
    std::call_once(
        once, [] { RegisterScreen("columns-dialog", [] { return std::make_unique<TColumnsViewForm>(); }); });
}

}  // namespace orvik
