#pragma once

namespace tolvo {

// Whether standard error is a terminal a person watches (progress lines go there only then).
bool stderr_is_terminal();

}  // namespace tolvo
