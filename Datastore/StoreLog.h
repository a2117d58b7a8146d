#pragma once

#include <string>

// One diagnostic line of the persistence framework (SQL statements and their arguments),
// sent to the system log.
void storeLog(const std::string& line);
