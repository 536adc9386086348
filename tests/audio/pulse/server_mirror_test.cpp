// The live service's rules without a server: what counts as recording, which identifier a
// process gets, how reads answer, and which changes are announced.
#include "audio/pulse/server_mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/declared_namer.h"

namespace aim::pulse {
namespace {

using live::listChanges;
using live::PropertyChange;

// The sources' numbers are the server's own and a sink may carry the same one, so tests pick
// devices out of a snapshot by their order and not by these values. Being added first, this source
// has the lowest device ID, which is why tests find it at devices.begin().
constexpr ServerIndex kMic = 1;
constexpr ServerIndex kMonitor = 2;
// Tests that need a second client use kClient + 1. It is added later, so its process comes after
// this one in a snapshot.
constexpr ServerIndex kClient = 7;

// The global scope and main element suit every property read here but the stream list, which is
// asked for with an input or output scope.
constexpr AudioObjectPropertyAddress address(
    std::uint32_t selector, std::uint32_t scope = kAudioObjectPropertyScopeGlobal) {
  return {.mSelector = selector, .mScope = scope, .mElement = kAudioObjectPropertyElementMain};
}

constexpr ServerIndex kOtherMic = 3;
// Neighbouring indexes carry meaning: kStream - 1 stands for a stream the client had earlier,
// kStream + 1 and up for later ones.
constexpr ServerIndex kStream = 40;
// Any moment will do: only differences between moments matter.
constexpr Nanoseconds kStart = 1'000'000'000;
// When clients appeared, on the clock process start times count on.
constexpr Nanoseconds kAppeared = 7'000'000'000;

// The mirror keeps using the namer it was built with, and makeMirror returns its mirror by value,
// so this one lives at namespace scope to outlast every mirror. The test that counts naming
// requests makes its own, so that requests from other tests don't add up in it.
testing::DeclaredNamer namer;

// The client is known but has no stream, so a snapshot of this mirror holds exactly one process,
// not recording and without a name. Keep kMic ahead of kOtherMic: readRunningSources relies on
// that order.
ServerMirror makeMirror() {
  ServerMirror mirror(namer);
  mirror.updateSource(kMic, false);
  mirror.updateSource(kMonitor, true);
  mirror.updateSource(kOtherMic, false);
  mirror.updateClient(kClient, {.applicationId = "org.example.App"}, kAppeared);
  return mirror;
}

// The result refers into the snapshot. In onlyProcess(*mirror.takeSnapshot(t)).isRunningInput the
// temporary snapshot lasts to the end of the full expression, so the read is valid; keeping the
// reference longer needs a named snapshot. The count is checked first because a second process
// would make the answer depend on ID order.
const ServerSnapshot::Process& onlyProcess(const ServerSnapshot& snapshot) {
  EXPECT_EQ(snapshot.processes.size(), 1u);
  return snapshot.processes.begin()->second;
}

// Returns the input devices that run, by server index (kMic or kOtherMic), in this mirror's
// snapshot: its device IDs follow the order the sources were added in.
std::vector<ServerIndex> readRunningSources(const ServerSnapshot& snapshot) {
  std::vector<ServerIndex> running;
  // Pairs inputs with server indexes by position, so it holds only while both sources of
  // makeMirror are present and no other input was added.
  const ServerIndex inputs[] = {kMic, kOtherMic};
  std::size_t next = 0;
  for (const auto& [id, device] : snapshot.devices) {
    // Outputs are skipped before counting, so a sink in the snapshot doesn't shift the pairing.
    if (!device.isInput) continue;
    if (device.isRunning && next < std::size(inputs)) running.push_back(inputs[next]);
    // Idle inputs count too. If only kOtherMic runs, the first input moves next to 1 without being
    // listed, and the second yields inputs[1], which is 3.
    ++next;
  }
  return running;
}

TEST(ServerMirror, CountsOnlyUncorkedOwnedLinkedStreamsOfAnInputThatAreNotLevelMeters) {
  // The first case is the one that counts; each other case changes a single field of it, so a
  // failure points at one rule.
  const struct {
    const char* name;
    RecordingState recording;
    bool expected;
  } kCases[] = {
      {"records", {.client = kClient, .source = kMic}, true},
      {"corked", {.client = kClient, .source = kMic, .isCorked = true}, false},
      {"level meter", {.client = kClient, .source = kMic, .isLevelMeter = true}, false},
      {"monitor source", {.client = kClient, .source = kMonitor}, false},
      {"source unknown", {.client = kClient, .source = 99}, false},
      {"not linked", {.client = kClient, .source = std::nullopt}, false},
      {"another client's", {.client = kClient + 1, .source = kMic}, false},
      {"the server's own (loopback)", {.client = std::nullopt, .source = kMic}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh mirror for each case matters: a stream that counted in the case before could
    // otherwise be held for a grace and make this one look as if it records.
    ServerMirror mirror = makeMirror();
    mirror.updateRecording(kStream, c.recording);
    const auto snapshot = mirror.takeSnapshot(kStart);
    EXPECT_EQ(onlyProcess(*snapshot).isRunningInput, c.expected);
    // The source runs exactly when a stream on it counts, whatever else the server has on it.
    EXPECT_EQ(readRunningSources(*snapshot),
              c.expected ? std::vector<ServerIndex>{kMic} : std::vector<ServerIndex>{});
  }
}

TEST(ServerMirror, RunsEachSourceThatACountedStreamIsOnAndNoOther) {
  ServerMirror mirror = makeMirror();
  mirror.updateClient(kClient + 1, {.applicationId = "org.example.Other"}, kAppeared);
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  mirror.updateRecording(kStream + 1, {.client = kClient + 1, .source = kOtherMic});
  // This stream is corked from its first update, so it has never counted and there is nothing to
  // hold. It shares kOtherMic with a counted stream, which hides it until that stream is gone.
  mirror.updateRecording(kStream + 2, {.client = kClient, .source = kOtherMic, .isCorked = true});
  EXPECT_EQ(readRunningSources(*mirror.takeSnapshot(kStart)),
            (std::vector<ServerIndex>{kMic, kOtherMic}));
  mirror.removeRecording(kStream + 1);
  // The client has to go as well. Had only its stream been removed while recording, the mirror
  // would hold it for the replacement grace and kOtherMic would still run in the next snapshot.
  mirror.removeClient(kClient + 1);
  EXPECT_EQ(readRunningSources(*mirror.takeSnapshot(kStart)), std::vector<ServerIndex>{kMic})
      << "a corked stream keeps no source running";
}

// A move between sources reaches the mirror in two updates: on PulseAudio the stream is first
// unlinked; on PipeWire's pulse server it reads corked, with or without its new source.
TEST(ServerMirror, KeepsAStreamBeingMovedOnItsSourceForTheGraceOnly) {
  // Each entry is the first of the two updates, the one after which the stream no longer counts by
  // itself. What marks it as a move is that the source changes in the same update, whether or not
  // a cork comes with it.
  const struct {
    const char* name;
    RecordingState moving;
  } kMoves[] = {
      {"unlinked", {.client = kClient, .source = std::nullopt}},
      {"unlinked and corked", {.client = kClient, .source = std::nullopt, .isCorked = true}},
      {"corked on its new source", {.client = kClient, .source = kOtherMic, .isCorked = true}},
  };
  // The grace is a half-open span: the stream is held from 0 up to but not including kRelinkGrace,
  // so both sides of the end are tried.
  const struct {
    const char* name;
    Nanoseconds movingFor;
    bool isCounted;
  } kMoments[] = {
      {"just moved", 0, true},
      {"a nanosecond before the grace ends", live::kRelinkGrace - 1, true},
      {"when it ends", live::kRelinkGrace, false},
      {"long after", 10 * live::kRelinkGrace, false},
  };
  for (const auto& move : kMoves) {
    for (const auto& moment : kMoments) {
      SCOPED_TRACE(std::string(move.name) + ", " + moment.name);
      ServerMirror mirror = makeMirror();
      mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
      // The stream has to be recording before it moves, since only a stream that counted is held.
      // The assertion stops the case early if this start is missing.
      ASSERT_TRUE(onlyProcess(*mirror.takeSnapshot(kStart)).isRunningInput);
      mirror.updateRecording(kStream, move.moving);
      // Updates carry no time, so the grace starts at the first snapshot after the change. Taking
      // it at kStart fixes the end at kStart + kRelinkGrace, which the next line checks.
      ASSERT_TRUE(onlyProcess(*mirror.takeSnapshot(kStart)).isRunningInput);
      EXPECT_EQ(mirror.readNextExpiry(), kStart + live::kRelinkGrace);

      // The mirror gets no update in between: time alone ends the hold. A caller therefore has to
      // take another snapshot when readNextExpiry says so, or the stream would go on showing as
      // recording.
      const auto later = mirror.takeSnapshot(kStart + moment.movingFor);
      EXPECT_EQ(onlyProcess(*later).isRunningInput, moment.isCounted);
      EXPECT_EQ(readRunningSources(*later),
                moment.isCounted ? std::vector<ServerIndex>{kMic} : std::vector<ServerIndex>{})
          << "the stream's last source runs while the stream is held on it";
      // Once the hold has ended there is nothing left to wait for, so no expiry is given, not one
      // in the past.
      EXPECT_EQ(mirror.readNextExpiry().has_value(), moment.isCounted);
    }
  }
}

// A cork together with a new source is a move and is held; a cork on the source the stream is
// already on is a pause and ends at once.
TEST(ServerMirror, TellsAMoveThatCorksFromAPause) {
  ServerMirror mirror = makeMirror();
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  mirror.takeSnapshot(kStart);
  mirror.updateRecording(kStream, {.client = kClient, .source = kOtherMic, .isCorked = true});
  // Set against the update just before it, this one shows no change of source and would look like
  // a pause. The mirror has to remember that the move is still under way.
  mirror.updateRecording(kStream, {.client = kClient, .source = kOtherMic, .isCorked = true});
  EXPECT_TRUE(onlyProcess(*mirror.takeSnapshot(kStart + 1)).isRunningInput)
      << "a second update of the same move keeps it a move";
  // The second half of the move. Now kOtherMic runs and kMic doesn't, because the stream counts by
  // itself again and is no longer held on its last source.
  mirror.updateRecording(kStream, {.client = kClient, .source = kOtherMic});
  EXPECT_EQ(readRunningSources(*mirror.takeSnapshot(kStart + 2)),
            std::vector<ServerIndex>{kOtherMic});
  // Uncorked on its new source, the move is over: a cork now is a pause.
  mirror.updateRecording(kStream, {.client = kClient, .source = kOtherMic, .isCorked = true});
  // Only a nanosecond has passed since the last snapshot, so a hold would still be in force;
  // reading false shows that none was started.
  EXPECT_FALSE(onlyProcess(*mirror.takeSnapshot(kStart + 3)).isRunningInput);
}

TEST(ServerMirror, ARelinkWithinTheGraceChangesNothingButTheSource) {
  ServerMirror mirror = makeMirror();
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  const auto before = mirror.takeSnapshot(kStart);
  mirror.updateRecording(kStream, {.client = kClient, .source = std::nullopt});
  // The first snapshot after the unlink, so the grace runs from kStart + 1000. Listeners are told
  // nothing, because both the process and kMic still read as running.
  const auto unlinked = mirror.takeSnapshot(kStart + 1000);
  EXPECT_TRUE(live::listChanges(*before, *unlinked).empty());
  mirror.updateRecording(kStream, {.client = kClient, .source = kOtherMic});
  const auto moved = mirror.takeSnapshot(kStart + 2000);
  EXPECT_TRUE(onlyProcess(*moved).isRunningInput);
  EXPECT_EQ(readRunningSources(*moved), std::vector<ServerIndex>{kOtherMic});
  // Linking again drops the hold together with its expiry, well before the grace would have run
  // out.
  EXPECT_FALSE(mirror.readNextExpiry().has_value());
  // Unlinked again later, the stream gets a whole grace anew.
  mirror.updateRecording(kStream, {.client = kClient, .source = std::nullopt});
  // Five graces on, a start left over from the first unlink would have expired long ago. That the
  // stream is still held here, and up to the last nanosecond of a grace counted from this
  // snapshot, shows that the start was set anew.
  const Nanoseconds second = kStart + 5 * live::kRelinkGrace;
  EXPECT_TRUE(onlyProcess(*mirror.takeSnapshot(second)).isRunningInput);
  EXPECT_TRUE(onlyProcess(*mirror.takeSnapshot(second + live::kRelinkGrace - 1)).isRunningInput);
}

TEST(ServerMirror, EndsAtOnceWhenAnUnlinkedStreamStopsForAnyOtherReason) {
  // Each case brings a second event while the hold is already running. The lambdas capture
  // nothing, so they convert to plain function pointers and act only on the mirror passed in.
  const struct {
    const char* name;
    void (*stop)(ServerMirror&);
  } kCases[] = {
      {"corked",
       [](ServerMirror& mirror) {
         // The cork comes in an update of its own, after the unlink, and the source doesn't change
         // with it, so it reads as a pause. Had the unlink and the cork come in one update, it
         // would be a move and be held.
         mirror.updateRecording(kStream,
                                {.client = kClient, .source = std::nullopt, .isCorked = true});
       }},
      {"its client gone", [](ServerMirror& mirror) { mirror.removeClient(kClient); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerMirror mirror = makeMirror();
    mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
    mirror.takeSnapshot(kStart);
    mirror.updateRecording(kStream, {.client = kClient, .source = std::nullopt});
    // Starts the grace, so that what follows interrupts a hold in progress.
    mirror.takeSnapshot(kStart);
    c.stop(mirror);
    const auto stopped = mirror.takeSnapshot(kStart + 1);
    // A loop and not onlyProcess, because in the case where the client has gone the snapshot has
    // no process left.
    for (const auto& [id, process] : stopped->processes) EXPECT_FALSE(process.isRunningInput);
    EXPECT_EQ(readRunningSources(*stopped), std::vector<ServerIndex>{});
    // Without its client the snapshot has no process to look at, so the follow-up is made only for
    // the corked stream.
    if (std::string_view(c.name) != "its client gone") {
      // Uncorked and linked again, it is a new start, not the end of a grace.
      mirror.updateRecording(kStream, {.client = kClient, .source = std::nullopt});
      // The stream is unlinked and uncorked, just as it was while held, yet it isn't held again:
      // it wasn't recording right before this update.
      EXPECT_FALSE(onlyProcess(*mirror.takeSnapshot(kStart + 2)).isRunningInput);
    }
  }
}

// ALSA's pulse plugin makes its stream anew each time a program prepares the device, and some
// programs prepare twice as they start: the stream goes, its client stays, a new one follows.
// A stream that goes while it records, its client staying, is held for the replacement grace;
// once a new stream of the client's is there (not recording yet), for the relink grace.
TEST(ServerMirror, KeepsTheClientOfAStreamThatGoesWhileItRecordsForTheGraceOnly) {
  const struct {
    const char* name;
    bool hasReplacement;
    Nanoseconds grace;
  } kCases[] = {
      {"nothing replaces it", false, live::kReplacementGrace},
      {"a new stream that is not linked yet", true, live::kRelinkGrace},
  };
  for (const auto& c : kCases) {
    // Declared inside the loop because the moments depend on the case's own grace.
    const struct {
      const char* name;
      Nanoseconds goneFor;
      bool isCounted;
    } kMoments[] = {
        {"just gone", 0, true},
        {"a nanosecond before the grace ends", c.grace - 1, true},
        {"when it ends", c.grace, false},
    };
    for (const auto& moment : kMoments) {
      SCOPED_TRACE(std::string(c.name) + ", " + moment.name);
      ServerMirror mirror = makeMirror();
      // The stream alone names the application; the name must not change while it is held.
      mirror.updateClient(kClient, {.binary = "python3"}, kAppeared);
      mirror.updateRecording(
          kStream, {.client = kClient, .source = kMic, .identity = {.applicationId = "x"}});
      const auto before = mirror.takeSnapshot(kStart);
      // The removal and any replacement both reach the mirror before the next snapshot, and that
      // snapshot then settles which grace applies.
      mirror.removeRecording(kStream);
      if (c.hasReplacement) {
        // The new stream doesn't count yet: it has no source and is corked. Its presence alone
        // swaps the replacement grace for the relink grace. It declares no identity, which decides
        // the name once the hold ends.
        mirror.updateRecording(kStream + 1,
                               {.client = kClient, .source = std::nullopt, .isCorked = true});
      }
      const auto gone = mirror.takeSnapshot(kStart + 1);
      EXPECT_TRUE(live::listChanges(*before, *gone).empty());
      // The hold starts at the snapshot that first saw the stream gone, kStart + 1, and not at the
      // last one in which it recorded.
      EXPECT_EQ(mirror.readNextExpiry(), kStart + 1 + c.grace);

      // After the grace the name depends on what the client has left. With no stream it keeps its
      // last name, "x"; with the new stream, which declares nothing, it is named again from its
      // own binary, "python3".
      const auto later = mirror.takeSnapshot(kStart + 1 + moment.goneFor);
      EXPECT_EQ(onlyProcess(*later).isRunningInput, moment.isCounted);
      // Named by the stream that went while it was held, then by what the client has.
      EXPECT_EQ(onlyProcess(*later).bundleId,
                moment.isCounted || !c.hasReplacement ? "x" : "python3");
      EXPECT_EQ(readRunningSources(*later),
                moment.isCounted ? std::vector<ServerIndex>{kMic} : std::vector<ServerIndex>{});
      EXPECT_EQ(mirror.readNextExpiry().has_value(), moment.isCounted);
    }
  }
}

// A stream the client had before, paused, or a level meter of its, is no replacement.
TEST(ServerMirror, TakesOnlyAStreamMadeAfterTheOneThatWentForItsReplacement) {
  const struct {
    const char* name;
    ServerIndex index;
    RecordingState state;
  } kCases[] = {
      {"a paused stream it had before",
       kStream - 1,
       {.client = kClient, .source = kMic, .isCorked = true}},
      {"a new level meter", kStream + 1, {.client = kClient, .source = kMic, .isLevelMeter = true}},
      {"a new stream of another client's",
       kStream + 1,
       {.client = kClient + 1, .source = std::nullopt, .isCorked = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerMirror mirror = makeMirror();
    mirror.updateClient(kClient + 1, {}, kAppeared);
    // A stream with a lower index is put in before kStream so that it is already there when
    // kStream goes; the others come only after the removal, as a real replacement would.
    if (c.index < kStream) mirror.updateRecording(c.index, c.state);
    mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
    mirror.takeSnapshot(kStart);
    mirror.removeRecording(kStream);
    if (c.index > kStream) mirror.updateRecording(c.index, c.state);
    mirror.takeSnapshot(kStart + 1);
    // The expiry tells which grace was picked. A stream taken for the replacement would have given
    // kStart + 1 + kRelinkGrace instead.
    EXPECT_EQ(mirror.readNextExpiry(), kStart + 1 + live::kReplacementGrace);
  }
}

TEST(ServerMirror, AReplacingStreamWithinTheGraceChangesNothing) {
  ServerMirror mirror = makeMirror();
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  const auto before = mirror.takeSnapshot(kStart);
  mirror.removeRecording(kStream);
  // Starts the hold before anything has replaced the stream, so the replacement arrives in the
  // middle of it.
  mirror.takeSnapshot(kStart + 1);
  // On PipeWire's pulse server the new stream shows unlinked and corked first, under the index
  // the old one had.
  mirror.updateRecording(kStream, {.client = kClient, .source = std::nullopt, .isCorked = true});
  EXPECT_TRUE(live::listChanges(*before, *mirror.takeSnapshot(kStart + 2)).empty());
  // The new stream now counts by itself and takes over from the held one. As it is on the same
  // source, neither the process nor the device changes, and nothing is announced.
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  const auto replaced = mirror.takeSnapshot(kStart + 3);
  EXPECT_TRUE(live::listChanges(*before, *replaced).empty());
  EXPECT_FALSE(mirror.readNextExpiry().has_value()) << "the stream that went holds nothing now";
  // No update came since, and a relink grace would have ended by now, so it is the new stream
  // itself that counts.
  EXPECT_TRUE(onlyProcess(*mirror.takeSnapshot(kStart + 2 * live::kRelinkGrace)).isRunningInput);
}

TEST(ServerMirror, EndsAtOnceWhenAStreamGoesAfterAPauseWithItsClientOrBeforeItsChangeIsRead) {
  // In each case both steps happen between two snapshots, so the mirror has to judge by the
  // updates themselves. Comparing snapshots would show only a recording stream that is gone, which
  // is just what is otherwise held.
  const struct {
    const char* name;
    void (*stop)(ServerMirror&);
  } kCases[] = {
      {"corked, then gone",
       [](ServerMirror& mirror) {
         // The source stays the same, so this is a pause and not a move; when the stream is
         // removed, it no longer counts.
         mirror.updateRecording(kStream, {.client = kClient, .source = kMic, .isCorked = true});
         mirror.removeRecording(kStream);
       }},
      {"gone with its client",
       [](ServerMirror& mirror) {
         // The stream goes first, which alone would have it held. The client's removal then has to
         // undo that, as no replacement can come from a client that is gone.
         mirror.removeRecording(kStream);
         mirror.removeClient(kClient);
       }},
      // A client that waits for its cork to complete closes its stream within a round trip:
      // the mirror may learn of the change and of the end before it can read the change.
      {"gone before an announced change was read",
       [](ServerMirror& mirror) {
         // Says that a change was announced whose content isn't known yet. As it might have been a
         // cork, a removal before the matching update is taken as a stop and not held.
         mirror.expectRecordingUpdate(kStream);
         mirror.removeRecording(kStream);
       }},
      {"a level meter, gone",
       [](ServerMirror& mirror) {
         // The stream stops counting as it becomes a level meter, so its removal ends nothing that
         // was recording.
         mirror.updateRecording(kStream, {.client = kClient, .source = kMic, .isLevelMeter = true});
         mirror.removeRecording(kStream);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerMirror mirror = makeMirror();
    mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
    ASSERT_EQ(readRunningSources(*mirror.takeSnapshot(kStart)), std::vector<ServerIndex>{kMic});
    c.stop(mirror);
    const auto stopped = mirror.takeSnapshot(kStart + 1);
    for (const auto& [id, process] : stopped->processes) EXPECT_FALSE(process.isRunningInput);
    EXPECT_EQ(readRunningSources(*stopped), std::vector<ServerIndex>{});
    // Also rules out a hold that the snapshot hides but that would still wake the caller later.
    EXPECT_FALSE(mirror.readNextExpiry().has_value());
  }
}

TEST(ServerMirror, HoldsAStreamThatGoesOnceItsAnnouncedChangesWereRead) {
  ServerMirror mirror = makeMirror();
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  mirror.takeSnapshot(kStart);
  // Two changes announced, both read back (a volume change, say): the stream still records.
  mirror.expectRecordingUpdate(kStream);
  // Each announcement is matched by an update of its own below, so none is outstanding when the
  // stream is removed. It is then held as if nothing had been announced.
  mirror.expectRecordingUpdate(kStream);
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  mirror.takeSnapshot(kStart + 1);
  mirror.removeRecording(kStream);
  EXPECT_TRUE(onlyProcess(*mirror.takeSnapshot(kStart + 2)).isRunningInput);
}

TEST(ServerMirror, NeverHoldsAStreamThatWasNeverLinked) {
  // PipeWire's pulse server shows a new stream unlinked (and corked) before it links it.
  ServerMirror mirror = makeMirror();
  // Uncorked, so the missing source is the only thing that keeps it from counting. With no earlier
  // source to hold it on, no grace begins.
  mirror.updateRecording(kStream, {.client = kClient, .source = std::nullopt});
  EXPECT_FALSE(onlyProcess(*mirror.takeSnapshot(kStart)).isRunningInput);
  EXPECT_FALSE(mirror.readNextExpiry().has_value());
}

TEST(ServerMirror, TakesTheMostTrustedIdentifierFromTheClientBeforeItsStreams) {
  // From first to last: a portal ID from the client or the stream, the client's application ID,
  // the stream's application ID, the client's binary, and an empty name if there is nothing. In
  // the positional initialisers the portal ID comes first, the application ID third and the binary
  // fourth.
  const struct {
    const char* name;
    Identity client;
    Identity stream;
    std::string expected;
  } kCases[] = {
      {"portal wins", {"org.portal.App", "", "org.example.App", "app"}, {}, "org.portal.App"},
      {"stream's portal beats client's id",
       {"", "", "org.example.App", "app"},
       {.portalAppId = "org.portal.App"},
       "org.portal.App"},
      {"client's id before stream's",
       {"", "", "org.client.App", ""},
       {.applicationId = "org.stream.App"},
       "org.client.App"},
      {"stream's id before client's binary",
       {"", "", "", "app"},
       {.applicationId = "org.stream.App"},
       "org.stream.App"},
      {"binary last", {"", "", "", "app"}, {}, "app"},
      {"none", {}, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerMirror mirror(namer);
    mirror.updateSource(kMic, false);
    mirror.updateClient(kClient, c.client, kAppeared);
    // The stream has to record even where it declares nothing, since a client without a recording
    // stream isn't named at all.
    mirror.updateRecording(kStream, {.client = kClient, .source = kMic, .identity = c.stream});
    EXPECT_EQ(onlyProcess(*mirror.takeSnapshot(kStart)).bundleId, c.expected);
  }
}

// The namer is asked when a client first has a recording stream, with what it declares (its pid
// from the client, else a stream) and when the mirror first saw it; again only when that changes.
// A client without one is never named, and one that pauses keeps its name.
TEST(ServerMirror, NamesAClientOnceWhileWhatItDeclaresStays) {
  // A namer of its own, so that requests holds only what this mirror asked.
  testing::DeclaredNamer counted;
  ServerMirror mirror(counted);
  mirror.updateSource(kMic, false);
  mirror.updateClient(kClient, {.applicationId = "org.example.App", .binary = "pacat"}, kAppeared);
  // The same facts with a later time. The first sighting has to stand, which the check of
  // appearedAt below confirms: kAppeared, not kAppeared + 5.
  mirror.updateClient(kClient, {.applicationId = "org.example.App", .binary = "pacat"},
                      kAppeared + 5);
  mirror.updateClient(kClient + 1, {.applicationId = "org.example.Idle"}, kAppeared);
  mirror.takeSnapshot(kStart);
  EXPECT_TRUE(counted.requests.empty()) << "no recording stream yet";

  // Only the stream gives a process ID, so finding "1234" in the request shows that it was filled
  // in from there. The other fields match the client's.
  const Identity declared = {
      .applicationId = "org.example.App", .binary = "pacat", .processId = "1234"};
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic, .identity = declared});
  mirror.takeSnapshot(kStart + 1);
  // A second recording stream that adds no new fact, so it must not cause another request.
  mirror.updateRecording(kStream + 1,
                         {.client = kClient, .source = kMic, .identity = {.processId = "1234"}});
  mirror.takeSnapshot(kStart + 2);
  // Stops the test if there is no request, because front() on an empty vector is undefined.
  ASSERT_EQ(counted.requests.size(), 1u);
  const naming::ClientFacts& facts = counted.requests.front();
  EXPECT_EQ(facts.declared, (naming::DeclaredIdentity{.id = "org.example.App", .binary = "pacat"}));
  EXPECT_EQ(facts.declaredProcessId, "1234");
  EXPECT_FALSE(facts.isNative);
  EXPECT_EQ(facts.connectedProcessId, "");
  EXPECT_EQ(facts.appearedAt, kAppeared);

  // The new ID replaces what was declared, so the namer is asked again, though still with the time
  // the client first appeared and not kAppeared + 9.
  mirror.updateClient(kClient, {.applicationId = "org.example.Renamed"}, kAppeared + 9);
  const auto renamed = mirror.takeSnapshot(kStart + 3);
  ASSERT_EQ(counted.requests.size(), 2u);
  EXPECT_EQ(counted.requests.back().appearedAt, kAppeared);

  mirror.updateRecording(
      kStream, {.client = kClient, .source = kMic, .isCorked = true, .identity = declared});
  mirror.updateRecording(
      kStream + 1,
      {.client = kClient, .source = kMic, .isCorked = true, .identity = {.processId = "1234"}});
  const auto paused = mirror.takeSnapshot(kStart + 4);
  EXPECT_EQ(counted.requests.size(), 2u);
  for (const auto& [id, process] : paused->processes) {
    EXPECT_FALSE(process.isRunningInput);
    // The renamed client was added before the idle one and so has the lowest ID, which finds it
    // again in the later snapshot.
    if (id == renamed->processes.begin()->first) {
      EXPECT_EQ(process.bundleId, "org.example.Renamed");
    } else {
      EXPECT_EQ(process.bundleId, "") << "never named";
    }
  }
}

TEST(ServerMirror, KeepsIdsWhileObjectsLastAndNeverReusesThem) {
  ServerMirror mirror = makeMirror();
  // Set before the client itself is known, so there is no moment at which our own connection would
  // show as a process.
  mirror.setOwnClient(kClient + 1);
  mirror.updateClient(kClient + 1, {.applicationId = "org.audio-input-monitor"}, kAppeared);
  mirror.updateSink(kMic, false);  // a sink may share its index with a source
  const auto first = mirror.takeSnapshot(kStart);
  ASSERT_EQ(first->devices.size(), 3u) << "the sink and the sources, not the monitor";
  ASSERT_EQ(first->processes.size(), 1u) << "not our own connection";

  // An update of a known client changes what it declares but not which object it is, so its ID
  // stays.
  mirror.updateClient(kClient, {.applicationId = "org.example.Renamed"}, kAppeared);
  const auto renamed = mirror.takeSnapshot(kStart);
  EXPECT_EQ(renamed->processes.begin()->first, first->processes.begin()->first);

  // Both steps come between two snapshots and use the same server index. The client still has to
  // get a new ID, so the mirror can't tell objects apart by index alone.
  mirror.removeClient(kClient);
  mirror.updateClient(kClient, {.applicationId = "org.example.App"}, kAppeared);
  const auto returned = mirror.takeSnapshot(kStart);
  EXPECT_NE(returned->processes.begin()->first, first->processes.begin()->first);
}

TEST(ServerSnapshot, AnswersReadsWithTheServiceStatuses) {
  // The mirror is a temporary that is gone after this statement; the snapshot stands by itself.
  const auto snapshot = makeMirror().takeSnapshot(kStart);
  const AudioObjectID mic = snapshot->devices.begin()->first;
  const AudioObjectID process = snapshot->processes.begin()->first;
  // Sizes are in bytes. Two inputs with IDs of 4 bytes make a list of 8, though 12 are offered. A
  // list gives as many whole IDs as fit, so 3 bytes get none and still succeed, while a single
  // value that doesn't fit is an error. Failed reads leave the size as it was passed in.
  const struct {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::uint32_t capacity;
    OSStatus status;
    std::uint32_t written;
  } kCases[] = {
      {"device list", kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 12, 0, 8},
      {"list into no room", kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices), 3, 0,
       0},
      {"running", mic, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 4, 0, 4},
      {"running, too small", mic, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 2,
       kAudioHardwareBadPropertySizeError, 2},
      {"identifier, too small", process, address(kAudioProcessPropertyBundleID), 4,
       kAudioHardwareBadPropertySizeError, 4},
      {"process property of a device", mic, address(kAudioProcessPropertyIsRunningInput), 4,
       kAudioHardwareUnknownPropertyError, 4},
      {"device property of the system", kAudioObjectSystemObject,
       address(kAudioDevicePropertyDeviceIsRunningSomewhere), 4, kAudioHardwareUnknownPropertyError,
       4},
      {"no such object", 999999, address(kAudioDevicePropertyDeviceIsRunningSomewhere), 4,
       kAudioHardwareBadObjectError, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // At 16 bytes, larger than any capacity in the table, so even a read that ignored its limit by
    // a little would stay inside it.
    std::uint32_t buffer[4] = {};
    // Goes in as the room available and comes back as the bytes written, so it is set anew for
    // each case.
    std::uint32_t size = c.capacity;
    EXPECT_EQ(snapshot->readData(c.object, c.address, size, buffer), c.status);
    EXPECT_EQ(size, c.written);
  }
  // A list that emptied between the reads of its size and of its data.
  std::uint32_t buffer[4] = {};
  std::uint32_t size = sizeof(buffer);
  EXPECT_EQ(ServerSnapshot{}.readData(kAudioObjectSystemObject,
                                      address(kAudioHardwarePropertyDevices), size, buffer),
            0);
  EXPECT_EQ(size, 0u);
  // The two sizes start at the opposite of what is expected, 0 for input and 1 for output, so
  // neither check can pass unless readSize wrote its answer.
  std::uint32_t inputSize = 0;
  std::uint32_t outputSize = 1;
  EXPECT_EQ(
      snapshot->readSize(mic, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput),
                         inputSize),
      0);
  EXPECT_EQ(
      snapshot->readSize(mic, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput),
                         outputSize),
      0);
  EXPECT_GT(inputSize, 0u);
  EXPECT_EQ(outputSize, 0u);
}

TEST(ServerSnapshot, HandsOutTheIdentifierOrANullReference) {
  ServerMirror mirror = makeMirror();
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  // Declares nothing and has no stream, so its identifier is empty and must be handed out as a
  // null reference, not as an empty string.
  mirror.updateClient(kClient + 1, {}, kAppeared);
  const auto snapshot = mirror.takeSnapshot(kStart);
  std::vector<std::string> read;
  for (const auto& [id, process] : snapshot->processes) {
    // Fills the variable with a value that isn't null, so a null found later must have been
    // written by the read. The string is released at once, as the read overwrites the reference;
    // its old value must not be used after that.
    AudioStringRef string = createAudioString("sentinel");
    releaseAudioString(string);
    std::uint32_t size = sizeof(string);
    ASSERT_EQ(snapshot->readData(id, address(kAudioProcessPropertyBundleID), size, &string), 0);
    EXPECT_EQ(size, sizeof(string));
    read.push_back(string == nullptr ? "null" : std::string(readAudioStringText(string)));
    // The caller owns the reference it was given and releases it, after the text has been copied
    // into read.
    releaseAudioString(string);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"org.example.App", "null"}));
}

TEST(ListChanges, AnnouncesWhatChangedAndNothingElse) {
  ServerMirror mirror = makeMirror();
  // Corked, so the stream is there but doesn't count, and uncorking it is the only difference in
  // the first comparison.
  mirror.updateRecording(kStream, {.client = kClient, .source = kMic, .isCorked = true});
  const auto before = mirror.takeSnapshot(kStart);
  const AudioObjectID mic = before->devices.begin()->first;
  const AudioObjectID process = before->processes.begin()->first;

  EXPECT_TRUE(listChanges(*before, *mirror.takeSnapshot(kStart)).empty()) << "a spurious event";

  mirror.updateRecording(kStream, {.client = kClient, .source = kMic});
  const auto recording = mirror.takeSnapshot(kStart);
  // Vectors compare in order, so the sequence is checked too: devices before processes, and each
  // list before its members. The process list is announced although the same process is still in
  // it, because that process began to record.
  EXPECT_EQ(listChanges(*before, *recording),
            (std::vector<PropertyChange>{
                {mic, kAudioDevicePropertyDeviceIsRunningSomewhere},
                {kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList},
                {process, kAudioProcessPropertyIsRunningInput}}));

  // The stream still names kMic, which the mirror no longer knows, so it stops counting at once
  // and gets no grace. The removed device still gets its own change, so a listener on it learns
  // that it stopped.
  mirror.removeSource(kMic);
  EXPECT_EQ(listChanges(*recording, *mirror.takeSnapshot(kStart)),
            (std::vector<PropertyChange>{
                {kAudioObjectSystemObject, kAudioHardwarePropertyDevices},
                {mic, kAudioDevicePropertyDeviceIsRunningSomewhere},
                {kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList},
                {process, kAudioProcessPropertyIsRunningInput}}))
      << "a running device that goes away stops running, and so does what recorded from it";

  // An empty snapshot stands for the lost server. Here the process itself is gone, so only the
  // process list is announced, unlike the device, whose stop is announced on the device as well.
  EXPECT_EQ(listChanges(*recording, ServerSnapshot{}),
            (std::vector<PropertyChange>{
                {kAudioObjectSystemObject, kAudioHardwarePropertyDevices},
                {mic, kAudioDevicePropertyDeviceIsRunningSomewhere},
                {kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList}}))
      << "the server went away";
}

}  // namespace
}  // namespace aim::pulse
