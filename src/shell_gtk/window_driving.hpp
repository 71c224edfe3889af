#pragma once
// Driving a real window from outside its page, as the self-test and the window
// benchmarks do: a display without a window manager made to look like one that has,
// and key events delivered to a web view as GDK delivers them from the keyboard.
// Main thread only.

#include <gtk/gtk.h>

#include <string_view>

namespace shell_gtk {

// Xvfb runs no window manager, and without one GDK 3 looks for one again at every frame
// of every window: a property read that waits until the X server has drawn all that was
// queued before it. That held the main loop, and with it each message between the pages
// and the core, for 30-60 ms at a time. A window manager announces itself on the root
// window; this does the same for the display when none has.
void announce_window_manager();

// Sends one key press and release to `view`.
void send_key(GtkWidget* view, guint keyval);

// Types `text` (ASCII) into `view`, which takes the focus first.
void type_text(GtkWidget* view, std::string_view text);

// Types `text` (ASCII) and Return into `view`, which takes the focus first.
void type_line(GtkWidget* view, std::string_view text);

}  // namespace shell_gtk
