// The reader of desktop entry text on its own, against what GLib (2.74, Debian 12's) reads of the
// same text: the [Desktop Entry] keys, Exec's words one at a time, what a command launches, and a
// program file's "#!" line. A row per rule where GLib and the Desktop Entry Specification differ.
#include "audio/naming/desktop_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace aim::naming {

// GoogleTest finds PrintTo by argument-dependent lookup, which searches the namespace of the
// printed type but not an unnamed namespace inside it. That is why these overloads stand before
// the unnamed namespace opens. PrintToString quotes and escapes a string, so "foo" and "foo\r"
// look different in a failure.
void PrintTo(const DesktopEntry& entry, std::ostream* out) {
  *out << "{type=" << testing::PrintToString(entry.type)
       << " exec=" << testing::PrintToString(entry.exec)
       << " tryExec=" << testing::PrintToString(entry.tryExec)
       << " path=" << testing::PrintToString(entry.path) << " hidden=" << entry.isHidden
       << " noDisplay=" << entry.isNoDisplay << "}";
}

// The mark tells apart words with the same text: an empty word made by a quoted field code prints
// as ""(code), a plain empty word as "".
void PrintTo(const ExecWord& word, std::ostream* out) {
  *out << testing::PrintToString(word.text) << (word.hasFieldCode ? "(code)" : "");
}

void PrintTo(const LaunchTarget& target, std::ostream* out) {
  *out << "{program=" << testing::PrintToString(target.program)
       << " script=" << testing::PrintToString(target.script)
       << " options=" << testing::PrintToString(target.options) << "}";
}

