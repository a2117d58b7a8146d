// A leak of our own, for the sanitizer build's check that the suppressions still let
// LeakSanitizer report one: 4242 bytes made unreachable before the program ends.
#include <cstring>

namespace {

char* volatile kept = nullptr;

[[gnu::noinline]] void leakOnPurpose() {
  kept = new char[4242];
  std::memset(kept, 1, 4242);
  kept = nullptr;
}

}  // namespace

int main() {
  leakOnPurpose();
  return 0;
}
