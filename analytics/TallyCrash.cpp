#include "analytics/TallyCrash.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "analytics/TAUtils.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "analytics/TAProtocolData.h"
#include "analytics/TAEvents.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// State the handlers read: set up before they are installed, never changed afterwards except
// the file descriptor, which is only replaced while no handler can run, and the published texts,
// each written into the buffer not in use and then published by its index.
int g_crashFd = -1;

// A text a signal handler can write as it is: two buffers, one published.
template <std::size_t N>
struct PublishedText {
  struct Buffer {
    char text[N];
    std::size_t length = 0;
  };
  Buffer buffers[2];
  std::atomic<int> current{0};

  const Buffer& get() const { return buffers[current.load()]; }
  // Callers hold publishMutex().
  void publish(const std::string& text) {
    const int next = 1 - current.load();
    auto& b = buffers[next];
    b.length = std::min(text.size(), N);
    std::memcpy(b.text, text.data(), b.length);
    current.store(next);
  }
};

std::mutex& publishMutex() {
  static std::mutex mutex;
  return mutex;
}

// The report's first line: the app version.
PublishedText<TallyCrash::kMaxVersionBytes + 1> g_versionLine;
// The crashed process's own facts, "<key> <value>" lines: its session and its image.
constexpr std::size_t kMaxFactsBytes = 2048;
PublishedText<kMaxFactsBytes> g_facts;
std::string g_sessionID;
std::string g_imageFacts;

std::terminate_handler g_previousTerminate = nullptr;
void (*g_sessionEnd)() = nullptr;
volatile sig_atomic_t g_crashSignal = 0;
constexpr unsigned kSessionEndSeconds = 3;

// One line's value: no line break inside.
std::string oneLine(std::string value) {
  for (char& c : value)
    if (c == '\n' || c == '\r') c = ' ';
  return value;
}

void setVersionLine(const std::string& version) {
  std::lock_guard lock(publishMutex());
  g_versionLine.publish(oneLine(version.substr(0, TallyCrash::kMaxVersionBytes)) + "\n");
}

void publishFactsLocked() {
  std::string facts = "session " + g_sessionID + "\n" + g_imageFacts;
  if (facts.size() > kMaxFactsBytes) facts = "session " + g_sessionID + "\n";
  g_facts.publish(facts);
}

void setSessionFact(const std::string& id) {
  std::lock_guard lock(publishMutex());
  g_sessionID = oneLine(id.substr(0, 64));
  publishFactsLocked();
}

const char* const kImageKeys[] = {"image_name", "image_base_address", "slide_address", "binary_uuid", "cpu_arch"};

void setImageFacts(const platform::Dictionary& info) {
  std::lock_guard lock(publishMutex());
  g_imageFacts.clear();
  if (!info.empty())
    for (const char* key : kImageKeys)
      g_imageFacts += std::string(key) + " " + oneLine(info.get(key).stringValue()) + "\n";
  publishFactsLocked();
}

const int kSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS};

const char* signalName(int sig) {
  switch (sig) {
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGTRAP: return "SIGTRAP";
    default: return "SIGNAL";
  }
}

void writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
}
void writeText(int fd, const char* text) { writeAll(fd, text, std::strlen(text)); }

// "time <seconds>.<milliseconds>" of the real clock, without the C library's formatting.
void writeTimeLine(int fd) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char digits[32];
  int n = 0;
  long long seconds = now.tv_sec;
  do {
    digits[n++] = static_cast<char>('0' + seconds % 10);
    seconds /= 10;
  } while (seconds > 0 && n < 20);
  char line[48] = "time ";
  std::size_t length = 5;
  while (n > 0) line[length++] = digits[--n];
  const long ms = now.tv_nsec / 1000000;
  line[length++] = '.';
  line[length++] = static_cast<char>('0' + ms / 100);
  line[length++] = static_cast<char>('0' + ms / 10 % 10);
  line[length++] = static_cast<char>('0' + ms % 10);
  line[length++] = '\n';
  writeAll(fd, line, length);
}

// What every report begins with: the version line and the crashed process's facts.
void writeReportHead(int fd) {
  const auto& version = g_versionLine.get();
  writeAll(fd, version.text, version.length);
  const auto& facts = g_facts.get();
  writeAll(fd, facts.text, facts.length);
}

