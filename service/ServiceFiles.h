#pragma once

#include <string>

namespace service {

// A shipped data file of the service (fixture, configuration, seed SQL): the installed copy in
// <prefix>/share/tollivance/service/ beside <prefix>/bin/tollivance-service when there is one,
// else the file of the source tree the build names.
std::string shippedFile(const std::string& name, const std::string& inSourceTree);

}  // namespace service
