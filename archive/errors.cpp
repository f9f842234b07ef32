/*
 * Tells damaged input from other failures by the held exception's type.
 */
#include "archive/errors.h"

namespace brannic::zip {

bool IsDamage(const std::exception_ptr& Error) { return platform::Holds<EZipDamage>(Error); }

}  // namespace brannic::zip
