// Counts the inotify watches a process holds: what a reader of folders takes from the user's
// budget of them (fs.inotify.max_user_watches), read from the process's descriptors' fdinfo.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace aim::testing {

// Returns how many inotify watches a process holds, in all its instances; -1 when its
// descriptors cannot be listed.
inline int countInotifyWatches(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return -1;
  int count = 0;
  while (const dirent* fd = readdir(listing)) {
    if (fd->d_name[0] == '.') continue;
    std::ifstream info(folder + "/" + fd->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  closedir(listing);
  return count;
}

}  // namespace aim::testing
