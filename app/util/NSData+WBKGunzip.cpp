#include "app/util/NSData+WBKGunzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using platform::Data;
using platform::Error;

namespace {

constexpr std::size_t kGzipMinimumSize = 17;  // header (10) and trailer (8) need at least 18 bytes
// Deflate cannot expand more than 1032 to 1 (a 258-byte match in two bits).
constexpr std::uint64_t kDeflateMaxRatio = 1032;
// What the working file's name adds to the destination's before mkstemp's six characters.
constexpr char kWorkingSuffix[] = ".inflate-";

void fail(Error* error, int code, const std::string& reason = {}) {
  if (!error) return;
  platform::Dictionary info;
  if (!reason.empty()) info.set(platform::kLocalizedDescriptionKey, reason);
  *error = Error(kGunzipErrorDomain, code, std::move(info));
}

void failFile(Error* error, const std::string& path, int err) {
  if (!error) return;
  platform::Dictionary info;
  info.set(platform::kLocalizedDescriptionKey, std::string(std::strerror(err)));
  info.set("NSFilePath", path);
  *error = Error(kGunzipErrorDomain, Z_ERRNO, std::move(info));
}

std::uint32_t trailerSize(const std::uint8_t* end) {
  return static_cast<std::uint32_t>(end[-4]) | static_cast<std::uint32_t>(end[-3]) << 8 |
         static_cast<std::uint32_t>(end[-2]) << 16 | static_cast<std::uint32_t>(end[-1]) << 24;
}

struct Inflater {
  z_stream z{};
  bool open = false;
  int init(int windowBits) {
    int rc = inflateInit2(&z, windowBits);
    open = rc == Z_OK;
    return rc;
  }
  ~Inflater() {
    if (open) inflateEnd(&z);
  }
};

}  // namespace

std::optional<Data> gunzip(const Data& gzipData, Error* error) {
  if (gzipData.size() <= kGzipMinimumSize) {
    fail(error, Z_DATA_ERROR);
    return std::nullopt;
  }
  Inflater inflater;
  if (int rc = inflater.init(16); rc != Z_OK) {
    fail(error, rc);
    return std::nullopt;
  }
  std::uint64_t announced = trailerSize(gzipData.data() + gzipData.size());
  // A trailer may announce more than the member can possibly hold; such a member fails anyway
  // (the length check or the end of input), so the buffer need not be larger than the most the
  // input can inflate to. Genuine data always gets its exact size in one allocation.
  std::uint64_t possible = static_cast<std::uint64_t>(gzipData.size()) * kDeflateMaxRatio + 1024;
  std::size_t length = static_cast<std::size_t>(std::min(announced, possible));
  Data out;
  try {
    out.resize(length);
  } catch (const std::bad_alloc&) {
    fail(error, Z_MEM_ERROR);
    return std::nullopt;
  }
  std::uint8_t spare = 0;  // zlib refuses a null output pointer, also for an empty member
  z_stream& z = inflater.z;
  z.next_in = const_cast<Bytef*>(gzipData.data());
  z.avail_in = static_cast<uInt>(gzipData.size());
  z.next_out = length ? out.data() : &spare;
  z.avail_out = static_cast<uInt>(length);
  int rc = inflate(&z, Z_FINISH);
  if (rc != Z_STREAM_END) {
    fail(error, rc);
    return std::nullopt;
  }
  // Input left after the first member: a second member, whose bytes would be dropped. Fails as
  // it does when the sizes differ (the output has no room for it).
  if (z.avail_in != 0) {
    fail(error, Z_BUF_ERROR);
    return std::nullopt;
  }
  if (z.total_out != length) {  // the member ended short of what its trailer announced
    fail(error, Z_DATA_ERROR);
    return std::nullopt;
  }
  return out;
}

