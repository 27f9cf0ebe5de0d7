// A stand-in notification service for tests: owns
// org.freedesktop.Notifications on the session bus named by
// DBUS_SESSION_BUS_ADDRESS and prints every Notify call as one line,
// "Notify: <summary> | <body>", on standard output.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

// GDBus checks each call against these signatures before onCall runs, so onCall can read arguments
// 3 and 4 of Notify as strings unchecked.
const char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "</interface></node>";

// Raised before use, so the first reply carries 1; the notification specification does not allow 0
// as an id.
guint32 lastId = 0;

void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
            GVariant* params, GDBusMethodInvocation* invocation, void*) {
  if (g_strcmp0(method, "Notify") == 0) {
    const char *summary = nullptr, *body = nullptr;
    // "&s" borrows the text from params, so nothing is freed here, and both strings must be
    // printed before the reply gives up the invocation.
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    std::printf("Notify: %s | %s\n", summary, body);
    // Standard output is block-buffered on a pipe; flushing before the reply means the line is out
    // by the time the caller gets its id.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++lastId));
    return;
  }
  // Only GetCapabilities gets here, and the null builder yields an empty array.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", nullptr));
}

const GDBusInterfaceVTable kVtable = {onCall, nullptr, nullptr, {}};

// Runs before the name is requested, so the object is in place when clients can first reach it by
// name.
void onBus(GDBusConnection* bus, const char*, void* info) {
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                    static_cast<GDBusNodeInfo*>(info)->interfaces[0], &kVtable,
                                    nullptr, nullptr, nullptr);
}

// While another process holds the name, the request stays queued and nothing is printed.
void onName(GDBusConnection*, const char* name, void*) {
  std::printf("Owned: %s\n", name);
  std::fflush(stdout);
}

// GLib calls this from the main loop, not in signal context, so quitting the loop here is allowed.
int onSignal(void* loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, onSignal, loop);
  guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
                               G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName, nullptr, info, nullptr);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(info);
  return 0;
}
