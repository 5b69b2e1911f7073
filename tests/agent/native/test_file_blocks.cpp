// tests/agent/native/test_file_blocks.cpp: the file-block parser, the change-list reader with
// its task order, the path check, and the restructure and change-spec record readers.
#include <gtest/gtest.h>

#include "agent/agents/code_agent/parser.hpp"
#include "agent/agents/code_agent/tasks.hpp"
#include "agent/agents/restructure_records.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

using namespace vorka;
using namespace vorka::agent;

namespace {

// Gives the parsed blocks, or reports the parser's error as a test failure and hands back an empty
// list. ADD_FAILURE does not end the test, so a value still has to be returned; callers check the
// size before they index where the count matters.
std::vector<FileChange> files_of(std::string_view reply) {
  auto out = parse_file_blocks(reply);
  if (auto* e = std::get_if<AgentError>(&out)) ADD_FAILURE() << e->display();
  return std::get_if<std::vector<FileChange>>(&out) ? std::get<std::vector<FileChange>>(out) : std::vector<FileChange>{};
}

// Gives the error's display text and checks its kind on the way, so the refusal table needs only
// the texts. The "(parsed)" result equals no expected message, so a reply that parses by mistake
// shows up as a plain mismatch.
std::string error_of(std::string_view reply) {
  auto out = parse_file_blocks(reply);
  if (auto* e = std::get_if<AgentError>(&out)) {
    EXPECT_EQ(e->kind, AgentErrorKind::malformed_response);
    return e->display();
  }
  return "(parsed)";
}

}  // namespace

TEST(FileBlocks, ProseAroundBlocksIsIgnoredAndOrderKept) {
  // The first block has a double-quoted path and a line break after its tag, the second a
  // single-quoted path and no line breaks. Content "\nfn a() {}\n" loses only its first break and
  // becomes "fn a() {}\n".
  auto f = files_of("Here:\n<file path=\"a.rs\">\nfn a() {}\n</file>\nthen\n<file path='b/c.rs'>x</file> done");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].path, "a.rs");
  EXPECT_EQ(f[0].content, "fn a() {}\n");
  EXPECT_EQ(f[1].path, "b/c.rs");
  EXPECT_EQ(f[1].content, "x");
}

TEST(FileBlocks, ContentKeepsCarriageReturnsAndIndentation) {
  // The one line break after the opening tag goes; the content keeps one final line break, in
  // its own style, where it had any (never a lone CR).
  EXPECT_EQ(files_of("<file path=\"a\">\n\n  code\n\n</file>")[0].content, "\n  code\n");
  // A CRLF after the opening tag counts as one line break and goes whole, while the CRLF that ends
  // the content stays as it was.
  EXPECT_EQ(files_of("<file path=\"a\">\r\nx\r\n</file>")[0].content, "x\r\n");
  // Empty content is a valid block, unlike an empty path, which is refused.
  EXPECT_EQ(files_of("<file path=\"a\"></file>")[0].content, "");
  // A block ends at the first closing tag, whatever the content holds.
  auto f = files_of("<file path=\"a\"><file path=\"b\">in</file>");
  // The inner opening tag is plain content of block "a", and no second block starts from it.
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].content, "<file path=\"b\">in");
}

TEST(FileBlocks, PathFoundBySubstringAndTakenVerbatim) {
  // The attribute is found inside "mypath", so a longer attribute name that ends in "path" also
  // supplies the path.
  EXPECT_EQ(files_of("<file lang=\"rs\" mypath=\"x/y\">z</file>")[0].path, "x/y");
  EXPECT_EQ(files_of("<file path=\" sp ace \">z</file>")[0].path, " sp ace ");
  // Two blocks with one path both stay.
  EXPECT_EQ(files_of("<file path=\"a\">1</file><file path=\"a\">2</file>").size(), 2u);
}

TEST(FileBlocks, Refusals) {
  const std::string prefix = "Malformed LLM response: ";
  const std::string none = prefix + "No <file path=\"...\">...</file> blocks found in LLM response";
  const std::string attr = prefix + "Missing or malformed 'path' attribute in <file> tag";
  struct Case {
    const char* reply;
    std::string error;
  } cases[] = {
      {"", none},
      {"just prose", none},
      {"<file>x</file>", none},
      {"<files path=\"a\">x</files>", none},
      {"<file path=\"a\"", prefix + "Unclosed <file> opening tag \xE2\x80\x94 missing '>'"},
      {"<file path=a>x</file>", attr},
      {"<file path = \"a\">x</file>", attr},
      {"<file path=\"a>b\">x</file>", attr},
      {"<file path=\"\" path='b'>x</file>", prefix + "Empty path attribute in <file> tag"},
      {"<file path=\"a\">x", prefix + "Missing </file> closing tag for path: a"},
      {"<file path=\"a\">x</file><file path=\"b\">y", prefix + "Missing </file> closing tag for path: b"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.reply), c.error) << c.reply;
}

