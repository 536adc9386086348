#include "frame/paths.h"

#include <algorithm>
#include <vector>

namespace aim {

std::string normalizePath(std::string_view path) {
  if (path.empty()) return {};
  const bool isAbsolute = path.front() == '/';
  std::vector<std::string_view> kept;
  // The last step kept is followed by a slash.
  bool endsWithSlash = false;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view step = path.substr(at, end - at);
    at = end + 1;
    if (step.empty()) continue;
    if (step == ".") {
      endsWithSlash = true;
    } else if (step != "..") {
      kept.push_back(step);
      endsWithSlash = end < path.size();
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
      endsWithSlash = true;
    } else if (isAbsolute) {
      endsWithSlash = true;  // above the root is the root
    } else {
      kept.push_back(step);
      endsWithSlash = false;
    }
  }
  if (kept.empty()) return isAbsolute ? "/" : ".";
  std::string normal;
  for (const std::string_view step : kept) {
    if (isAbsolute || !normal.empty()) normal += '/';
    normal += step;
  }
  // A last ".." keeps no slash after it.
  if (endsWithSlash && kept.back() != "..") normal += '/';
  return normal;
}

std::optional<std::string> normalizeFilePath(std::string_view path) {
  if (!isAbsolute(path)) return std::nullopt;
  std::string normal = normalizePath(path);
  if (normal.ends_with('/')) return std::nullopt;
  return normal;
}

std::vector<std::string_view> splitAbsolutePaths(std::string_view list) {
  std::vector<std::string_view> paths;
  while (!list.empty()) {
    const std::size_t end = list.find(':');
    const std::string_view path = list.substr(0, end);
    if (isAbsolute(path)) paths.push_back(path);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
  }
  return paths;
}

}  // namespace aim
