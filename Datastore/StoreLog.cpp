/*
 * Forwards diagnostic lines to syslog at debug priority.
 */
#include "Datastore/StoreLog.h"

#include <syslog.h>

// The "%s" format keeps any % in SQL text from acting as a directive.
void storeLog(const std::string& line) { syslog(LOG_DEBUG, "%s", line.c_str()); }
