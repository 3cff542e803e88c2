// Builds without a window toolkit: the server always runs in its terminal.
#include "main/control_window.hpp"

#include <cstdlib>

namespace ombrix {

bool control_window_available() { return false; }

void start_gui_app(App&) { std::abort(); }

}  // namespace ombrix
