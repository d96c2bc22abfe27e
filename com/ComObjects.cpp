#include "com/ComObjects.h"

#include <fmt/printf.h>

#include "com/ComTexts.h"
#include "foundation/Logs.h"

namespace orvik {

HRESULT HResultFromException(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const EComError& err) {
        return err.ErrorCode();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        try {
            SaveAppLog(fmt::sprintf(SComUnexpectedException, ExceptionMessage(e)));
        } catch (...) {
            // The log itself failed (no memory): the code still reaches the caller.
        }
        return E_FAIL;
    }
}

}  // namespace orvik
