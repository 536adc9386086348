#include "frame/report.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "output_capture.h"

namespace aim {
namespace {

using namespace std::string_literals;

TEST(FormatReportLine, WritesExactBytes) {
  static const struct {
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
    EXPECT_EQ(formatReportLine(c.inputs), std::string(c.expected));
  }
}

TEST(FormatReportLine, RefusesTextThatIsNotUtf8) {
  EXPECT_EQ(formatReportLine({"ok", "bad\xff"}), std::nullopt);
  EXPECT_EQ(formatReportLine({"\xc3"}), std::nullopt);
}

class ReportTest : public ::testing::Test {
 protected:
  testing::OutputCapture output;
  ReportLine line{.output = output.file, .reportedInputs = std::nullopt};
};

TEST_F(ReportTest, FirstCallWritesEvenAnEmptyList) {
  report(line, {});
  EXPECT_EQ(output.readAll(), "{\"inputs\":[]}\n");
}

TEST_F(ReportTest, EqualListsInARowWriteOneLine) {
  report(line, {"a"});
  report(line, {"a"});
  EXPECT_EQ(output.takeLines(), (std::vector<std::string>{"{\"inputs\":[\"a\"]}\n"}));
}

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
  EXPECT_EQ(output.takeLines(), (std::vector<std::string>{"{\"inputs\":[\"caf\u00e9\"]}\n"}));
}

TEST_F(ReportTest, AListThatCannotBeWrittenIsNotRemembered) {
  report(line, {"a"});
  report(line, {"bad\xff"});
  EXPECT_EQ(line.reportedInputs, (InputList{"a"}));
  report(line, {"a"});
  report(line, {});
  EXPECT_EQ(output.takeLines(),
            (std::vector<std::string>{"{\"inputs\":[\"a\"]}\n", "{\"inputs\":[]}\n"}));
}

}  // namespace
}  // namespace aim
