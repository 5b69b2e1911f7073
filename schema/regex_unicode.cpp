// schema/regex_unicode.cpp: the Thompson NFA simulation of regex_unicode.hpp.
#include "schema/regex_unicode.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdio>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/text/unicode.hpp"

namespace vorka::schema {

struct UnicodeMatcher::Program {
  enum class Op : std::uint8_t { atom, test, split, jump, match };
  enum class Test : std::uint8_t { text_start, text_end, line_start, line_end, boundary, not_boundary };
  struct Inst {
    Op op;
    Test test = Test::text_start;
    int atom = 0;
    int x = 0, y = 0;  // next; a split's second way
  };
  std::vector<Inst> insts;
  std::vector<std::string> atoms;  // each distinct class, with its flags, in RE2's terms
  std::size_t spelt_out = 0;
  std::unique_ptr<re2::RE2::Set> set;
  std::size_t words = 0;                  // 64-bit words of a character's bits: its atoms, then "is a word character"
  std::vector<std::uint64_t> ascii_bits;  // the bits of U+0000..U+007F, words apiece
};

namespace {

using Program = UnicodeMatcher::Program;
using Inst = Program::Inst;
using Op = Program::Op;
using Test = Program::Test;

// Writes the tree out as instructions, repetitions copied as RE2 copies them.
class Emitter {
 public:
  Emitter(const TranslatedPattern& pattern, const std::vector<PatternNode>& nodes, Program& program)
      : pattern_(pattern), nodes_(nodes), p_(program) {}

  UnicodeMatcher::Outcome run() {
    emit(0);
    push({Op::match});
    return outcome_;
  }

 private:
  const TranslatedPattern& pattern_;
  const std::vector<PatternNode>& nodes_;
  Program& p_;
  std::unordered_map<std::string, int> atom_index_;
  std::vector<std::size_t> atom_weight_;
  UnicodeMatcher::Outcome outcome_ = UnicodeMatcher::Outcome::built;

  bool ok() const { return outcome_ == UnicodeMatcher::Outcome::built; }

  int push(Inst inst) {
    if (p_.insts.size() >= UnicodeMatcher::max_instructions) {
      outcome_ = UnicodeMatcher::Outcome::too_large;
      return 0;
    }
    if (inst.op != Op::split && inst.op != Op::jump) inst.x = static_cast<int>(p_.insts.size()) + 1;
    p_.insts.push_back(inst);
    return static_cast<int>(p_.insts.size()) - 1;
  }

  int here() const { return static_cast<int>(p_.insts.size()); }

  int atom(const Token& t) {
    std::string text = "(?";
    if (t.flags & regex_flags::fold) text += 'i';
    if (t.flags & regex_flags::dot_nl) text += 's';
    text += ':';
    if (t.quoted) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(*t.quoted));
      text += hex;
    } else {
      std::string_view own = std::string_view(pattern_.text).substr(t.out_begin, t.out_end - t.out_begin);
      if (own == "\\C") outcome_ = UnicodeMatcher::Outcome::unsupported;  // one byte, not one character
      text += own;
    }
    text += ')';
    auto [it, added] = atom_index_.try_emplace(std::move(text), static_cast<int>(p_.atoms.size()));
    if (added) {
      p_.atoms.push_back(it->first);
      re2::RE2::Options options;
      options.set_log_errors(false);
      const re2::RE2 alone(it->first, options);
      atom_weight_.push_back(alone.ok() ? static_cast<std::size_t>(alone.ProgramSize()) : 1);
    }
    p_.spelt_out += atom_weight_[static_cast<std::size_t>(it->second)];
    return it->second;
  }

  Test test_of(const Token& t) const {
    const bool lines = t.flags & regex_flags::multi_line;
    switch (t.kind) {
      case TokenKind::text_start: return lines ? Test::line_start : Test::text_start;
      case TokenKind::text_end: return lines ? Test::line_end : Test::text_end;
      case TokenKind::boundary: return Test::boundary;
      default: return Test::not_boundary;
    }
  }

