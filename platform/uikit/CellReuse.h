#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The cells a table or collection view shows, by index path, and the cells it keeps for reuse,
// by reuse identifier.
template <class IndexPath, class Cell>
struct CellReuse {
  std::map<IndexPath, std::shared_ptr<Cell>> visible;
  std::map<std::string, std::vector<std::shared_ptr<Cell>>> pool;
  std::map<const Cell*, IndexPath> lastShown;  // of the kept cells: where each was last shown

  std::shared_ptr<Cell> cellAt(const IndexPath& ip) const {
    auto it = visible.find(ip);
    return it == visible.end() ? nullptr : it->second;
  }
  std::optional<IndexPath> indexPathOf(const Cell& cell) const {
    for (auto& [ip, c] : visible)
      if (c.get() == &cell) return ip;
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Cell>> cells() const {
    std::vector<std::shared_ptr<Cell>> out;
    for (auto& [ip, c] : visible) out.push_back(c);
    return out;
  }
  std::vector<IndexPath> indexPaths() const {
    std::vector<IndexPath> out;
    for (auto& [ip, c] : visible) out.push_back(ip);
    return out;
  }
  // A kept cell of that identifier, prepared for reuse; nullptr when none is kept. The cell
  // that last showed `wanted` comes first: after a reload of unchanged data each row gets its
  // own cell back, whose views then have nothing to redraw.
  std::shared_ptr<Cell> dequeue(const std::string& identifier, const std::optional<IndexPath>& wanted = std::nullopt) {
    auto it = pool.find(identifier);
    if (it == pool.end() || it->second.empty()) return nullptr;
    auto& kept = it->second;
    auto pick = std::prev(kept.end());
    if (wanted) {
      for (auto c = kept.begin(); c != kept.end(); ++c) {
        auto shown = lastShown.find(c->get());
        if (shown != lastShown.end() && shown->second == *wanted) {
          pick = c;
          break;
        }
      }
    }
    auto cell = *pick;
    kept.erase(pick);
    lastShown.erase(cell.get());
    cell->prepareForReuse();
    return cell;
  }
  // Takes the cell off screen; cells with a reuse identifier are kept for reuse.
  void recycle(const IndexPath& at) {
    auto it = visible.find(at);
    if (it == visible.end()) return;
    IndexPath ip = it->first;  // `at` may be the key erased below
    auto cell = it->second;
    visible.erase(it);
    cell->removeFromSuperview();
    cell->setSelected(false);
    cell->setHighlighted(false);
    if (!cell->reuseIdentifier().empty()) {
      pool[cell->reuseIdentifier()].push_back(cell);
      lastShown[cell.get()] = ip;
    }
  }
  void recycleAll() {
    while (!visible.empty()) recycle(visible.begin()->first);
  }
};

}  // namespace platform
