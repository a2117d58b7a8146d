#include "apps/Automation.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network/images/ImgCache.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/Heap.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIApplication.h"
#include "platform/uikit/UIButton.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIResponder.h"
#include "platform/uikit/UITextField.h"
#include "platform/uikit/UITextView.h"

using namespace platform;

namespace {

constexpr int kFinger = 7;
// The longest a command waits for what it started to settle, and how often it looks.
constexpr double kSettleSeconds = 5, kFrameSeconds = 1.0 / 60;
using Clock = std::chrono::steady_clock;

bool shown(const UIView& v) {
  for (const UIView* p = &v; p; p = p->superview().get())
    if (p->isHidden() || p->alpha() < 0.01) return false;
  return true;
}

void walk(const std::shared_ptr<UIView>& view, const std::function<void(const std::shared_ptr<UIView>&)>& visit) {
  visit(view);
  for (const auto& sub : view->subviews()) walk(sub, visit);
}

// The texts a user reads on a view, and whether it counts as its own (a button's title label
// answers as the button).
std::vector<std::string> textsOf(const std::shared_ptr<UIView>& v) {
  if (auto b = std::dynamic_pointer_cast<UIButton>(v)) return {b->currentTitle()};
  if (auto l = std::dynamic_pointer_cast<UILabel>(v)) {
    if (std::dynamic_pointer_cast<UIButton>(l->superview())) return {};
    return {l->text()};
  }
  if (auto f = std::dynamic_pointer_cast<UITextField>(v)) {
    if (f->text().empty()) return {f->placeholder()};
    if (!f->isSecureTextEntry()) return {f->text()};
    std::string dots;  // what the screen shows of a password
    for (std::size_t i = 0, n = utf16Length(f->text()); i < n; ++i) dots += "\u2022";
    return {dots};
  }
  if (auto t = std::dynamic_pointer_cast<UITextView>(v)) return {t->text()};
  return {};
}

// On screen: shown and at least partly inside the window.
bool onScreen(const UIWindow& window, const std::shared_ptr<UIView>& v) {
  if (!shown(*v)) return false;
  CGRect frame = v->convertRectToView(v->bounds(), nullptr);
  return CGRectIntersectsRect(frame, window.bounds());
}

std::shared_ptr<UIView> find(const std::shared_ptr<UIWindow>& window, const std::string& text) {
  std::shared_ptr<UIView> found;
  walk(window, [&](const std::shared_ptr<UIView>& v) {
    if (found || !onScreen(*window, v)) return;
    bool match = v->accessibilityLabel() == text;
    for (const auto& t : textsOf(v)) match = match || t == text;
    if (auto f = std::dynamic_pointer_cast<UITextField>(v)) match = match || f->placeholder() == text;
    if (match) found = v;
  });
  return found;
}

void answer(const std::string& line) { std::cout << "> " << line << std::endl; }

class Automation : public std::enable_shared_from_this<Automation> {
 public:
  Automation(std::shared_ptr<UIWindow> window, std::function<void()> quit)
      : window_(std::move(window)), quit_(std::move(quit)) {}

  // Any thread.
  void add(std::string line) {
    std::weak_ptr<Automation> weak = weak_from_this();
    RunLoop::main()->perform([weak, line = std::move(line)] {
      if (auto self = weak.lock()) {
        self->queue_.push_back(line);
        if (!self->busy_) self->next();
      }
    });
  }

