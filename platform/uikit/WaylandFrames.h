#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_surface;
struct wl_event_queue;
struct wl_proxy;

namespace platform {

struct WaylandClient;

// The window's frames on Wayland, where SDL 2.26 has no framebuffer of its own (it would draw the
// window surface through OpenGL, which holds some 100 MB): two buffers in shared memory that the
// compositor reads, one shown while the other is drawn, attached to SDL's surface for the window.
// The buffers' events come on a queue of their own, so that SDL's event handling and this never
// dispatch each other's.
class WaylandFrames {
 public:
  // Waits for the compositor's globals: SDL's start deadline covers it.
  static std::unique_ptr<WaylandFrames> create(wl_display* display, wl_surface* surface, int width, int height,
                                               std::string* error);
  ~WaylandFrames();
  WaylandFrames(const WaylandFrames&) = delete;
  WaylandFrames& operator=(const WaylandFrames&) = delete;

  // xRGB pixels (rows of width * 4 bytes) that the compositor is not reading; nullptr while it
  // still reads both.
  std::uint32_t* back();
  // Shows what was drawn into back().
  void show();
  // The pixels last shown, nullptr before the first.
  const std::uint32_t* front() const { return front_ >= 0 ? buffers_[front_].pixels : nullptr; }

 private:
  struct Buffer {
    wl_proxy* proxy = nullptr;
    std::uint32_t* pixels = nullptr;
    bool busy = false;
  };

  WaylandFrames(const WaylandClient& wl, wl_display* display, wl_surface* surface, int width, int height);
  bool setUp(std::string* error);

  const WaylandClient& wl_;
  wl_display* display_;
  wl_proxy* surface_;
  int width_, height_;
  std::size_t bytes_;
  wl_event_queue* queue_ = nullptr;
  wl_proxy* wrapper_ = nullptr;
  wl_proxy* registry_ = nullptr;
  wl_proxy* shm_ = nullptr;
  void* memory_;
  Buffer buffers_[2];
  int front_ = -1, back_ = 0;
};

}  // namespace platform
