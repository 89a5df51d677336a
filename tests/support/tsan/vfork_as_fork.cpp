// Linked into the test programs of a ThreadSanitizer build only (tests/CMakeLists.txt).
//
// QProcess (Qt 6.4) starts every child with glibc's clone(CLONE_VM | CLONE_VFORK) on a small
// stack of its own. The sanitizer's clone interceptor treats that child as a forked process and
// runs its after-fork bookkeeping inside the child, which shares the parent's memory: the parent
// thread is left marked as a forked child with race checking turned off, and the runtime's state
// can be corrupted (seen as a crash in its thread registry at the next thread start). Defined in
// the executable, this clone comes before the interceptor for Qt's call and starts such a child
// with fork() instead, which the sanitizer follows as it should, as it does for vfork() itself.
// Every other clone goes on to the interceptor unchanged.

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept {
  va_list rest;
  va_start(rest, arg);
  int* parent_tid = va_arg(rest, int*);
  void* tls = va_arg(rest, void*);
  int* child_tid = va_arg(rest, int*);
  va_end(rest);

  if ((flags & CLONE_VM) && (flags & CLONE_VFORK) && !(flags & CLONE_THREAD)) {
    const pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    if (pid < 0) return -1;
    // CLONE_PIDFD hands the caller a descriptor for the child through parent_tid.
    if (flags & CLONE_PIDFD) *parent_tid = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return pid;
  }
  using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
  static const Clone next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
  return next(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
