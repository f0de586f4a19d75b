/*
 * Claims the annotation shortcut, through the desktop portal on Wayland and by an X11 grab
 * otherwise. The portal way first checks synchronously that the interface exists, then runs a
 * chain of asynchronous requests: CreateSession, ListShortcuts and, if the shortcut is not listed
 * yet, BindShortcuts. Each request gets its result from a Response signal, whose handler starts
 * the next step, so one request is in flight at a time and they share one answer slot. Failures
 * before the chain starts are returned as errors; later ones go to on_lost. Presses arrive
 * separately as Activated signals.
 */
#include <gio/gio.h>

#include <string>
#include <utility>

#include "shell/display_backend.h"
#include "shell/global_shortcut.h"
#include "shell/gtk_ptr.h"
#include "shell/portal_data.h"

namespace pinlo {
namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kShortcutId = "new-annotation";
constexpr const char* kShortcutDescription = "New Annotation";
// The portal's notation: modifiers by their names, then the key.
constexpr const char* kPreferredTrigger = "CTRL+LOGO+z";
// Long enough for a portal started on demand; the answer to the version question is immediate
// from one that runs.
constexpr int kVersionTimeoutMs = 3000;

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Control-Super-Z bound by the desktop through its global shortcuts portal: a session, the
// shortcut bound in it (the desktop may ask the user first), then an Activated signal per press.
class PortalShortcut final : public GlobalShortcut {
 public:
  // Takes its own reference on the bus, because the caller's pointer is released when the binding
  // function returns.
  PortalShortcut(GDBusConnection* bus, ShortcutPressed on_press, ShortcutLost on_lost)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        on_press_(std::move(on_press)),
        on_lost_(std::move(on_lost)),
        cancellable_(g_cancellable_new()) {}

  ~PortalShortcut() override {
    // A call still in flight then finishes with G_IO_ERROR_CANCELLED, on which on_sent leaves the
    // destroyed object alone. Both signal subscriptions also carry this object as their data, so
    // they have to go with it.
    g_cancellable_cancel(cancellable_.get());
    if (response_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), response_signal_);
    if (activated_signal_ != 0) {
      g_dbus_connection_signal_unsubscribe(bus_.get(), activated_signal_);
    }
    if (!session_.empty()) {
      // Sent without waiting for a reply, since nothing is left to handle one.
      g_dbus_connection_call(bus_.get(), kPortalName, session_.c_str(),
                             "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
  }
  PortalShortcut(const PortalShortcut&) = delete;
  PortalShortcut& operator=(const PortalShortcut&) = delete;

  void start() {
    // Subscribed before the session exists, so no press can fall between binding and listening.
    // GDBus delivers signals in the thread-default main context of the thread that subscribes, so
    // the thread calling start() decides where on_press runs.
    activated_signal_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_activated, this, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = next_token();
    // The portal builds the request's object path from this token, so it must be the same one that
    // request() listens for.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string("pinlo_shortcut"));
    // The shortcut goes with the session as well: KDE's portal (Plasma 5.27) takes the shortcuts a
    // session binds only from here and answers BindShortcuts with what the session already has.
    g_variant_builder_add(&options, "{sv}", "shortcuts", shortcut_list());
    request(token, "CreateSession", g_variant_new("(a{sv})", &options),
            &PortalShortcut::session_created);
  }

 private:
  using Answer = void (PortalShortcut::*)(GVariant* results);

  // Counts up before use: CreateSession gets "pinlo_shortcut_1", ListShortcuts "pinlo_shortcut_2"
  // and BindShortcuts "pinlo_shortcut_3". Distinct tokens keep a late Response to one request from
  // reaching the handler of another.
  std::string next_token() { return "pinlo_shortcut_" + std::to_string(++requests_); }

  // The one shortcut, as the portal lists shortcuts: a(sa{sv}) (a floating reference).
  static GVariant* shortcut_list() {
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&shortcut, "{sv}", "description",
                          g_variant_new_string(kShortcutDescription));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger",
                          g_variant_new_string(kPreferredTrigger));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    // Adding the inner builder also ends and clears it, so it needs no g_variant_builder_end of
    // its own.
    g_variant_builder_add(&shortcuts, "(sa{sv})", kShortcutId, &shortcut);
    return g_variant_builder_end(&shortcuts);
  }

