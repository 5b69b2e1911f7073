// agent/agents/code_agent/parser.cpp: the file-block scan and the path check.
#include "agent/agents/code_agent/parser.hpp"

#include "core/error.hpp"

namespace vorka::agent {
namespace {

AgentError malformed(std::string text) { return AgentError::text(AgentErrorKind::malformed_response, std::move(text)); }

// The value of path="..." or path='...' inside the tag text; an empty optional when neither
// form is there, an empty string when the first form found is empty.
std::optional<std::string_view> path_attribute(std::string_view tag, bool& empty) {
  for (char quote : {'"', '\''}) {
    const char needle[] = {'p', 'a', 't', 'h', '=', quote};
    std::size_t at = tag.find(std::string_view(needle, sizeof needle));
    if (at == std::string_view::npos) continue;
    std::size_t open = at + sizeof needle;
    std::size_t close = tag.find(quote, open);
    if (close == std::string_view::npos) continue;
    if (close == open) {
      empty = true;
      return std::nullopt;
    }
    return tag.substr(open, close - open);
  }
  return std::nullopt;
}

// A block's text as the file: the one line break after the opening tag goes; the line breaks
// before the closing tag become one, in the block's own style ("\n" or "\r\n"), so a file keeps
// its final newline and never ends in a lone CR.
std::string block_content(std::string_view content) {
  if (content.starts_with("\r\n")) content.remove_prefix(2);
  else if (content.starts_with('\n')) content.remove_prefix(1);
  std::string_view last_break;
  for (;;) {
    if (content.ends_with("\r\n")) {
      if (last_break.empty()) last_break = "\r\n";
      content.remove_suffix(2);
    } else if (content.ends_with('\n')) {
      if (last_break.empty()) last_break = "\n";
      content.remove_suffix(1);
    } else {
      break;
    }
  }
  std::string out(content);
  out += last_break;
  return out;
}

}  // namespace

AgentResult<std::vector<FileChange>> parse_file_blocks(std::string_view reply) {
  std::vector<FileChange> files;
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = reply.find("<file ", pos);
    if (open == std::string_view::npos) break;
    std::size_t gt = reply.find('>', open);
    if (gt == std::string_view::npos) return malformed("Unclosed <file> opening tag \xE2\x80\x94 missing '>'");
    bool empty = false;
    auto path = path_attribute(reply.substr(open, gt - open), empty);
    if (empty) return malformed("Empty path attribute in <file> tag");
    if (!path) return malformed("Missing or malformed 'path' attribute in <file> tag");
    std::size_t body = gt + 1;
    std::size_t close = reply.find("</file>", body);
    if (close == std::string_view::npos) return malformed(fill("Missing </file> closing tag for path: {}", *path));
    files.push_back(FileChange{std::string(*path), block_content(reply.substr(body, close - body))});
    pos = close + 7;
  }
  if (files.empty()) return malformed("No <file path=\"...\">...</file> blocks found in LLM response");
  return files;
}

namespace {

// Whether a segment opens the repository's own directory on a common file system: letters in
// any case; NTFS and FAT drop trailing dots and spaces (".git.", ".git ") and read "name:stream"
// as the file "name"; "GIT~1" is its short name; HFS+ ignores some zero-width characters.
bool names_git_directory(std::string_view seg) {
  static constexpr std::string_view ignored[] = {
      "\u200c", "\u200d", "\u200e", "\u200f", "\u202a", "\u202b", "\u202c", "\u202d", "\u202e",
      "\u206a", "\u206b", "\u206c", "\u206d", "\u206e", "\u206f", "\ufeff"};
  std::string name;
  for (std::size_t k = 0; k < seg.size() && seg[k] != ':';) {
    std::size_t skip = 0;
    for (auto mark : ignored)
      if (seg.substr(k, mark.size()) == mark) skip = mark.size();
    if (skip == 0) name += static_cast<char>(seg[k] >= 'A' && seg[k] <= 'Z' ? seg[k] + 32 : seg[k]);
    k += skip == 0 ? 1 : skip;
  }
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name == ".git" || name == "git~1";
}

bool drive_letter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z');
}

}  // namespace

std::optional<std::string> unsafe_file_path(std::string_view path) {
  if (path.empty()) return "empty path";
  if (path.find('\0') != std::string_view::npos) return "NUL character";
  if (path.find('\\') != std::string_view::npos) return "backslash";
  if (path.front() == '/' || drive_letter(path)) return "absolute path";  // "C:/x" and "C:x" alike
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return "empty segment";
    if (seg == "..") return "\"..\" segment";
    if (names_git_directory(seg)) return "\".git\" segment";
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace vorka::agent