bool gunzipFile(const std::string& source, const std::string& destination, std::uint64_t maxOutputBytes, Error* error) {
  constexpr std::size_t kChunk = 256 * 1024;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    failFile(error, source, errno);
    return false;
  }
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closeIn{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    failFile(error, source, errno ? errno : EINVAL);
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) <= kGzipMinimumSize) {
    fail(error, Z_DATA_ERROR);
    return false;
  }
  std::uint8_t head[2], tail[4];
  if (::pread(in, head, 2, 0) != 2 || ::pread(in, tail, 4, st.st_size - 4) != 4) {
    failFile(error, source, errno ? errno : EIO);
    return false;
  }
  if (head[0] != 0x1f || head[1] != 0x8b) {
    fail(error, Z_DATA_ERROR);
    return false;
  }
  if (trailerSize(tail + 4) > maxOutputBytes) {
    fail(error, Z_BUF_ERROR, "inflated size exceeds the limit");
    return false;
  }

  Inflater inflater;
  if (int rc = inflater.init(16 + MAX_WBITS); rc != Z_OK) {
    fail(error, rc);
    return false;
  }
  // mkstemp's mode 0600 is kept: what is inflated (a content database) is its owner's alone.
  std::string tempPath = destination + kWorkingSuffix + "XXXXXX";
  int out = ::mkstemp(tempPath.data());
  if (out < 0) {
    failFile(error, destination, errno);
    return false;
  }
  bool keepTemp = false;
  struct TempGuard {
    int& fd;
    const std::string& path;
    bool& keep;
    ~TempGuard() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } guard{out, tempPath, keepTemp};

  std::vector<std::uint8_t> inBuf(kChunk), outBuf(kChunk);
  z_stream& z = inflater.z;
  std::uint64_t written = 0;
  bool ended = false;
  while (!ended) {
    ssize_t got = ::read(in, inBuf.data(), inBuf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failFile(error, source, errno);
      return false;
    }
    if (got == 0) {  // the file ended inside the member
      fail(error, Z_BUF_ERROR);
      return false;
    }
    z.next_in = inBuf.data();
    z.avail_in = static_cast<uInt>(got);
    do {
      z.next_out = outBuf.data();
      z.avail_out = static_cast<uInt>(outBuf.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        fail(error, rc == Z_NEED_DICT ? Z_DATA_ERROR : rc);
        return false;
      }
      std::size_t produced = outBuf.size() - z.avail_out;
      written += produced;
      if (written > maxOutputBytes) {
        fail(error, Z_BUF_ERROR, "inflated size exceeds the limit");
        return false;
      }
      for (std::size_t off = 0; off < produced;) {
        ssize_t w = ::write(out, outBuf.data() + off, produced - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          failFile(error, destination, errno);
          return false;
        }
        off += static_cast<std::size_t>(w);
      }
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // needs the next chunk
    } while (z.avail_in > 0 || z.avail_out == 0);
  }
  // One member and nothing after it.
  if (z.avail_in > 0) {
    fail(error, Z_DATA_ERROR);
    return false;
  }
  for (;;) {
    ssize_t more = ::read(in, inBuf.data(), 1);
    if (more < 0 && errno == EINTR) continue;
    if (more != 0) {
      fail(error, Z_DATA_ERROR);
      return false;
    }
    break;
  }
  if (::close(out) != 0) {
    out = -1;
    failFile(error, destination, errno);
    return false;
  }
  out = -1;
  if (::rename(tempPath.c_str(), destination.c_str()) != 0) {
    failFile(error, destination, errno);
    return false;
  }
  keepTemp = true;
  return true;
}

std::optional<std::string> gunzipDestinationOfWorkingName(const std::string& name) {
  // mkstemp's six characters.
  constexpr std::size_t kUnique = 6;
  const std::size_t suffix = std::strlen(kWorkingSuffix) + kUnique;
  if (name.size() <= suffix || name.compare(name.size() - suffix, std::strlen(kWorkingSuffix), kWorkingSuffix) != 0)
    return std::nullopt;
  for (std::size_t i = name.size() - kUnique; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
  return name.substr(0, name.size() - suffix);
}
