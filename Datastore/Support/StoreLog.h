#pragma once

#include <string>

#include "platform/foundation/Value.h"

namespace datastore {

// One diagnostic line of the persistence framework (SQL statements, query descriptions,
// failures). It goes through the HTTP layer's logger: masked like every request line, to the
// same sink, and only while that logger is on.
void storeLog(const std::string& line);

// The arguments of a query description for a log line: the fields and operators stay, every
// value is masked (a value may be a password or a staff number whatever its field is called).
std::string storeLogMaskedArguments(const platform::Dictionary& arguments);

}  // namespace datastore
