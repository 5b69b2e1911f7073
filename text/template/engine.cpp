// text/template/engine.cpp: rendering, expression evaluation, inheritance and includes.
#include "text/template/engine.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "text/template/parser.hpp"

namespace vorka::tmpl {

namespace {

[[noreturn]] void fail(std::string message) { throw RenderError{std::move(message)}; }

// ---- parse cache: parsing is a pure function of the source text

struct Parsed {
  std::variant<NodeList, ParseError> result;
};

// The cache holds at most max_entries sources and max_cache_bytes of them and their nodes: a
// program that renders many big distinct sources once must not keep them all for the life of
// the process (255 sources of 1 MB kept 1.86 GB).
constexpr std::size_t max_entries = 256, max_source = std::size_t{1} << 20;
constexpr std::size_t max_cache_bytes = std::size_t{8} << 20;

// About what a parse holds: its nodes and expressions and their texts (depth bounded by the
// parser's nesting limits).
std::size_t expr_bytes(const Expr* e) {
  if (!e) return 0;
  std::size_t n = sizeof(Expr) + e->text.size() + (e->literal ? text_cost(e->literal->size()) : 0) +
                  expr_bytes(e->left.get()) + expr_bytes(e->right.get());
  for (const auto& item : e->items) n += sizeof(void*) + expr_bytes(item.get());
  return n;
}
std::size_t nodes_bytes(const NodeList& nodes) {
  std::size_t n = 0;
  for (const Node& node : nodes) {
    n += sizeof(Node) + node.text.size() + expr_bytes(node.expr.get()) + nodes_bytes(node.body) +
         nodes_bytes(node.else_body);
    for (const auto& branch : node.elifs) n += sizeof(ElifBranch) + expr_bytes(branch.condition.get()) + nodes_bytes(branch.body);
  }
  return n;
}

std::shared_ptr<const Parsed> parse_cached(std::string_view source) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const Parsed>> cache;
  static std::size_t cached_bytes = 0;
  if (source.size() > max_source) return std::make_shared<const Parsed>(Parsed{parse_template_source(source)});
  std::string key(source);
  {
    std::lock_guard guard(lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto parsed = std::make_shared<const Parsed>(Parsed{parse_template_source(source)});
  const auto* nodes = std::get_if<NodeList>(&parsed->result);
  const std::size_t cost = key.size() + (nodes ? nodes_bytes(*nodes) : 0);
  if (cost > max_cache_bytes) return parsed;
  std::lock_guard guard(lock);
  if (cache.size() >= max_entries || cached_bytes + cost > max_cache_bytes) {
    cache.clear();
    cached_bytes = 0;
  }
  if (cache.emplace(std::move(key), parsed).second) cached_bytes += cost;
  return parsed;
}

const NodeList& parsed_nodes(const Parsed& parsed) {
  if (auto* e = std::get_if<ParseError>(&parsed.result))
    fail("Parse error at position " + std::to_string(e->position) + ": " + e->message);
  return std::get<NodeList>(parsed.result);
}

// A block's body and the template it is written in (nullptr: the template the render was given).
struct BlockBody {
  const NodeList* nodes;
  const std::string* from;
};
using BlockMap = std::unordered_map<std::string_view, BlockBody>;

// An error already named for the template it arose in: templates rendering it pass it on as it is.
struct PlacedError {
  std::string message;
};

// An include takes about 150 ns (its source copied and hashed for the parse cache, its blocks
// collected), so it costs as many steps, and one per 64 bytes of source. Free, templates that
// each include the next one twice, 40 deep, ran 2^40 includes.
constexpr std::uint64_t include_steps = 32;

class Renderer {
 public:
  Renderer(const TemplateLoader* loader, Context& ctx) : loader_(loader), ctx_(ctx) {}

  // Renders a template's source; `name` is its name (nullptr: the template the render was
  // given). Every error raised while rendering it, or parsing it, is named for it ("in template
  // 'base': ..."): the parent it extends and the templates it includes are named for themselves,
  // the blocks it gives its parent for it.
  void render_source(std::string_view source, const std::string* name, std::string& out) {
    within(name, [&] {
      auto parsed = parse_cached(source);
      const NodeList& nodes = parsed_nodes(*parsed);
      BlockMap blocks;
      const Node* parent = nullptr;
      for (const Node& n : nodes) {
        if (n.kind == NodeKind::Block) blocks[n.text] = BlockBody{&n.body, name};
        if (n.kind == NodeKind::Extends) parent = &n;
      }
      if (!parent) {
        render_list(nodes, blocks, out);
        return;
      }
      if (!loader_) fail("Template loader required for extends");
      const std::string* parent_source = (*loader_)(parent->text);
      if (!parent_source) fail("Template not found: " + parent->text);
      within(&parent->text, [&] {
        auto parent_parsed = parse_cached(*parent_source);
        render_list(parsed_nodes(*parent_parsed), blocks, out);
      });
    });
  }

 private:
  struct Enter {
    std::size_t& depth;
    explicit Enter(std::size_t& d) : depth(d) {
      if (++depth > max_render_nesting) {
        --depth;
        fail("Template nesting too deep (limit 256)");
      }
    }
    ~Enter() { --depth; }
  };

  // Runs `body` as part of template `name` (nullptr: the template the render was given): an
  // error raised in it that no inner template has named yet is named for this one.
  template <class Body>
  static void within(const std::string* name, Body&& body) {
    auto placed = [name](std::string message) {
      return PlacedError{name ? "in template '" + *name + "': " + message : std::move(message)};
    };
    try {
      body();
    } catch (RenderError& e) {
      throw placed(std::move(e.message));
    } catch (const TextTooLarge& e) {
      throw placed(e.what());
    } catch (const EvalLimitExceeded& e) {
      throw placed(e.what());
    } catch (const BuildLimitExceeded& e) {
      throw placed(e.what());
    }
  }

  bool condition(const Expr& e) { return truthy(eval(e)); }

  void write(std::string& out, std::string_view text) {
    check_text_room(out.size(), text.size());
    out += text;
  }

  void render_list(const NodeList& nodes, const BlockMap& blocks, std::string& out) {
    Enter enter(nesting_);
    for (const Node& n : nodes) render_node(n, blocks, out);
  }

  void render_node(const Node& n, const BlockMap& blocks, std::string& out) {
    switch (n.kind) {
      case NodeKind::Text:
      case NodeKind::Raw: write(out, n.text); break;
      case NodeKind::Comment:
      case NodeKind::Extends: break;
      case NodeKind::Output: {
        Value v = eval(*n.expr);
        if (v.is(Kind::String)) write(out, v.str());
        else append_output_text(out, v);
        break;
      }
      case NodeKind::If: {
        if (condition(*n.expr)) {
          render_list(n.body, blocks, out);
          break;
        }
        for (const auto& branch : n.elifs)
          if (condition(*branch.condition)) {
            render_list(branch.body, blocks, out);
            return;
          }
        render_list(n.else_body, blocks, out);
        break;
      }
      case NodeKind::For: render_for(n, blocks, out); break;
      case NodeKind::Set: {
        Value v = eval(*n.expr);
        if (!ctx_.empty()) ctx_.back().insert(n.text, std::move(v));
        break;
      }
      case NodeKind::Block: {
        auto it = blocks.find(n.text);
        if (it == blocks.end()) render_list(n.body, blocks, out);
        else within(it->second.from, [&] { render_list(*it->second.nodes, blocks, out); });
        break;
      }
      case NodeKind::Include: {
        if (!loader_) fail("Template loader required for include");
        const std::string* source = (*loader_)(n.text);
        if (!source) fail("Template not found: " + n.text);
        if (includes_ >= max_include_depth) fail("Include depth limit exceeded (limit 64)");
        budget_.spend(include_steps + source->size() / 64);
        ++includes_;
        render_source(*source, &n.text, out);
        --includes_;
        break;
      }
    }
  }

  void render_for(const Node& n, const BlockMap& blocks, std::string& out) {
    Value iterable = eval(*n.expr);
    if (!iterable.is(Kind::List)) fail("Cannot iterate over: " + debug_text(iterable));
    const auto& items = iterable.items();
    if (items.empty()) {
      render_list(n.else_body, blocks, out);  // in the current scope: what it sets stays
      return;
    }
    const auto length = static_cast<std::int64_t>(items.size());
    Value loop_value;
    Dict spare;  // the last iteration's scope, emptied, so its storage serves the next one
    for (std::int64_t i = 1; i <= length; ++i) {
      budget_.spend(iteration_steps);
      Dict scope = std::move(spare);
      scope.clear();
      scope.reserve(2);
      scope.append_unique(n.text, items[static_cast<std::size_t>(i - 1)]);
      // The previous iteration's loop map is reused unless something kept it (set x = loop).
      if (Dict* reuse = loop_value.unshared_dict()) {
        reuse->value_at(0) = Value(i - 1);
        reuse->value_at(1) = Value(i);
        reuse->value_at(2) = Value(i == 1);
        reuse->value_at(3) = Value(i == length);
      } else {
        Dict loop;
        loop.reserve(5);
        loop.append_unique("index0", Value(i - 1));
        loop.append_unique("index", Value(i));
        loop.append_unique("first", Value(i == 1));
        loop.append_unique("last", Value(i == length));
        loop.append_unique("length", Value(length));
        loop_value = Value::map(std::move(loop));
      }
      scope.insert("loop", loop_value);
      ctx_.push_back(std::move(scope));
      struct Pop {
        Context& ctx;
        Dict& spare;
        ~Pop() {
          if (ctx.size() > 1) {
            spare = std::move(ctx.back());
            ctx.pop_back();
          }
        }
      } pop{ctx_, spare};
      render_list(n.body, blocks, out);
    }
  }

  Value lookup(std::string_view name) const {
    for (auto it = ctx_.rbegin(); it != ctx_.rend(); ++it)
      if (const Value* v = it->find(name)) return *v;
    return Value();
  }

  static Value checked(Value v) {
    if (v.depth() > max_value_depth) fail("Value nested too deeply (limit 200)");
    return v;
  }

  Value eval(const Expr& e) {
    budget_.spend();
    switch (e.kind) {
      case ExprKind::StringLiteral: return Value(e.literal);  // part of the template: not built
      case ExprKind::IntLiteral: return Value(e.integer);
      case ExprKind::FloatLiteral: return Value(e.number);
      case ExprKind::BoolLiteral: return Value(e.boolean);
      case ExprKind::NoneLiteral: return Value();
      case ExprKind::Variable: return lookup(e.text);
      case ExprKind::Attribute: {
        Value obj = eval(*e.left);
        if (obj.is(Kind::Map))
          if (const Value* v = obj.dict().find(e.text)) return *v;
        return Value();
      }
      case ExprKind::Index: {
        Value obj = eval(*e.left);
        Value index = eval(*e.right);
        if (obj.is(Kind::List) && index.is(Kind::Int)) {
          const auto& items = obj.items();
          std::int64_t i = index.i();
          auto n = static_cast<std::int64_t>(items.size());
          if (i < 0) i += n;
          if (i >= 0 && i < n) return items[static_cast<std::size_t>(i)];
          return Value();
        }
        if (obj.is(Kind::Map) && index.is(Kind::String))
          if (const Value* v = obj.dict().find(index.str())) return *v;
        return Value();
      }
      case ExprKind::Filter: {
        Value input = eval(*e.left);
        std::vector<Value> args;
        args.reserve(e.items.size());
        for (const auto& a : e.items) args.push_back(eval(*a));
        budget_.spend(filter_cost(input));
        auto result = apply_template_filter(e.text, input, args, budget_);
        if (auto* err = std::get_if<RenderError>(&result)) throw std::move(*err);
        return checked(std::move(std::get<Value>(result)));
      }
      case ExprKind::Not: return Value(!truthy(eval(*e.left)));
      case ExprKind::ListLiteral: {
        Held held = budget_.hold(list_cost(e.items.size()));
        std::vector<Value> items;
        items.reserve(e.items.size());
        for (const auto& item : e.items) items.push_back(eval(*item));
        return checked(held.list(std::move(items)));
      }
      case ExprKind::Binary: {
        Value a = eval(*e.left);
        Value b = eval(*e.right);
        return binary(e.op, a, b);
      }
    }
    return Value();
  }

  // A filter goes over its input once or a few times: its items, or its bytes.
  static std::uint64_t filter_cost(const Value& input) {
    switch (input.kind()) {
      case Kind::String: return 1 + input.str().size() / 64;
      case Kind::List: return 1 + input.items().size();
      case Kind::Map: return 1 + input.dict().size();
      default: return 1;
    }
  }

  Value binary(BinaryOp op, const Value& a, const Value& b) {
    // A wrapped result would be another number: 2**62 * 4 is not 0.
    auto checked = [](std::int64_t x, std::int64_t y, BinaryOp o) {
      std::int64_t r = 0;
      bool over = o == BinaryOp::Add ? __builtin_add_overflow(x, y, &r)
                  : o == BinaryOp::Sub ? __builtin_sub_overflow(x, y, &r)
                                       : __builtin_mul_overflow(x, y, &r);
      if (over) fail("Integer overflow");
      return Value(r);
    };
    auto arith = [&](const char* verb) -> Value {
      if (a.is(Kind::Int) && b.is(Kind::Int)) return checked(a.i(), b.i(), op);
      if (a.is_number() && b.is_number()) {
        double x = a.as_double(), y = b.as_double();
        return Value(op == BinaryOp::Add ? x + y : op == BinaryOp::Sub ? x - y : x * y);
      }
      fail(std::string("Cannot ") + verb + " " + debug_text(a) + " and " + debug_text(b));
    };
    switch (op) {
      case BinaryOp::Add:
        if (a.is(Kind::String) && b.is(Kind::String)) {
          check_text_room(a.str().size(), b.str().size());
          return budget_.hold(text_cost(a.str().size() + b.str().size())).text(a.str() + b.str());
        }
        return arith("add");
      case BinaryOp::Sub: return arith("subtract");
      case BinaryOp::Mul:
        if (a.is(Kind::String) && b.is(Kind::Int)) {
          if (b.i() <= 0 || a.str().empty()) return Value(std::string());
          const std::string& s = a.str();
          if (static_cast<std::uint64_t>(b.i()) > max_text_bytes / s.size()) throw TextTooLarge();
          Held held = budget_.hold(text_cost(s.size() * static_cast<std::size_t>(b.i())));  // a step per 64 bytes too
          std::string out;
          out.reserve(s.size() * static_cast<std::size_t>(b.i()));
          for (std::int64_t k = 0; k < b.i(); ++k) out += s;
          return held.text(std::move(out));
        }
        return arith("multiply");
      case BinaryOp::Div: {
        if (!a.is_number()) fail("Cannot divide " + debug_text(a));
        if (!b.is_number()) fail("Cannot divide by " + debug_text(b));
        double y = b.as_double();
        if (y == 0.0) fail("Division by zero");
        return Value(a.as_double() / y);
      }
      case BinaryOp::Mod:
        if (!a.is(Kind::Int) || !b.is(Kind::Int)) fail("Cannot modulo " + debug_text(a) + " and " + debug_text(b));
        if (b.i() == 0) fail("Modulo by zero");
        if (b.i() == -1) return Value(std::int64_t{0});  // also INT64_MIN % -1, which would trap
        return Value(a.i() % b.i());
      case BinaryOp::Eq: return Value(values_equal(a, b, budget_));
      case BinaryOp::Ne: return Value(!values_equal(a, b, budget_));
      case BinaryOp::Lt: return Value(compare_values(a, b) < 0);
      case BinaryOp::Gt: return Value(compare_values(a, b) > 0);
      case BinaryOp::Le: return Value(compare_values(a, b) <= 0);
      case BinaryOp::Ge: return Value(compare_values(a, b) >= 0);
      case BinaryOp::And: return truthy(a) ? b : a;
      case BinaryOp::Or: return truthy(a) ? a : b;
      case BinaryOp::In: {
        auto left_text = [&] { return a.is(Kind::String) ? a.str() : output_text(a); };
        if (b.is(Kind::String)) {
          budget_.spend(1 + b.str().size() / 64);
          return Value(b.str().find(left_text()) != std::string::npos);
        }
        if (b.is(Kind::List)) {
          for (const auto& item : b.items())
            if (values_equal(a, item, budget_)) return Value(true);
          return Value(false);
        }
        if (b.is(Kind::Map)) return Value(b.dict().find(left_text()) != nullptr);
        return Value(false);
      }
    }
    return Value();
  }

  const TemplateLoader* loader_;
  Context& ctx_;
  std::size_t nesting_ = 0, includes_ = 0;
  RenderBudget budget_;
};

}  // namespace

std::variant<std::string, RenderError> render_template_source(const TemplateLoader* loader, std::string_view source,
                                                              Context& context) {
  Renderer r(loader, context);
  std::string out;
  try {
    r.render_source(source, nullptr, out);
  } catch (PlacedError& e) {
    return RenderError{std::move(e.message)};
  } catch (RenderError& e) {
    return std::move(e);
  } catch (const TextTooLarge& e) {
    return RenderError{e.what()};
  } catch (const EvalLimitExceeded& e) {
    return RenderError{e.what()};
  } catch (const BuildLimitExceeded& e) {
    return RenderError{e.what()};
  }
  return out;
}

}  // namespace vorka::tmpl
