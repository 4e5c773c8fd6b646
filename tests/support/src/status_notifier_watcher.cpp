/*
 * Acts as the StatusNotifierWatcher service on the session bus, so tests can see which tray items
 * a program registers. It opens its own bus connection, serves the interface object, owns the
 * well-known name and runs a GLib main loop on a private context in its own thread. Method calls
 * arrive on that thread and add items under the mutex, notifying a condition variable. items() and
 * wait_for_item read the list from the test's thread. The constructor blocks until the name is
 * owned and throws if it is lost or 20 seconds pass.
 */
#include "test_support/status_notifier_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
// Parsed in the constructor; on_call and on_get serve its methods and properties, and the two
// registration signals are emitted from on_call.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

struct StatusNotifierWatcher::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Item> items;
  // Pending until the bus reports the name owned or lost; the constructor waits on this.
  enum class Name { Pending, Owned, Lost } name = Name::Pending;

  // A private context, so the connection's callbacks run only on the watcher's thread and never on
  // whatever context the test iterates.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  guint owner = 0;
  std::thread thread;

  ~Impl() {
    // The loop is told to quit from inside itself, so that a loop not yet running
    // cannot miss it.
    if (thread.joinable()) {
      g_main_context_invoke(
          context,
          [](gpointer data) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
          },
          loop);
      thread.join();
    }
    // Runs only after the loop thread has stopped, so no callback can touch these objects while
    // they are released.
    if (owner != 0) g_bus_unown_name(owner);
    if (bus != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // "busname/path" for the signal; the service argument is either an object path (the
  // sender's connection holds the object) or a bus name (the object at the usual path).
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* /*path*/,
                      const gchar* /*interface*/, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      Item item;
      // A call from :1.5 with "/Item" records {":1.5", "/Item"}; with "org.example.Item" it
      // records {"org.example.Item", "/StatusNotifierItem"}.
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(self->mutex);
        bool known = false;
        for (const Item& i : self->items) {
          known = known || (i.bus_name == item.bus_name && i.object_path == item.object_path);
        }
        // A second registration of the same pair adds nothing, though the signal below is still
        // emitted.
        if (!known) self->items.push_back(item);
      }
      self->changed.notify_all();
      std::string text = item.bus_name + item.object_path;
      g_dbus_connection_emit_signal(connection, nullptr, kPath, kName,
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", text.c_str()), nullptr);
    }
    // Every method, RegisterStatusNotifierHost included, gets an empty reply; only item
    // registration is recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection* /*connection*/, const gchar* /*sender*/,
                          const gchar* /*path*/, const gchar* /*interface*/, const gchar* property,
                          GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      std::lock_guard lock(self->mutex);
      for (const Item& item : self->items) {
        // The same "busname/path" text the registration signal carries.
        std::string text = item.bus_name + item.object_path;
        g_variant_builder_add(&builder, "s", text.c_str());
      }
      return g_variant_builder_end(&builder);
    }
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
      // Always reports a host as present, so a program waiting for one proceeds.
      return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  void set_name(Name state) {
    {
      std::lock_guard lock(mutex);
      name = state;
    }
    changed.notify_all();
  }
};

StatusNotifierWatcher::StatusNotifierWatcher() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  GError* error = nullptr;
  // Fails with error set when the address cannot be found; with no error at all, the message
  // becomes "no session bus".
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address != nullptr) {
    // A connection of its own, dispatched on the watcher's own context.
    g_main_context_push_thread_default(impl->context);
    impl->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_main_context_pop_thread_default(impl->context);
    g_free(address);
  }
  if (impl->bus == nullptr) {
    std::string reason = error != nullptr ? error->message : "no session bus";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("StatusNotifierWatcher: " + reason);
  }

  impl->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // No set_property handler: every property is read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  g_main_context_push_thread_default(impl->context);
  impl->registration = g_dbus_connection_register_object(
      impl->bus, kPath, impl->info->interfaces[0], &vtable, impl, nullptr, nullptr);
  // DO_NOT_QUEUE makes a name already held elsewhere call the lost handler instead of waiting in
  // line, so the constructor fails instead of hanging.
  impl->owner = g_bus_own_name_on_connection(
      impl->bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->set_name(Impl::Name::Owned);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->set_name(Impl::Name::Lost);
      },
      impl, nullptr);
  g_main_context_pop_thread_default(impl->context);

  // From here on every bus callback runs on this thread, which is why items and name are touched
  // only under the mutex.
  impl->thread = std::thread([impl] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });

  std::unique_lock lock(impl->mutex);
  // If 20 seconds pass with the name still Pending, the check below fails as well and the
  // constructor throws.
  impl->changed.wait_for(lock, std::chrono::seconds(20),
                         [impl] { return impl->name != Impl::Name::Pending; });
  if (impl->name != Impl::Name::Owned) {
    // The mutex lives in Impl, so it is released before Impl is destroyed, which stops the loop
    // and closes the bus before the throw.
    lock.unlock();
    impl_.reset();
    throw std::runtime_error("StatusNotifierWatcher: cannot own org.kde.StatusNotifierWatcher");
  }
}

StatusNotifierWatcher::~StatusNotifierWatcher() = default;

std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::wait_for_item(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Returns the first item ever registered, not necessarily one that arrived during this wait;
  // nullopt on timeout.
  if (!impl_->changed.wait_for(lock, timeout, [this] { return !impl_->items.empty(); })) {
    return std::nullopt;
  }
  return impl_->items.front();
}

}  // namespace test_support
