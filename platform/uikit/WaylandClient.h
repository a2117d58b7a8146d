#pragma once
// Wayland's client library as the desktop host calls it itself (the compositor's check, the
// window's frames), typed by the library's own header. SDL links the library: its calls are found
// through SDL's handle, so that they come with SDL and a headless run loads neither. The header's
// inline request helpers would link the library directly: requests go through
// wl_proxy_marshal_flags here, as those helpers make them.

#include <wayland-client.h>

namespace platform {

#define TOLLIVANCE_WAYLAND_FUNCTIONS(X) \
  X(wl_display_connect)                 \
  X(wl_display_connect_to_fd)           \
  X(wl_display_disconnect)              \
  X(wl_display_roundtrip_queue)         \
  X(wl_display_dispatch_pending)        \
  X(wl_display_dispatch_queue_pending)  \
  X(wl_display_prepare_read)            \
  X(wl_display_read_events)             \
  X(wl_display_cancel_read)             \
  X(wl_display_flush)                   \
  X(wl_display_get_fd)                  \
  X(wl_display_get_error)               \
  X(wl_display_create_queue)            \
  X(wl_event_queue_destroy)             \
  X(wl_proxy_create_wrapper)            \
  X(wl_proxy_wrapper_destroy)           \
  X(wl_proxy_set_queue)                 \
  X(wl_proxy_marshal_flags)             \
  X(wl_proxy_add_listener)              \
  X(wl_proxy_get_version)               \
  X(wl_proxy_destroy)                   \
  X(wl_registry_interface)              \
  X(wl_callback_interface)              \
  X(wl_shm_interface)                   \
  X(wl_shm_pool_interface)              \
  X(wl_buffer_interface)

struct WaylandClient {
#define TOLLIVANCE_WAYLAND_MEMBER(name) decltype(&::name) name = nullptr;
  TOLLIVANCE_WAYLAND_FUNCTIONS(TOLLIVANCE_WAYLAND_MEMBER)
#undef TOLLIVANCE_WAYLAND_MEMBER

  // A protocol object as the generic calls take it.
  template <typename Object>
  static wl_proxy* proxy(Object* object) {
    return reinterpret_cast<wl_proxy*>(object);
  }
  template <typename Listener>
  int addListener(void* object, const Listener& listener, void* data) const {
    return wl_proxy_add_listener(reinterpret_cast<wl_proxy*>(object),
                                 reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
  }
};

// The client library's calls (SDL loaded for them), or nullptr when SDL or one of them is missing.
const WaylandClient* waylandClient();

}  // namespace platform
