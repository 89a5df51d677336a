#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvo {

struct Args {
  std::optional<std::string> serial;  // "auto" when given without a value; "" counts as absent
  int serial_baud = 115200;
  bool demo = false;
  bool headless = false;
  bool minimized = false;  // start with the window hidden to the tray

  // The --serial value when it forces the USB link (present and non-empty).
  std::optional<std::string> serial_override() const;
};

struct ParseResult {
  Args args;
  std::optional<int> exit_status;  // set when the process must end now (help, version, error)
  std::string out;                 // text for standard output
  std::string err;                 // text for standard error
};

ParseResult parse_args(const std::vector<std::string>& argv);

}  // namespace tolvo
