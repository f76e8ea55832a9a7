// The theme: light or dark, as the desktop says (the settings portal's colour scheme: 1 =
// prefer dark, 2 = prefer light). GTK draws the window accordingly and WebKit passes
// it on to the page as prefers-color-scheme.
#include <cstring>

#include "desktop/app_shell.hpp"

namespace reraduz::desktop {
namespace {

// A null value changes nothing.
void apply_color_scheme(GVariant* value) {
  if (!value)
    return;
  GVariant* inner = value;
  // The value may come wrapped in variants; each layer is unwrapped until something else is
  // reached. Only a uint32 scheme is applied.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT))
    inner = g_variant_get_variant(inner);
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    // Only 1 turns dark on. Both 0 and 2 turn it off, so a desktop with no preference gets the
    // light theme.
    guint32 scheme = g_variant_get_uint32(inner);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 scheme == 1 ? TRUE : FALSE, nullptr);
  }
}

}  // namespace

void Shell::follow_system_theme() {
  // Never start a bus of our own: only ask when a session bus is there.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS"))
    return;
  // The proxy is made without loading properties and without starting the portal service. It is
  // made asynchronously, with `this` handed to the callback.
  g_dbus_proxy_new_for_bus(
      G_BUS_TYPE_SESSION,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Shell*>(data);
        // When there is no portal the error is dropped and the theme stays GTK's default.
        GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
        if (!proxy)
          return;
        // The proxy is kept in portal_, so its signal handler stays connected.
        self->portal_ = proxy;
        g_signal_connect(
            proxy, "g-signal",
            G_CALLBACK(+[](GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer) {
              if (std::strcmp(signal, "SettingChanged") != 0)
                return;
              const char* ns = nullptr;
              const char* key = nullptr;
              GVariant* value = nullptr;
              // The "&s" strings point into params. The value is a new reference, unreffed below.
              g_variant_get(params, "(&s&sv)", &ns, &key, &value);
              if (std::strcmp(ns, "org.freedesktop.appearance") == 0 &&
                  std::strcmp(key, "color-scheme") == 0)
                apply_color_scheme(value);
              if (value)
                g_variant_unref(value);
            }),
            nullptr);
        // One Read fetches the current scheme, with a 2000 ms timeout. Later changes arrive
        // through the SettingChanged signal.
        g_dbus_proxy_call(
            proxy, "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer) {
              GVariant* out = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), res, nullptr);
              if (!out)
                return;
              GVariant* value = nullptr;
              g_variant_get(out, "(v)", &value);
              apply_color_scheme(value);
              if (value)
                g_variant_unref(value);
              // The value is unreffed first, then the reply tuple it came from.
              g_variant_unref(out);
            },
            nullptr);
      },
      this);
}

}  // namespace reraduz::desktop
