#pragma once

// Diagnostic lines of the app core. They go to the system log through the HTTP layer's logger,
// which masks secret values; in addition the query of every "user_info" and "pay_slip" URL
// (staff number, password, access key) is masked whole.

#include <string>
#include <string_view>

void AppLog(const std::string& line);
// The text with the query of every "user_info" or "pay_slip" URL replaced by "<masked>".
std::string AppMaskCredentialQueries(std::string_view text);
