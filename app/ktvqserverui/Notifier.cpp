/*
 * Sends desktop notifications over the session bus without waiting for an answer. The constructor
 * settles once whether that is possible and leaves bus_ null when there is no bus address, no
 * connection, or neither a running nor an activatable service; notify then returns at once. Its
 * bus queries block the calling thread, each for up to 2000 ms.
 */
#include "app/ktvqserverui/Notifier.h"

#include <cstdlib>

namespace ui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// A failed or timed-out query counts as no owner.
bool hasOwner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

}  // namespace

Notifier::Notifier() {
  // Only a bus that is already there: GLib would otherwise start one.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_ && !hasOwner(bus_, kService) && !g_dbus_connection_is_closed(bus_)) {
    // A service started on demand answers the first call; without an
    // activatable one there is nobody to show the notifications.
    GVariant* names = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    bool activatable = false;
    if (names) {
      GVariantIter* it = nullptr;
      const char* n = nullptr;
      g_variant_get(names, "(as)", &it);
      // With "&s", n points into the data of names: it is not freed here and must not be used
      // after names is released.
      while (g_variant_iter_loop(it, "&s", &n))
        if (!g_strcmp0(n, kService)) activatable = true;
      g_variant_iter_free(it);
      g_variant_unref(names);
    }
    if (!activatable) {
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }
}

Notifier::~Notifier() {
  if (bus_) g_object_unref(bus_);
}

void Notifier::notify(const char* summary, const char* body, int timeoutMs) {
  if (!bus_) return;
  // The null arguments for "as" and "a{sv}" become empty arrays, and 0u replaces no earlier
  // notification. Without a callback the reply and any error are dropped.
  g_dbus_connection_call(bus_, kService, kPath, kService, "Notify",
                         g_variant_new("(susssasa{sv}i)", "ktvqserverui", 0u, "", summary, body,
                                       nullptr, nullptr, timeoutMs),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace ui
