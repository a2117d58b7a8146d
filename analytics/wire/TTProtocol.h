#pragma once

// The binary protocol of the wire records, made in a file of its own: Debian's Thrift headers load
// a field's type byte into their enumeration before checking it, which UBSan's enum check reports
// for any unknown type byte, so that one file is built without that check (see CMakeLists.txt).

#include <cstdint>
#include <memory>

namespace apache::thrift::protocol {
class TProtocol;
}
namespace apache::thrift::transport {
class TMemoryBuffer;
}

namespace tally {

// A binary protocol over the buffer; with limits > 0, no string or container may claim more.
std::shared_ptr<apache::thrift::protocol::TProtocol> ttBinaryProtocol(
    const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& buffer, std::int32_t stringLimit = 0,
    std::int32_t containerLimit = 0);

}  // namespace tally
