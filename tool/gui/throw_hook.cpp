// Every throw passes here first, so that the report of an exception nothing
// handles can show where it was raised. Interposes the C++ runtime's own
// __cxa_throw. The type is passed as void*, as the compiler's own built-in
// declaration has it.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "tool/gui/bug_report.h"

namespace {
std::atomic<bool> GTracing{false};
}

namespace bugreport {
void EnableThrowTracing() { GTracing.store(true, std::memory_order_relaxed); }
}  // namespace bugreport

extern "C" void __cxa_throw(void* Object, void* Type, void (*Destructor)(void*)) {
    using TCxaThrow = void (*)(void*, void*, void (*)(void*));
    static const auto Real = reinterpret_cast<TCxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (GTracing.load(std::memory_order_relaxed)) bugreport::RecordThrow(static_cast<const std::type_info*>(Type), __builtin_return_address(0));
    Real(Object, Type, Destructor);
    std::abort();  // the real one never returns
}
