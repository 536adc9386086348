// Names of systemd user units, as launchers make them and as the desktop portal reads them: the
// unit a process lies in, from its /proc/PID/cgroup text, and the application ID a launcher's or
// snapd's unit name carries. Pure functions of text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace aim::naming {

// Returns the unit a process of the user uid lies in, from the text of its /proc/PID/cgroup: as
// systemd reads it, the first part of its unified ("0::") path, or on a system with no unified
// hierarchy of its "name=systemd" path, below that user's own service manager
// (user.slice/user-UID.slice/user@UID.service/...), slices skipped; a deeper part is a subgroup
// of the unit. Empty otherwise.
std::string readUserUnit(std::string_view cgroupText, uid_t uid);

// Returns the cgroup path (from the cgroup file system's root) of the unit that readUserUnit
// reads; empty when there is none.
std::string readUnitCgroupPath(std::string_view cgroupText, uid_t uid);

// Returns the application ID of a launcher's unit as the desktop portal parses it:
// app[-<launcher>]-<ID>[-<random>].scope or .slice, app[-<launcher>]-<ID>[@<random>].service or
// app[-<launcher>]-<ID>-autostart.service, the ID unescaped (\xNN). Nothing for any other name
// or a broken escape.
std::optional<std::string> readLauncherUnitId(std::string_view unit);

// A snap's application, from its unit snap.<snap>.<app>-<UUID>.scope.
struct SnapApplication {
  std::string snap;
  std::string app;
};
std::optional<SnapApplication> readSnapUnit(std::string_view unit);

}  // namespace aim::naming
