#!/usr/bin/python3
"""A stand-in for the desktop's file chooser portal on the session bus, answering every
request with one folder, as a user who picks it would (and every proxy question with
"no proxy").

Where nobody can type into the program's own folder picker (a headless Wayland
compositor has no keyboard), the program is started with GTK_USE_PORTAL=1: its native
picker then asks the portal, the way it does on a sandboxed desktop, and this answers.

Usage: folder_portal.py FOLDER. Prints "ready" once it owns the bus name, then one line
"asked: <title>" per request. Needs python3-gi (Debian's interpreter, not a virtualenv's).
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" name="uri" direction="in"/>
      <arg type="as" name="proxies" direction="out"/>
    </method>
  </interface>
</node>
"""


def main():
    folder = sys.argv[1]
    loop = GLib.MainLoop()

    def on_call(connection, sender, _path, _interface, method, params, invocation):
        if method == "Lookup":
            # With the portal in use GLib asks it for proxies too: none, as on a
            # desktop without proxy settings.
            invocation.return_value(GLib.Variant("(as)", (["direct://"],)))
            return
        if method != "OpenFile":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)
            return
        _, title, options = params.unpack()
        token = options.get("handle_token", "t")
        # The request's path is fixed by the caller's name and token, so the caller
        # can listen for the answer before it asks.
        handle = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        print(f"asked: {title}", flush=True)
        results = {"uris": GLib.Variant("as", [Gio.File.new_for_path(folder).get_uri()])}
        GLib.timeout_add(200, lambda: connection.emit_signal(
            sender, handle, "org.freedesktop.portal.Request", "Response",
            GLib.Variant("(ua{sv})", (0, results))) and False)

    def on_property(*_args):
        return GLib.Variant("u", 3)  # the version that can choose folders

    def on_bus(connection, _name):
        for info in Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces:
            connection.register_object(PATH, info, on_call, on_property, None)

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                     lambda *_: print("ready", flush=True), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
