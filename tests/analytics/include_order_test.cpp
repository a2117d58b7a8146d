// The analytics client's files form layers: no file pair (X.h with X.cpp) includes, through the
// others, a header of a pair that includes it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

// Each pair (the path without its extension, from the source root) with the pairs it includes.
Graph includeGraph(const fs::path& root, const std::string& folder) {
  const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\.h")");
  Graph graph;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string pair = fs::relative(entry.path(), root).replace_extension().string();
    auto& edges = graph[pair];
    std::ifstream in(entry.path());
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (!std::regex_search(line, m, include)) continue;
      const std::string target = m[1].str();
      if (target != pair && target.rfind(folder + "/", 0) == 0 && fs::exists(root / (target + ".h")))
        edges.insert(target);
    }
  }
  return graph;
}

// The first circle found, as the pairs along it ("" when there is none).
std::string findCircle(const Graph& graph) {
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::string circle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    state[node] = 1;
    path.push_back(node);
    if (const auto it = graph.find(node); it != graph.end()) {
      for (const auto& next : it->second) {
        if (state[next] == 1) {
          for (auto at = std::find(path.begin(), path.end(), next); at != path.end(); ++at) circle += *at + " -> ";
          circle += next;
          return true;
        }
        if (state[next] == 0 && visit(next)) return true;
      }
    }
    path.pop_back();
    state[node] = 2;
    return false;
  };
  for (const auto& [node, edges] : graph)
    if (state[node] == 0 && visit(node)) break;
  return circle;
}

TEST(IncludeOrder, TheClientsFilesIncludeNoCircle) {
  const Graph graph = includeGraph(tollivance_test::sourceDir(), "analytics");
  ASSERT_GT(graph.size(), 15u) << "the client's sources were found";
  EXPECT_EQ(findCircle(graph), "");
}

TEST(IncludeOrder, ACircleIsFound) {
  const Graph graph = {{"a/X", {"a/Y"}}, {"a/Y", {"a/Z"}}, {"a/Z", {"a/Y"}}, {"a/W", {}}};
  EXPECT_EQ(findCircle(graph), "a/Y -> a/Z -> a/Y");
  EXPECT_EQ(findCircle({{"a/X", {"a/Y"}}, {"a/Y", {}}}), "");
}

}  // namespace
