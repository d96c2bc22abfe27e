#include "ui/base/DefaultHandler.h"

#include "foundation/AuxilFunctions.h"
#include "ui/base/Seam.h"

namespace orvik {

namespace {
class TXdgOpen : public IDefaultHandler {
public:
    bool Open(const std::string& address) override {
        return RunApp(DefaultHandlerTexts::Program, {address}, false);
    }
};

TXdgOpen gXdgOpen;
TSeam<IDefaultHandler> gHandlerSeam(gXdgOpen);
}  // namespace

IDefaultHandler& DefaultHandler() {
    return gHandlerSeam.Get();
}

IDefaultHandler* SetDefaultHandler(IDefaultHandler* handler) {
    return gHandlerSeam.Install(handler);
}

}  // namespace orvik