  void emit(int n) {
    if (!ok()) return;
    const PatternNode& node = nodes_[static_cast<std::size_t>(n)];
    switch (node.kind) {
      case PatternNode::Kind::chars: push({Op::atom, Test::text_start, atom(pattern_.tokens[node.token])}); return;
      case PatternNode::Kind::assertion: push({Op::test, test_of(pattern_.tokens[node.token])}); return;
      case PatternNode::Kind::concat:
        for (int kid : node.kids) emit(kid);
        return;
      case PatternNode::Kind::alternation: {
        std::vector<int> exits;
        for (std::size_t i = 0; i + 1 < node.kids.size() && ok(); ++i) {
          int split = push({Op::split});
          p_.insts[split].x = here();
          emit(node.kids[i]);
          exits.push_back(push({Op::jump}));
          p_.insts[split].y = here();
        }
        emit(node.kids.back());
        if (!ok()) return;
        for (int e : exits) p_.insts[e].x = here();
        return;
      }
      case PatternNode::Kind::repeat: {
        const int kid = node.kids[0];
        for (int i = 0; i < node.min && ok(); ++i) emit(kid);
        if (node.max < 0) {
          int loop = push({Op::split});
          p_.insts[loop].x = here();
          emit(kid);
          int back = push({Op::jump});
          if (!ok()) return;
          p_.insts[back].x = loop;
          p_.insts[loop].y = here();
          return;
        }
        std::vector<int> skips;
        for (int i = node.min; i < node.max && ok(); ++i) {
          int split = push({Op::split});
          p_.insts[split].x = here();
          skips.push_back(split);
          emit(kid);
        }
        if (!ok()) return;
        for (int s : skips) p_.insts[s].y = here();
        return;
      }
    }
  }
};

// A set of instructions without repeats, cleared in O(1): the threads of one position.
class ThreadList {
 public:
  explicit ThreadList(std::size_t n) : sparse_(n), dense_(n) {}
  bool contains(int pc) const {
    std::uint32_t i = sparse_[static_cast<std::size_t>(pc)];
    return i < size_ && dense_[i] == pc;
  }
  void add(int pc) {
    sparse_[static_cast<std::size_t>(pc)] = size_;
    dense_[size_++] = pc;
  }
  void clear() { size_ = 0; }
  bool empty() const { return size_ == 0; }
  const int* begin() const { return dense_.data(); }
  const int* end() const { return dense_.data() + size_; }

 private:
  std::vector<std::uint32_t> sparse_;
  std::vector<int> dense_;
  std::uint32_t size_ = 0;
};

// What the tests of one position between characters see.
struct Gap {
  bool start, end, after_nl, before_nl, word_before, word_after;
};

void set_bits(const Program& p, char32_t c, std::uint64_t* out, std::vector<int>& hits) {
  std::string utf8;
  append_utf8(utf8, c);
  hits.clear();
  re2::RE2::Set::ErrorInfo error{};
  // A set whose DFA cannot hold one character's states has no answer: never a wrong one.
  if (!p.set->Match(re2::StringPiece(utf8.data(), utf8.size()), &hits, &error) &&
      error.kind != re2::RE2::Set::kNoError)
    throw std::bad_alloc();
  for (int a : hits) out[static_cast<std::size_t>(a) / 64] |= std::uint64_t{1} << (a % 64);
  const std::size_t word = p.atoms.size();
  if (sides_of(c) == Sides::word) out[word / 64] |= std::uint64_t{1} << (word % 64);
}

// The bits of each character met in one search, asked of RE2 once per distinct character.
class CharBits {
 public:
  // Characters kept at once: a text of every code point would otherwise keep ~50 bytes each;
  // past this the cache starts afresh (each character then costs one more RE2 lookup).
  static constexpr std::size_t max_known = 4096;

  explicit CharBits(const Program& p) : p_(p) {}

  const std::uint64_t* of(char32_t c) {
    if (c < 0x80) return &p_.ascii_bits[c * p_.words];
    if (c == last_) return &pool_[last_at_];
    auto it = known_.find(c);
    if (it == known_.end()) {
      if (known_.size() == max_known) {
        known_.clear();
        pool_.clear();
      }
      it = known_.emplace(c, pool_.size()).first;
      pool_.resize(pool_.size() + p_.words);
      set_bits(p_, c, &pool_[it->second], hits_);
    }
    last_ = c;
    last_at_ = it->second;
    return &pool_[it->second];
  }

  bool word(char32_t c) {
    const std::size_t w = p_.atoms.size();
    return (of(c)[w / 64] >> (w % 64)) & 1;
  }

 private:
  const Program& p_;
  std::unordered_map<char32_t, std::size_t> known_;
  std::vector<std::uint64_t> pool_;
  std::vector<int> hits_;
  char32_t last_ = 0;  // U+0000 is never looked up here
  std::size_t last_at_ = 0;
};

