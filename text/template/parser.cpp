// text/template/parser.cpp: statements and expressions, by recursive descent over one cursor.
//
// Errors are thrown as ParseError inside and returned at the boundary.
#include "text/template/parser.hpp"

#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "core/text/unicode.hpp"

namespace vorka::tmpl {

namespace {

using ExprPtr = std::unique_ptr<Expr>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each parse method starts at cursor p_ and leaves it just past what it consumed, so the order of
// calls is the grammar. The lookahead helpers work on a local index instead and leave p_ alone.
// Because s_ is a view, the source text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view src) : s_(src) {}

  // Reads nodes until a tag named in stops, or to the end of the source when stops is empty. On a
  // stop tag it returns with p_ still on the "{%", so the caller must consume that tag itself.
  // Reaching the end while stops are still expected is an error. Callers pass depth + 1 for a
  // nested body, which bounds the recursion through statement().
  NodeList parse_template(std::initializer_list<std::string_view> stops, std::size_t depth) {
    if (depth > max_statement_depth) fail("Statements nested too deeply (limit 128)", p_);
    NodeList nodes;
    while (p_ < s_.size()) {
      std::string_view rest = s_.substr(p_);
      // This test has to come before the general "{%" case, or statement() would reject a closing
      // tag such as endif as an unknown statement.
      if (stops.size() && rest.starts_with("{%") && stop_matches(stops)) return nodes;
      if (rest.starts_with("{#")) {
        comment(nodes);
      } else if (rest.starts_with("{{")) {
        output(nodes);
      } else if (rest.starts_with("{%")) {
        statement(nodes, depth);
      } else {
        // The character at p_ is known not to open a tag, so the search starts one further on and
        // each pass makes progress. A brace ends the text only when '{', '%' or '#' follows it.
        // For "a{b{{x}}" the brace at 1 is skipped, the one at 3 stops the scan, and the text node
        // is "a{b".
        std::size_t end = p_ + 1;
        while (end < s_.size()) {
          std::size_t brace = s_.find('{', end);
          if (brace == std::string_view::npos || brace + 1 >= s_.size()) {
            end = s_.size();
            break;
          }
          char c = s_[brace + 1];
          if (c == '{' || c == '%' || c == '#') {
            end = brace;
            break;
          }
          end = brace + 1;
        }
        nodes.push_back(Node{NodeKind::Text, std::string(s_.substr(p_, end - p_))});
        p_ = end;
      }
    }
    if (stops.size()) {
      std::string list = "[";
      bool first = true;
      for (auto w : stops) {
        if (!first) list += ", ";
        first = false;
        list += '"';
        list += w;
        list += '"';
      }
      list += ']';
      fail("Expected one of: " + list, s_.size());
    }
    return nodes;
  }

 private:
  [[noreturn]] void fail(std::string message, std::size_t at) { throw ParseError{std::move(message), at}; }

  bool at(std::string_view t) const { return s_.substr(p_).starts_with(t); }
  // Returns '\0' past the end, which a NUL byte in the source would also give. Callers that must
  // tell the two apart pair it with has().
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool has(std::size_t k = 0) const { return p_ + k < s_.size(); }
  void skip_ws() {
    while (p_ < s_.size() && is_space(s_[p_])) ++p_;
  }

  // Looks at the tag under the cursor without moving it. The match is by prefix, so that "elif x >
  // 1" and "endblock title" are found by their first word. A tag with no "%}" after it is not a
  // stop, and statement() then deals with it.
  bool stop_matches(std::initializer_list<std::string_view> stops) const {
    std::size_t start = p_ + 2;
    if (start < s_.size() && s_[start] == '-') ++start;
    std::size_t close = s_.find("%}", start);
    if (close == std::string_view::npos) return false;
    std::string_view content = s_.substr(start, close - start);
    if (!content.empty() && content.back() == '-') content.remove_suffix(1);
    content = trim_white_space(content);
    for (auto w : stops)
      if (content.starts_with(w)) return true;
    return false;
  }