TEST(FilePaths, UnsafePathsAreNamed) {
  // Names are judged by whole path segments: "..b" is not "..", and ".gitignore", ".github" and
  // "x.git" are not ".git".
  for (const char* ok : {"a.rs", "src/lib.rs", "a/.gitignore", "a/..b/c", ".github/x.yml", "x.git"})
    EXPECT_FALSE(unsafe_file_path(ok)) << ok;
  // The elements are string_views so that the last one can carry its length of 3; built from the
  // bare literal it would stop at the NUL and test only "a". The list also holds empty segments
  // ("a//b", "a/") and ".GIT", which is refused despite its case.
  for (std::string_view bad : {std::string_view("/etc/passwd"), std::string_view("../x"), std::string_view("a/../../x"),
                               std::string_view("a/.."), std::string_view("a//b"), std::string_view("a/"),
                               std::string_view(".git/config"), std::string_view("sub/.GIT/hooks/pre-commit"),
                               std::string_view("a\\b"), std::string_view("a\0b", 3)})
    EXPECT_TRUE(unsafe_file_path(bad)) << bad;
}

TEST(ChangeList, TagsUnderPathLines) {
  // A path line sets the path for the tag lines below it, indented or not, until the next path
  // line. Descriptions lose trailing spaces and the carriage return. The deeper "###" heading
  // leaves the section open, while "## Next" closes it, so the x.rs entry is not read.
  auto c = planned_changes(
      "# Spec\n## Changes\n\n- `src/api/models.rs`\n  - **CREATE**: the models  \n- **MODIFY**: more fields\r\n"
      "prose\n- `src/b.rs` (Modify)\n- **Do**: wire it\n### Sub heading\n- **Create**: c\n## Next\n- `x.rs`\n- **CREATE**: no");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].path, "src/api/models.rs");
  EXPECT_EQ(c[0].kind, ChangeKind::create);
  EXPECT_EQ(c[0].description, "the models");
  EXPECT_EQ(c[1].kind, ChangeKind::modify);
  EXPECT_EQ(c[1].description, "more fields");
  // This entry comes from the "**Do**" line: a tag other than create or modify still yields a
  // change.
  EXPECT_EQ(c[2].path, "src/b.rs");
  EXPECT_EQ(c[3].path, "src/b.rs");
  EXPECT_EQ(c[3].kind, ChangeKind::create);
}

TEST(ChangeList, PathLinesAloneGiveModifications) {
  // With no tag lines, the path lines themselves become the entries. The description is the rest
  // of the line after the first backtick, so it keeps the closing one, and "(Create)" does not
  // alter the kind. The doubled dash and the empty backticks yield nothing.
  auto c = planned_changes("### Changes\n- `a.rs` (Create): new\n- - `c.rs`\n- ``\n- `b.rs`: x\n");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].path, "a.rs");
  EXPECT_EQ(c[0].description, "a.rs` (Create): new");
  EXPECT_EQ(c[0].kind, ChangeKind::modify);
  EXPECT_EQ(c[1].path, "b.rs");
  EXPECT_EQ(c[1].description, "b.rs`: x");
}

TEST(ChangeList, NoSectionNoEntries) {
  EXPECT_TRUE(planned_changes("## Overview\n- `a.rs`\n- **CREATE**: x").empty());
  // A section without entries gives an empty list, just as a missing section does.
  EXPECT_TRUE(planned_changes("## Changes\nnothing listed").empty());
}

TEST(Tasks, CategoriesOrderAndIds) {
  // Ids come from the position in the input and are kept through the sort: src/error.rs is listed
  // last, moves to the front and remains task-4.
  auto t = implementation_tasks({{"tests/a.rs", "t", ChangeKind::create},
                                 {"src/github/client.rs", "g", ChangeKind::modify},
                                 {"src/lib.rs", "l", ChangeKind::modify},
                                 {"src/error.rs", "e", ChangeKind::create}});
  ASSERT_EQ(t.size(), 4u);
  const char* order[] = {"src/error.rs", "src/lib.rs", "src/github/client.rs", "tests/a.rs"};
  const char* ids[] = {"task-4", "task-3", "task-2", "task-1"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(t[i].path, order[i]);
    EXPECT_EQ(t[i].id, ids[i]);
  }
  // "src/Models" shows that case does not matter, and "jira/x.rs" that a directory at the very
  // start of the path is recognised.
  struct {
    const char* path;
    TaskCategory category;
  } cases[] = {{"src/Models/User.rs", TaskCategory::core_types}, {"a/b_spec.rs", TaskCategory::tests},
               {"x/test_y.py", TaskCategory::tests},            {"jira/x.rs", TaskCategory::integration},
               {"src/schema_types.rs", TaskCategory::core_types}, {"src/main.rs", TaskCategory::general}};
  for (const auto& c : cases) EXPECT_EQ(task_category(c.path), c.category) << c.path;
}

