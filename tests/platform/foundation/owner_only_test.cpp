#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/OwnerOnly.h"
#include "platform/foundation/Sandbox.h"

using namespace platform;

namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A tree as an older version left it: folders 0755, files 0644.
std::string openTree(const std::string& name) {
  const std::string root = Sandbox::root() + "/" + name;
  std::filesystem::create_directories(root + "/images");
  for (const char* file : {"/service.sqlite", "/images/kept.png"}) std::ofstream(root + file) << "data";
  for (const char* folder : {"", "/images"}) ::chmod((root + folder).c_str(), 0755);
  for (const char* file : {"/service.sqlite", "/images/kept.png"}) ::chmod((root + file).c_str(), 0644);
  return root;
}

TEST(OwnerOnly, AnOpenTreeIsClosedAndAClosedOneOrASharedOneLeftAlone) {
  // An older version's tree: everything closed, contents kept.
  const std::string old = openTree("old");
  EXPECT_FALSE(makeOwnerOnly(old));
  EXPECT_EQ(modeOf(old), 0700u);
  EXPECT_EQ(modeOf(old + "/images"), 0700u);
  EXPECT_EQ(modeOf(old + "/service.sqlite"), 0600u);
  EXPECT_EQ(modeOf(old + "/images/kept.png"), 0600u);
  std::string kept;
  std::ifstream(old + "/images/kept.png") >> kept;
  EXPECT_EQ(kept, "data");

  // A missing folder is made closed.
  EXPECT_FALSE(makeOwnerOnly(Sandbox::root() + "/new/data"));
  EXPECT_EQ(modeOf(Sandbox::root() + "/new/data"), 0700u);

  // A folder already closed is not walked: what its owner opened inside on purpose stays.
  const std::string closed = openTree("closed");
  ::chmod(closed.c_str(), 0700);
  EXPECT_FALSE(makeOwnerOnly(closed));
  EXPECT_EQ(modeOf(closed + "/images/kept.png"), 0644u);

  // A shared folder (sticky, as /tmp) is refused and left as it was.
  const std::string shared = openTree("shared");
  ::chmod(shared.c_str(), 01777);
  EXPECT_TRUE(makeOwnerOnly(shared));
  EXPECT_EQ(modeOf(shared), 01777u);
  EXPECT_EQ(modeOf(shared + "/service.sqlite"), 0644u);
}

}  // namespace
