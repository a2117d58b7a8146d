#include "service/ServiceFiles.h"

#include <filesystem>

namespace service {

std::string shippedFile(const std::string& name, const std::string& inSourceTree) {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && !exe.empty()) {
    const std::filesystem::path installed = exe.parent_path().parent_path() / "share" / "tollivance" / "service" / name;
    if (std::filesystem::is_regular_file(installed, error)) return installed.lexically_normal().string();
  }
  return inSourceTree;
}

}  // namespace service