  void comment(NodeList& nodes) {
    // The search begins after the opening two characters, so "{#}" does not close itself. Comments
    // do not nest: the first "#}" ends the comment.
    std::size_t close = s_.find("#}", p_ + 2);
    if (close == std::string_view::npos) fail("Unclosed comment", p_);
    nodes.push_back(Node{NodeKind::Comment, std::string(trim_white_space(s_.substr(p_ + 2, close - p_ - 2)))});
    p_ = close + 2;
  }

  void output(NodeList& nodes) {
    p_ += 2;
    if (peek() == '-') ++p_;
    skip_ws();
    ExprPtr e = parse_or();
    skip_ws();
    // parse_or() leaves a '-' that stands directly before "}}" unread, so the closing dash is
    // still here to be stepped over.
    if (peek() == '-') ++p_;
    if (!at("}}")) fail("Expected }}", p_);
    p_ += 2;
    Node n{NodeKind::Output};
    n.expr = std::move(e);
    nodes.push_back(std::move(n));
  }

  void expect_tag_close() {
    skip_ws();
    if (at("-%}")) p_ += 3;
    else if (at("%}")) p_ += 2;
    else fail("Expected %}", p_);
  }

  // Returns the tag's name with the cursor right behind it. Whitespace and any arguments after the
  // name are left to the caller.
  std::string expect_tag_open() {
    if (!at("{%")) fail("Expected {%", p_);
    p_ += 2;
    if (peek() == '-') ++p_;
    skip_ws();
    return identifier();
  }

  // Skips the opening and the name, then hands over with the cursor on the first character after
  // the whitespace. Each branch consumes its own "%}", and those with a body also consume their
  // end tag.
  void statement(NodeList& nodes, std::size_t depth) {
    p_ += 2;
    if (peek() == '-') ++p_;
    skip_ws();
    std::string name = identifier();
    skip_ws();
    if (name == "if") nodes.push_back(if_tag(depth));
    else if (name == "for") nodes.push_back(for_tag(depth));
    else if (name == "set") nodes.push_back(set_tag());
    else if (name == "raw") nodes.push_back(raw_tag());
    else if (name == "block") nodes.push_back(block_tag(depth));
    else if (name == "extends" || name == "include") {
      Node n{name == "extends" ? NodeKind::Extends : NodeKind::Include, string_literal()};
      expect_tag_close();
      nodes.push_back(std::move(n));
    } else {
      fail("Unknown statement: " + name, p_);
    }
  }

  // Every branch body is parsed at the same depth + 1, so a long chain of elif tags does not use
  // up the nesting limit. After each body the cursor is on a stop tag, and the loop reads its name
  // to decide what follows.
  Node if_tag(std::size_t depth) {
    Node n{NodeKind::If};
    n.expr = parse_or();
    expect_tag_close();
    n.body = parse_template({"endif", "elif", "else"}, depth + 1);
    for (;;) {
      std::string name = expect_tag_open();
      if (name == "endif") {
        expect_tag_close();
        return n;
      }
      if (name == "elif") {
        skip_ws();
        ElifBranch branch;
        branch.condition = parse_or();
        expect_tag_close();
        branch.body = parse_template({"endif", "elif", "else"}, depth + 1);
        n.elifs.push_back(std::move(branch));
        continue;
      }
      if (name == "else") {
        expect_tag_close();
        // Only endif is a stop here, so an elif or a second else after this point reaches
        // statement() and is refused as unknown.
        n.else_body = parse_template({"endif"}, depth + 1);
        expect_tag_open();
        expect_tag_close();
        return n;
      }
      // Reachable because stops match by prefix: "{% elsewhere %}" ends the body as an else, but
      // its full name fits none of the cases above.
      fail("Unexpected tag: " + name, p_);
    }
  }

