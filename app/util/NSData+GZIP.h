#pragma once

#include <optional>

#include "platform/foundation/Value.h"

// gzip compression and a growing-buffer inflater of zlib or gzip streams.

// Compresses into one gzip member; `level` 0.0 to 1.0 maps to zlib's 0 to 9 (rounded), a
// negative level is zlib's default. nullopt for empty data or a level above 1.0.
std::optional<platform::Data> gzippedDataWithCompressionLevel(const platform::Data& data, float level);
// gzippedDataWithCompressionLevel at the default level.
std::optional<platform::Data> gzippedData(const platform::Data& data);
// Inflates a zlib stream or a gzip member (the header decides). nullopt for empty data and for
// data that does not end a stream.
std::optional<platform::Data> gunzippedData(const platform::Data& data);
