#pragma once

#include <exception>
#include <string>

#include "core/events.h"

namespace tolvo {

// The events a link's waits watch. Any may be null.
struct LinkEvents {
  Event* stop = nullptr;
  Event* wake = nullptr;    // ends the wait between two records early
  Event* reload = nullptr;  // the transport setting changed: end like a stop

  bool should_stop() const { return (stop && stop->is_set()) || (reload && reload->is_set()); }
};

// What a failed send step means for the connection.
enum class SendFailure {
  Stopped,         // a stop cut the write short: the link ends quietly
  ConnectionLost,  // the connection is gone: it closes and the link reconnects
  PollLost,        // only this poll's record is lost: the connection stays
};

// A transport to the desk device: finds it, opens a connection, writes records, tells when the
// connection has gone, closes. The worker's poll loop drives it; a link builds no records and
// reads no settings. Each link logs and shows its own texts at the turns the loop names below.
class Link {
 public:
  virtual ~Link() = default;

  // Looks for the device once. False when it is not there; the link has said so.
  virtual bool find() = 0;
  // Opens a connection to the device found last. Throws when that fails.
  virtual void open() = 0;
  // Whether the connection is still there, asked before each record.
  virtual bool connected() const = 0;
  // Writes one record (its text without the line feed) in chunks and reports what the device
  // answers. Throws when the write fails.
  virtual void send(const std::string& record) = 0;
  // One tick (TICK seconds) of the wait between two records; true when the wake event ended
  // it early (the event is cleared then).
  virtual bool wait_tick() = 0;
  // Asked after each tick: false once the connection has gone.
  virtual bool still_up() = 0;
  // Ends the connection; nothing happens when there is none.
  virtual void close() = 0;
  // The RECONNECT_DELAY pause before another attempt; a stop cuts it short.
  virtual void pause() = 0;

  // A send step failed with `e` (record or write); reports it and says what it means.
  virtual SendFailure send_failed(const std::exception& e) = 0;
  // Opening or keeping the connection failed with `e`: true when the link reported it and
  // will try again, false when the error is to leave the link.
  virtual bool connection_failed(const std::exception& e) = 0;
  // The connection went during the wait and no stop came.
  virtual void dropped() {}
  // About to pause before the next attempt after a connection ended.
  virtual void reconnecting() = 0;
  // Whether `e` is a stop that cut a wait or a request short, which ends the link quietly.
  virtual bool stopped_by(const std::exception& e) const = 0;
};

}  // namespace tolvo
