/*
 * Builds a Thrift binary protocol over a memory buffer. A string or container limit is applied
 * only when it is positive, so the defaults leave libthrift's own limits in place.
 */
#include "analytics/wire/TTProtocol.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

std::shared_ptr<apache::thrift::protocol::TProtocol> tally::ttBinaryProtocol(
    const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& buffer, std::int32_t stringLimit,
    std::int32_t containerLimit) {
  auto protocol = std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer);
  if (stringLimit > 0) protocol->setStringSizeLimit(stringLimit);
  if (containerLimit > 0) protocol->setContainerSizeLimit(containerLimit);
  return protocol;
}
