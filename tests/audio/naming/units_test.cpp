// Unit names as launchers, snapd and the cgroup file system write them.
#include "audio/naming/units.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace aim::naming {
namespace {

TEST(Units, ReadsTheUserUnitOfAProcessFromItsCgroupText) {
  const struct {
    const char* name;
    const char* text;
    uid_t uid;
    // Empty where the text holds no unit of this user's service manager.
    const char* unit;
  } kCases[] = {
      {"unified",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-org.example.App-42.scope\n",
       1000, "app-gnome-org.example.App-42.scope"},
      {"unified beside v1 lines that show the root",
       "9:name=systemd:/\n4:memory:/\n0::/user.slice/user-0.slice/user@0.service/app.slice/"
       "app-x-1.scope\n",
       0, "app-x-1.scope"},
      {"v1 only: the name=systemd line",
       "5:cpu:/\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-x-1.scope\n",
       1000, "app-x-1.scope"},
      {"another user's service manager",
       "0::/user.slice/user-1001.slice/user@1001.service/app.slice/app-x-1.scope\n", 1000, ""},
      {"a session scope, not the service manager",
       "0::/user.slice/user-1000.slice/session-2.scope\n", 1000, ""},
      {"a system service", "0::/system.slice/pipewire.service\n", 1000, ""},
      {"the root", "0::/\n", 0, ""},
      {"nothing", "", 0, ""},
      {"a user's service manager named without its slice",
       "0::/user@1000.service/app.slice/app-x-1.scope\n", 1000, ""},
      {"no newline at the end", "0::/user.slice/user-0.slice/user@0.service/app-y-2.scope", 0,
       "app-y-2.scope"},
      {"a subgroup of the unit",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-foo-1.scope/sub\n",
       1000, "app-gnome-foo-1.scope"},
      {"nested slices before the unit",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome.slice/"
       "app-gnome-foo-1.scope/a/b\n",
       1000, "app-gnome-foo-1.scope"},
      {"the service manager's own slice, no unit below",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice\n", 1000, ""},
  };
  for (const auto& c : kCases) {
    // All rows share one expectation, so a failure shows which row it came from only through this
    // trace.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readUserUnit(c.text, c.uid), c.unit);
  }
}

// The path keeps its leading slash and each slice above the unit, and ends with the unit's own
// name, so "/sub/deeper" falls away.
TEST(Units, ReadsTheCgroupPathOfTheUnitNotOfItsSubgroup) {
  EXPECT_EQ(readUnitCgroupPath("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                               "app-gnome-foo-1.scope/sub/deeper\n",
                               1000),
            "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-foo-1.scope");
  EXPECT_EQ(readUnitCgroupPath("0::/system.slice/pipewire.service\n", 1000), "");
}

// In "app-gnome-org.gnome.Evince-12345.scope" the part after the last dash is the instance, and
// the id is what follows the dash before it. A service carries its instance after the last "@"
// instead, so "App@a@b" keeps "App@a". Escapes are decoded only after the split: "firefox\x2desr"
// stays whole and becomes "firefox-esr", while a plain "firefox-esr" loses its first half.
TEST(Units, ReadsTheApplicationIdOfALaunchersUnitAsTheDesktopPortalDoes) {
  const struct {
    const char* unit;
    // Nothing, rather than an empty id, for a broken escape, a missing id or a unit type other
    // than scope, slice or service.
    std::optional<std::string> id;
  } kCases[] = {
      {"app-gnome-org.gnome.Evince-12345.scope", "org.gnome.Evince"},
      {"app-xterm-1234.scope", "xterm"},
      {"app-flatpak-org.mozilla.firefox-51.scope", "org.mozilla.firefox"},
      {"app-org.chromium.Chromium-3319.scope", "org.chromium.Chromium"},
      {"app-gnome-firefox\\x2desr-777.scope", "firefox-esr"},
      {"app-gnome-org.example.App-.scope", "org.example.App"},
      {"app-kde-org.kde.dolphin-9.slice", "org.kde.dolphin"},
      {"app-org.example.App.service", "org.example.App"},
      {"app-gnome-org.example.App@ab12.service", "org.example.App"},
      {"app-org.example.App-autostart.service", "org.example.App"},
      {"app-gnome-org.example.App@a@b.service", "org.example.App@a"},
      // A launcher that does not escape its dashes: read as the portal reads it.
      {"app-firefox-esr-123.scope", "esr"},
      {"app-x\\x2-1.scope", std::nullopt},
      {"app-x\\xzz-1.scope", std::nullopt},
      {"app-\\x-1.scope", std::nullopt},
      {"app-12.scope", std::nullopt},
      {"app-.scope", std::nullopt},
      {"app-org.example.App-1.mount", std::nullopt},
      {"vte-spawn-0b1c2d3e.scope", std::nullopt},
      {"snap.app.app-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    EXPECT_EQ(readLauncherUnitId(c.unit), c.id);
  }
}

// The UUID may follow the app after a dash or a dot. Since "zoom-client" has a dash of its own,
// the first dash cannot mark where the app ends; a short or upper-case UUID is refused, and so is
// a hook's scope.
TEST(Units, ReadsTheSnapAndAppOfASnapsScope) {
  const struct {
    const char* unit;
    const char* snap;  // null: no snap's scope
    const char* app;
  } kCases[] = {
      {"snap.firefox.firefox-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", "firefox", "firefox"},
      {"snap.zoom-client.zoom-client.0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", "zoom-client",
       "zoom-client"},
      {"snap.app.hook.configure-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", nullptr, nullptr},
      {"snap.firefox.firefox-0b1c2d3e.scope", nullptr, nullptr},
      {"snap.firefox-0b1c2d3e-aaaa-bbbb-cccc-0123456789ab.scope", nullptr, nullptr},
      {"snap.firefox.firefox-0B1C2D3E-AAAA-BBBB-CCCC-0123456789AB.scope", nullptr, nullptr},
      {"app-snap.a.b-1.scope", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit);
    const auto snap = readSnapUnit(c.unit);
    // An assertion, not an expectation: it leaves the test on a mismatch, so the comparisons below
    // never meet a null name.
    ASSERT_EQ(snap.has_value(), c.snap != nullptr);
    if (snap.has_value()) {
      EXPECT_EQ(snap->snap, c.snap);
      EXPECT_EQ(snap->app, c.app);
    }
  }
}

}  // namespace
}  // namespace aim::naming