bool passes(Test t, const Gap& g) {
  switch (t) {
    case Test::text_start: return g.start;
    case Test::text_end: return g.end;
    case Test::line_start: return g.start || g.after_nl;
    case Test::line_end: return g.end || g.before_nl;
    case Test::boundary: return g.word_before != g.word_after;
    case Test::not_boundary: return g.word_before == g.word_after;
  }
  return false;
}

}  // namespace

void UnicodeMatcher::ProgramDeleter::operator()(Program* p) const noexcept { delete p; }

UnicodeMatcher::Outcome UnicodeMatcher::plan(const TranslatedPattern& pattern, Plan& out) {
  auto nodes = pattern_tree(pattern.tokens);
  if (!nodes) return Outcome::unsupported;
  Plan program(new Program);
  Outcome o = Emitter(pattern, *nodes, *program).run();
  if (o == Outcome::built) out = std::move(program);
  return o;
}

std::size_t UnicodeMatcher::spelt_out_size(const Program& program) noexcept { return program.spelt_out; }

UnicodeMatcher::Outcome UnicodeMatcher::finish(Plan p, std::unique_ptr<const UnicodeMatcher>& out) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(class_set_memory);
  p->set = std::make_unique<re2::RE2::Set>(options, re2::RE2::ANCHOR_BOTH);
  for (const std::string& a : p->atoms)
    if (p->set->Add(a, nullptr) < 0) return Outcome::unsupported;
  if (!p->set->Compile()) return Outcome::too_large;
  p->words = (p->atoms.size() + 1 + 63) / 64;
  p->ascii_bits.assign(128 * p->words, 0);
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo error{};
  if (!p->set->Match("a", &hits, &error) && error.kind != re2::RE2::Set::kNoError) return Outcome::too_large;
  for (char32_t c = 0; c < 0x80; ++c) set_bits(*p, c, &p->ascii_bits[c * p->words], hits);
  out.reset(new UnicodeMatcher(std::move(p)));
  return Outcome::built;
}

UnicodeMatcher::UnicodeMatcher(Plan program) : program_(std::move(program)) {}
UnicodeMatcher::~UnicodeMatcher() = default;

bool UnicodeMatcher::search(std::string_view text) const {
  const Program& p = *program_;
  const std::size_t n = p.insts.size();
  ThreadList now(n), next(n);
  std::vector<int> stack;
  stack.reserve(n);
  CharBits bits(p);

  // Adds pc and every instruction reached from it without a character; true at a match.
  auto follow = [&](ThreadList& list, int pc, const Gap& gap) {
    stack.push_back(pc);
    while (!stack.empty()) {
      int at = stack.back();
      stack.pop_back();
      if (list.contains(at)) continue;
      list.add(at);
      const Inst& inst = p.insts[static_cast<std::size_t>(at)];
      switch (inst.op) {
        case Op::atom: break;
        case Op::match: stack.clear(); return true;
        case Op::jump: stack.push_back(inst.x); break;
        case Op::split:
          stack.push_back(inst.y);
          stack.push_back(inst.x);
          break;
        case Op::test:
          if (passes(inst.test, gap)) stack.push_back(inst.x);
          break;
      }
    }
    return false;
  };

  std::size_t pos = 0;
  char32_t before = 0, after = 0;
  bool has_after = pos < text.size();
  if (has_after) after = next_char(text, pos);
  Gap gap{true, !has_after, false, has_after && after == U'\n', false, has_after && bits.word(after)};
  for (;;) {
    if (follow(now, 0, gap)) return true;
    if (!has_after) return false;
    before = after;
    has_after = pos < text.size();
    if (has_after) after = next_char(text, pos);
    // The next character's bits first: looking it up may move those of the one consumed now.
    gap = Gap{false, !has_after, before == U'\n', has_after && after == U'\n', gap.word_after,
              has_after && bits.word(after)};
    const std::uint64_t* on = bits.of(before);
    next.clear();
    for (int pc : now) {
      const Inst& inst = p.insts[static_cast<std::size_t>(pc)];
      if (inst.op != Op::atom || !((on[static_cast<std::size_t>(inst.atom) / 64] >> (inst.atom % 64)) & 1)) continue;
      if (follow(next, inst.x, gap)) return true;
    }
    std::swap(now, next);
  }
}

}  // namespace vorka::schema