  // Takes a single loop variable, stored in text, with the iterated expression in expr. In "for k,
  // v in x" the comma stands where the word "in" is read, so it fails with "Expected identifier".
  Node for_tag(std::size_t depth) {
    Node n{NodeKind::For};
    n.text = identifier();
    skip_ws();
    std::string word = identifier();
    if (word != "in") fail("Expected 'in', got '" + word + "'", p_);
    skip_ws();
    n.expr = parse_or();
    expect_tag_close();
    n.body = parse_template({"endfor", "else"}, depth + 1);
    std::string name = expect_tag_open();
    if (name == "endfor") {
      expect_tag_close();
    } else if (name == "else") {
      expect_tag_close();
      n.else_body = parse_template({"endfor"}, depth + 1);
      expect_tag_open();
      expect_tag_close();
    } else {
      fail("Expected endfor or else, got '" + name + "'", p_);
    }
    return n;
  }

  Node set_tag() {
    Node n{NodeKind::Set};
    n.text = identifier();
    skip_ws();
    if (peek() != '=') fail("Expected '=' in set statement", p_);
    ++p_;
    skip_ws();
    n.expr = parse_or();
    expect_tag_close();
    return n;
  }

  Node raw_tag() {
    expect_tag_close();
    // The body is copied without being parsed, so tags inside it stay plain text. The end marker
    // is matched in exactly this spelling, and the 12 added below is its length.
    std::size_t end = s_.find("{% endraw %}", p_);
    if (end == std::string_view::npos) fail("Unclosed raw block", p_);
    Node n{NodeKind::Raw, std::string(s_.substr(p_, end - p_))};
    p_ = end + 12;
    return n;
  }

  Node block_tag(std::size_t depth) {
    Node n{NodeKind::Block};
    n.text = identifier();
    expect_tag_close();
    n.body = parse_template({"endblock"}, depth + 1);
    expect_tag_open();
    skip_ws();
    // A name may follow endblock; it is read and dropped, without being compared with the opening
    // name. If something other than a name stands there, the catch discards that error, and
    // expect_tag_close() reports the missing "%}" instead.
    if (!at("%}") && !at("-%}")) {
      std::size_t save = p_;
      try {
        identifier();
      } catch (const ParseError&) {
        p_ = save;
      }
    }
    expect_tag_close();
    return n;
  }

  // ---- expressions

  std::string identifier() {
    std::size_t start = p_;
    while (p_ < s_.size() && is_ident(s_[p_])) ++p_;
    // Digits count as identifier characters even in first place, so "items.0" parses as an
    // attribute named "0". Failing on an empty match also means that success always moves the
    // cursor.
    if (p_ == start) fail("Expected identifier", start);
    return std::string(s_.substr(start, p_ - start));
  }

  // Consumes the word only when no identifier character follows, so "order" is not read as "or".
  // On false the cursor may still have moved past whitespace, but nothing else is consumed.
  bool keyword(std::string_view word) {
    skip_ws();
    if (!at(word)) return false;
    if (p_ + word.size() < s_.size() && is_ident(s_[p_ + word.size()])) return false;
    p_ += word.size();
    return true;
  }

