#pragma once

#include "core/app.h"
#include "core/record.h"
#include "link/link.h"

namespace tolvo {

// Where the poll loop's records come from: the daemon's record sources
// (daemon/record_sources.h), a demo record or a live one per poll. The loop turns to its source
// twice a poll, for the record and once the link has delivered it; the wait that follows is a
// figure the source leaves with the record, taken from the settings it read for it.
class PollSource {
 public:
  virtual ~PollSource() = default;
  // This poll's record. Whatever it throws, the loop sorts as a failed send step. Sets
  // interval(), on a throw too.
  virtual PollRecord next() = 0;
  // The link delivered `record`: commit the rename it carried. A failure throws; it costs only
  // the rename, which stays queued for the next delivery.
  virtual void delivered(const PollRecord& record) = 0;
  // A tick of the wait between records has passed: true when the source has news that cannot
  // wait for the next poll, which ends the wait as a wake does. Nothing by default.
  virtual bool tick() { return false; }
  // Seconds to wait after this poll's record before the next.
  long long interval() const { return interval_; }

 protected:
  void set_interval(long long seconds) { interval_ = seconds; }

 private:
  long long interval_ = POLL_INTERVAL;
};

// The poll loop over one link, until a stop or reload: find the device, open, then per poll
// ask `source` for a record, log and send it, commit the rename it carried, and wait in ticks
// for the interval, a wake, news of the source's, a stop, a reload or a drop; after a connection
// ends, pause RECONNECT_DELAY and start again. A failed send step is sorted by the link's send step
// rule; a stop ends the loop quietly; other errors leave it as exceptions. The connection closes on
// every way out.
void run_link(Link& link, PollSource& source, const LinkEvents& events);

}  // namespace tolvo
