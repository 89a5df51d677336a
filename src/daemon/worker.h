#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json.h"
#include "daemon/cli.h"
#include "link/link.h"
#include "record/assembler.h"
#include "record/mood.h"
#include "settings/settings_table.h"

namespace tolvo {

// One poll's record as the loop hands it to a link: its text, and the device name it carries
// (absent when it carries none), which is the rename a delivery commits.
struct PollRecord {
  std::string text;
  std::optional<std::string> name;
};

// Where the poll loop's records come from.
class PollSource {
 public:
  virtual ~PollSource() = default;
  // This poll's record. Whatever it throws, the loop sorts as a failed send step.
  virtual PollRecord next() = 0;
  // The settings as this poll read them; the wait until the next poll comes from here.
  virtual Settings settings() = 0;
};

// --demo: a randomised demo record per poll.
class DemoSource : public PollSource {
 public:
  PollRecord next() override;
  Settings settings() override;

 private:
  MoodState mood_;
};

// Live records from the record assembler.
class AssemblerSource : public PollSource {
 public:
  AssemblerSource(std::optional<std::string> api_token, std::shared_ptr<AssemblerHandle> handle);
  PollRecord next() override;
  Settings settings() override;

 private:
  RecordAssembler assembler_;
};

// The poll loop over one link, until a stop or reload: find the device, open, then per poll
// ask `source` for a record, log and send it, commit the rename it carried, and wait in ticks
// for the interval, a wake, a stop, a reload or a drop; after a connection ends, pause
// RECONNECT_DELAY and start again. Errors the link does not handle leave as exceptions.
void run_link(Link& link, PollSource& source, const LinkEvents& events);

// The two links under the poll loop.
void run_serial(const std::string& port_or_auto, int baud, PollSource& source,
                const LinkEvents& events);
void run_ble(PollSource& source, const LinkEvents& events);

// The worker loop: chooses the link from the command line and the settings, runs it, and
// starts it again after a transport reload; the record source (and with it every piece of
// per-poll state) lives across reloads. Returns when stop_event is set (or a link returned
// without a pending reload). An error that escapes a link is logged and the choice is made
// again after RECONNECT_DELAY. `wake_event` and `reload_event` may be null. `assembler` is
// the handle the settings window's saves reach the record assembler through (a new one when
// null).
void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event,
                std::shared_ptr<AssemblerHandle> assembler = nullptr);

// The two links as the worker loop runs them; tests put fakes in their place.
struct LinkRunners {
  std::function<void(const std::string& port_or_auto, int baud, PollSource& source,
                     const LinkEvents& events)>
      serial;
  std::function<void(PollSource& source, const LinkEvents& events)> ble;
};
void _set_links_for_testing(std::optional<LinkRunners> links);  // nullopt restores the real ones

// What the settings-saved callback needs to know, owned by the UI thread.
struct SaveContext {
  Args args;
  Event* wake_event = nullptr;
  Event* reload_event = nullptr;
  std::string last_transport;                  // the transport setting as last seen by _on_save
  std::shared_ptr<AssemblerHandle> assembler;  // the worker's, when it has one
};

// The settings-saved callback: logs, expires the source caches, reloads the link when the
// transport changed (unless --serial overrides it) and wakes the link.
void _on_save(SaveContext& ctx, const Settings& new_cfg);

}  // namespace tolvo
