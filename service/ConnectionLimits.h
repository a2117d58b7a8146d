#pragma once

#include <cstddef>

namespace service {

struct ConnectionLimits {
  std::size_t workerThreads = 128;       // requests served at once off the event loops
  std::size_t eventLoops = 0;            // threads reading requests; 0: two per core
  int listenBacklog = 1024;              // connections the kernel queues before accept
  double requestReadDeadline = 10;       // seconds to receive one whole request, headers and body
  double idleTimeout = 5;                // seconds a connection may wait for the first byte of a request
  std::size_t maxHeadBytes = 64 * 1024;  // a request line and headers larger than this get 431
  std::size_t maxHeadLines = 100;        // as do more lines than this
  // Request bodies are read on the event loops; together, bodies over 64 KB may hold this many
  // bytes. Each is charged twice its size (the loop's buffer and the request's copy), from its
  // declared length before it is read (a chunked one as it arrives); a request whose body would
  // pass the budget gets 503. Those whose head carries no credentials the server vouches for
  // share the smaller part.
  std::size_t maxBodyBytesHeld = 256 * 1024 * 1024;
  std::size_t maxAnonymousBodyBytesHeld = 64 * 1024 * 1024;
  double writeTimeout = 10;                 // seconds a response write may stall
  std::size_t keepAliveMaxRequests = 1000;  // per connection (set_keep_alive_max_count changes it)
};

}  // namespace service
