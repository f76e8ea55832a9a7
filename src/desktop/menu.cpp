// The keys and the menu of every window: the application, Edit, View and Window menus,
// their accelerators, and the order in which a key reaches the page and the menu.
#include "desktop/menu.hpp"

#include <string>

#include "reraduz_build.hpp"
#include "shell_config.hpp"

namespace reraduz::desktop {
namespace {

namespace cfg = shell_config;

// Keys go to the page first, as in a browser: a page that handles Ctrl+Z in its own
// editor keeps it. WebKit hands back the keys the page left alone, and only those
// reach the menu's accelerators.
// The exceptions are the ways back to the launcher and out of the program
// (Ctrl+Shift+P, Ctrl+Q), which no page may take away.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  const bool shell_first = (mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && key == GDK_KEY_p) ||
                           (mods == GDK_CONTROL_MASK && key == GDK_KEY_q);
  if (shell_first && gtk_window_activate_key(window, event))
    return TRUE;
  if (gtk_window_propagate_key_event(window, event))
    return TRUE;
  if (gtk_window_activate_key(window, event))
    return TRUE;
  return FALSE;
}

void edit_command(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(data), "reraduz-window"));
  const char* command =
      static_cast<const char*>(g_object_get_data(G_OBJECT(data), "reraduz-command"));
  if (w && w->view && command)
    webkit_web_view_execute_editing_command(w->view, command);
}

GtkWidget* add_item(GtkWidget* menu, const char* text, GtkAccelGroup* accel, guint key,
                    GdkModifierType mods, GCallback callback, gpointer data) {
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(text);
  if (key != 0)
    gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  if (callback)
    g_signal_connect(item, "activate", callback, data);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void add_separator(GtkWidget* menu) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

GtkWidget* add_submenu(GtkWidget* bar, const char* text) {
  GtkWidget* top = gtk_menu_item_new_with_label(text);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return menu;
}

void on_about(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GdkPixbuf* logo = icon_from_resource(cfg::kAboutIconResource);
  std::string name(build::kProductName);
  std::string version(build::kVersion);
  gtk_show_about_dialog(GTK_WINDOW(w->window), "program-name", name.c_str(), "version",
                        version.c_str(), "logo", logo, "title", ("About " + name).c_str(), nullptr);
  if (logo)
    g_object_unref(logo);
}

void on_hide(GtkMenuItem*, gpointer data) {
  for (auto& [label, w] : static_cast<Window*>(data)->shell->windows())
    gtk_window_iconify(GTK_WINDOW(w->window));
}

void on_quit(GtkMenuItem*, gpointer data) {
  static_cast<Window*>(data)->shell->quit();
}

void on_projects(GtkMenuItem*, gpointer data) {
  static_cast<Window*>(data)->shell->show_launcher();
}

void on_fullscreen(GtkMenuItem*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->fullscreen)
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
  else
    gtk_window_fullscreen(GTK_WINDOW(w->window));
}

void on_minimize(GtkMenuItem*, gpointer data) {
  gtk_window_iconify(GTK_WINDOW(static_cast<Window*>(data)->window));
}

void on_close_window(GtkMenuItem*, gpointer data) {
  gtk_window_close(GTK_WINDOW(static_cast<Window*>(data)->window));
}

}  // namespace

// Every window carries the same menu, acting on that window; so "Projects…" and its
// accelerator work wherever the focus is.
void install_menu(Window* w) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(w->window), accel);
  GtkWidget* bar = gtk_menu_bar_new();
  constexpr auto kCtrl = GDK_CONTROL_MASK;
  constexpr auto kCtrlShift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  constexpr auto kNone = static_cast<GdkModifierType>(0);

  GtkWidget* app = add_submenu(bar, std::string(build::kProductName).c_str());
  add_item(app, "About Ingrove Reraduz", accel, 0, kNone, G_CALLBACK(on_about), w);
  add_separator(app);
  add_item(app, "_Hide", accel, 0, kNone, G_CALLBACK(on_hide), w);
  // Hiding other applications' windows is not something an X11 or Wayland client
  // may do; the item is shown for the familiar layout but cannot be chosen.
  GtkWidget* others = add_item(app, "Hide _Others", accel, 0, kNone, nullptr, nullptr);
  gtk_widget_set_sensitive(others, FALSE);
  add_separator(app);
  add_item(app, "_Quit", accel, GDK_KEY_q, kCtrl, G_CALLBACK(on_quit), w);

  GtkWidget* edit = add_submenu(bar, "Edit");
  struct EditItem {
    const char* text;
    const char* command;
    guint key;
    GdkModifierType mods;
  };
  const EditItem edits[] = {
      {"_Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, kCtrl},
      {"_Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z, kCtrlShift},
      {nullptr, nullptr, 0, kNone},
      {"Cu_t", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, kCtrl},
      {"_Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, kCtrl},
      {"_Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, kCtrl},
      {"Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, kCtrl},
  };
  for (const auto& e : edits) {
    if (!e.text) {
      add_separator(edit);
      continue;
    }
    GtkWidget* item = add_item(edit, e.text, accel, e.key, e.mods, nullptr, nullptr);
    g_object_set_data(G_OBJECT(item), "reraduz-window", w);
    g_object_set_data(G_OBJECT(item), "reraduz-command", const_cast<char*>(e.command));
    g_signal_connect(item, "activate", G_CALLBACK(edit_command), item);
  }

  GtkWidget* view = add_submenu(bar, "View");
  GtkWidget* projects =
      add_item(view, "Projects\u2026", accel, GDK_KEY_p, kCtrlShift, G_CALLBACK(on_projects), w);
  gtk_widget_set_name(projects, "projects");
  add_separator(view);
  add_item(view, "Toggle _Full Screen", accel, GDK_KEY_F11, kNone, G_CALLBACK(on_fullscreen), w);

  GtkWidget* win = add_submenu(bar, "Window");
  add_item(win, "_Minimize", accel, GDK_KEY_m, kCtrl, G_CALLBACK(on_minimize), w);
  add_item(win, "_Close Window", accel, GDK_KEY_w, kCtrl, G_CALLBACK(on_close_window), w);

  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->window));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  g_object_unref(accel);
}

void give_keys_to_the_page_first(Window* w) {
  g_signal_connect(w->window, "key-press-event", G_CALLBACK(on_key_press), w);
}

}  // namespace reraduz::desktop
