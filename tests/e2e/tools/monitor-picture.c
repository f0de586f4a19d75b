// A picture of one monitor of GNOME's compositor, which has no screenshot service without its
// shell: a screen cast of the monitor through the compositor's own service on the session bus,
// one frame of which GStreamer reads from PipeWire and saves as PNG.
//   monitor-picture CONNECTOR OUT.png
#include <gio/gio.h>
#include <stdio.h>

#include "bus-call.h"

static const char* const kService = "org.gnome.Mutter.ScreenCast";

static GVariant* call(GDBusConnection* bus, const char* path, const char* interface,
                      const char* method, GVariant* args) {
  return bus_call("monitor-picture", bus, kService, path, interface, method, args);
}

static void on_stream_added(GDBusConnection* bus, const char* sender, const char* path,
                            const char* interface, const char* signal, GVariant* args,
                            gpointer node) {
  (void)bus, (void)sender, (void)path, (void)interface, (void)signal;
  g_variant_get(args, "(u)", (guint32*)node);
}

static gboolean on_timeout(gpointer flag) {
  *(gboolean*)flag = TRUE;
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: monitor-picture CONNECTOR OUT.png\n");
    return 2;
  }
  GError* error = NULL;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (bus == NULL) {
    fprintf(stderr, "monitor-picture: no session bus: %s\n", error->message);
    return 1;
  }
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  GVariant* created = call(bus, "/org/gnome/Mutter/ScreenCast", kService, "CreateSession",
                           g_variant_new("(a{sv})", &none));
  if (created == NULL) return 1;
  const char* session = NULL;
  g_variant_get(created, "(&o)", &session);
  const char* const session_interface = "org.gnome.Mutter.ScreenCast.Session";
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(0));  // hidden
  GVariant* recorded = call(bus, session, session_interface, "RecordMonitor",
                            g_variant_new("(sa{sv})", argv[1], &options));
  if (recorded == NULL) return 1;
  const char* stream = NULL;
  g_variant_get(recorded, "(&o)", &stream);
  guint32 node = 0;
  g_dbus_connection_signal_subscribe(bus, NULL, "org.gnome.Mutter.ScreenCast.Stream",
                                     "PipeWireStreamAdded", stream, NULL, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_stream_added, &node, NULL);
  GVariant* started = call(bus, session, session_interface, "Start", NULL);
  if (started == NULL) return 1;
  gboolean timed_out = FALSE;
  g_timeout_add_seconds(10, on_timeout, &timed_out);
  while (node == 0 && !timed_out) g_main_context_iteration(NULL, TRUE);
  if (node == 0) {
    fprintf(stderr, "monitor-picture: the screen cast gave no PipeWire stream\n");
    return 1;
  }
  char* target = g_strdup_printf("path=%u", node);
  char* location = g_strdup_printf("location=%s", argv[2]);
  char* pipeline[] = {"gst-launch-1.0",
                      "-q",
                      "pipewiresrc",
                      target,
                      "num-buffers=1",
                      "!",
                      "videoconvert",
                      "!",
                      "pngenc",
                      "!",
                      "filesink",
                      location,
                      NULL};
  int status = 1;
  if (!g_spawn_sync(NULL, pipeline, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, NULL, &status,
                    &error)) {
    fprintf(stderr, "monitor-picture: %s\n", error->message);
    return 1;
  }
  GVariant* stopped = call(bus, session, session_interface, "Stop", NULL);
  if (stopped != NULL) g_variant_unref(stopped);
  return g_spawn_check_wait_status(status, NULL) ? 0 : 1;
}
