#pragma once

// A pseudo-terminal pair for tests that need a real serial peer: the code under test opens
// `path()` (the slave side) like a serial port; the test plays the device on the master side.
//
// `path()` is a link of this peer's own, in a folder of its own, to the terminal's device
// (`/dev/pts/N`). Once the master side is closed the link is gone too: the kernel hands the
// number N to the next process that opens a terminal, and a test that expects its port to have
// gone must not find another process's terminal under the same name.

#include <string>

namespace tolvo::testing {

class PtyPeer {
 public:
  // Opens a pair in raw mode (no echo, no line editing, bytes passed through as they are).
  // Only the master side stays open here.
  PtyPeer();
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  // The device path to open: the link, such as "/tmp/tolvo-pty-Ab12Cd/tolvo-desk".
  const std::string& path() const { return path_; }

  // Takes one received line (without its line feed), waiting up to `timeout` seconds for it.
  // False on time-out; a partial line stays buffered.
  bool read_line(std::string& line, double timeout);

  // Takes every byte received so far plus whatever arrives within `timeout` seconds.
  std::string read_all(double timeout);

  // Takes the bytes received so far, waiting up to `timeout` seconds for the first of them;
  // empty on time-out. For catching a record while it is still being sent.
  std::string read_some(double timeout);

  // Sends bytes to the program that has `path()` open (they wait in its input queue).
  void write(const std::string& bytes);

  // Plays a device that stopped taking data: fills the terminal's queue toward this side until
  // it takes no more, so a program's write on path() blocks until the test reads again. The
  // filling bytes are 'x's, without a line feed. Opening a serial port flushes that queue, and
  // the open port may lock out later openers: call it once before the program opens path() and
  // again after it did.
  void stop_reading();

  // Whether nobody has the slave side open: the program under test closed its port. Waits up to
  // `within` seconds for the kernel to tell the hang-up.
  bool slave_closed(double within = 5.0);

  // Closes the master side and removes the link: for the program on the slave side the device
  // is gone, and opening path() again fails whatever terminals other processes open meanwhile.
  void close_master();

 private:
  // Reads what arrives within `timeout` seconds into the buffer; returns once something came.
  void pump(double timeout);

  int master_ = -1;
  int filler_ = -1;     // the slave side, held open by stop_reading()
  std::string folder_;  // holds the link
  std::string path_;
  std::string buffer_;
};

}  // namespace tolvo::testing
