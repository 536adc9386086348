/*
 * Checks how a list of inputs becomes one line of JSON, and when report() writes that line, holds
 * it back or drops it. The formatting tests compare exact bytes. The reporting tests call report()
 * with one list after another, drive a ManualOutput by hand and compare what takeLines() returns
 * with what a parent should have read. The ReportLine carries its memory of earlier lists from
 * call to call, so the order of the calls is what each of these tests is about.
 */
#include "frame/report.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "frame/manual_output.h"

namespace aim {
namespace {

using namespace std::string_literals;

TEST(FormatReportLine, WritesExactBytes) {
  static const struct {
    // An entry with an embedded NUL needs the s suffix, since a plain literal would end at the NUL
    // and lose the rest.
    InputList inputs;
    std::string_view expected;
  } cases[] = {
      {{}, "{\"inputs\":[]}\n"},
      {{"com.example.App"}, "{\"inputs\":[\"com.example.App\"]}\n"},
      {{"A", "B"}, "{\"inputs\":[\"A\",\"B\"]}\n"},
      {{"org/app"}, "{\"inputs\":[\"org\\/app\"]}\n"},
      {{"say \"hi\""}, "{\"inputs\":[\"say \\\"hi\\\"\"]}\n"},
      {{"back\\slash"}, "{\"inputs\":[\"back\\\\slash\"]}\n"},
      {{"\b\f\n\r\t"}, "{\"inputs\":[\"\\b\\f\\n\\r\\t\"]}\n"},
      {{"\x01\x1f\x1b"}, "{\"inputs\":[\"\\u0001\\u001f\\u001b\"]}\n"},
      {{"nul\0inside"s}, "{\"inputs\":[\"nul\\u0000inside\"]}\n"},
      {{"del\x7f"}, "{\"inputs\":[\"del\x7f\"]}\n"},
      {{"café", "日本語", "🎤"}, "{\"inputs\":[\"café\",\"日本語\",\"🎤\"]}\n"},
      {{"line\u2028sep"}, "{\"inputs\":[\"line\u2028sep\"]}\n"},
      {{"e\u0301", "\u00e9"}, "{\"inputs\":[\"e\u0301\",\"\u00e9\"]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A refusal fails here too, because an empty optional never equals a string.
    EXPECT_EQ(formatReportLine(c.inputs), std::string(c.expected));
  }
}

// One bad entry refuses the whole list, valid entries included. The byte \xff occurs nowhere in
// UTF-8, and \xc3 alone is a two-byte sequence cut short.
TEST(FormatReportLine, RefusesTextThatIsNotUtf8) {
  EXPECT_EQ(formatReportLine({"ok", "bad\xff"}), std::nullopt);
  EXPECT_EQ(formatReportLine({"\xc3"}), std::nullopt);
}

using Lines = std::vector<std::string>;

// Dereferences without a check, so it must be given valid UTF-8 only.
std::string lineOf(const InputList& inputs) { return *formatReportLine(inputs); }

class ReportTest : public ::testing::Test {
 protected:
  // Must stay declared before line, which is initialized from it.
  ManualOutput output;
  ReportLine line{.output = output};
};

// Having reported nothing yet differs from having reported an empty list; otherwise this first
// call would count as a repeat.
TEST_F(ReportTest, FirstCallWritesEvenAnEmptyList) {
  report(line, {});
  EXPECT_EQ(output.takeLines(), (Lines{"{\"inputs\":[]}\n"}));
}

TEST_F(ReportTest, EqualListsInARowWriteOneLine) {
  report(line, {"a"});
  report(line, {"a"});
  EXPECT_EQ(output.takeLines(), (Lines{"{\"inputs\":[\"a\"]}\n"}));
}

// The third list is compared with {"a", "b"}, not with the equal list before that, so it is
// written again.
TEST_F(ReportTest, OnlyTheLastListWrittenIsRemembered) {
  report(line, {"a"});
  report(line, {"a", "b"});
  report(line, {"a"});
  EXPECT_EQ(output.takeLines().size(), 3u);
}

TEST_F(ReportTest, OrderTakesPartInTheComparison) {
  report(line, {"a", "b"});
  report(line, {"b", "a"});
  EXPECT_EQ(output.takeLines().size(), 2u);
}

TEST_F(ReportTest, CanonicallyEquivalentListsAreEqual) {
  report(line, {"caf\u00e9"});
  report(line, {"cafe\u0301"});
  EXPECT_EQ(output.takeLines(), (Lines{"{\"inputs\":[\"caf\u00e9\"]}\n"}));
}

// The refused list leaves {"a"} as the one remembered: the third call is a repeat and writes
// nothing, and four calls give two lines.
TEST_F(ReportTest, AListThatCannotBeWrittenIsNotRemembered) {
  report(line, {"a"});
  report(line, {"bad\xff"});
  report(line, {"a"});
  report(line, {});
  EXPECT_EQ(output.takeLines(), (Lines{lineOf({"a"}), lineOf({})}));
}

// What the parent reads when it stops reading for a while and then reads again: each change
// at most once, never the same list twice in a row, and the present state last.
TEST_F(ReportTest, AParentThatStopsReadingGetsTheNewestLineAndNoRepeat) {
  // One step: '=' reports the list; the others act on the output: 's' stops reading, 'b' begins
  // the waiting line, 'r' resumes reading.
  struct Step {
    char action;
    // Left out by the steps that act on the output; with '=' an empty list is a real report of no
    // inputs.
    InputList inputs = {};
  };
  static const struct {
    const char* name;
    std::vector<Step> steps;
    // With "a" read and "b" begun, "b" can no longer be withdrawn; a waiting "c" is then replaced
    // by "a", which differs from "b", so the parent reads a, b, a.
    Lines expected;
  } cases[] = {
      {"only the newest waits",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'=', {"c"}}, {'=', {"d"}}, {'r'}},
       {lineOf({"a"}), lineOf({"d"})}},
      {"the first line waits too", {{'s'}, {'=', {"a"}}, {'=', {}}, {'r'}}, {lineOf({})}},
      {"back to the last line taken withdraws the waiting one",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'=', {"a"}}, {'r'}},
       {lineOf({"a"})}},
      {"back up to canonical equivalence",
       {{'=', {"caf\u00e9"}}, {'s'}, {'=', {"b"}}, {'=', {"cafe\u0301"}}, {'r'}},
       {lineOf({"caf\u00e9"})}},
      {"a line begun is finished, then the present follows",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'b'}, {'=', {"a"}}, {'r'}},
       {lineOf({"a"}), lineOf({"b"}), lineOf({"a"})}},
      {"behind a line begun, only the newest waits",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'b'}, {'=', {"c"}}, {'=', {"d"}}, {'r'}},
       {lineOf({"a"}), lineOf({"b"}), lineOf({"d"})}},
      {"back to the line begun withdraws the waiting one",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'b'}, {'=', {"c"}}, {'=', {"b"}}, {'r'}},
       {lineOf({"a"}), lineOf({"b"})}},
      {"back to the line written before the one begun",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'b'}, {'=', {"c"}}, {'=', {"a"}}, {'r'}},
       {lineOf({"a"}), lineOf({"b"}), lineOf({"a"})}},
      {"the line begun is not handed again",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'b'}, {'=', {"b"}}, {'r'}},
       {lineOf({"a"}), lineOf({"b"})}},
      {"a list that cannot be written leaves the waiting line",
       {{'=', {"a"}}, {'s'}, {'=', {"b"}}, {'=', {"bad\xff"}}, {'r'}},
       {lineOf({"a"}), lineOf({"b"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, hiding the fixture's members, so that no case inherits a remembered
    // list.
    ManualOutput output;
    ReportLine line{.output = output};
    for (const Step& step : c.steps) {
      switch (step.action) {
        case 's':
          output.stopReading();
          break;
        case 'b':
          output.beginWaitingLine();
          break;
        case 'r':
          output.resumeReading();
          break;
        default:
          report(line, step.inputs);
      }
    }
    EXPECT_EQ(output.takeLines(), c.expected);
    // Each case ends by resuming, so a line still waiting here would be one the parent never gets.
    EXPECT_FALSE(output.hasWaitingLine());
  }
}

TEST_F(ReportTest, HoldsOneLineHoweverLongTheParentDoesNotRead) {
  report(line, {});
  output.stopReading();
  // Each list differs from the one before, so none is skipped as a repeat and each call has to
  // replace the waiting line.
  for (int i = 0; i < 10'000; ++i) report(line, {"org.example.app" + std::to_string(i)});
  EXPECT_TRUE(output.hasWaitingLine());
  EXPECT_EQ(line.waitingInputs, (InputList{"org.example.app9999"}));
  output.resumeReading();
  EXPECT_EQ(output.takeLines(), (Lines{lineOf({}), lineOf({"org.example.app9999"})}));
}

}  // namespace
}  // namespace aim
