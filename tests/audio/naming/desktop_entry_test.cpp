// The reader of desktop entry text on its own: the [Desktop Entry] keys, Exec's quoting, what a
// command launches, and a program file's "#!" line.
#include "audio/naming/desktop_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace aim::naming {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print. Moved into the unnamed namespace below they would no longer
// be found, and a failure would show raw bytes. PrintToString adds quotes and escapes, which makes
// stray spaces and control characters visible.
void PrintTo(const DesktopEntry& entry, std::ostream* out) {
  *out << "{type=" << testing::PrintToString(entry.type)
       << " exec=" << testing::PrintToString(entry.exec)
       << " tryExec=" << testing::PrintToString(entry.tryExec)
       << " path=" << testing::PrintToString(entry.path) << " hidden=" << entry.isHidden
       << " noDisplay=" << entry.isNoDisplay << "}";
}

// The mark is needed because the text alone can be the same: %%u gives the plain word %u, while %u
// gives the same text with a field code.
void PrintTo(const ExecWord& word, std::ostream* out) {
  *out << testing::PrintToString(word.text) << (word.hasFieldCode ? "(code)" : "");
}

void PrintTo(const LaunchTarget& target, std::ostream* out) {
  *out << "{program=" << testing::PrintToString(target.program)
       << " script=" << testing::PrintToString(target.script) << "}";
}

