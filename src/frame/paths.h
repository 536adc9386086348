// Paths as text: normalised by their steps alone, without a look at the file system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aim {

// Returns the path with each run of slashes made one and its "." and ".." steps taken out, as
// std::filesystem's lexically_normal gives it: a path whose last step was "." or ".." that went
// ends with a slash, "/.." is "/", a relative path that is left with nothing is ".", and an
// empty one stays empty. A path of slashes alone is "/". Threading: a pure function.
std::string normalizePath(std::string_view path);

// Returns the normalised path of a file: absent when path is relative or names a folder (its
// normal form ends with a slash). Threading: a pure function.
std::optional<std::string> normalizeFilePath(std::string_view path);

inline bool isAbsolute(std::string_view path) { return path.starts_with('/'); }

// Returns the absolute paths of a colon-separated list (PATH, XDG_DATA_DIRS), in order; relative
// and empty ones are left out, as both lookups ignore them. Threading: a pure function.
std::vector<std::string_view> splitAbsolutePaths(std::string_view list);

}  // namespace aim
