// text/template/parser.hpp: the template syntax tree and its parser.
//
//   auto parsed = parse_template_source("Hi {{ user.name | upper }}!");
//   if (auto* e = std::get_if<ParseError>(&parsed)) ... e->message, e->position
//
// Nesting is bounded: statements nest at most max_statement_depth deep and expression trees
// (left-deep chains such as a + a + ... or x|f|f... included) at most max_expr_depth, each past
// that a ParseError, so evaluating and freeing a tree never recurses beyond those depths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorka::tmpl {

inline constexpr std::size_t max_statement_depth = 128;
inline constexpr std::size_t max_expr_depth = 256;

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Gt, Le, Ge, And, Or, In };

enum class ExprKind : std::uint8_t {
  StringLiteral, IntLiteral, FloatLiteral, BoolLiteral, NoneLiteral, Variable, Attribute, Index, Filter, Binary,
  Not, ListLiteral
};

struct Expr {
  ExprKind kind;
  BinaryOp op = BinaryOp::Add;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;  // variable, attribute or filter name
  // A string literal's text: every evaluation shares it, as reading a variable shares its value.
  std::shared_ptr<const std::string> literal;
  std::unique_ptr<Expr> left, right;  // object / input / operand; index / right side
  std::vector<std::unique_ptr<Expr>> items;  // list items, filter arguments
  std::size_t depth = 1;
};

enum class NodeKind : std::uint8_t { Text, Output, If, For, Block, Extends, Include, Set, Raw, Comment };

struct Node;
using NodeList = std::vector<Node>;

struct ElifBranch {
  std::unique_ptr<Expr> condition;
  NodeList body;
};

struct Node {
  NodeKind kind;
  std::string text;  // text, raw, comment; loop variable, block, template or set name
  std::unique_ptr<Expr> expr;  // output, if condition, for iterable, set value
  NodeList body, else_body;
  std::vector<ElifBranch> elifs;
};

struct ParseError {
  std::string message;
  std::uint64_t position;
};

std::variant<NodeList, ParseError> parse_template_source(std::string_view source);

}  // namespace vorka::tmpl
