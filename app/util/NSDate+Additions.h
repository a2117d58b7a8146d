#pragma once

#include "platform/foundation/Date.h"

// Date operations of the app core on the platform date type.

// Orders two dates by their local calendar day: both are written as "yyyy-MM-dd" in the
// device's locale and time zone and the texts are compared. -1 when `date` falls on an
// earlier day than `other`, 0 on the same day (whatever the times), 1 on a later day.
// Callers that order dates by day (validators, synchronisation, cache trimming) use this by
// name; the platform's own date ordering keeps comparing instants.
int dateCompareByLocalDay(platform::Date date, platform::Date other);