 private:
  void next() {
    if (queue_.empty()) {
      busy_ = false;
      return;
    }
    busy_ = true;
    std::string line = queue_.front();
    queue_.pop_front();
    run(line);
  }
  void done(const std::string& result) {
    answer(result);
    auto self = shared_from_this();
    RunLoop::main()->perform([self] { self->next(); });
  }
  // Runs the block once what the command started has settled: the main loop has run what is
  // due (blocks a touch queued, due timers) and, unless only the loop is asked for, no
  // animation in the window that ends is still running (an alert's fade, a push or present, a
  // screen's entry, which may start further ones when it ends). Endless animations (spinners)
  // are not waited for, and nothing is waited for longer than kSettleSeconds.
  void settled(std::function<void()> block, bool loopOnly = false) {
    settleBefore(
        std::move(block), loopOnly,
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSettleSeconds)));
  }
  void settleBefore(std::function<void()> block, bool loopOnly, Clock::time_point deadline) {
    RunLoop::main()->perform([block = std::move(block), loopOnly, deadline, self = shared_from_this()]() mutable {
      if (Clock::now() < deadline) {
        if (RunLoop::main()->hasPendingWork()) return self->settleBefore(std::move(block), loopOnly, deadline);
        if (loopOnly) return block();
        // What the next frame would show: pending layout and implicit animations committed.
        self->window_->layoutIfNeeded();
        CATransaction::flush();
        if (UIHostIsSettling(*self->window_))
          return self->later(kFrameSeconds, [self, block = std::move(block), loopOnly, deadline]() mutable {
            self->settleBefore(std::move(block), loopOnly, deadline);
          });
      }
      block();
    });
  }
  void later(double seconds, std::function<void()> block) {
    std::erase_if(timers_, [](const std::shared_ptr<Timer>& t) { return !t->isValid(); });
    timers_.push_back(Timer::scheduledTimer(seconds, false, [block = std::move(block)](Timer&) { block(); }));
  }

  void run(const std::string& line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    auto self = shared_from_this();
    window_->layoutIfNeeded();
    if (command == "tap") {
      auto view = find(window_, argument);
      if (!view) return done("error: nothing shows \"" + argument + "\"");
      CGRect b = view->bounds();
      tap(view->convertPointToView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), nullptr));
    } else if (command == "tap-at") {
      std::istringstream in(argument);
      CGPoint p;
      if (!(in >> p.x >> p.y) || !CGRectContainsPoint(window_->bounds(), p))
        return done("error: not a point in the window: \"" + argument + "\"");
      tap(p);
    } else if (command == "where") {
      auto view = find(window_, argument);
      if (!view) return done("error: nothing shows \"" + argument + "\"");
      CGRect b = view->bounds();
      CGPoint p = view->convertPointToView(CGPointMake(CGRectGetMidX(b), CGRectGetMidY(b)), nullptr);
      std::cout << "at: " << p.x << " " << p.y << "\n";
      done("ok");
    } else if (command == "background" || command == "foreground") {
      auto application = UIApplication::sharedApplication();
      if (command == "background") application->enterBackground();
      else application->enterForeground();
      // The life-cycle handlers have run; what was animating before goes on.
      settled([self] { self->done("ok"); }, true);
    } else if (command == "quit") {
      done("ok");
      if (quit_) quit_();
    } else if (command == "type") {
      std::string text;
      for (std::size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] == '\\' && i + 1 < argument.size() && argument[i + 1] == 'n') {
          text += '\n';
          ++i;
        } else {
          text += argument[i];
        }
      }
      auto responder = UIResponder::currentFirstResponder();
      if (!responder) return done("error: nothing has the keyboard");
      // A character at a time, as keys arrive.
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t n = 1;
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0xF0) n = 4;
        else if (c >= 0xE0) n = 3;
        else if (c >= 0xC0) n = 2;
        if (auto r = UIResponder::currentFirstResponder()) r->insertText(text.substr(at, n));
        at += n;
      }
      // The return key may move the focus, lift the screen or start a search.
      settled([self] { self->done("ok"); });
    } else if (command == "wait") {
      later(std::stod(argument.empty() ? "0" : argument), [self] { self->done("ok"); });
    } else if (command == "wait-text") {
      const auto cut = argument.rfind(' ');
      const std::string text = argument.substr(0, cut);
      const double seconds = cut == std::string::npos ? 10 : std::stod(argument.substr(cut + 1));
      poll(text, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(seconds)));
    } else if (command == "texts") {
      walk(window_, [&](const std::shared_ptr<UIView>& v) {
        if (!onScreen(*window_, v)) return;
        for (const auto& t : textsOf(v))
          if (!t.empty()) std::cout << "text: " << t << "\n";
      });
      done("ok");
    } else if (command == "memory") {
      const HeapFigures f = heapFigures();
      auto kb = [](std::size_t bytes) { return std::to_string(bytes / 1024) + " KB"; };
      std::cout << "memory: heap in use " << kb(f.heapInUse) << ", heap free " << kb(f.heapFree)
                << ", large blocks in use " << kb(f.largeInUse) << ", large blocks kept " << kb(f.largeKept)
                << ", image cache " << kb(ImgCache::sharedImageCache()->memCache().totalCost()) << "\n";
      done("ok");
    } else if (command == "screenshot") {
      done(UIHostWritePNG(*window_, argument) ? "ok" : "error: cannot write " + argument);
    } else {
      done("error: unknown command \"" + command + "\"");
    }
  }

  void tap(CGPoint p) {
    auto self = shared_from_this();
    window_->touchDown(kFinger, p);
    later(0.08, [self, p] {
      self->window_->touchUp(kFinger, p);
      self->settled([self] { self->done("ok"); });
    });
  }

  void poll(const std::string& text, std::chrono::steady_clock::time_point deadline) {
    window_->layoutIfNeeded();
    if (find(window_, text)) {
      // Shown while a transition may still be running: answered once it has ended.
      auto self = shared_from_this();
      return settled([self] { self->done("ok"); });
    }
    if (std::chrono::steady_clock::now() >= deadline) return done("error: \"" + text + "\" was not shown");
    auto self = shared_from_this();
    later(0.1, [self, text, deadline] { self->poll(text, deadline); });
  }

  std::shared_ptr<UIWindow> window_;
  std::function<void()> quit_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  std::vector<std::shared_ptr<Timer>> timers_;
};

}  // namespace

void startAutomation(std::shared_ptr<UIWindow> window, std::function<void()> quit) {
  // Kept for the life of the process: commands read before the end of the input still run.
  static std::shared_ptr<Automation> automation;
  automation = std::make_shared<Automation>(std::move(window), std::move(quit));
  // Read from the descriptor itself, not through the C++ or C streams: a reader blocked there
  // would hold the stream's lock (which flushing every stream waits for) and flush the answers'
  // stream from this thread before each read. Every whole line that arrives is handed over at
  // once, however many come in one read.
  std::thread([] {
    auto hand = [](std::string line) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) automation->add(std::move(line));
    };
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        hand(pending.substr(start, end - start));
      pending.erase(0, start);
    }
    // A last line without its newline still counts.
    hand(std::move(pending));
  }).detach();
}
