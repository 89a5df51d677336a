#include "link/driver.h"

#include "core/app.h"
#include "core/log.h"
#include "core/sent_record.h"
#include "core/stopped.h"
#include "platform/http.h"
#include "platform_base/clock.h"

namespace tolvo {
namespace {

// The rename is a settings matter, not the link's: a failed save costs only the rename.
void commit_rename(PollSource& source, const PollRecord& record) {
  try {
    source.delivered(record);
  } catch (const std::exception& e) {
    log(std::string("Device rename not saved: ") + e.what());
  }
}

// One poll's record out to the link; false when the connection has to end.
bool send_step(Link& link, PollSource& source) {
  try {
    const PollRecord record = source.next();
    log("Sending: " + record.text);
    link.send(record.text);
    if (record.fields) {
      publish_sent_record(*record.fields, now(), record.usage, source.interval(), record.waits);
    }
    commit_rename(source, record);
    return true;
  } catch (const HttpError& e) {
    // Before the stop below: a request that a stop cut short is reported as any failed one,
    // and the wait that follows ends at once.
    log(std::string("API error: ") + e.what());
    return true;
  } catch (const Stopped&) {
    throw;
  } catch (const std::exception& e) {
    const SendStepRule& rule = link.send_step_rule();
    const bool transport = is_transport_failure(e);
    log((transport ? rule.transport_failure : rule.other_failure) + e.what());
    return !transport && !rule.other_ends_connection;
  }
}

// Records on one open connection until it ends or a stop or reload comes.
void poll_connection(Link& link, PollSource& source, const LinkEvents& events) {
  while (link.connected()) {
    if (!send_step(link, source)) return;
    const long long interval = source.interval();
    long long waited = 0;
    bool dropped = false;
    while (waited < interval && !events.should_stop()) {
      const bool woke = link.wait_tick();
      waited += TICK;
      if (woke) {
        log("Wake — pushing payload now");
        break;
      }
      if (!link.still_up()) {
        dropped = true;
        break;
      }
      if (events.should_stop()) break;
      if (source.tick()) break;
    }
    if (dropped || events.should_stop()) return;
  }
}

void link_cycles(Link& link, PollSource& source, const LinkEvents& events) {
  while (true) {
    if (events.should_stop()) return;
    if (!link.find()) {
      link.pause();
      continue;
    }
    try {
      link.open();
      poll_connection(link, source, events);
    } catch (const ConnectionLost&) {
      // Reported by the link; the pause and another attempt follow.
    }
    link.close();
    if (events.should_stop()) return;
    link.reconnecting();
    link.pause();
  }
}

}  // namespace

void run_link(Link& link, PollSource& source, const LinkEvents& events) {
  try {
    link_cycles(link, source, events);
  } catch (const Stopped&) {
    link.close();
  } catch (...) {
    link.close();
    throw;
  }
}

}  // namespace tolvo
