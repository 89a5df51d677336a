/*
 * Runs a child program through QProcess without an event loop: one call starts it, hands over its
 * whole input, then polls in waits of at most 10 ms until the child ends or is killed. Each round
 * looks for a stop first, then for the time-out, and then moves arrived output into the result,
 * where a passed cap also ends the run. The shared runner object keeps no state, so everything
 * belongs to the one call and its result.
 */
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <algorithm>

#include "platform/process.h"
#include "platform/process_internal.h"
#include "platform/stop_signals.h"

namespace tolvo {
namespace {

constexpr int WAIT_MS = 10;

class QtProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input, double timeout_s, OutputLimits limits) override {
    ProcessResult result;
    if (stop_requested()) {
      result.stopped = true;
      result.start_error = "stopping";
      return result;
    }
    QStringList qargs;
    for (const auto& a : args) qargs << QString::fromStdString(a);

    QProcess proc;
    detail::start_on_its_own(proc);
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(QString::fromStdString(program), qargs, QIODevice::ReadWrite);
    if (!proc.waitForStarted(static_cast<int>(timeout_s * 1000))) {
      result.start_error = proc.errorString().toStdString();
      return result;
    }
    result.started = true;
    proc.write(input.data(), static_cast<qint64>(input.size()));
    proc.closeWriteChannel();

    // Reads whatever arrived; false once standard output passed its cap.
    auto take = [&] {
      const QByteArray out = proc.readAllStandardOutput();
      const QByteArray err = proc.readAllStandardError();
      result.err.append(err.constData(), static_cast<std::size_t>(err.size()));
      if (result.err.size() > limits.err_tail)
        result.err.erase(0, result.err.size() - limits.err_tail);
      // Cannot wrap, as `out` never grows past the cap. With a cap of 10, 8 bytes kept and 5
      // arriving, room is 2: two bytes are added and the answer is false.
      const std::size_t room = limits.out_cap - result.out.size();
      const std::size_t n = static_cast<std::size_t>(out.size());
      result.out.append(out.constData(), std::min(n, room));
      return n <= room;
    };
    auto kill_all = [&] {
      // Helpers go first: on POSIX their group is found through the child's process id, which
      // QProcess gives only while the child runs.
      detail::kill_its_helpers(proc);
      proc.kill();
      proc.waitForFinished(2000);
    };

    QDeadlineTimer deadline(static_cast<qint64>(timeout_s * 1000));
    while (proc.state() != QProcess::NotRunning) {
      if (stop_requested()) {
        kill_all();
        result.stopped = true;
        break;
      }
      if (deadline.hasExpired()) {
        kill_all();
        result.timed_out = true;
        break;
      }
      // Short waits, drained after each, so a chatty program never blocks on a full pipe and
      // piles up no more than one wait's worth beyond the caps.
      proc.waitForFinished(static_cast<int>(std::min<qint64>(deadline.remainingTime(), WAIT_MS)));
      if (!take()) {
        kill_all();
        result.too_large = true;
        break;
      }
    }
    // Collects what arrived after the loop's last read, also after a stop or time-out; this last
    // batch can still pass the cap.
    if (!result.too_large && !take()) result.too_large = true;
    if (result.timed_out || result.too_large || result.stopped) return result;
    result.crashed = proc.exitStatus() == QProcess::CrashExit;
    result.exit_code = proc.exitCode();
    return result;
  }
};

}  // namespace

ProcessRunner& process_runner() {
  static QtProcessRunner runner;
  return runner;
}

}  // namespace tolvo
