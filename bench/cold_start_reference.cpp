// The cold-start benchmark's reference: the least a program on the same libraries does before it
// has a first frame. It makes a Cairo surface of the app's screen size, lays out and draws one
// Pango line, writes the surface as PNG to the file given (or /dev/null) and, built with
// COLD_START_WINDOW, shows it in an SDL2 window. Then it prints the same line the app prints
// ("first frame after N ms") and waits for SIGTERM.
//   cold_start_reference [PNG]
#include <pango/pangocairo.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#ifdef COLD_START_WINDOW
#include <SDL.h>
#endif

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  // Blocked from the start, as the app does: SIGTERM then always ends the wait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const char* png = argc > 1 ? argv[1] : "/dev/null";
  const int width = 750, height = 1334;  // the app's screen at scale 2

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Liberation Sans 34");
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "Tollivance 员工服务", -1);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 40, 200);
  pango_cairo_show_layout(cr, layout);
  cairo_surface_flush(surface);
  if (cairo_surface_write_to_png(surface, png) != CAIRO_STATUS_SUCCESS) return 1;

#ifdef COLD_START_WINDOW
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window* window = SDL_CreateWindow("reference", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width / 2,
                                        height / 2, SDL_WINDOW_SHOWN);
  SDL_Renderer* renderer = window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
  SDL_Texture* texture = renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                                      width / 2, height / 2)
                                  : nullptr;
  if (!texture) return 1;
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(texture, nullptr, &pixels, &pitch) != 0) return 1;
  // Every other pixel, as the app's window at zoom 0.5 shows it.
  const unsigned char* source = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x)
      std::memcpy(static_cast<unsigned char*>(pixels) + y * pitch + x * 4, source + 2 * y * stride + 2 * x * 4, 4);
  SDL_UnlockTexture(texture);
  SDL_RenderClear(renderer);
  SDL_RenderCopy(renderer, texture, nullptr, nullptr);
  SDL_RenderPresent(renderer);
  const char* where = "in a window";
#else
  const char* where = "headless";
#endif

  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("reference: %s, first frame after %ld ms\n", where, static_cast<long>(ms));
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  g_object_unref(layout);
  pango_font_description_free(font);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return 0;
}
