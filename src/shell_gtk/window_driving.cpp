/*
 * Makes a bare X display look as if a window manager ran, and types into a widget with synthetic
 * GDK key events. Each character is looked up in the display's keymap and sent as a press and then
 * a release, and a line ends with Return.
 */
#include "shell_gtk/window_driving.hpp"

#include <gdk/gdkx.h>

namespace shell_gtk {

void announce_window_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkAtom check = gdk_atom_intern_static_string("_NET_SUPPORTING_WM_CHECK");
  GdkAtom window_type = gdk_atom_intern_static_string("WINDOW");
  guchar* present = nullptr;
  // A check window already named means a window manager, or an earlier call, has announced itself,
  // and it is left as it is.
  if (gdk_property_get(root, check, window_type, 0, 1, FALSE, nullptr, nullptr, nullptr, &present)) {
    g_free(present);
    return;
  }
  // The check window names itself; the root window serves as one.
  gulong self = gdk_x11_window_get_xid(root);
  // One 32-bit item naming the root window replaces the property, and the flush sends it to the
  // server at once.
  gdk_property_change(root, check, window_type, 32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(&self), 1);
  gdk_display_flush(display);
}

void send_key(GtkWidget* view, guint keyval) {
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    if (count > 0) {
      event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      event->key.group = static_cast<guint8>(keys[0].group);
      // Level 1 is the shifted symbol on that key, so the event carries Shift as a real keyboard
      // would.
      if (keys[0].level == 1) event->key.state = GDK_SHIFT_MASK;
    }
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_widget_event(view, event);
    gdk_event_free(event);
  }
  g_free(keys);
}

void type_text(GtkWidget* view, std::string_view text) {
  gtk_widget_grab_focus(view);
  for (unsigned char c : text) send_key(view, gdk_unicode_to_keyval(c));
}

void type_line(GtkWidget* view, std::string_view text) {
  type_text(view, text);
  send_key(view, GDK_KEY_Return);
}

}  // namespace shell_gtk
