// The rule that names a recording application: from its process where the monitor can find and
// check one (its Flatpak sandbox, its snap, the unit a launcher started it in, the installed
// entry that launches its executable), and from what its client declares only where that names
// no other installed application. Plain functions of facts, free of /proc and files.
#pragma once

#include <string>
#include <string_view>

#include "audio/naming/desktop_index.h"
#include "audio/naming/process_facts.h"

namespace aim::naming {

// What a client says of itself that may name it. Threading: a value.
struct DeclaredIdentity {
  // The application ID it declares (the first of the identifying properties present); empty when
  // none.
  std::string id;
  // Its executable's name, as its client library declares it; empty when none.
  std::string binary;
  friend bool operator==(const DeclaredIdentity&, const DeclaredIdentity&) = default;
};

// Returns whether text may name an application in a report: not empty, at most
// kMaxBundleIdBytes, valid UTF-8 without NUL.
bool isWritableName(std::string_view text);

// Returns the name of a recording application: with its process (null when none was found or
// checked out), the first of its Flatpak ID, its snap's, its launcher unit's ID when the unit's
// entry is installed and the process is what the launcher started, a declared ID whose entry
// launches its executable, the one shown entry that does, a declared ID that names no installed
// application, its executable's name; without a process, a declared ID that names no installed
// application, else the declared executable name. A declared ID that names another installed
// application never names it. Empty when nothing may name it (it is left out): without a
// process, when its declared ID, or with none its executable's name, is absent or no writable
// name.
std::string chooseApplicationName(const DeclaredIdentity& declared, const ProcessFacts* process,
                                  const DesktopIndex& installed);

}  // namespace aim::naming
