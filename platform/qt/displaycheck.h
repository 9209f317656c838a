// Which display the toolkit will open, checked before it tries: a display
// that cannot be opened ends the program with one line that names it,
// never with the toolkit's own abort.
#pragma once

#include <string>

namespace platform {

// Empty when the toolkit can open a display of the platform it will use
// (or uses none, as offscreen). When the platform is not named and only
// one of an X and a Wayland display can be opened, that one is named for
// the toolkit, so it never tries the other. Otherwise the line that says
// which display cannot be opened, or that none is set.
std::string PrepareDisplay();

// The line for a display that passed the check but that the toolkit could
// not open after all (it went away in between, or it is no display).
std::string UnopenedDisplay();

} // namespace platform
