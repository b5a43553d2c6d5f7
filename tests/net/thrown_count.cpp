#include "thrown_count.h"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {

std::atomic<size_t> raised{0};

using Raise = _Unwind_Reason_Code (*)(_Unwind_Exception*);

}  // namespace

size_t exceptionsThrown() { return raised.load(); }

// Found before the unwinder's own, so that every exception the process
// raises comes here first: those of throw expressions and those rethrown
// from an exception_ptr, as a coroutine's awaiter does with an error code.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    static const auto next = reinterpret_cast<Raise>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    ++raised;
    return next(exception);
}