// The session's end may wait on a lock the crashed code held: the alarm lets the crash proceed.
void sessionEndWatchdog(int) {
  const int sig = g_crashSignal ? static_cast<int>(g_crashSignal) : SIGABRT;
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void endSessionBounded(int sig) {
  if (!g_sessionEnd) return;
  g_crashSignal = sig;
  struct sigaction action {};
  action.sa_handler = sessionEndWatchdog;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  alarm(kSessionEndSeconds);
  g_sessionEnd();
  alarm(0);
}

// Writes the report, ends the session, then dies by the same signal with the default action.
void signalHandler(int sig) {
  const int fd = g_crashFd;
  if (fd >= 0) {
    g_crashFd = -1;  // one report per crash
    writeReportHead(fd);
    writeTimeLine(fd);
    writeText(fd, "Application received signal ");
    writeText(fd, signalName(sig));
    writeText(fd, "\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
    endSessionBounded(sig);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void terminateHandler() {
  const int fd = g_crashFd;
  if (fd >= 0) {
    // The abort that follows is part of this crash, not a second one.
    g_crashFd = -1;
    std::string reason = "Uncaught exception";
    if (auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        reason = std::string("Uncaught exception: ") + e.what();
      } catch (...) {
        reason = "Uncaught exception of an unknown type";
      }
    }
    if (reason.size() > TallyCrash::kMaxReasonBytes) reason.resize(TallyCrash::kMaxReasonBytes);
    for (char& c : reason)
      if (c == '\n') c = ' ';
    writeReportHead(fd);
    writeTimeLine(fd);
    writeText(fd, reason.c_str());
    writeText(fd, "\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    endSessionBounded(SIGABRT);
  }
  signal(SIGABRT, SIG_DFL);
  std::abort();
}

// The report a crashed process left, when the file is one to trust: a regular file of this user,
// not empty and not over the limit, reached without following a link. A FIFO or a device in its
// place does not block (O_NONBLOCK) and is refused.
std::optional<std::string> readReportFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size > 0 &&
      static_cast<std::size_t>(st.st_size) <= TallyCrash::kMaxReportBytes) {
    std::string buffer(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    text = std::move(buffer);
  } else {
    tally::TALog("crash report file refused");
  }
  close(fd);
  return text;
}

// Characters that end a path inside a stack line or a message.
bool endsPath(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '[' || c == ']' || c == '"' ||
         c == '\'' || c == ',' || c == ';' || c == '<' || c == '>';
}

struct BuildIdSearch {
  std::string buildId;
  std::uintptr_t base = 0;
  std::uintptr_t text = 0;
};

int findMainImage(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<BuildIdSearch*>(data);
  // The first entry is the main program.
  out->base = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && !out->text) out->text = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type != PT_NOTE) continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        char hex[3];
        for (unsigned k = 0; k < note->n_descsz; ++k) {
          std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(desc[k]));
          out->buildId += hex;
        }
      }
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the main program
}

std::string hexAddress(std::uintptr_t a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(a));
  return buf;
}

// Groups of 8-4-4-4 and the rest, as the platform prints image identifiers.
std::string dashed(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

}  // namespace

TallyCrash& TallyCrash::sharedInstance() {
  static TallyCrash* instance = new TallyCrash;
  return *instance;
}

std::string TallyCrash::crashFilePath() {
  return platform::Sandbox::caches() + "/." + TAProtocolData::appPackageNameString() + "_tally_crash.log";
}

std::string TallyCrash::architectureName(unsigned machine) {
  switch (machine) {
    case EM_AARCH64: return "arm64";
    case EM_X86_64: return "x86_64";
    case EM_386: return "i386";
    case EM_ARM: return "armv7";
    case EM_PPC: return "powerpc";
    default: return "???";
  }
}

platform::Dictionary TallyCrash::imageInfo() {
  BuildIdSearch search;
  dl_iterate_phdr(findMainImage, &search);
  std::string exe;
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) exe.assign(path, static_cast<std::size_t>(n));
  if (exe.empty() || search.buildId.empty()) return {};
  unsigned machine = 0;
  if (std::ifstream f{exe, std::ios::binary}) {
    ElfW(Ehdr) header{};
    f.read(reinterpret_cast<char*>(&header), sizeof header);
    if (f && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0) machine = header.e_machine;
  }
  return platform::Dictionary{{"image_name", exe.substr(exe.rfind('/') + 1)},
                              {"image_base_address", hexAddress(search.base)},
                              {"slide_address", hexAddress(search.text)},
                              {"binary_uuid", dashed(search.buildId)},
                              {"cpu_arch", architectureName(machine)}};
}

void TallyCrash::setCrashReportEnabled(bool enabled) {
  auto& app = TallyApp::sharedInstance();
  app.setPostCrashReportEnabled(enabled);
  if (!enabled || app.appCrashedHandlerInstalled()) return;
  app.setAppCrashedHandlerInstalled(true);
  TallyApp::setAppVersionObserver(&TallyCrash::appVersionDidChange);
  sharedInstance().install();
}

void TallyCrash::setSessionEndOnCrash(void (*end)()) { g_sessionEnd = end; }

