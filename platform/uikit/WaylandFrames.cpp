/*
 * Double-buffered software frames for a Wayland surface. create() builds the object, and setUp()
 * binds wl_shm on a private event queue, maps one shared-memory file that holds two frames, and
 * makes a wl_buffer for each half. A caller then alternates back(), which handles release events
 * already queued and picks a buffer the compositor has let go of, with drawing into it and show(),
 * which attaches, damages and commits that buffer and marks it busy until the compositor's release
 * event clears the flag. The destructor tears down whatever setUp got as far as making.
 */
#include "platform/uikit/WaylandFrames.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/uikit/WaylandClient.h"

namespace platform {

// Gives nullptr with `error` set when the client library lacks a call or setUp fails; the
// unique_ptr's destructor then frees whatever setUp had already made.
std::unique_ptr<WaylandFrames> WaylandFrames::create(wl_display* display, wl_surface* surface, int width, int height,
                                                     std::string* error) {
  const WaylandClient* wl = waylandClient();
  if (!wl) {
    *error = "the Wayland client library lacks a call";
    return nullptr;
  }
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<WaylandFrames> frames(new WaylandFrames(*wl, display, surface, width, height));
  if (!frames->setUp(error)) return nullptr;
  return frames;
}

// The frame size is widened to size_t before multiplying, so 1920 x 1080 gives 8,294,400 bytes per
// frame without int overflow; memory_ starts as MAP_FAILED so the destructor knows whether
// anything was mapped.
WaylandFrames::WaylandFrames(const WaylandClient& wl, wl_display* display, wl_surface* surface, int width, int height)
    : wl_(wl),
      display_(display),
      surface_(WaylandClient::proxy(surface)),
      width_(width),
      height_(height),
      bytes_(static_cast<std::size_t>(width) * height * 4),
      memory_(MAP_FAILED) {}

// Buffers are destroyed with WL_MARSHAL_FLAG_DESTROY, which sends their destroy request and frees
// the proxy in one call; the proxies made through the wrapper, then the wrapper itself, go before
// the queue they use.
WaylandFrames::~WaylandFrames() {
  for (auto& buffer : buffers_)
    if (buffer.proxy)
      wl_.wl_proxy_marshal_flags(buffer.proxy, WL_BUFFER_DESTROY, nullptr, wl_.wl_proxy_get_version(buffer.proxy),
                                 WL_MARSHAL_FLAG_DESTROY);
  if (shm_) wl_.wl_proxy_destroy(shm_);
  if (registry_) wl_.wl_proxy_destroy(registry_);
  if (wrapper_) wl_.wl_proxy_wrapper_destroy(wrapper_);
  if (queue_) wl_.wl_event_queue_destroy(queue_);
  // The length matches the mmap in setUp: both frames.
  if (memory_ != MAP_FAILED) munmap(memory_, bytes_ * 2);
}

// Only dispatches events already read into this queue, since SDL's event handling is the one that
// reads the connection; nothing here reads the socket.
std::uint32_t* WaylandFrames::back() {
  // Releases that SDL's reading of the connection queued.
  wl_.wl_display_dispatch_queue_pending(display_, queue_);
  for (int i = 0; i < 2; ++i) {
    // Prefers the buffer not shown last: with front_ at -1 it tries 0 then 1, and after buffer 0
    // was shown it tries 1 then 0.
    const int candidate = (front_ + 1 + i) % 2;
    if (!buffers_[candidate].busy) {
      back_ = candidate;
      return buffers_[candidate].pixels;
    }
  }
  // Both still held by the compositor: the caller has nothing to draw into this time.
  return nullptr;
}

// Uses the back_ that the last back() picked, so it belongs after a back() that returned pixels.
void WaylandFrames::show() {
  auto& buffer = buffers_[back_];
  const std::uint32_t version = wl_.wl_proxy_get_version(surface_);
  wl_.wl_proxy_marshal_flags(surface_, WL_SURFACE_ATTACH, nullptr, version, 0, buffer.proxy, 0, 0);
  // The whole surface is damaged, from 0,0 to width x height, since the frame is drawn anew each
  // time.
  wl_.wl_proxy_marshal_flags(surface_, WL_SURFACE_DAMAGE, nullptr, version, 0, 0, 0, width_, height_);
  wl_.wl_proxy_marshal_flags(surface_, WL_SURFACE_COMMIT, nullptr, version, 0);
  // Sent at once: nothing here runs a dispatch loop that would flush later.
  wl_.wl_display_flush(display_);
  // Stays busy until the compositor's release event, handled in back(), clears it.
  buffer.busy = true;
  front_ = back_;
}

bool WaylandFrames::setUp(std::string* error) {
  auto fail = [error](const std::string& why) {
    *error = why;
    return false;
  };
  // A queue of its own and a display wrapper bound to it: the registry is asked for through the
  // wrapper, so its events, and those of the objects made from it, land on queue_ and not on SDL's
  // queue.
  queue_ = wl_.wl_display_create_queue(display_);
  wrapper_ = queue_ ? static_cast<wl_proxy*>(wl_.wl_proxy_create_wrapper(display_)) : nullptr;
  if (!wrapper_) return fail("cannot make a Wayland event queue");
  wl_.wl_proxy_set_queue(wrapper_, queue_);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* self = static_cast<WaylandFrames*>(data);
        // Binds only the first wl_shm announced, at version 1; an untyped bind passes the
        // interface's name and version along with the new object.
        if (std::strcmp(interface, "wl_shm") == 0 && !self->shm_)
          self->shm_ = self->wl_.wl_proxy_marshal_flags(WaylandClient::proxy(registry), WL_REGISTRY_BIND,
                                                        self->wl_.wl_shm_interface, 1, 0, name,
                                                        self->wl_.wl_shm_interface->name, 1u, nullptr);
      },
      [](void*, wl_registry*, std::uint32_t) {}};
  registry_ = wl_.wl_proxy_marshal_flags(wrapper_, WL_DISPLAY_GET_REGISTRY, wl_.wl_registry_interface,
                                         wl_.wl_proxy_get_version(wrapper_), 0, nullptr);
  if (!registry_) return fail("cannot ask the compositor what it offers");
  wl_.addListener(registry_, listener, this);
  // The roundtrip on this queue returns once the compositor has announced all its globals; if none
  // was wl_shm, shm_ is still null.
  if (wl_.wl_display_roundtrip_queue(display_, queue_) < 0 || !shm_)
    return fail("the compositor offers no shared memory for the window's pixels");
  // One file for both frames, sized to twice a frame's bytes.
  const int fd = memfd_create("tollivance-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes_ * 2)) != 0) {
    if (fd >= 0) close(fd);
    return fail(std::string("cannot make the window's pixels: ") + std::strerror(errno));
  }
  memory_ = mmap(nullptr, bytes_ * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // A pool is asked for only when the mapping worked; the descriptor goes to the compositor with
  // the request.
  wl_proxy* pool = memory_ != MAP_FAILED
                       ? wl_.wl_proxy_marshal_flags(shm_, WL_SHM_CREATE_POOL, wl_.wl_shm_pool_interface,
                                                    wl_.wl_proxy_get_version(shm_), 0, nullptr, fd,
                                                    static_cast<std::int32_t>(bytes_ * 2))
                       : nullptr;
  // The request holds a copy of the descriptor until it is sent.
  close(fd);
  if (!pool) return fail("cannot share the window's pixels with the compositor");
  // The listener's data is the Buffer inside this object, which stays put since copies are deleted
  // and create hands it out in a unique_ptr.
  static const wl_buffer_listener release = {[](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }};
  const std::uint32_t poolVersion = wl_.wl_proxy_get_version(pool);
  for (int i = 0; i < 2; ++i) {
    auto& buffer = buffers_[i];
    // Buffer i starts bytes_ * i into the mapping: 0 and bytes_; each row is width * 4 bytes of
    // XRGB8888.
    buffer.pixels = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(memory_) + bytes_ * i);
    buffer.proxy = wl_.wl_proxy_marshal_flags(pool, WL_SHM_POOL_CREATE_BUFFER, wl_.wl_buffer_interface, poolVersion, 0,
                                              nullptr, static_cast<std::int32_t>(bytes_ * i), width_, height_,
                                              width_ * 4, static_cast<std::uint32_t>(WL_SHM_FORMAT_XRGB8888));
    if (buffer.proxy) wl_.addListener(buffer.proxy, release, &buffer);
  }
  // The buffers keep the memory: the pool itself is no longer needed.
  wl_.wl_proxy_marshal_flags(pool, WL_SHM_POOL_DESTROY, nullptr, poolVersion, WL_MARSHAL_FLAG_DESTROY);
  // A buffer that was made while the other failed is destroyed by the destructor.
  if (!buffers_[0].proxy || !buffers_[1].proxy) return fail("cannot make the window's buffers");
  return true;
}

}  // namespace platform
