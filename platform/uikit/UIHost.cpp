#include "platform/uikit/UIHost.h"

#include <SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UILog.h"
#include "platform/uikit/UIResponder.h"

namespace platform {

std::shared_ptr<CGImage> UIHostFrame(UIWindow& window) {
  window.layoutIfNeeded();
  CATransaction::flush();
  return CACompositor::frameOfRoot(*window.layer(), window.bounds().size, UIScreen::mainScreen().scale(),
                                   CGColor{0, 0, 0, 1});
}

bool UIHostWritePNG(UIWindow& window, const std::string& path) {
  auto frame = UIHostFrame(window);
  if (!frame) return false;
  auto png = UIImagePNGRepresentation(*UIImage::imageWithCGImage(frame));
  return png && FileManager::defaultManager().createFileAtPath(path, *png);
}

struct DesktopHost::Impl {
  std::shared_ptr<UIWindow> window;
  double zoom = 1;
  double pixelsPerPoint = 2;
  SDL_Window* sdlWindow = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  int width = 0, height = 0;
  bool mouseDown = false;
  bool quit = false;

  CGPoint toPoint(int x, int y) const { return CGPointMake(x / pixelsPerPoint, y / pixelsPerPoint); }
};

DesktopHost::DesktopHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<DesktopHost> DesktopHost::create(std::shared_ptr<UIWindow> window, double zoom, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<DesktopHost> {
    if (error) *error = why;
    return nullptr;
  };
  if (!window) return fail("no window");
  if (!(zoom > 0 && zoom <= 4)) return fail("the scale must be above 0 and at most 4");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return fail(std::string("no display: ") + SDL_GetError());
  auto impl = std::make_unique<Impl>();
  impl->window = std::move(window);
  impl->zoom = zoom;
  impl->pixelsPerPoint = UIScreen::mainScreen().scale() * zoom;
  CGSize size = impl->window->bounds().size;
  impl->width = static_cast<int>(std::lround(size.width * impl->pixelsPerPoint));
  impl->height = static_cast<int>(std::lround(size.height * impl->pixelsPerPoint));
  impl->sdlWindow = SDL_CreateWindow("Tollivance", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, impl->width,
                                     impl->height, SDL_WINDOW_SHOWN);
  if (!impl->sdlWindow) {
    std::string why = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return fail("cannot open a window: " + why);
  }
  impl->renderer = SDL_CreateRenderer(impl->sdlWindow, -1, SDL_RENDERER_SOFTWARE);
  if (impl->renderer)
    impl->texture = SDL_CreateTexture(impl->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                      impl->width, impl->height);
  if (!impl->renderer || !impl->texture) {
    std::string why = SDL_GetError();
    if (impl->renderer) SDL_DestroyRenderer(impl->renderer);
    SDL_DestroyWindow(impl->sdlWindow);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return fail("cannot draw into the window: " + why);
  }
  SDL_StartTextInput();
  return std::unique_ptr<DesktopHost>(new DesktopHost(std::move(impl)));
}

DesktopHost::~DesktopHost() {
  SDL_StopTextInput();
  SDL_DestroyTexture(impl_->texture);
  SDL_DestroyRenderer(impl_->renderer);
  SDL_DestroyWindow(impl_->sdlWindow);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

bool DesktopHost::pumpEvents() {
  SDL_Event e;
  auto& w = *impl_->window;
  while (SDL_PollEvent(&e)) {
    switch (e.type) {
      case SDL_QUIT:
        impl_->quit = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button == SDL_BUTTON_LEFT && !impl_->mouseDown) {
          impl_->mouseDown = true;
          w.touchDown(1, impl_->toPoint(e.button.x, e.button.y));
        }
        break;
      case SDL_MOUSEMOTION:
        if (impl_->mouseDown) w.touchMove(1, impl_->toPoint(e.motion.x, e.motion.y));
        break;
      case SDL_MOUSEBUTTONUP:
        if (e.button.button == SDL_BUTTON_LEFT && impl_->mouseDown) {
          impl_->mouseDown = false;
          w.touchUp(1, impl_->toPoint(e.button.x, e.button.y));
        }
        break;
      case SDL_TEXTINPUT:
        if (auto r = UIResponder::currentFirstResponder()) r->insertText(e.text.text);
        break;
      case SDL_KEYDOWN:
        if (auto r = UIResponder::currentFirstResponder()) {
          if (e.key.keysym.sym == SDLK_BACKSPACE) r->deleteBackward();
          else if (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER) r->insertText("\n");
        }
        break;
      default:
        break;
    }
  }
  return !impl_->quit;
}

void DesktopHost::present() {
  auto& impl = *impl_;
  impl.window->layoutIfNeeded();
  CATransaction::flush();
  void* pixels = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(impl.texture, nullptr, &pixels, &pitch) != 0) return;
  for (int y = 0; y < impl.height; ++y)
    for (int x = 0; x < impl.width; ++x) static_cast<std::uint32_t*>(pixels)[y * (pitch / 4) + x] = 0xFF000000u;
  CATransform3D toPixels = CATransform3DMakeScale(impl.pixelsPerPoint, impl.pixelsPerPoint, 1);
  CACompositor::composite(*impl.window->layer(), static_cast<std::uint32_t*>(pixels), impl.width, impl.height, pitch,
                          toPixels, impl.pixelsPerPoint);
  SDL_UnlockTexture(impl.texture);
  SDL_RenderClear(impl.renderer);
  SDL_RenderCopy(impl.renderer, impl.texture, nullptr, nullptr);
  SDL_RenderPresent(impl.renderer);
}

std::shared_ptr<CGImage> DesktopHost::readPixels() {
  auto& impl = *impl_;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(impl.width) * impl.height * 4);
  if (SDL_RenderReadPixels(impl.renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, rgba.data(), impl.width * 4) != 0)
    return nullptr;
  return CGImage::createFromRGBA(impl.width, impl.height, false, rgba.data(), impl.width * 4);
}

int DesktopHost::run() {
  auto link = CADisplayLink::displayLinkWithBlock([this](CADisplayLink&) {
    if (!pumpEvents()) {
      RunLoop::main()->stop();
      return;
    }
    present();
  });
  link->addToRunLoop();
  while (!impl_->quit) RunLoop::main()->runOnce(1.0 / 60);
  link->invalidate();
  return 0;
}

int UIApplicationMain(int argc, char** argv, std::shared_ptr<UIApplicationDelegate> delegate) {
  double zoom = 1;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--headless") headless = true;
    else if (a == "--scale" && i + 1 < argc) zoom = std::strtod(argv[++i], nullptr);
  }
  RunLoop::setMainThread();
  auto app = UIApplication::sharedApplication();
  app->setDelegate(delegate);
  app->launch();
  auto window = app->keyWindow();
  if (!headless && window && std::getenv("DISPLAY")) {
    std::string error;
    if (auto host = DesktopHost::create(window, zoom, &error)) {
      int rc = host->run();
      app->terminate();
      return rc;
    }
    UIKitLog("[UIApplication] running headless: " + error);
  }
  RunLoop::main()->run();
  app->terminate();
  return 0;
}

}  // namespace platform
