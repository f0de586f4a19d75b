// One method call on the session bus for the test tools, waiting up to 5 s for the answer. A
// failure is written to standard error under the tool's name, and NULL is returned.
#pragma once
#include <gio/gio.h>
#include <stdio.h>

static GVariant* bus_call(const char* tool, GDBusConnection* bus, const char* service,
                          const char* path, const char* interface, const char* method,
                          GVariant* args) {
  GError* error = NULL;
  GVariant* reply = g_dbus_connection_call_sync(bus, service, path, interface, method, args, NULL,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, NULL, &error);
  if (reply == NULL) {
    fprintf(stderr, "%s: %s: %s\n", tool, method, error->message);
    g_error_free(error);
  }
  return reply;
}
