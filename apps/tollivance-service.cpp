// tollivance-service: runs the local service alone.
//   tollivance-service [--port N] [--data DIR] [--seed FILE] [--host ADDRESS] [--origin URL]
// Prints the URL it listens on and serves until interrupted (SIGINT, SIGTERM, or the end of the
// launcher that started it: its parent, named in TOLLIVANCE_LAUNCHER_PID). One service at a time on
// a data folder: a second one there ends with status 1, naming the folder and the port of the one
// that runs.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "apps/Launcher.h"
#include "platform/foundation/OwnerOnly.h"
#include "service/Service.h"

namespace {

int usage(const char* program) {
  std::cerr << "usage: " << program << " [--port N] [--data DIR] [--seed FILE] [--host ADDRESS] [--origin URL]\n"
            << "  --port  port to listen on (default 0: any free port)\n"
            << "  --data  folder of the service's database, one service at a time (default: in memory)\n"
            << "  --seed  JSON fixture that seeds a new database (default: the shipped fixture)\n"
            << "  --host  address to bind (default 127.0.0.1)\n"
            << "  --origin  the address clients use, http://name:port: the audience of password grants and\n"
            << "            the issuer of identity tokens (default http://<host>:<port>)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const launcher::Named namedLauncher = launcher::takeNamed();
  // Request bodies and the collector's inflated entries are megabytes each, taken and freed by
  // many threads. Blocks that large are mapped on their own and unmapped when freed: by default
  // glibc raises this threshold to the largest block freed so far, and such blocks then stay in
  // its arenas (one per thread) long after.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  service::ServiceOptions options;
  options.recordRequests = false;  // a long-running service keeps no request log
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(argv[0]);
    if (i + 1 >= argc) return usage(argv[0]);
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage(argv[0]);
      options.port = static_cast<int>(port);
    } else if (arg == "--data") {
      options.dataDirectory = value;
    } else if (arg == "--seed") {
      options.seedFile = value;
    } else if (arg == "--host") {
      options.host = value;
    } else if (arg == "--origin") {
      options.publicOrigin = value;
    } else {
      return usage(argv[0]);
    }
  }

  // Whatever it writes beside its data folder's own files is its owner's alone too.
  platform::createOwnerOnlyFromNowOn();
  // Block the stop signals before the server threads start, then wait for them here. SIGINT ignored
  // at start (the launcher's service, in the terminal's group) stays ignored: a blocked signal is
  // queued even when ignored, and the terminal's Ctrl-C would stop the service before the app.
  sigset_t signals;
  sigemptyset(&signals);
  struct sigaction interrupt {};
  if (sigaction(SIGINT, nullptr, &interrupt) != 0 || interrupt.sa_handler != SIG_IGN) sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  launcher::endWithLauncher(namedLauncher, "tollivance-service");

  try {
    service::Service server(options);
    server.start();
    std::cout << server.baseURL() << std::endl;
    std::cout << "  resources:     " << server.resourceURL() << "\n"
              << "  authorization: " << server.authorizationURL() << "\n"
              << "  revocation:    " << server.revocationURL() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "tollivance-service: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