namespace {

// Called with an empty text it describes an entry whose Exec was left out, since a rejected value
// and a missing key compare equal.
DesktopEntry application(std::string exec) {
  return {.type = "Application", .exec = std::move(exec)};
}

// Blanks around a line are trimmed before escapes are undone, which is why foo\s keeps its final
// space. The value a\sb\tc\nd\re\\f becomes a, space, b, tab, c, newline, d, carriage return, e,
// backslash, f. An Exec value with an unknown escape, a raw tab or a control character is left
// out, while the rest of the entry is still read. A repeated Name is tolerated because the reader
// does not keep that key.
TEST(DesktopEntry, ReadsTheKeysOfItsGroupAndOnlyThem) {
  const struct {
    const char* name;
    std::string_view text;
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
      {"spaces and tabs around the equals sign",
       "[Desktop Entry]\nType =Application\nExec \t= \tfoo %U\n", application("foo %U")},
      {"blanks around a line", "  [Desktop Entry]  \n\tType=Application\t\nExec=foo  \n",
       application("foo")},
      {"line ends of other systems", "[Desktop Entry]\r\nType=Application\r\nExec=foo\r\n",
       application("foo")},
      {"a byte order mark", "\xEF\xBB\xBF[Desktop Entry]\nType=Application\nExec=foo\n",
       application("foo")},
      {"localized keys are other keys",
       "[Desktop Entry]\nName=Foo\nName[de]=Fu\nName[sr@latin]=Fu\nName[pt_BR.UTF-8]=Fu\n"
       "Exec[de]=bar\nType=Application\nExec=foo\n",
       application("foo")},
      {"keys of other groups",
       "[Desktop Entry]\nType=Application\nExec=foo\n[Desktop Action new]\nExec=foo --new\n"
       "Type=Link\nHidden=true\n",
       application("foo")},
      {"its group after another",
       "[X-Other]\nExec=bar\n[Desktop Entry]\nType=Application\n"
       "Exec=foo\n",
       application("foo")},
      {"a key the group repeats that is not one of ours",
       "[Desktop Entry]\nName=a\nName=b\nType=Application\nExec=foo\n", application("foo")},
      {"case is significant", "[Desktop Entry]\nType=Application\nexec=foo\n", application("")},
      {"string escapes", "[Desktop Entry]\nType=Application\nExec=a\\sb\\tc\\nd\\re\\\\f\n",
       application("a b\tc\nd\re\\f")},
      {"an escaped space at the end stays", "[Desktop Entry]\nType=Application\nExec=foo\\s\n",
       application("foo ")},
      {"an unknown escape leaves the value out",
       "[Desktop Entry]\nType=Application\nExec=sh -c \"echo \\\"hi\\\"\"\n", application("")},
      {"a backslash at the end leaves the value out",
       "[Desktop Entry]\nType=Application\nExec=foo\\\n", application("")},
      {"a control character leaves the value out",
       "[Desktop Entry]\nType=Application\nExec=foo\x01\n", application("")},
      {"a tab inside a value leaves it out", "[Desktop Entry]\nType=Application\nExec=a\tb\n",
       application("")},
      {"text beyond ASCII in a value",
       "[Desktop Entry]\nType=Application\nExec=/opt/Программа/run\nName=Émile\n",
       application("/opt/Программа/run")},
      {"booleans other than true or false are false",
       "[Desktop Entry]\nType=Application\nHidden=True\nNoDisplay=1\n",
       {.type = "Application"}},
      {"false",
       "[Desktop Entry]\nType=Application\nHidden=false\nNoDisplay=false\n",
       {.type = "Application"}},
      {"a comment that is not UTF-8",
       "# \xE9t\xE9\n[Desktop Entry]\nType=Application\n",
       {.type = "Application"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The parser returns an optional, and an empty one equals no entry, so a refused text fails
    // here even when the expected entry has few fields set.
    EXPECT_EQ(parseDesktopEntry(c.text), c.entry);
  }
}

// Here one fault costs the whole text, not just a value. Structure is checked in every group: a
// key line without an equals sign refuses the entry even under [Desktop Action new]. A NUL is
// refused even in a comment, although a comment that is not UTF-8 is accepted. A repeated Exec or
// Hidden refuses the text too, as there would be two answers to choose from.
TEST(DesktopEntry, RefusesTextThatIsNoDesktopEntry) {
  using namespace std::string_view_literals;
  const struct {
    const char* name;
    // Rows with a NUL need the sv suffix, because a view made from a plain literal ends at the
    // first NUL and would drop the part under test. The E of the binary header is written \x45, as
    // a letter E straight after \x7f would be read as another hex digit.
    std::string_view text;
  } kCases[] = {
      {"nothing", ""},
      {"only comments", "# [Desktop Entry]\n"},
      {"no [Desktop Entry] group", "[Desktop Action new]\nExec=foo\n"},
      {"a NUL byte", "[Desktop Entry]\nType=Application\nExec=foo\0bar\n"sv},
      {"a NUL byte in a comment", "#\0\n[Desktop Entry]\nType=Application\n"sv},
      {"a value that is not UTF-8", "[Desktop Entry]\nType=Application\nName=\xE9t\xE9\n"},
      {"a surrogate", "[Desktop Entry]\nName=\xED\xA0\x80\nType=Application\n"},
      {"a binary file", "\x7f\x45LF\x02\x01\x01\0\0\0[Desktop Entry]\n"sv},
      {"a key line without an equals sign", "[Desktop Entry]\nType=Application\nExec foo\n"},
      {"a key line without one in another group",
       "[Desktop Entry]\nType=Application\n[Desktop Action new]\nExec foo\n"},
      {"a key before any group", "Type=Application\n[Desktop Entry]\nExec=foo\n"},
      {"an unterminated group header", "[Desktop Entry\nType=Application\n"},
      {"text after a group header", "[Desktop Entry] x\nType=Application\n"},
      {"a bracket in a group name", "[Desktop [Entry]]\nType=Application\n"},
      {"an empty group name", "[]\n[Desktop Entry]\nType=Application\n"},
      {"a control character in a group name", "[Desktop\x01]\n[Desktop Entry]\n"},
      {"the group twice", "[Desktop Entry]\nType=Application\n[Desktop Entry]\nExec=foo\n"},
      {"another group twice", "[Desktop Entry]\n[X-A]\n[X-A]\n"},
      {"one of its keys twice", "[Desktop Entry]\nType=Application\nExec=a\nExec=b\n"},
      {"a boolean twice", "[Desktop Entry]\nHidden=false\nHidden=true\n"},
      {"an empty key", "[Desktop Entry]\n=foo\n"},
      {"a space inside a key", "[Desktop Entry]\nTry Exec=foo\n"},
      {"an underscore in a key", "[Desktop Entry]\nX_Foo=bar\n"},
      {"an empty locale", "[Desktop Entry]\nName[]=foo\n"},
      {"an unterminated locale", "[Desktop Entry]\nName[de=foo\n"},
      {"text after a locale", "[Desktop Entry]\nName[de]x=foo\n"},
      {"a space in a locale", "[Desktop Entry]\nName[d e]=foo\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDesktopEntry(c.text), std::nullopt);
  }
}

ExecWord word(std::string text) { return {.text = std::move(text)}; }
// The text keeps the code as written, because what it expands to is known only at launch.
ExecWord code(std::string text) { return {.text = std::move(text), .hasFieldCode = true}; }

// Inside double quotes a backslash protects a quote, a dollar sign, a backtick or another
// backslash, so a\\b turns into a\b. Empty quotes still make an argument, and %% becomes a plain
// percent sign without setting hasFieldCode. %f may sit inside a longer word, as in --file=%f. A
// bare carriage return is an ordinary character, unlike a bare tab or newline, which the next test
// refuses.
TEST(SplitExec, UndoesTheQuotingOfEachArgument) {
  const struct {
    std::string_view exec;
    std::vector<ExecWord> words;
  } kCases[] = {
      {"foo", {word("foo")}},
      {"/usr/bin/foo --new-window %U", {word("/usr/bin/foo"), word("--new-window"), code("%U")}},
      {"  foo   bar  ", {word("foo"), word("bar")}},
      {"\"/opt/My App/run\" --x", {word("/opt/My App/run"), word("--x")}},
      {"sh -c \"echo \\\"hi\\\" \\$HOME \\`date\\` a\\\\b\"",
       {word("sh"), word("-c"), word("echo \"hi\" $HOME `date` a\\b")}},
      {"foo \"\"", {word("foo"), word("")}},
      {"foo \"a'b ~|&;*?#<>()\ttab\nline\"", {word("foo"), word("a'b ~|&;*?#<>()\ttab\nline")}},
      {"printf 100%%", {word("printf"), word("100%")}},
      {"printf \"100%% sure\"", {word("printf"), word("100% sure")}},
      {"printf %%u", {word("printf"), word("%u")}},
      {"foo --file=%f", {word("foo"), code("--file=%f")}},
      {"foo %F", {word("foo"), code("%F")}},
      {"foo %u --icon %i %c %k",
       {word("foo"), code("%u"), word("--icon"), code("%i"), code("%c"), code("%k")}},
      {"foo %d %D %n %N %v %m",
       {word("foo"), code("%d"), code("%D"), code("%n"), code("%N"), code("%v"), code("%m")}},
      {"env GDK_BACKEND=x11 foo", {word("env"), word("GDK_BACKEND=x11"), word("foo")}},
      {"/opt/Программа/run", {word("/opt/Программа/run")}},
      {"foo a\rb", {word("foo"), word("a\rb")}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(splitExec(c.exec), c.words);
  }
}

// A command that breaks a rule gives nullopt and no partial list, and so does one without words.
// Shell characters are refused when unquoted, since nothing here would expand them. Quotes must
// enclose a whole argument: --name="bar" and "bar"baz both fail. %F and %U must be words of their
// own, and a command may hold one file code at most, so %f %u fails. FOO=bar foo is refused
// because its first word would be the program.
TEST(SplitExec, RefusesWhatIsNoCommandLine) {
  const struct {
    const char* name;
    std::string_view exec;
  } kCases[] = {
      {"nothing", ""},
      {"only spaces", "   "},
      {"an unterminated quote", "foo \"bar"},
      {"an unterminated quote after a backslash", "foo \"bar\\"},
      {"an escaped closing quote", "foo \"bar\\\""},
      {"a quote inside an argument", "foo --name=\"bar\""},
      {"text after a closing quote", "foo \"bar\"baz"},
      {"single quotes", "sh -c 'echo hi'"},
      {"a tilde", "foo ~/notes"},
      {"a pipe", "foo | bar"},
      {"an ampersand", "foo &"},
      {"a semicolon", "foo;bar"},
      {"a dollar sign", "foo $HOME"},
      {"an asterisk", "foo *.txt"},
      {"a question mark", "foo ?"},
      {"a hash mark", "foo #1"},
      {"a backtick", "foo `date`"},
      {"a parenthesis", "foo (1)"},
      {"a redirection", "foo >log"},
      {"a tab", "foo\tbar"},
      {"a newline", "foo\nbar"},
      {"a backslash outside quotes", "wine C:\\\\windows\\\\notepad.exe"},
      {"an escaped space outside quotes", "/opt/My\\ App/run"},
      {"a stray backslash inside quotes", "foo \"a\\b\""},
      {"a dollar sign unescaped inside quotes", "sh -c \"echo $HOME\""},
      {"a backtick unescaped inside quotes", "sh -c \"`date`\""},
      {"a field code inside quotes", "foo \"%f\""},
      {"a lone percent inside quotes", "foo \"100%\""},
      {"a field code the standard does not list", "foo %x"},
      {"a percent sign alone", "foo 100%"},
      {"a percent sign at the end", "foo %"},
      {"%F inside an argument", "foo --files=%F"},
      {"%U inside an argument", "foo %Ux"},
      {"two file codes", "foo %f %u"},
      {"two list codes", "foo %F %U"},
      {"a program holding an equals sign", "FOO=bar foo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitExec(c.exec), std::nullopt);
  }
}

// In /usr/bin/env -i -u DISPLAY A=1 B=2 python3 app.py the search skips env, its options with the
// value of -u, and both assignments, then takes python3 as the program and app.py as the script.
// The script is the first later word that is no option, but a field code met before it ends the
// search: foo --file=%f /opt/x has none. A second env is skipped like the first, while envoy is a
// program of its own.
TEST(FindLaunchTarget, FindsTheProgramAfterEnvAndTheScriptItRuns) {
  const struct {
    std::string_view exec;
    std::optional<LaunchTarget> target;
  } kCases[] = {
      {"firefox-esr %u", LaunchTarget{.program = "firefox-esr"}},
      {"python3 /opt/app/main.py",
       LaunchTarget{.program = "python3", .script = "/opt/app/main.py"}},
      {"java -jar /opt/a.jar %f", LaunchTarget{.program = "java", .script = "/opt/a.jar"}},
      {"env GDK_BACKEND=x11 foo %U", LaunchTarget{.program = "foo"}},
      {"/usr/bin/env -i -u DISPLAY A=1 B=2 python3 app.py",
       LaunchTarget{.program = "python3", .script = "app.py"}},
      {"env --unset DISPLAY --chdir /tmp foo", LaunchTarget{.program = "foo"}},
      {"env -C /tmp foo", LaunchTarget{.program = "foo"}},
      {"env -- A=1 foo -x bar", LaunchTarget{.program = "foo", .script = "bar"}},
      {"env A=1 env B=2 foo", LaunchTarget{.program = "foo"}},
      {"envoy --x y", LaunchTarget{.program = "envoy", .script = "y"}},
      {"foo --name %U bar", LaunchTarget{.program = "foo"}},
      {"foo --file=%f /opt/x", LaunchTarget{.program = "foo"}},
      {"foo 100%%", LaunchTarget{.program = "foo", .script = "100%"}},
      {"\"/opt/My App/run\" \"/opt/My App/main.py\"",
       LaunchTarget{.program = "/opt/My App/run", .script = "/opt/My App/main.py"}},
      {"%f", std::nullopt},
      {"env", std::nullopt},
      {"env A=1", std::nullopt},
      {"env A=1 %U", std::nullopt},
      {"env -u", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exec);
    const auto words = splitExec(c.exec);
    // ASSERT, not EXPECT, because the next line dereferences the optional. A command that cannot
    // be split ends the test here, and the rows after it do not run.
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(findLaunchTarget(*words), c.target);
  }
}

// The first two bytes must be #!, so a leading space gives nullopt. Blanks after them are skipped
// and arguments dropped: #! /usr/bin/python3 -u gives /usr/bin/python3. When the path is env, the
// program it would start is returned instead, as the bare name python3. Without env a bare name is
// refused, so callers get either an absolute path or a name that still has to be found.
TEST(FindScriptInterpreter, ReadsTheLineAsTheKernelDoes) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view head;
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
    // The heads hold newlines and NUL bytes, so the trace prints them quoted and escaped.
    SCOPED_TRACE(testing::PrintToString(std::string(c.head)));
    EXPECT_EQ(findScriptInterpreter(c.head), c.interpreter);
  }
}

}  // namespace
}  // namespace aim::naming
