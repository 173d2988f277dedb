#!/usr/bin/python3
"""Stand-ins for desktop services on the test's own session bus.

  bus_standin.py --notifications LOG [--invoke]
      owns org.freedesktop.Notifications and appends one line per Notify
      call to LOG: the summary, the body and the actions, tab-separated
      (newlines in the body written as "\\n"). With --invoke, each
      notification's first action is then chosen, as a click on it would.
  bus_standin.py --secrets GATE
      owns org.freedesktop.secrets. Until the file GATE exists, every call
      is refused at once (no such object), as a store that holds nothing;
      from then on no call is ever answered, as a keyring waiting for a
      password typed in a window nobody sees.

Both may be given. The process ends on SIGTERM, or after 15 minutes.
"""
import signal
import sys
import os

from gi.repository import Gio, GLib

NOTIFICATIONS_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


class Notifications:
    def __init__(self, log, invoke):
        self.log = log
        self.invoke = invoke
        self.next_id = 1

    def call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, _replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
            with open(self.log, "a", encoding="utf-8") as out:
                out.write("%s\t%s\t%s\n" % (summary, body.replace("\n", "\\n"), ",".join(actions)))
            invocation.return_value(GLib.Variant("(u)", (self.next_id,)))
            if self.invoke and actions:
                connection.emit_signal(None, path, interface, "ActionInvoked",
                                       GLib.Variant("(us)", (self.next_id, actions[0])))
            self.next_id += 1
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body", "persistence"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "test", "1", "1.2")))
        else:
            invocation.return_value(None)


def own(connection, name):
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName",
                                 GLib.Variant("(su)", (name, 4)), None,
                                 Gio.DBusCallFlags.NONE, 10000, None)
    if reply.unpack()[0] != 1:
        sys.exit("could not own " + name)


def main(argv):
    notifications_log = None
    secrets_gate = None
    invoke = False
    args = iter(argv[1:])
    for arg in args:
        if arg == "--notifications":
            notifications_log = next(args)
        elif arg == "--invoke":
            invoke = True
        elif arg == "--secrets":
            secrets_gate = next(args)
        else:
            sys.exit("unknown argument " + arg)
    address = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
             | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
    # A connection of its own for each name: a silent keyring must not
    # silence the notifications.
    kept = []
    if notifications_log is not None:
        connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        service = Notifications(notifications_log, invoke)
        info = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
        connection.register_object("/org/freedesktop/Notifications", info.interfaces[0],
                                   service.call, None, None)
        own(connection, "org.freedesktop.Notifications")
        kept += [connection, service, info]
    if secrets_gate is not None:
        connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

        def swallow(_connection, message, incoming, _data):
            # Calls from others, once the gate is there, are dropped
            # before GDBus could answer them.
            if (incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL
                    and os.path.exists(secrets_gate)):
                return None
            return message

        connection.add_filter(swallow, None)
        own(connection, "org.freedesktop.secrets")
        kept.append(connection)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.timeout_add_seconds(900, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
