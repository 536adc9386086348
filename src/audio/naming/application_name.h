// The rule that names a recording application: from its process where the monitor can find and
// check one (its Flatpak sandbox, its snap, the unit a launcher started it in, the installed
// entry that launches its executable, the system's own program), and from what its client
// declares only where that names no installed application. Plain functions of facts, free of
// /proc and files.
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

// What a name that nothing confirmed starts with where it would pass for an installed
// application: a slash, which no desktop ID holds ("unconfirmed/firefox-esr").
inline constexpr std::string_view kUnconfirmedPrefix = "unconfirmed/";

// Returns whether text may name an application in a report: not empty, at most
// kMaxBundleIdBytes, valid UTF-8 without NUL.
bool isWritableName(std::string_view text);

// Returns the name of a recording application. With its process (null when none was found or
// checked out), the first of: its Flatpak ID; its snap's, when its executable is the snap's own;
// and, when its executable is known (the process shares the monitor's namespaces and root), its
// launcher unit's ID when the unit's entry is installed and the process is what the launcher
// started, a declared ID whose entry launches its executable, the one shown entry that does, a
// declared ID that no entry file has, its executable's name when no entry file has that ID, that
// ID's entry launches it or the executable is the system's, else its executable's path. Otherwise,
// as without a process: a declared ID that no entry file has, else the declared executable name,
// marked with kUnconfirmedPrefix when an entry file has that ID. Empty when nothing may name it (it
// is left out): without a usable executable, when its declared ID, or with none the declared
// executable name, is absent or no writable name.
std::string chooseApplicationName(const DeclaredIdentity& declared, const ProcessFacts* process,
                                  const DesktopIndex& installed);

}  // namespace aim::naming
