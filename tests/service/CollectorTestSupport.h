#pragma once
// What the analytics collector's tests build and read: envelopes as an install's client makes
// them, the files of the store, and the system log's lines.

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/wire/TTRecords.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/Log.h"

namespace collector_test {

inline std::string deflated(const std::string& bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(bytes.data()),
           static_cast<uLong>(bytes.size()));
  out.resize(length);
  return out;
}

// An envelope of the install around an entity as given (deflated or not) that claims `length`
// bytes inflated, made at `time` by the device's clock, its checksum as the client makes it.
inline std::string envelopeAround(const std::string& entity, int length, const std::string& install, int serial,
                                  int time) {
  const std::string guid = install + "-guid-" + std::to_string(serial);
  TAEnvelope e;
  e.setVersion("V1.0");
  e.setAddress("0123456789abcdef01234567");
  e.setSignature(install);
  e.setSerial_num(serial);
  e.setTs_secs(time);
  e.setLength(length);
  e.setEntity(entity);
  e.setGuid(guid);
  e.setChecksum(platform::hexString(
      platform::md5(
          std::string_view(install + std::to_string(serial) + std::to_string(time) + std::to_string(length) + guid)),
      false));
  return tally::ttSerialize(e);
}

inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// The mode of the file itself (not of what a link names); 0 when there is none.
inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The lines the system log writes while it lives (counted while other threads write them; read
// `lines` once they are done).
struct LogLines {
  std::vector<std::string> lines;
  mutable std::mutex mutex;
  LogLines() {
    platform::setSystemLogSink([this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  ~LogLines() { platform::setSystemLogSink(nullptr); }
  std::size_t count(const std::string& text) const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
};

}  // namespace collector_test
