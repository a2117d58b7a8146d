#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// Inflating gzip data: in one call into memory, or streamed from file to file with a limit.

// Error domain of the inflaters; the code is zlib's result (Z_DATA_ERROR -3, Z_BUF_ERROR -5, ...).
inline constexpr char kGunzipErrorDomain[] = "com.vantor.tollivance.gunzip";

// Inflates one gzip member in a single call into a buffer of the size the member's trailer
// announces. Data of 17 bytes or fewer fails with -3; a member whose size differs from its
// trailer, truncated data and data that is not gzip fail with zlib's result. nullopt on failure,
// with the error stored when `error` is given.
std::optional<platform::Data> gunzip(const platform::Data& gzipData, platform::Error* error = nullptr);

// Inflates the single gzip member in the file at `source` into `destination`, a chunk at a time,
// never holding the whole data in memory. The output appears at `destination` (replacing a file
// there) only when the member inflated completely; anything else leaves `destination` untouched.
// More than `maxOutputBytes` of output (or a trailer that announces more) fails with -5 and the
// reason "inflated size exceeds the limit"; bytes after the member fail with -3. A file that
// cannot be read or written fails with -1 (Z_ERRNO) and the path under "NSFilePath".
bool gunzipFile(const std::string& source, const std::string& destination, std::uint64_t maxOutputBytes,
                platform::Error* error = nullptr);

// When `name` is that of the working file gunzipFile writes before renaming it to its
// destination (the destination's name, ".inflate-" and six letters or digits), the destination's
// name. A process ended while inflating leaves it.
std::optional<std::string> gunzipDestinationOfWorkingName(const std::string& name);
