#include "archive/errors.h"

namespace brannic::zip {

bool IsDamage(const std::exception_ptr& Error) {
    if (!Error) return false;
    try {
        std::rethrow_exception(Error);
    } catch (const EZipDamage&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace brannic::zip