  // Sends `method` and routes the portal's Response to `answer` when it succeeds; anything else
  // ends the shortcut through on_lost.
  void request(const std::string& token, const char* method, GVariant* parameters, Answer answer) {
    answer_ = answer;
    if (response_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), response_signal_);
    // Subscribed before the call is sent, because the Response may arrive before the method's own
    // reply. The path can be worked out in advance from the connection's unique name and the
    // token.
    response_signal_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kPortalName, kRequestInterface, "Response",
        portal_request_path(g_dbus_connection_get_unique_name(bus_.get()), token).c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
    method_ = method;
    // The reply only hands back the request's object path; the outcome comes with the Response
    // signal. The call takes over the floating parameters.
    g_dbus_connection_call(bus_.get(), kPortalName, kPortalPath, kShortcutsInterface, method,
                           parameters, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           cancellable_.get(), on_sent, this);
  }

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Success here means just that the portal accepted the request, so there is nothing to do
    // until on_response runs.
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    // Cancellation comes from the destructor, so data may already dangle and must not be touched
    // in that case.
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      auto* self = static_cast<PortalShortcut*>(data);
      self->lose("the desktop's global shortcuts portal refused " + self->method_ + ": " +
                 error_text(error));
    }
    g_error_free(error);
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcut*>(data);
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    // Dropped before the handler runs, because the handler may call request(), which stores a new
    // subscription in the same field. Clearing it afterwards would cut off the next step's
    // Response.
    g_dbus_connection_signal_unsubscribe(self->bus_.get(), self->response_signal_);
    self->response_signal_ = 0;
    // Code 0 is success, 1 means the user declined, and other values mean it ended some other way.
    // Code 1 during BindShortcuts gives "the user declined BindShortcuts for Control-Super-Z".
    if (code == 0) {
      const Answer answer = self->answer_;
      (self->*answer)(results);
    } else {
      self->lose(std::string(code == 1 ? "the user declined " : "the desktop could not complete ") +
                 self->method_ + " for Control-Super-Z");
    }
    g_variant_unref(results);
  }

  void session_created(GVariant* results) {
    const char* session = nullptr;
    // The "&s" format borrows the string from results, which on_response releases after this
    // handler, so the handle is copied into session_ below.
    if (!g_variant_lookup(results, "session_handle", "&s", &session) || session == nullptr) {
      lose("the desktop's global shortcuts portal opened no session");
      return;
    }
    session_ = session;
    // A session that already holds the shortcut needs no binding: KDE's portal (Plasma 5.27)
    // binds what came with CreateSession, and opens its shortcut settings on every BindShortcuts.
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = next_token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request(token, "ListShortcuts", g_variant_new("(oa{sv})", session_.c_str(), &options),
            &PortalShortcut::shortcuts_listed);
  }

  void shortcuts_listed(GVariant* results) {
    // Already bound: the chain ends here and presses come through the Activated subscription made
    // in start().
    if (lists_ours(results)) return;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    const std::string token = next_token();
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    request(token, "BindShortcuts",
            g_variant_new("(o@a(sa{sv})sa{sv})", session_.c_str(), shortcut_list(), "", &options),
            &PortalShortcut::shortcuts_bound);
  }

  // Whether a portal's answer lists the shortcut among its "shortcuts".
  static bool lists_ours(GVariant* results) {
    // Null when the key is missing or has another type, which counts as not bound.
    GVariant* bound = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    bool ours = false;
    if (bound != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, bound);
      const char* id = nullptr;
      GVariant* properties = nullptr;
      // The id is borrowed from the list, but each properties value is a new reference that has to
      // be released in every round.
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        if (std::string(id) == kShortcutId) ours = true;
        g_variant_unref(properties);
      }
      g_variant_unref(bound);
    }
    return ours;
  }

  void shortcuts_bound(GVariant* results) {
    // An accepted BindShortcuts can still leave the shortcut out, so the returned list decides,
    // not the response code.
    if (!lists_ours(results)) lose("the desktop did not bind Control-Super-Z");
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcut*>(data);
    const char* session = nullptr;
    const char* id = nullptr;
    guint64 timestamp = 0;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, &timestamp, &options);
    g_variant_unref(options);
    // The subscription is not limited to one session, so signals for other sessions or ids are
    // dropped here. Until session_created has run, session_ is empty and matches no object path.
    if (self->session_ != session || std::string(id) != kShortcutId) return;
    // Passes 0, meaning no X server time; the portal's 64-bit timestamp is read only to unpack the
    // signal.
    if (self->on_press_) self->on_press_(0);
  }

  void lose(const std::string& reason) {
    // Only the first failure is reported, so on_lost runs at most once per shortcut.
    if (lost_) return;
    lost_ = true;
    if (on_lost_) on_lost_(reason);
  }

  GObjectPtr<GDBusConnection> bus_;
  ShortcutPressed on_press_;
  ShortcutLost on_lost_;
  GObjectPtr<GCancellable> cancellable_;
  // Zero marks no subscription, for this id and the next.
  guint response_signal_ = 0;
  guint activated_signal_ = 0;
  Answer answer_ = nullptr;
  // The method of the latest request, kept for the failure messages.
  std::string method_;
  std::string session_;
  unsigned requests_ = 0;
  bool lost_ = false;
};

}  // namespace

// Blocks for the bus connection and the version check, then returns while the binding is still
// under way. A returned shortcut may therefore not work yet, and a later refusal is told through
// on_lost.
Result<std::unique_ptr<GlobalShortcut>> bind_portal_annotation_shortcut(ShortcutPressed on_press,
                                                                        ShortcutLost on_lost) {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::string reason =
        "the desktop does not let applications claim keys, and the session bus "
        "to ask it is unreachable: " +
        error_text(error);
    g_clear_error(&error);
    return make_error(std::move(reason));
  }
  // Portals older than the GlobalShortcuts interface answer that they have no such interface.
  GVariant* version = g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kVersionTimeoutMs, nullptr, &error);
  // A timeout or any other D-Bus error also ends here, with its text in the message.
  if (version == nullptr) {
    std::string reason =
        "the desktop does not let applications claim keys and offers no global shortcuts "
        "portal (" +
        error_text(error) + ")";
    g_clear_error(&error);
    return make_error(std::move(reason));
  }
  // The number itself is not used; an answer is enough to show that the interface exists.
  g_variant_unref(version);
  // Lives on the heap at a fixed address, because the callbacks registered by start() hold a raw
  // pointer to it.
  auto shortcut =
      std::make_unique<PortalShortcut>(bus.get(), std::move(on_press), std::move(on_lost));
  shortcut->start();
  return std::unique_ptr<GlobalShortcut>(std::move(shortcut));
}

Result<std::unique_ptr<GlobalShortcut>> register_annotation_shortcut(ShortcutPressed on_press,
                                                                     ShortcutLost on_lost) {
  if (display_backend() == DisplayBackend::Wayland) {
    return bind_portal_annotation_shortcut(std::move(on_press), std::move(on_lost));
  }
  // on_lost is not needed here: the grab succeeds or fails before the call returns.
  return grab_x11_annotation_shortcut(std::move(on_press));
}

}  // namespace pinlo