TEST(Tasks, PromptListsTheOrderOnlyWithTasks) {
  // The \x escapes spell a UTF-8 dash. A hex escape swallows all hex digits after it, so the
  // character that follows must not be one; here it is a space.
  std::string head =
      "Implement the following specification. Output ALL files using the XML format below \xE2\x80\x94 one block per "
      "file:\n\n<file path=\"relative/path/to/file.ext\">\n// full file content here\n</file>\n\nDo NOT include any "
      "prose outside the <file> blocks.\n\n## Specification\n\n";
  // With no tasks the prompt ends right after the specification text, without an empty order
  // heading.
  EXPECT_EQ(code_agent_prompt("S", {}), head + "S");
  auto t = implementation_tasks({{"src/a.rs", "do a", ChangeKind::create}});
  EXPECT_EQ(code_agent_prompt("S", t), head + "S\n\n## Implementation Order\n\n- [Create] do a \xE2\x86\x92 `src/a.rs`\n");
}

TEST(RestructureSchema, KeysInOrderAndFresh) {
  std::string text = json::write_json(restructure_output_schema());
  // Both sides are cut to 120 characters, so the comparison ends at the bracket that closes the
  // enum list. Key order matters here because the written text is compared.
  EXPECT_EQ(text.substr(0, 120),
            std::string("{\"type\":\"object\",\"required\":[\"type\"],\"properties\":{\"type\":{\"type\":\"string\",\"enum\":"
                        "[\"need_clarification\",\"create_issues\"]},\"questions\":{\"type\":\"array\",\"items\"")
                .substr(0, 120));
  EXPECT_EQ(restructure_output_schema(), restructure_output_schema());
}

TEST(RestructureReader, VariantsAndTexts) {
  auto read = [](const char* text) { return read_restructure_output(json::parse_json(text)); };
  // The "questions" entry belongs to the other variant and is ignored, although its item lacks the
  // fields a question needs.
  auto ok = read(R"({"type":"create_issues","issues":[],"summary":"s","questions":[{"x":1}]})");
  ASSERT_TRUE(std::holds_alternative<RestructureOutput>(ok));
  auto& out = std::get<RestructureOutput>(ok);
  ASSERT_TRUE(std::holds_alternative<CreateIssues>(out));
  EXPECT_EQ(std::get<CreateIssues>(out).summary, "s");

  // The type comes last here, so the reader cannot depend on seeing it first, and the unknown key
  // "extra" is skipped.
  auto q = read(R"({"questions":[{"id":"1","question":"q","why":"w","suggestions":["a","b"],"extra":0}],"type":"need_clarification"})");
  ASSERT_TRUE(std::holds_alternative<RestructureOutput>(q));
  EXPECT_EQ(std::get<NeedClarification>(std::get<RestructureOutput>(q)).questions[0].suggestions.size(), 2u);

  // Priority "P5" and scope "huge" pass as free text. The line break inside the raw string falls
  // between two fields, where JSON allows whitespace.
  auto issue = read(R"({"type":"create_issues","summary":"","issues":[{"title":"t","description":"d",
      "issue_type":"feat","priority":"P5","labels":[],"acceptance_criteria":["c"],"depends_on":[],"scope":"huge"}]})");
  ASSERT_TRUE(std::holds_alternative<RestructureOutput>(issue));
  EXPECT_EQ(std::get<CreateIssues>(std::get<RestructureOutput>(issue)).issues[0].priority, "P5");

  // Where both fields are absent, "issues" is named before "summary", so the order of the reader's
  // checks is part of what these texts fix.
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"type":"create_issues","issues":[]})", "missing field `summary`"},
      {R"({"type":"create_issues"})", "missing field `issues`"},
      {R"({"type":"need_clarification","issues":[]})", "missing field `questions`"},
      {R"({"questions":[]})", "missing field `type`"},
      {R"({"type":"other"})", "unknown variant `other`, expected `need_clarification` or `create_issues`"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum RestructureOutput"},
      {R"({"type":"need_clarification","questions":[{"id":"1","question":"q","why":"w"}]})",
       "missing field `suggestions`"},
      {R"({"type":"need_clarification","questions":[{"id":"1","question":"q","why":"w","suggestions":[1]}]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = read(b.text);
    // The ASSERT must come before std::get, which throws when the variant holds the other type.
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << b.text;
    EXPECT_EQ(std::get<std::string>(r), b.error) << b.text;
  }
}
