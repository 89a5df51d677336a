#pragma once

// A start-up that cannot go on, told in a message box: started from the desktop's menu there is
// no console to read the reason on.

#include <QString>
#include <chrono>
#include <memory>
#include <string>

class QMessageBox;

namespace tolvo {

// A box nobody answers closes by itself after this long, so the program still ends.
inline constexpr std::chrono::minutes START_UP_PROBLEM_TIMEOUT{10};

// The Claude Code credentials cannot be used: the file, why not, and what to do about it.
struct CredentialsProblem {
  std::string file;
  std::string reason;
};

// What the user can do about it.
inline constexpr const char* CREDENTIALS_FIX = "run `claude` and log in, or start with --demo";

// The box's text: what failed, the file, the reason and the fix.
QString credentials_problem_text(const CredentialsProblem& problem);

// The box, not yet shown.
std::unique_ptr<QMessageBox> make_credentials_problem_box(const CredentialsProblem& problem);

// Shows the box and returns when it is closed, when the event loop is told to end (an
// interrupt), or after START_UP_PROBLEM_TIMEOUT. Needs a QApplication; without one it returns
// at once.
void show_credentials_problem(const CredentialsProblem& problem);

}  // namespace tolvo
