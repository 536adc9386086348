// The interpreters of the tests' script programs, as an index reads them from the programs'
// "#!" lines.
#pragma once

#include <map>
#include <string>

#include "audio/naming/desktop_index.h"

namespace aim::naming {

// Returns a reader that knows these programs (path to interpreter) as scripts, and no other.
inline InterpreterReader readInterpretersFrom(std::map<std::string, std::string> scripts) {
  return [scripts = std::move(scripts)](const std::string& program) {
    const auto found = scripts.find(program);
    return found == scripts.end() ? std::string() : found->second;
  };
}

}  // namespace aim::naming
