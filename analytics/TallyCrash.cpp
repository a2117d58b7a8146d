#include "analytics/TallyCrash.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "analytics/TAUtils.h"
#include "analytics/TallyInternal.h"
#include "analytics/TallySettings.h"
#include "analytics/TAProtocolData.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// State the handlers read: set up before they are installed, never changed afterwards
// except the file descriptor, which is only replaced while no handler can run, and the version
// line, which is written into the buffer not in use and then published by its index.
int g_crashFd = -1;
struct VersionLine {
  char text[256];
  std::size_t length = 0;
};
VersionLine g_versionLines[2];
std::atomic<int> g_versionLine{0};
std::terminate_handler g_previousTerminate = nullptr;

const VersionLine& versionLine() { return g_versionLines[g_versionLine.load()]; }

void setVersionLine(const std::string& version) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const int next = 1 - g_versionLine.load();
  auto& line = g_versionLines[next];
  line.length = static_cast<std::size_t>(
      std::snprintf(line.text, sizeof line.text, "%s\n", version.substr(0, sizeof line.text - 2).c_str()));
  g_versionLine.store(next);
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

// Async-signal-safe: writes, then dies by the same signal with the default action.
void signalHandler(int sig) {
  const int fd = g_crashFd;
  if (fd >= 0) {
    writeAll(fd, versionLine().text, versionLine().length);
    writeText(fd, "Application received signal ");
    writeText(fd, signalName(sig));
    writeText(fd, "\n");
    void* frames[64];
    const int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void terminateHandler() {
  const int fd = g_crashFd;
  if (fd >= 0) {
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
    writeAll(fd, versionLine().text, versionLine().length);
    writeText(fd, reason.c_str());
    writeText(fd, "\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), fd);
    // The abort that follows is part of this crash, not a second one.
    g_crashFd = -1;
  }
  signal(SIGABRT, SIG_DFL);
  std::abort();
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
  sharedInstance().install();
}

void TallyCrash::install() {
  {
    std::lock_guard lock(TallyInternal::sharedInstance().lock());
    TallyInternal::sharedInstance().error_support_info = imageInfo();
  }
  // A report left by the last run is read at the next launch before this file is reused.
  recordPendingCrash();
  setVersionLine(TAUtil::appVersionString());
  platform::FileManager::defaultManager().createDirectoryAtPath(platform::Sandbox::caches(), true);
  const int fd = open(crashFilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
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

void TallyCrash::recordPendingCrash() {
  const std::string path = crashFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (text.empty()) return;
  // Emptied in place: the handlers may hold the file open.
  if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos) return;
  const std::string version = text.substr(0, newline);
  const std::string report = text.substr(newline + 1);
  platform::UserDefaults::standardUserDefaults().setObject(version, "TAAppVersion");
  if (platform::caseInsensitiveCompare(version, TAUtil::appVersionString()) != 0) {
    tally::TALog("crash report of another version dropped");
    return;
  }
  error(report);
}

void TallyCrash::error(const std::string& report) {
  auto& store = TallyInternal::sharedInstance();
  platform::Dictionary info;
  {
    std::lock_guard lock(store.lock());
    info = store.error_support_info;
  }
  if (info.empty()) info = imageInfo();
  if (info.empty()) {
    tally::TALog("Read binary image info failed!");
    return;
  }
  const std::string context = report + "\n\ndSYM UUID: " + info.get("binary_uuid").stringValue() +
                              "\nCPU Type: " + info.get("cpu_arch").stringValue() +
                              "\nSlide Address: " + info.get("slide_address").stringValue() +
                              "\nBinary Image: " + info.get("image_name").stringValue() +
                              "\nBase Address: " + info.get("image_base_address").stringValue() + "\n";
  tally::TALog(context);
  std::lock_guard lock(store.lock());
  store.errors.push_back(std::make_shared<TAError>(context));
}