namespace {

using namespace std::string_view_literals;

// The fields not named keep their defaults, so a row using this also checks that no TryExec, Path
// or flag was picked up. An Exec that is absent or unreadable compares as an empty one, hence
// application("").
DesktopEntry application(std::string exec) {
  return {.type = "Application", .exec = std::move(exec)};
}

TEST(DesktopEntry, ReadsTheKeysOfItsGroupAsGLibDoes) {
  const struct {
    const char* name;
    // A view rather than a C string: the rows with a NUL byte use the sv suffix, which keeps the
    // bytes after it. A const char* would end the text at the NUL and the rule would go untested.
    std::string_view text;
    // Values go through one layer of escapes here and Exec's quoting is left for later. A
    // backslash and "s" become a space, but a backslash and a quote stay as two characters,
    // because readExecWord needs both. Line ends come first: of "foo\r\r\n" the newline and one
    // carriage return go, leaving "foo\r". Blanks after a string value stay, while a boolean
    // ignores them: "Hidden= 1 " is true. UTF-8 matters only in values that are read: a bad byte
    // in Name does no harm, and in Exec it empties that field without refusing the entry.
    DesktopEntry entry;
  } kCases[] = {
      {"the smallest", "[Desktop Entry]\nType=Application\nExec=foo\n", application("foo")},
      {"every key",
       "[Desktop Entry]\nType=Application\nExec=foo %U\nTryExec=foo\nPath=/opt/foo\n"
       "Hidden=true\nNoDisplay=true\n",
       {.type = "Application",
        .exec = "foo %U",
        .tryExec = "foo",
        .path = "/opt/foo",
        .isHidden = true,
        .isNoDisplay = true}},
      {"other types as written",
       "[Desktop Entry]\nType=Link\nURL=https://example.org/\n",
       {.type = "Link"}},
      {"comments and blank lines",
       "# a comment\n\n[Desktop Entry]\n# Exec=commented\n  # indented\n   \nType=Application\n"
       "\nExec=foo\n",
       application("foo")},
      {"no newline at the end", "[Desktop Entry]\nType=Application\nExec=foo", application("foo")},
      {"blanks around the equals sign", "[Desktop Entry]\nType =Application\nExec \t= \tfoo %U\n",
       application("foo %U")},
      {"blanks before a line, and after a group header",
       "  [Desktop Entry] \t\n\tType=Application\n\fExec=foo\n", application("foo")},
      {"blanks after a value are part of it",
       "[Desktop Entry]\nType=Application\t\nExec=foo  \n",
       {.type = "Application\t", .exec = "foo  "}},
      {"one carriage return before each newline dropped",
       "[Desktop Entry]\r\nType=Application\r\nExec=foo\r\r\n", application("foo\r")},
      {"a carriage return at the very end kept", "[Desktop Entry]\nExec=foo\r", {.exec = "foo\r"}},
      {"a vertical tab is no blank",
       "[Desktop Entry]\nType=\vApplication\n",
       {.type = "\vApplication"}},
      {"localized keys are other keys",
       "[Desktop Entry]\nName=Foo\nName[de]=Fu\nName[sr@latin]=Fu\nName[pt_BR.UTF-8]=Fu\n"
       "Exec[de]=bar\nType=Application\nExec=foo\n",
       application("foo")},
      {"keys of other groups",
       "[Desktop Entry]\nType=Application\nExec=foo\n[Desktop Action new]\nExec=foo --new\n"
       "Type=Link\nHidden=true\n",
       application("foo")},
      {"a key with an underscore", "[Desktop Entry]\nType=Application\nX-Foo_Bar=1\nExec=foo\n",
       application("foo")},
      {"a key with spaces and other characters inside",
       "[Desktop Entry]\nX Foo.bar/baz:1\t2=1\n\xE9=1\nType=Application\nExec=foo\n",
       application("foo")},
      {"a locale of any script, or empty",
       "[Desktop Entry]\nName[\xE4\xB8\xAD]=x\nName[\xD9\xA3]=x\nName[\xC2\xB2]=x\nName[]=x\n"
       "Type=Application\nExec=foo\n",
       application("foo")},
      {"the group twice: merged",
       "[Desktop Entry]\nType=Application\n[X-A]\nExec=bar\n[Desktop Entry]\nExec=foo\n",
       application("foo")},
      {"a key twice: the last counts", "[Desktop Entry]\nType=Application\nExec=a\nExec=b\n",
       application("b")},
      {"a key repeated in the group written again",
       "[Desktop Entry]\nExec=a\nType=Application\n[X-A]\n[Desktop Entry]\nExec=b\n",
       application("b")},
      {"case is significant", "[Desktop Entry]\nType=Application\nexec=foo\n", application("")},
      {"string escapes", "[Desktop Entry]\nType=Application\nExec=a\\sb\\tc\\nd\\re\\\\f\n",
       application("a b\tc\nd\re\\f")},
      {"an escaped space at the end stays", "[Desktop Entry]\nType=Application\nExec=foo\\s\n",
       application("foo ")},
      {"an unknown escape stays as written",
       "[Desktop Entry]\nType=Application\nExec=sh -c \"echo \\\"hi\\\"\" \\;\n",
       application("sh -c \"echo \\\"hi\\\"\" \\;")},
      {"a backslash at the end is dropped", "[Desktop Entry]\nType=Application\nExec=foo\\\n",
       application("foo")},
      {"control characters are kept", "[Desktop Entry]\nType=Application\nExec=a\tb\x01\n",
       application("a\tb\x01")},
      {"text beyond ASCII in a value",
       "[Desktop Entry]\nType=Application\nExec=/opt/Программа/run\nName=Émile\n",
       application("/opt/Программа/run")},
      {"a value read that is not UTF-8 is absent",
       "[Desktop Entry]\nType=Application\nExec=foo\xE9\n", application("")},
      {"a surrogate in a value read", "[Desktop Entry]\nType=Application\nExec=\xED\xA0\x80\n",
       application("")},
      {"values not read need not be UTF-8",
       "# \xE9t\xE9\n[Desktop Entry]\nName=\xE9t\xE9\nName[fr]=\xED\xA0\x80\nType=Application\n"
       "Exec=foo\n",
       application("foo")},
      {"booleans: true and 1, blanks after them ignored",
       "[Desktop Entry]\nType=Application\nHidden= 1 \nNoDisplay=true\t\n",
       {.type = "Application", .isHidden = true, .isNoDisplay = true}},
      {"booleans: anything else is false",
       "[Desktop Entry]\nType=Application\nHidden=True\nNoDisplay=yes\n",
       {.type = "Application"}},
      {"booleans: false and 0",
       "[Desktop Entry]\nType=Application\nHidden=false\nNoDisplay=0\n",
       {.type = "Application"}},
      {"a NUL byte ends its line", "[Desktop Entry]\nType=Application\nExec=foo\0bar\n"sv,
       application("foo")},
      {"a NUL byte in a comment", "#\0x\n[Desktop Entry]\nType=Application\nExec=foo\n"sv,
       application("foo")},
      {"an Encoding of UTF-8, as any case writes it",
       "[Desktop Entry]\nEncoding=utf-8\nType=Application\nExec=foo\n", application("foo")},
      {"an Encoding in another group",
       "[Desktop Entry]\nExec=foo\n[X-A]\nEncoding=Legacy\n",
       {.exec = "foo"}},
      {"stray continuation bytes after a group header",
       "[Desktop Entry]\x80 \x80\nType=Application\n",
       {.type = "Application"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The parser's optional is compared with a plain entry. A refused text equals no entry, so it
    // fails here as well.
    EXPECT_EQ(parseDesktopEntry(c.text), c.entry);
  }
}

// Each of these makes GLib's key file reader fail, or gives no [Desktop Entry] first: GLib loads
// no application from it, and neither does this reader.
TEST(DesktopEntry, RefusesWhatGLibLoadsNoApplicationFrom) {
  const struct {
    const char* name;
    // One bad line refuses the whole text, even in a group whose keys are not used, so the reader
    // cannot stop once it has its own keys. NUL bytes need care: "Na\0me=x" ends as "Na" and has
    // no equals sign, yet cutting "[A]\0x]" at the NUL would leave the valid header "[A]", and it
    // must still be refused. Encoding is judged only in [Desktop Entry]: the same kind of value in
    // another group passes in the test above.
    std::string_view text;
  } kCases[] = {
      {"nothing", ""},
      {"only comments", "# [Desktop Entry]\n"},
      {"no [Desktop Entry] group", "[Desktop Action new]\nExec=foo\n"},
      {"its group after another", "[X-Other]\nExec=bar\n[Desktop Entry]\nType=Application\n"},
      {"a byte order mark", "\xEF\xBB\xBF[Desktop Entry]\nType=Application\nExec=foo\n"},
      {"a binary file", "\x7f\x45LF\x02\x01\x01\0\0\0[Desktop Entry]\n"sv},
      {"a NUL byte before a key's equals sign", "[Desktop Entry]\nNa\0me=x\n"sv},
      {"a NUL byte in a group name, a bracket after it", "[Desktop Entry]\n[A]\0x]\n"sv},
      {"a key line without an equals sign", "[Desktop Entry]\nType=Application\nExec foo\n"},
      {"a key line without one in another group",
       "[Desktop Entry]\nType=Application\n[Desktop Action new]\nExec foo\n"},
      {"a key before any group", "Type=Application\n[Desktop Entry]\nExec=foo\n"},
      {"an unterminated group header", "[Desktop Entry\nType=Application\n"},
      {"text after a group header", "[Desktop Entry] x\nType=Application\n"},
      {"a comment after a group header", "[Desktop Entry] # x\nType=Application\n"},
      {"a bracket in a group name", "[Desktop [Entry]]\nType=Application\n"},
      {"an empty group name", "[]\n[Desktop Entry]\nType=Application\n"},
      {"a control character in a group name", "[Desktop\x01]\n[Desktop Entry]\n"},
      {"an empty key", "[Desktop Entry]\n=foo\n"},
      {"an empty key after blanks", "[Desktop Entry]\n \t=foo\n"},
      {"a closing bracket in a key", "[Desktop Entry]\nX]=foo\n"},
      {"a space before a key's locale", "[Desktop Entry]\nName [de]=foo\n"},
      {"an unterminated locale", "[Desktop Entry]\nName[de=foo\n"},
      {"text after a locale", "[Desktop Entry]\nName[de]x=foo\n"},
      {"two locales", "[Desktop Entry]\nName[de][fr]=foo\n"},
      {"a space in a locale", "[Desktop Entry]\nName[d e]=foo\n"},
      {"a symbol in a locale", "[Desktop Entry]\nName[\xE2\x82\xAC]=foo\n"},
      {"a combining mark in a locale", "[Desktop Entry]\nName[e\xCC\x81]=foo\n"},
      {"a locale that is not UTF-8", "[Desktop Entry]\nName[\xE9]=foo\n"},
      {"an Encoding other than UTF-8", "[Desktop Entry]\nEncoding=Legacy-Mixed\n"},
      {"an Encoding with a blank after it", "[Desktop Entry]\nEncoding=UTF-8 \n"},
      {"a vertical tab before a comment", "[Desktop Entry]\n\v# x\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Nothing at all, as distinct from an entry with empty fields, which the test above expects
    // for a text that loads but lacks a usable Exec.
    EXPECT_EQ(parseDesktopEntry(c.text), std::nullopt);
  }
}

ExecWord word(std::string text) { return {.text = std::move(text)}; }
// The flag also covers words that come after a code. In "foo --file=%f bar" both "--file=" and
// "bar" carry it, and in "foo %u --icon" so does "--icon", while "--new-window" before %U does
// not. The codes in "foo %v %m %x bar" leave "bar" unflagged.
ExecWord coded(std::string text) { return {.text = std::move(text), .hasFieldCode = true}; }

// Returns every word of an Exec value, read one at a time; nothing when the line is broken.
std::optional<std::vector<ExecWord>> readWords(std::string_view exec, bool expands = true) {
  // The cursor starts on the whole value and carries the reading position from call to call. With
  // expandsFieldCodes false, a percent sign and the letter after it are ordinary characters.
  ExecCursor cursor{.rest = exec, .expandsFieldCodes = expands};
  std::vector<ExecWord> words;
  ExecWord next;
  while (readExecWord(cursor, &next)) words.push_back(next);
  // readExecWord returns false both at the end of the line and at a broken quote or escape; only
  // isBroken tells them apart. The words read before the break are dropped: foo "bar gives
  // nothing, not "foo".
  if (cursor.isBroken) return std::nullopt;
  return words;
}

TEST(ReadExecWord, SplitsAsGLibSplitsACommandLine) {
  const struct {
    std::string_view exec;
    std::vector<ExecWord> words;
  } kCases[] = {
      {"foo", {word("foo")}},
      {"  foo   bar  ", {word("foo"), word("bar")}},
      {"foo\tbar\nbaz", {word("foo"), word("bar"), word("baz")}},
      {"\"/opt/My App/run\" --x", {word("/opt/My App/run"), word("--x")}},
      {"sh -c \"echo \\\"hi\\\" \\$HOME \\`date\\` a\\\\b\"",
       {word("sh"), word("-c"), word("echo \"hi\" $HOME `date` a\\b")}},
      {"foo \"\" ''", {word("foo"), word(""), word("")}},
      {"foo \"a'b ~|&;*?#<>()\ttab\nline\"", {word("foo"), word("a'b ~|&;*?#<>()\ttab\nline")}},
      {"sh -c 'echo hi'", {word("sh"), word("-c"), word("echo hi")}},
      {"'it''s' a'b'\"c\"d", {word("its"), word("abcd")}},
      {"wine C:\\\\windows\\\\notepad.exe", {word("wine"), word("C:\\windows\\notepad.exe")}},
      {"/opt/My\\ App/run", {word("/opt/My App/run")}},
      {"foo \"a\\b\"", {word("foo"), word("a\\b")}},
      {"sh -c \"echo $HOME\"", {word("sh"), word("-c"), word("echo $HOME")}},
      {"foo | bar;baz $HOME `x` (y) *?~<>&",
       {word("foo"), word("|"), word("bar;baz"), word("$HOME"), word("`x`"), word("(y)"),
        word("*?~<>&")}},
      {"foo #comment", {word("foo")}},
      {"#comment\nfoo", {word("foo")}},
      {"foo#bar", {word("foo#bar")}},
      {"foo\t#bar", {word("foo"), word("#bar")}},
      {"a\\ #c\nb", {word("a b")}},
      {"a\\\nb", {word("ab")}},
      {"a\\\n#c", {word("a")}},
      {"\"a\\\nb\"", {word("a\nb")}},
      {"foo a\rb", {word("foo"), word("a\rb")}},
      {"/opt/Программа/run", {word("/opt/Программа/run")}},
      {"env GDK_BACKEND=x11 foo", {word("env"), word("GDK_BACKEND=x11"), word("foo")}},
      // Field codes, expanded as for a launch without files.
      {"/usr/bin/foo --new-window %U", {word("/usr/bin/foo"), word("--new-window")}},
      {"foo %u --icon %i %c %k", {word("foo"), coded("--icon")}},
      {"foo --file=%f bar", {word("foo"), coded("--file="), coded("bar")}},
      {"foo \"%f\"", {word("foo"), coded("")}},
      {"foo %d %D %n %N", {word("foo")}},
      {"foo %v %m %x bar", {word("foo"), word("bar")}},
      {"printf 100%%", {word("printf"), word("100%")}},
      {"printf \"100%% sure\" %%u", {word("printf"), word("100% sure"), word("%u")}},
      {"foo 100%", {word("foo"), word("100%")}},
      {"", {}},
      {"   ", {}},
      {"# only a comment", {}},
  };
  for (const auto& c : kCases) {
    // These rows have no name, so the input is the trace, with tabs and newlines printed as
    // escapes.
    SCOPED_TRACE(testing::PrintToString(std::string(c.exec)));
    EXPECT_EQ(readWords(c.exec), c.words);
  }
}

TEST(ReadExecWord, StopsAtAQuoteOrEscapeLeftOpen) {
  const struct {
    const char* name;
    // A code takes the character after the percent sign whatever it is. In "100%" the closing
    // quote is taken as the code's letter, so the quote never ends. An escaped quote likewise
    // belongs to the word and closes nothing.
    std::string_view exec;
  } kCases[] = {
      {"an unterminated double quote", "foo \"bar"},
      {"an unterminated single quote", "foo 'bar"},
      {"a backslash at the end", "foo \\"},
      {"a backslash at the end of a quote", "foo \"bar\\"},
      {"an escaped closing quote", "foo \"bar\\\""},
      {"a field code that takes the closing quote", "foo \"100%\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readWords(c.exec), std::nullopt);
  }
  // As GLib checks a value when it loads it, a field code is plain text.
  EXPECT_EQ(readWords("foo \"100%\"", false), (std::vector<ExecWord>{word("foo"), word("100%")}));
  // Each reading breaks on a line that the other accepts. Here the percent sign is plain and the
  // single quote stays open; expanded, the quote would be taken as the code's letter. The row
  // above is the opposite case, so findLaunchTarget needs both readings.
  EXPECT_EQ(readWords("foo %'", false), std::nullopt);
}

// With the program alone, the row expects neither script nor options. Options are reported only
// together with a script: "foo -x" gives just foo, while "foo -x bar" after env gives the script
// "bar" and the option "-x".
LaunchTarget target(std::string program, std::string script = "",
                    std::vector<std::string> options = {}) {
  return {.program = std::move(program), .script = std::move(script), .options = options};
}

std::string repeat(std::string_view text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

TEST(FindLaunchTarget, FindsTheProgramAfterEnvItsOptionsAndItsScript) {
  const struct {
    // An owned string, since some rows are joined from temporaries; a view of those would dangle
    // once the table is built.
    std::string exec;
    // In "/usr/bin/env -i -u DISPLAY A=1 B=2 python3 app.py", -i stands alone, -u takes DISPLAY,
    // the assignments are skipped and python3 is the program. Without env, "FOO=bar" is itself the
    // program. The script is the first word after the options, but not a word flagged by a field
    // code: "foo --name %U bar" has none. The line is read to its end even when the script is
    // known, as a quote left open later refuses it. One option more than kMostOptions before a
    // script gives nothing, yet options with no script still give the program, even 84,000 of
    // them.
    std::optional<LaunchTarget> target;
  } kCases[] = {
      {"firefox-esr %u", target("firefox-esr")},
      {"python3 /opt/app/main.py", target("python3", "/opt/app/main.py")},
      {"python3 -u -O /opt/app/main.py", target("python3", "/opt/app/main.py", {"-u", "-O"})},
      {"java -jar /opt/a.jar %f", target("java", "/opt/a.jar", {"-jar"})},
      {"sh -c 'exec foo' sh", target("sh", "exec foo", {"-c"})},
      {"env GDK_BACKEND=x11 foo %U", target("foo")},
      {"/usr/bin/env -i -u DISPLAY A=1 B=2 python3 app.py", target("python3", "app.py")},
      {"env --unset DISPLAY --chdir /tmp foo", target("foo")},
      {"env -C /tmp foo", target("foo")},
      {"env -- A=1 foo -x bar", target("foo", "bar", {"-x"})},
      {"env A=1 env B=2 foo", target("foo")},
      {"envoy --x y", target("envoy", "y", {"--x"})},
      {"foo --name %U bar", target("foo")},
      {"foo --file=%f /opt/x", target("foo")},
      {"foo -x", target("foo")},
      {"foo 100%%", target("foo", "100%")},
      {"\"/opt/My App/run\" '/opt/My App/main.py'",
       target("/opt/My App/run", "/opt/My App/main.py")},
      {"FOO=bar foo", target("FOO=bar", "foo")},
      // 63,000 words of env before the program, read one at a time.
      {repeat("env ", 63'000) + "foo script", target("foo", "script")},
      {"foo " + repeat("-x ", int(kMostOptions)) + "script",
       target("foo", "script", std::vector<std::string>(kMostOptions, "-x"))},
      {"foo " + repeat("-x ", 84'000), target("foo")},
      {"%f", std::nullopt},
      {"", std::nullopt},
      {"# nothing", std::nullopt},
      {"env", std::nullopt},
      {"env A=1", std::nullopt},
      {"env A=1 %U", std::nullopt},
      {"env -u", std::nullopt},
      {"foo 'bar", std::nullopt},
      {"python3 /opt/main.py \"x", std::nullopt},
      // GLib checks the value as written when it loads it, and splits it again with its field
      // codes expanded when it launches it: either failing, nothing runs.
      {"foo \"100%\"", std::nullopt},
      {"foo %'", std::nullopt},
      {"foo " + repeat("-x ", int(kMostOptions) + 1) + "script", std::nullopt},
      {"foo " + std::string(kMostWordBytes + 1, 's'), std::nullopt},
      {std::string(kMostWordBytes + 1, 'p'), std::nullopt},
  };
  for (const auto& c : kCases) {
    // Cut short because some rows are hundreds of thousands of bytes long.
    SCOPED_TRACE(c.exec.substr(0, 80));
    EXPECT_EQ(findLaunchTarget(c.exec), c.target);
  }
}

TEST(FindScriptInterpreter, ReadsTheLineAsTheKernelDoes) {
  const struct {
    std::string_view head;
    // The result is an absolute path, or for env the word it would run, which may be a bare name
    // such as "python3". That is why "#!python3" gives nothing while "#!/usr/bin/env python3"
    // gives "python3": the path on the line itself must be absolute. Blanks after "#!" are
    // skipped, but none may come before it, and the interpreter's own arguments are left out.
    // After env, options and assignments are passed over as in an Exec line. The head may end
    // without a newline.
    std::optional<std::string> interpreter;
  } kCases[] = {
      {"#!/bin/sh\nexec foo\n", "/bin/sh"},
      {"#! /usr/bin/python3 -u\n", "/usr/bin/python3"},
      {"#!/bin/bash", "/bin/bash"},
      {"#!/usr/bin/env python3\nimport sys\n", "python3"},
      {"#!/usr/bin/env -S python3 -u\n", "python3"},
      {"#!/usr/bin/env PYTHONPATH=/opt python3\n", "python3"},
      {"#!/usr/bin/env -u DISPLAY python3\n", "python3"},
      // The kernel keeps the carriage return: such a script runs nothing.
      {"#!/bin/sh\r\n", "/bin/sh\r"},
      {"#!/usr/bin/env\n", std::nullopt},
      {"#!python3\n", std::nullopt},
      {"#!\n", std::nullopt},
      {"#!", std::nullopt},
      {"", std::nullopt},
      {"\x7f"
       "ELF\x02\x01\x01\0\0\0"sv,
       std::nullopt},
      {" #!/bin/sh\n", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
    EXPECT_EQ(findScriptInterpreter(c.head), c.interpreter);
  }
}

}  // namespace
}  // namespace aim::naming
