#include <QProcess>

#include "platform/process_internal.h"

namespace tolvo::detail {

// Start console programs without flashing a console window.
void start_on_its_own(QProcess& proc) {
  proc.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
    a->flags |= 0x08000000;  // CREATE_NO_WINDOW
  });
}

// Windows has no process group to end at once: the program alone is killed.
void kill_its_helpers(const QProcess&) {}

}  // namespace tolvo::detail
