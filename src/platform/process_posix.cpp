#include <signal.h>
#include <unistd.h>

#include <QProcess>

#include "platform/process_internal.h"

namespace tolvo::detail {

// A session of its own makes the program the head of a process group: at the time-out the
// whole group goes, helpers it started included (an ssh ProxyCommand that hangs as well would
// otherwise outlive every poll that gave up on it). No terminal comes with it either, which
// suits programs that must never prompt.
void start_on_its_own(QProcess& proc) {
  proc.setChildProcessModifier([] { ::setsid(); });
}

void kill_its_helpers(const QProcess& proc) {
  if (const qint64 pid = proc.processId(); pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace tolvo::detail