  std::string string_literal() {
    std::size_t open = p_;
    if (p_ >= s_.size()) fail("Unclosed string literal", p_);
    char delim = s_[p_++];
    std::string out;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == delim) {
        ++p_;
        return out;
      }
      // A backslash as the very last character has nothing to escape. It is copied as it is, and
      // the loop then ends in the unclosed literal error.
      if (c == '\\' && p_ + 1 < s_.size()) {
        char n = s_[p_ + 1];
        p_ += 2;
        switch (n) {
          case '"': out += '"'; break;
          case '\'': out += '\''; break;
          case '\\': out += '\\'; break;
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          default:
            // An unknown escape keeps its backslash, so \d yields two characters. The cursor is
            // already past the byte after the backslash, hence the step back by one before
            // copying.
            out += '\\';
            // The escaped character may be several bytes; copy it whole.
            --p_;
            {
              std::size_t q = p_;
              next_char(s_, q);
              out.append(s_, p_, q - p_);
              p_ = q;
            }
        }
        continue;
      }
      out += c;
      ++p_;
    }
    fail("Unclosed string literal", open);
  }

  ExprPtr make(ExprKind kind) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    return e;
  }

  // Builds a parent one level deeper than its deeper child; left must not be null, right may be.
  // The limit is needed besides the one in parse_or(): a chain such as 1+1+1 is built in a loop
  // and adds no parser nesting, yet each operator makes the tree one level deeper.
  ExprPtr wrap(ExprKind kind, ExprPtr left, ExprPtr right, std::size_t at_pos) {
    auto e = make(kind);
    std::size_t d = left->depth;
    if (right && right->depth > d) d = right->depth;
    e->depth = d + 1;
    if (e->depth > max_expr_depth) fail("Expression nested too deeply (limit 256)", at_pos);
    e->left = std::move(left);
    e->right = std::move(right);
    return e;
  }

  ExprPtr binary(BinaryOp op, ExprPtr left, ExprPtr right, std::size_t at_pos) {
    auto e = wrap(ExprKind::Binary, std::move(left), std::move(right), at_pos);
    e->op = op;
    return e;
  }

  // Every nested expression (parentheses, brackets, filter arguments) enters here.
  ExprPtr parse_or() {
    // Bounds the parser's own recursion. Parentheses return their inner expression without a new
    // node, so "((((x))))" adds nothing to the tree depth that wrap() checks, but each level
    // passes through here.
    if (++nesting_ > max_expr_depth) fail("Expression nested too deeply (limit 256)", p_);
    // The destructor lowers the count on each way out, whether by return or by an exception from
    // an operand.
    struct Leave {
      std::size_t& n;
      ~Leave() { --n; }
    } leave{nesting_};
    ExprPtr left = parse_and();
    for (;;) {
      std::size_t at_pos = p_;
      if (!keyword("or")) return left;
      skip_ws();
      // Folding into left makes the operator left associative: "a or b or c" becomes (a or b) or
      // c. The other binary loops below work the same way.
      left = binary(BinaryOp::Or, std::move(left), parse_and(), at_pos);
    }
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    for (;;) {
      std::size_t at_pos = p_;
      if (!keyword("and")) return left;
      skip_ws();
      left = binary(BinaryOp::And, std::move(left), parse_not(), at_pos);
    }
  }

  // Binds looser than a comparison and tighter than "and": "not a == b and c" is (not (a == b))
  // and c.
  ExprPtr parse_not() {
    std::size_t at_pos = p_;
    if (keyword("not")) {
      skip_ws();
      return wrap(ExprKind::Not, parse_comparison(), nullptr, at_pos);
    }
    return parse_comparison();
  }

  ExprPtr parse_comparison() {
    ExprPtr left = parse_additive();
    skip_ws();
    std::size_t at_pos = p_;
    // The two-character operators come first, since the first match wins and "<=" would otherwise
    // be read as "<" followed by a stray "=".
    static constexpr std::pair<std::string_view, BinaryOp> ops[] = {
        {"==", BinaryOp::Eq}, {"!=", BinaryOp::Ne}, {"<=", BinaryOp::Le},
        {">=", BinaryOp::Ge}, {"<", BinaryOp::Lt},  {">", BinaryOp::Gt}};
    for (auto [text, op] : ops)
      if (at(text)) {
        p_ += text.size();
        skip_ws();
        // Returns after one comparison, so comparisons do not chain. In "a < b < c" the second "<"
        // is left for the caller, which then misses its closing delimiter.
        return binary(op, std::move(left), parse_additive(), at_pos);
      }
    if (keyword("in")) {
      skip_ws();
      return binary(BinaryOp::In, std::move(left), parse_additive(), at_pos);
    }
    return left;
  }

  ExprPtr parse_additive() {
    ExprPtr left = parse_multiplicative();
    for (;;) {
      skip_ws();
      std::size_t at_pos = p_;
      BinaryOp op;
      if (peek() == '~' && has()) fail("the ~ operator is not supported", p_);
      // A '-' directly before "}}" or "%}" belongs to the tag's end, not to the expression. In "{{
      // a -}}" the loop therefore returns a and leaves "-}}" to output().
      if (peek() == '+') op = BinaryOp::Add;
      else if (peek() == '-' && !(peek(1) == '}' && peek(2) == '}') && !(peek(1) == '%' && peek(2) == '}'))
        op = BinaryOp::Sub;
      else return left;
      ++p_;
      skip_ws();
      left = binary(op, std::move(left), parse_multiplicative(), at_pos);
    }
  }

  ExprPtr parse_multiplicative() {
    ExprPtr left = parse_postfix();
    for (;;) {
      skip_ws();
      std::size_t at_pos = p_;
      BinaryOp op;
      // A '%' followed by '}' closes the tag, so "{% if a %}" is not taken for a modulo with its
      // right operand missing.
      if (peek() == '*') op = BinaryOp::Mul;
      else if (peek() == '/') op = BinaryOp::Div;
      else if (peek() == '%' && peek(1) != '}') op = BinaryOp::Mod;
      else return left;
      ++p_;
      skip_ws();
      left = binary(op, std::move(left), parse_postfix(), at_pos);
    }
  }

  // Attributes and indexes must follow without a space, while whitespace is allowed around the '|'
  // of a filter. Filters bind tighter than arithmetic, so in "a + b|f" the filter applies to b
  // alone.
  ExprPtr parse_postfix() {
    ExprPtr e = parse_primary();
    for (;;) {
      std::size_t at_pos = p_;
      if (peek() == '.' && has()) {
        ++p_;
        std::string name = identifier();
        e = wrap(ExprKind::Attribute, std::move(e), nullptr, at_pos);
        e->text = std::move(name);
      } else if (peek() == '[' && has()) {
        ++p_;
        skip_ws();
        ExprPtr index = parse_or();
        skip_ws();
        if (peek() != ']' || !has()) fail("Expected ]", p_);
        ++p_;
        e = wrap(ExprKind::Index, std::move(e), std::move(index), at_pos);
      } else {
        break;
      }
    }
    skip_ws();
    while (peek() == '|' && has()) {
      std::size_t at_pos = p_;
      ++p_;
      skip_ws();
      std::string name = identifier();
      skip_ws();
      std::vector<ExprPtr> args;
      std::size_t arg_depth = 0;
      if (peek() == '(' && has()) {
        ++p_;
        skip_ws();
        if (peek() == ')' && has()) {
          ++p_;
        } else {
          args.push_back(filter_argument());
          while (peek() == ',' && has()) {
            ++p_;
            skip_ws();
            args.push_back(filter_argument());
          }
          skip_ws();
          if (peek() != ')' || !has()) fail("Expected )", p_);
          ++p_;
        }
      }
      // wrap() counts only the filtered value, so the arguments are added afterwards and the limit
      // is checked again. With a value of depth 2 and an argument of depth 5, wrap() gives 3 and
      // the argument raises it to 6.
      for (const auto& a : args) arg_depth = std::max(arg_depth, a->depth);
      e = wrap(ExprKind::Filter, std::move(e), nullptr, at_pos);
      if (arg_depth + 1 > e->depth) e->depth = arg_depth + 1;
      if (e->depth > max_expr_depth) fail("Expression nested too deeply (limit 256)", at_pos);
      e->text = std::move(name);
      e->items = std::move(args);
      skip_ws();
    }
    return e;
  }

  // A positional argument; `name=value` is refused at the name.
  ExprPtr filter_argument() {
    std::size_t q = p_;
    while (q < s_.size() && is_ident(s_[q])) ++q;
    std::size_t name_end = q;
    while (q < s_.size() && is_space(s_[q])) ++q;
    // A second '=' marks a comparison, so "f(a == b)" goes on to parse_or() while "f(a = b)" is
    // refused.
    if (name_end > p_ && !is_digit(s_[p_]) && q < s_.size() && s_[q] == '=' && (q + 1 >= s_.size() || s_[q + 1] != '='))
      fail("keyword arguments to filters are not supported", p_);
    return parse_or();
  }

  ExprPtr parse_primary() {
    skip_ws();
    char c = peek();
    if (has() && (c == '"' || c == '\'')) {
      auto e = make(ExprKind::StringLiteral);
      e->literal = std::make_shared<const std::string>(string_literal());
      return e;
    }
    if (has() && c == '[') {
      std::size_t at_pos = p_;
      ++p_;
      skip_ws();
      auto e = make(ExprKind::ListLiteral);
      if (peek() == ']' && has()) {
        ++p_;
        return e;
      }
      e->items.push_back(parse_or());
      for (;;) {
        if (peek() == ',' && has()) {
          ++p_;
          skip_ws();
          // A comma may be followed directly by the closing bracket, so "[1, 2,]" holds two items.
          // Filter arguments have no such case.
          if (peek() == ']' && has()) {
            ++p_;
            break;
          }
          e->items.push_back(parse_or());
          continue;
        }
        skip_ws();
        if (peek() != ']' || !has()) fail("Expected ]", p_);
        ++p_;
        break;
      }
      // Lists are built without wrap(), so their depth is worked out here, one more than the
      // deepest item, and checked against the same limit.
      for (const auto& item : e->items) e->depth = std::max(e->depth, item->depth + 1);
      if (e->depth > max_expr_depth) fail("Expression nested too deeply (limit 256)", at_pos);
      return e;
    }
    if (has() && c == '(') {
      ++p_;
      skip_ws();
      ExprPtr inner = parse_or();
      skip_ws();
      if (peek() != ')' || !has()) fail("Expected )", p_);
      ++p_;
      return inner;
    }
    // The minus is part of the literal only when a digit follows at once; "-x" falls through to
    // identifier() and fails. In "a -3" parse_additive() sees the '-' first and makes it a
    // subtraction.
    if (has() && (is_digit(c) || (c == '-' && is_digit(peek(1)) && has(1)))) return number();
    std::string name = identifier();
    if (name == "true" || name == "True" || name == "false" || name == "False") {
      auto e = make(ExprKind::BoolLiteral);
      e->boolean = name[0] == 't' || name[0] == 'T';
      return e;
    }
    if (name == "none" || name == "None") return make(ExprKind::NoneLiteral);
    // Looks past whitespace for a '(' without moving the cursor, so p_ minus the name's length
    // still gives the start of the name for the error.
    std::size_t q = p_;
    while (q < s_.size() && is_space(s_[q])) ++q;
    if (q < s_.size() && s_[q] == '(') fail(name + "() is not supported", p_ - name.size());
    auto e = make(ExprKind::Variable);
    e->text = std::move(name);
    return e;
  }

  ExprPtr number() {
    std::size_t start = p_;
    if (peek() == '-') ++p_;
    while (has() && is_digit(peek())) ++p_;
    if (has() && peek() == '.') {
      ++p_;
      while (has() && is_digit(peek())) ++p_;
      // strtod needs a terminated string, which a slice of the source is not, so the text is
      // copied first.
      std::string text(s_.substr(start, p_ - start));
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      if (end != text.c_str() + text.size()) fail("Invalid float: " + text, start);
      auto e = make(ExprKind::FloatLiteral);
      e->number = v;
      return e;
    }
    std::string_view text = s_.substr(start, p_ - start);
    std::int64_t v = 0;
    // The sign is inside the converted text, so the smallest 64-bit value, -9223372036854775808,
    // is accepted. A number out of range, such as 9223372036854775808, is reported as invalid
    // instead of wrapping.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size())
      fail("Invalid integer: " + std::string(text), start);
    auto e = make(ExprKind::IntLiteral);
    e->integer = v;
    return e;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::size_t nesting_ = 0;
};

}  // namespace

// An empty stop list makes the parser run to the end of the source, and an empty source gives an
// empty node list. Only ParseError becomes a return value; other exceptions, such as a failed
// allocation, pass through to the caller.
std::variant<NodeList, ParseError> parse_template_source(std::string_view source) {
  Parser parser(source);
  try {
    return parser.parse_template({}, 0);
  } catch (ParseError& e) {
    return std::move(e);
  }
}

}  // namespace vorka::tmpl
