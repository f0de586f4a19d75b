// The shortcut bound through a desktop's global shortcuts portal, against a portal of our own on a
// private session bus: the conversation the desktop expects, presses, refusals and its absence.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/global_shortcut.h"

namespace pinlo {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

constexpr const char* kPortalXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

void spin_until(const std::function<bool()>& done, gint64 timeout_ms = 5000) {
  const gint64 deadline = g_get_monotonic_time() + timeout_ms * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

// A portal on its own connection and thread (the code under test asks some things synchronously),
// answering each request through the Request object's Response signal as the real one does.
// `bind_response` is what it answers to BindShortcuts, and `bound` which shortcuts it lists then.
class FakePortal {
 public:
  enum class Bound {
    Asked,           // those BindShortcuts asked for, as the portal's description says
    SessionCreated,  // only those given with CreateSession, as KDE's portal in Plasma 5.27 does
  };
  explicit FakePortal(guint32 bind_response, Bound bound = Bound::Asked)
      : bind_response_(bind_response), bound_(bound) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return loop_ != nullptr; });
  }
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (session_shortcuts_ != nullptr) g_variant_unref(session_shortcuts_);
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string preferred_trigger() {
    std::lock_guard lock(mutex_);
    return preferred_trigger_;
  }

  void press(const std::string& id) {
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = session_;
    }
    g_dbus_connection_emit_signal(
        connection_, nullptr, kPortalPath, kInterface, "Activated",
        g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(), guint64{0},
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
    g_dbus_connection_register_object(connection_, kPortalPath, node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kPortalName, 0U), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
    }
    ready_.notify_all();
    g_main_loop_run(loop);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back(method);
    std::string name = sender + 1;
    for (char& c : name) {
      if (c == '.') c = '_';
    }
    GVariant* options = nullptr;
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    guint32 response = 0;
    // What the session holds: nothing in a new one, or what came with CreateSession.
    const auto session_shortcuts = [&] {
      return self->bound_ == Bound::SessionCreated && self->session_shortcuts_ != nullptr
                 ? self->session_shortcuts_
                 : g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), nullptr, 0);
    };
    if (std::string(method) == "CreateSession") {
      options = g_variant_get_child_value(parameters, 0);
      const char* token = nullptr;
      g_variant_lookup(options, "session_handle_token", "&s", &token);
      self->session_ = std::string(kPortalPath) + "/session/" + name + "/" + token;
      self->session_shortcuts_ =
          g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
      if (self->session_shortcuts_ != nullptr) self->note_trigger(self->session_shortcuts_);
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(self->session_.c_str()));
    } else if (std::string(method) == "ListShortcuts") {
      options = g_variant_get_child_value(parameters, 1);
      g_variant_builder_add(&results, "{sv}", "shortcuts", session_shortcuts());
    } else {
      options = g_variant_get_child_value(parameters, 3);
      GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
      self->note_trigger(shortcuts);
      response = self->bind_response_;
      g_variant_builder_add(&results, "{sv}", "shortcuts",
                            self->bound_ == Bound::Asked ? shortcuts : session_shortcuts());
      g_variant_unref(shortcuts);
    }
    const char* token = nullptr;
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = std::string(kPortalPath) + "/request/" + name + "/" + token;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(connection, sender, request.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
    g_variant_unref(options);
  }

  // Keeps the preferred trigger of the first shortcut in `shortcuts` (a(sa{sv})).
  void note_trigger(GVariant* shortcuts) {
    if (g_variant_n_children(shortcuts) == 0) return;
    GVariant* properties = nullptr;
    const char* id = nullptr;
    g_variant_get_child(shortcuts, 0, "(&s@a{sv})", &id, &properties);
    const char* trigger = nullptr;
    if (g_variant_lookup(properties, "preferred_trigger", "&s", &trigger)) {
      preferred_trigger_ = trigger;
    }
    g_variant_unref(properties);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(1);
  }

  guint32 bind_response_;
  Bound bound_;
  GVariant* session_shortcuts_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_;
  GMainLoop* loop_ = nullptr;
  std::vector<std::string> calls_;
  std::string preferred_trigger_;
  std::string session_;
};

class PortalShortcutTest : public testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
  }
  void TearDown() override {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  GTestDBus* bus_ = nullptr;
};

class PortalShortcutBindTest : public PortalShortcutTest,
                               public testing::WithParamInterface<FakePortal::Bound> {};

TEST_P(PortalShortcutBindTest, BindsControlSuperZAndAnswersItsPressesOnly) {
  FakePortal portal(/*bind_response=*/0, GetParam());
  int presses = 0;
  std::optional<std::string> lost;
  auto shortcut = bind_portal_annotation_shortcut([&](std::uint32_t) { ++presses; },
                                                  [&](const std::string& why) { lost = why; });
  ASSERT_TRUE(shortcut) << shortcut.error();
  // A session that holds the shortcut from its start is not bound again (that portal would open
  // its shortcut settings each time).
  const std::vector<std::string> expected =
      GetParam() == FakePortal::Bound::Asked
          ? std::vector<std::string>{"CreateSession", "ListShortcuts", "BindShortcuts"}
          : std::vector<std::string>{"CreateSession", "ListShortcuts"};
  spin_until([&] { return portal.calls().size() == expected.size(); });
  spin_until([] { return false; }, 200);  // the last answer has arrived, and nothing else is asked
  EXPECT_EQ(portal.calls(), expected);
  EXPECT_EQ(portal.preferred_trigger(), "CTRL+LOGO+z");

  portal.press("something-else");
  portal.press("new-annotation");
  spin_until([&] { return presses > 0; });
  spin_until([] { return false; }, 200);  // anything else that was sent has arrived
  EXPECT_EQ(presses, 1);
  EXPECT_FALSE(lost.has_value());
}

INSTANTIATE_TEST_SUITE_P(Portals, PortalShortcutBindTest,
                         testing::Values(FakePortal::Bound::Asked,
                                         FakePortal::Bound::SessionCreated),
                         [](const testing::TestParamInfo<FakePortal::Bound>& param) {
                           return param.param == FakePortal::Bound::Asked ? "ListsWhatWasAsked"
                                                                          : "ListsTheSessionsOwn";
                         });

TEST_F(PortalShortcutTest, ADeclinedBindingIsReportedAsLost) {
  FakePortal portal(/*bind_response=*/1);
  std::optional<std::string> lost;
  auto shortcut = bind_portal_annotation_shortcut([](std::uint32_t) {},
                                                  [&](const std::string& why) { lost = why; });
  ASSERT_TRUE(shortcut) << shortcut.error();
  spin_until([&] { return lost.has_value(); });
  ASSERT_TRUE(lost.has_value());
  EXPECT_NE(lost->find("declined"), std::string::npos) << *lost;
}

TEST_F(PortalShortcutTest, NoPortalFailsAtOnceWithAReasonSayingSo) {
  auto shortcut = bind_portal_annotation_shortcut([](std::uint32_t) {}, {});
  ASSERT_FALSE(shortcut);
  EXPECT_NE(shortcut.error().find("does not let applications claim keys"), std::string::npos)
      << shortcut.error();
}

}  // namespace
}  // namespace pinlo
