#pragma once

#include <string>

#include "platform/foundation/Value.h"

namespace datastore {

// One diagnostic line of the persistence framework (SQL statements, query descriptions,
// failures). A trace line of the system log: masked like every line, and written only while the
// diagnostics switch is on.
void storeLog(const std::string& line);

// The arguments of a query description for a log line: the fields and operators stay, every
// value is masked (a value may be a password or a staff number whatever its field is called).
std::string storeLogMaskedArguments(const platform::Dictionary& arguments);

}  // namespace datastore
