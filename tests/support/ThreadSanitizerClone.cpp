// Linked into every test program of the ThreadSanitizer tree only (tests/support/CMakeLists.txt).
//
// QProcess (Qt 6.4) starts a program with clone(CLONE_VM | CLONE_VFORK): the child shares the
// parent's memory until it execs. ThreadSanitizer's clone() interceptor takes every clone for a
// fork with memory of its own: it runs its after-fork bookkeeping in the child, on the parent's
// own thread state. That state is left off balance in the parent, which from then on passes every
// later lock and unlock of the thread that started the program by, unseen, so data that thread
// guards with a lock shows as a race with every other thread (and with several threads alive, its
// memory accesses are not watched at all). Every test that starts fitsverify, indiserver or
// avahi-daemon, and everything it ran afterwards in the same process, was affected.
//
// A clone that shares memory is therefore handed straight to the C library here: the child runs
// only Qt's own start-up code (not instrumented) until it execs, and the parent's thread state is
// left alone. Any other clone still goes through ThreadSanitizer.

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdlib>

namespace {
using CloneFunction = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFunction resolve(void *where) {
    auto function = reinterpret_cast<CloneFunction>(dlsym(where, "clone"));
    if (!function)
        std::abort(); // no clone() to hand over to: no program could start anyway
    return function;
}

// The C library's own clone(), past ThreadSanitizer's interceptor.
CloneFunction libcClone() {
    static const CloneFunction function = [] {
        void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        return resolve(libc ? libc : RTLD_NEXT);
    }();
    return function;
}

// The next clone() after this program's: ThreadSanitizer's interceptor.
CloneFunction interceptedClone() {
    static const CloneFunction function = resolve(RTLD_NEXT);
    return function;
}
} // namespace

extern "C" int clone(int (*function)(void *), void *stack, int flags, void *argument, ...) {
    va_list rest;
    va_start(rest, argument);
    auto *parentTid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    auto *childTid = va_arg(rest, pid_t *);
    va_end(rest);
    const CloneFunction next = (flags & CLONE_VM) ? libcClone() : interceptedClone();
    return next(function, stack, flags, argument, parentTid, tls, childTid);
}
