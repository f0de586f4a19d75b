// A keyboard for GNOME's compositor running headless, which offers no virtual keyboard protocol
// to Wayland clients: a remote desktop session on the session bus, driven by lines on standard
// input ("down KEYSYM", "up KEYSYM", the key symbol as a number), each answered with "ok" once the
// compositor has taken it. The session ends with this program.
//   remote-keyboard
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

#include "bus-call.h"

static const char* const kService = "org.gnome.Mutter.RemoteDesktop";

static GVariant* call(GDBusConnection* bus, const char* path, const char* interface,
                      const char* method, GVariant* args) {
  return bus_call("remote-keyboard", bus, kService, path, interface, method, args);
}

int main(void) {
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "remote-keyboard: no session bus: %s\n", error->message);
    return 1;
  }
  GVariant* created = call(bus, "/org/gnome/Mutter/RemoteDesktop", kService, "CreateSession", NULL);
  if (created == NULL) return 1;
  const char* session = NULL;
  g_variant_get(created, "(&o)", &session);
  const char* const interface = "org.gnome.Mutter.RemoteDesktop.Session";
  GVariant* started = call(bus, session, interface, "Start", NULL);
  if (started == NULL) return 1;
  g_variant_unref(started);
  // The compositor adds the session's keyboard to its seat a moment after the first key: a Shift
  // press that lands nowhere, then time for the seat to settle.
  for (int pressed = 1; pressed >= 0; --pressed) {
    GVariant* reply = call(bus, session, interface, "NotifyKeyboardKeysym",
                           g_variant_new("(ub)", 0xffe1u, (gboolean)pressed));
    if (reply == NULL) return 1;
    g_variant_unref(reply);
  }
  g_usleep(300 * 1000);
  puts("ready");
  fflush(stdout);

  char line[128];
  while (fgets(line, sizeof line, stdin) != NULL) {
    unsigned keysym = 0;
    gboolean pressed = FALSE;
    if (sscanf(line, "down %u", &keysym) == 1) {
      pressed = TRUE;
    } else if (sscanf(line, "up %u", &keysym) != 1) {
      fprintf(stderr, "remote-keyboard: unknown command: %s", line);
      return 2;
    }
    GVariant* reply = call(bus, session, interface, "NotifyKeyboardKeysym",
                           g_variant_new("(ub)", keysym, pressed));
    if (reply == NULL) return 1;
    g_variant_unref(reply);
    puts("ok");
    fflush(stdout);
  }
  GVariant* stopped = call(bus, session, interface, "Stop", NULL);
  if (stopped != NULL) g_variant_unref(stopped);
  g_variant_unref(created);
  g_object_unref(bus);
  return 0;
}