void TallyCrash::install() {
  // A report carries this process's session and load addresses: the next start is another
  // session and loads the image elsewhere.
  auto& store = TallyInternal::sharedInstance();
  const platform::Dictionary image = imageInfo();
  store.setErrorSupportInfo(image);
  setImageFacts(image);
  store.setSessionIDObserver(&setSessionFact);
  // The last run's report is taken before the file is reused; it is judged once the app has set
  // its version.
  takePendingReport();
  setVersionLine(TAUtil::appVersionString());
  platform::FileManager::defaultManager().createDirectoryAtPath(platform::Sandbox::caches(), true);
  const int fd = open(crashFilePath().c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const int old = g_crashFd;
  g_crashFd = fd;
  if (old >= 0) close(old);
  // backtrace() loads its unwinder on first use: not inside a signal handler.
  void* frames[4];
  backtrace(frames, 4);
  struct sigaction action {};
  action.sa_handler = signalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int sig : kSignals) sigaction(sig, &action, nullptr);
  g_previousTerminate = std::set_terminate(terminateHandler);
}

// The app may set its version after the start installed the handlers: a crash must carry the
// version in force, or the next start of that version would drop it.
void TallyCrash::appVersionDidChange() {
  if (TallyApp::sharedInstance().appCrashedHandlerInstalled()) setVersionLine(TAUtil::appVersionString());
}

void TallyCrash::takePendingReport() {
  const std::string path = crashFilePath();
  auto text = readReportFile(path);
  // Whatever stands under the name goes: a link is removed, never its target.
  unlink(path.c_str());
  std::lock_guard lock(mutex_);
  if (text && !text->empty()) pending_ = std::move(text);
}

void TallyCrash::recordPendingCrash() {
  if (!TallyApp::sharedInstance().appCrashedHandlerInstalled()) {
    takePendingReport();
  } else if (const int fd = g_crashFd; fd >= 0) {
    // A report in the handlers' own file (a forked child of this process crashed): read and
    // emptied through the descriptor, never through the name.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (static_cast<std::size_t>(st.st_size) <= kMaxReportBytes) {
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        const ssize_t n = pread(fd, text.data(), text.size(), 0);
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        std::lock_guard lock(mutex_);
        if (!text.empty() && !pending_) pending_ = std::move(text);
      }
      if (ftruncate(fd, 0) != 0) tally::TALog("crash file not emptied");
    }
  }
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return;
    text = std::move(*pending_);
    pending_.reset();
  }
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos || newline > kMaxVersionBytes) {
    tally::TALog("crash report without a version dropped");
    return;
  }
  const std::string version = text.substr(0, newline);
  // "<key> <value>" lines of the crashed process's facts, then the report itself.
  CrashFacts facts;
  std::size_t at = newline + 1;
  for (;;) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) break;
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "time") {
      facts.time = std::strtod(value.c_str(), nullptr);
    } else if (key == "session") {
      facts.sessionID = value;
    } else if (std::find(std::begin(kImageKeys), std::end(kImageKeys), key) != std::end(kImageKeys)) {
      facts.image.set(key, value);
    } else {
      break;
    }
    at = end + 1;
  }
  platform::UserDefaults::standardUserDefaults().setObject(version, "TAAppVersion");
  if (platform::caseInsensitiveCompare(version, TAUtil::appVersionString()) != 0) {
    tally::TALog("crash report of another version dropped");
    return;
  }
  error(text.substr(at), facts);
}

std::string TallyCrash::withoutDirectories(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const bool tokenStart = i == 0 || endsPath(text[i - 1]) || text[i - 1] == '=' || text[i - 1] == ':';
    if (text[i] == '/' && tokenStart) {
      std::size_t end = i;
      while (end < text.size() && !endsPath(text[end])) ++end;
      const std::string path = text.substr(i, end - i);
      out += path.substr(path.rfind('/') + 1);
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

void TallyCrash::error(const std::string& report, const CrashFacts& facts) {
  // Only the crashed process's own image facts describe its stack.
  const platform::Dictionary& info = facts.image;
  bool complete = true;
  for (const char* key : kImageKeys) complete = complete && info.contains(key);
  if (!complete) {
    tally::TALog("Read binary image info failed!");
    return;
  }
  const std::string context = withoutDirectories(report) + "\n\ndSYM UUID: " + info.get("binary_uuid").stringValue() +
                              "\nCPU Type: " + info.get("cpu_arch").stringValue() +
                              "\nSlide Address: " + info.get("slide_address").stringValue() +
                              "\nBinary Image: " + info.get("image_name").stringValue() +
                              "\nBase Address: " + info.get("image_base_address").stringValue() + "\n";
  tally::TALog(context);
  auto record = std::make_shared<TAError>(context);
  if (facts.time > 0) {
    record->ts = facts.time;
    record->date = TAProtocolData::dateString(platform::Date{facts.time});
    record->time = TAProtocolData::timeString(platform::Date{facts.time});
  }
  // Uploaded as part of the session that crashed, beside its end.
  if (!facts.sessionID.empty()) record->session_id = facts.sessionID;
  TallyInternal::sharedInstance().append(TAList::Errors, record);
}
