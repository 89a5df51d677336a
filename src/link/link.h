#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "core/events.h"

namespace tolvo {

// The events a link's waits watch. Any may be null.
struct LinkEvents {
  Event* stop = nullptr;
  Event* wake = nullptr;    // ends the wait between two records early
  Event* reload = nullptr;  // the transport setting changed: end like a stop

  bool should_stop() const { return (stop && stop->is_set()) || (reload && reload->is_set()); }
};

// How a transport treats a failed send step (building the record or writing it) and the words
// its log gives the error's text. A failure of the transport or of the operating system always
// ends the connection; an API error and a stop are the poll loop's own matter.
struct SendStepRule {
  std::string transport_failure;  // log text before a transport or operating-system failure
  std::string other_failure;      // before any other failure
  bool other_ends_connection = false;
};

// Thrown by a link once it has reported a failure that ended its connection or kept it from
// opening: the loop closes, pauses and tries again.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A transport to the desk device: finds it, opens a connection, writes records, tells when the
// connection has gone, closes. The poll loop (link/driver.h) drives it; a link builds no
// records and reads no settings. Each link logs and shows its own texts at the turns the loop
// names below. A stop that cuts one of its waits short raises an exception tagged Stopped.
class Link {
 public:
  virtual ~Link() = default;

  // Looks for the device once. False when it is not there; the link has said so.
  virtual bool find() = 0;
  // Opens a connection to the device found last. Throws ConnectionLost when that failed in a
  // way the link reported.
  virtual void open() = 0;
  // Whether the connection is still there, asked before each record.
  virtual bool connected() const = 0;
  // Writes one record (its text without the line feed) in chunks and reports what the device
  // answers. Throws when the write fails; the loop sorts it by the link's send step rule.
  virtual void send(const std::string& record) = 0;
  // One tick (TICK seconds) of the wait between two records; true when the wake event ended
  // it early (the event is cleared then).
  virtual bool wait_tick() = 0;
  // Asked after each tick: false once the connection has gone (the link has said so, unless
  // a stop or reload is pending).
  virtual bool still_up() = 0;
  // Ends the connection; nothing happens when there is none.
  virtual void close() = 0;
  // The RECONNECT_DELAY pause before another attempt; a stop cuts it short.
  virtual void pause() = 0;
  // About to pause before the next attempt after a connection ended.
  virtual void reconnecting() = 0;

  const SendStepRule& send_step_rule() const { return send_step_rule_; }

 protected:
  explicit Link(SendStepRule rule) : send_step_rule_(std::move(rule)) {}

 private:
  const SendStepRule send_step_rule_;
};

}  // namespace tolvo
