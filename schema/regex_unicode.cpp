// schema/regex_unicode.cpp: the program and the lazy DFA of regex_unicode.hpp.
#include "schema/regex_unicode.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/interrupt.hpp"
#include "core/text/unicode.hpp"

namespace vorka::schema {

struct UnicodeMatcher::Program {
  enum class Op : std::uint8_t { atom, test, split, jump, match };
  enum class Test : std::uint8_t { text_start, text_end, line_start, line_end, boundary, not_boundary };
  struct Inst {
    Op op;
    Test test = Test::text_start;
    int atom = 0;
    // next; a split's second way, or an atom's exit: where a thread waiting at the atom may
    // also go without a character (0: none), so that an optional copy of a one-character
    // repetition (\S{0,3000}) is one instruction, not a split and an atom.
    int x = 0, y = 0;
  };
  std::vector<Inst> insts;
  std::vector<std::string> atoms;  // each distinct class, with its flags, in RE2's terms
  std::size_t spelt_out = 0;
  std::unique_ptr<re2::RE2::Set> set;
  std::size_t words = 0;                  // 64-bit words of a character's bits: its atoms, "word character", "newline"
  std::vector<std::uint64_t> ascii_bits;  // the bits of U+0000..U+007F, words apiece
  bool anchored = false;                  // every match starts at the start of the text
  // The pattern read backward (concatenations reversed, start and end tests swapped), for a
  // search from the end of the text toward its start.
  bool reversed = false;
  bool anchored_end = false;  // backward: every match ends where the search starts (search_ending)
  std::size_t max_text_bytes = SIZE_MAX;  // texts longer cannot match (whole_text_chars)
  // Per atom, the one character it is where it is a literal without (?i) (-1 otherwise).
  std::vector<std::int32_t> atom_literals;
  // A forward program not anchored whose every match starts with one literal character: the
  // first byte of it (-1 otherwise). A search waiting for a match to start skips to it.
  int start_byte = -1;

  // The tables of the bit-parallel simulation a search continues with where the DFA keeps
  // making states: a set of instructions is a bitset of `words` words. The instructions an
  // atom, a split or a passing test leads to are the next ones (an atom's successor is pc + 1,
  // a split's first way and a test's too): a set closes over those with an addition per word,
  // whose carries run through the instructions that fall through. Some fall through where the
  // program would take another way that leads to no other match: an optional copy of a
  // one-character repetition (each copy's exit is the end of the run of copies, which falling
  // through reaches after copies that only add ways to match the same), and the split, atom and
  // jump of a one-atom loop (x* and the loop of x+), whose atom also stays where it is after it
  // takes a character. The other edges (a split's second way, a jump) are grouped by target: a
  // target is set where any of its sources is, a check of the words its sources span; a
  // backward one (a loop's jump back) sends the pass back to its target's word, once per
  // character at most. Without backward groups, one pass closes a word and steps it.
  struct Parallel {
    std::size_t words = 0;
    std::vector<std::uint64_t> falls;                  // fall through always
    std::vector<std::uint64_t> stays;                  // atoms that stay after taking a character
    // The jumps back of one-atom loops: a thread a DFA state holds there is at the loop's atom
    // too (in the simulation's own sets, the atom stays).
    std::vector<std::uint64_t> loop_jumps;
    std::vector<std::vector<std::uint64_t>> tests;     // per Test: fall through where it passes
    bool any_test = false;
    struct Group {
      int target;
      std::size_t lo;                       // the first word of its sources
      std::vector<std::uint64_t> sources;   // from word lo on
    };
    std::vector<Group> backward;
    // A forward group, checked without a branch: its target's bit, its sources in the target's
    // word, and those in the words before (count words from lo, in `earlier` from at).
    struct Forward {
      std::uint64_t target, own;
      std::uint32_t lo, count, at;
    };
    std::vector<Forward> forward;
    std::vector<std::uint64_t> earlier;
    std::vector<std::size_t> forward_at;    // the forward groups of word w: [forward_at[w], forward_at[w + 1])
    std::vector<std::size_t> backward_at;   // by the last word of their sources, likewise
    // A word whose moves within it are checked by distance, where that costs less than a check
    // per group: its groups' sources in earlier words are checked first, then `rounds` times
    // each set source moves its distance (one shift per distance for all of them) and the runs
    // it starts fall on; `rounds` is the most such moves a path within the word takes.
    struct Shift {
      std::uint64_t sources;
      std::uint32_t distance;
    };
    std::vector<Shift> shifts;
    std::vector<std::size_t> shifts_at;     // the shifts of word w: [shifts_at[w], shifts_at[w + 1])
    std::vector<Forward> from_earlier;      // the groups of such words with sources in earlier words
    std::vector<std::size_t> from_earlier_at;  // likewise by word
    std::vector<std::uint32_t> rounds;      // per word; no_shifts: a check per group
    static constexpr std::uint32_t no_shifts = UINT32_MAX;
    std::vector<std::uint64_t> word_ops;    // per word: its forward checks' word operations
    std::vector<int> atom_pcs;
    std::uint64_t ops = 0;                  // word operations of a character's groups and second passes, at most
    // Per word: the first word from it on that a forward group targets (words where none is).
    std::vector<std::size_t> plain_to;
    bool wide = false;                      // words without groups go four at a time (AVX2)
    std::size_t wide_count = 0;             // the words of a pass that go four at a time
    // For a program anchored where its search starts and without loops, where it makes a pass
    // cheaper: per count of characters read, the runs of words [first, second) that hold every
    // instruction a thread can wait at after that many (a pass reads those alone), those of
    // count i in runs[runs_at[i], runs_at[i + 1]); empty otherwise.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    std::vector<std::uint32_t> runs_at;
  } parallel;
  // Nanoseconds per character at most, for the bit-parallel simulation and for the DFA within
  // its budget of new states (regex_unicode.hpp).
  double bound_ns = 0;
  std::uint64_t dfa_units_per_byte = 1;  // the DFA's budget of new work (Dfa::earned)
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
      : pattern_(pattern), nodes_(nodes), p_(program), reverse_(program.reversed) {}

  UnicodeMatcher::Outcome run() {
    emit(0);
    push({Op::match});
    return outcome_;
  }

 private:
  const TranslatedPattern& pattern_;
  const std::vector<PatternNode>& nodes_;
  Program& p_;
  const bool reverse_;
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

  // A class as RE2 reads it alone: its own text with its flags.
  std::string atom_text(const Token& t) {
    std::string text = "(?";
    if (t.flags & regex_flags::fold) text += 'i';
    if (t.flags & regex_flags::dot_nl) text += 's';
    text += ':';
    if (char letter = ascii_fold_pair(t)) {
      // Alone or in an alternation of classes (one_class): RE2 merges a case-folded letter
      // wrongly there (regex_tokens.hpp).
      text += fold_pair_text(letter);
    } else if (t.quoted) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\x{%X}", static_cast<unsigned>(*t.quoted));
      text += hex;
    } else {
      std::string_view own = std::string_view(pattern_.text).substr(t.out_begin, t.out_end - t.out_begin);
      if (own == "\\C") outcome_ = UnicodeMatcher::Outcome::unsupported;  // one byte, not one character
      text += own;
    }
    text += ')';
    return text;
  }

  // The text of the one class a node takes a character of (a class, a group of one, an
  // alternation of them); empty where it takes more than one character or none.
  std::string one_class(int n) {
    const PatternNode& node = nodes_[static_cast<std::size_t>(n)];
    switch (node.kind) {
      case PatternNode::Kind::chars: return atom_text(pattern_.tokens[node.token]);
      case PatternNode::Kind::concat: return node.kids.size() == 1 ? one_class(node.kids[0]) : std::string();
      case PatternNode::Kind::alternation: {
        if (node.kids.size() == 1) return one_class(node.kids[0]);
        std::string text = "(?:";
        for (int kid : node.kids) {
          const std::string one = one_class(kid);
          if (one.empty()) return {};
          if (text.size() > 3) text += '|';
          text += one;
        }
        return text + ')';
      }
      default: return {};
    }
  }

  // The index of a distinct class, its weight counted once per copy.
  int atom(std::string text, std::int32_t literal = -1) {
    auto [it, added] = atom_index_.try_emplace(std::move(text), static_cast<int>(p_.atoms.size()));
    if (added) {
      p_.atoms.push_back(it->first);
      p_.atom_literals.push_back(literal);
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
    // Backward, the text's start is where the search ends.
    const bool start = (t.kind == TokenKind::text_start) != reverse_;
    switch (t.kind) {
      case TokenKind::text_start:
      case TokenKind::text_end:
        return start ? (lines ? Test::line_start : Test::text_start) : (lines ? Test::line_end : Test::text_end);
      case TokenKind::boundary: return Test::boundary;
      default: return Test::not_boundary;
    }
  }

  void emit(int n) {
    if (!ok()) return;
    const PatternNode& node = nodes_[static_cast<std::size_t>(n)];
    switch (node.kind) {
      case PatternNode::Kind::chars: {
        const Token& t = pattern_.tokens[node.token];
        const bool literal = t.literal && !(t.flags & regex_flags::fold);
        push({Op::atom, Test::text_start, atom(atom_text(t), literal ? static_cast<std::int32_t>(*t.literal) : -1)});
        return;
      }
      case PatternNode::Kind::assertion: push({Op::test, test_of(pattern_.tokens[node.token])}); return;
      case PatternNode::Kind::concat:
        if (reverse_)
          for (auto kid = node.kids.rbegin(); kid != node.kids.rend(); ++kid) emit(*kid);
        else
          for (int kid : node.kids) emit(kid);
        return;
      case PatternNode::Kind::alternation: {
        // Characters one of which is taken are one class: (?:\p{Greek}|\p{Han}) one atom.
        if (std::string text = one_class(n); !text.empty()) {
          push({Op::atom, Test::text_start, atom(std::move(text))});
          return;
        }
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
        const bool one_atom = !one_class(kid).empty();
        for (int i = node.min; i < node.max && ok(); ++i) {
          if (one_atom) {
            skips.push_back(here());  // the atom's exit
            emit(kid);
            continue;
          }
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

// A set of instructions without repeats, cleared in O(1).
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
  int* begin() { return dense_.data(); }
  int* end() { return dense_.data() + size_; }

 private:
  std::vector<std::uint32_t> sparse_;
  std::vector<int> dense_;
  std::uint32_t size_ = 0;
};

// What the tests of one position between characters see.
struct Gap {
  bool start, end, after_nl, before_nl, word_before, word_after;
};

bool bit(const std::uint64_t* bits, std::size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }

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
  const std::size_t word = p.atoms.size(), nl = word + 1;
  if (sides_of(c) == Sides::word) out[word / 64] |= std::uint64_t{1} << (word % 64);
  if (c == U'\n') out[nl / 64] |= std::uint64_t{1} << (nl % 64);
}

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

// Follows the instructions on the stack through jumps, splits and the tests `pass` lets
// through, adding each to `seen`: true at a match (the walk stops there); the atoms reached
// stay in `seen`.
template <class Pass>
bool follow(const Program& p, ThreadList& seen, std::vector<int>& stack, Pass pass) {
  while (!stack.empty()) {
    const int at = stack.back();
    stack.pop_back();
    if (seen.contains(at)) continue;
    seen.add(at);
    const Inst& inst = p.insts[static_cast<std::size_t>(at)];
    switch (inst.op) {
      case Op::atom:
        if (inst.y) stack.push_back(inst.y);
        break;
      case Op::match: stack.clear(); return true;
      case Op::jump: stack.push_back(inst.x); break;
      case Op::split:
        stack.push_back(inst.y);
        stack.push_back(inst.x);
        break;
      case Op::test:
        if (pass(inst.test)) stack.push_back(inst.x);
        break;
    }
  }
  return false;
}

// Whether every match must start at the start of the text: from instruction 0, no character
// and no match is reachable elsewhere (tests other than the text's start taken as passed).
bool starts_anchored(const Program& p) {
  ThreadList seen(p.insts.size());
  std::vector<int> stack{0};
  if (follow(p, seen, stack, [](Test t) { return t != Test::text_start; })) return false;
  return std::none_of(seen.begin(), seen.end(), [&](int pc) { return p.insts[static_cast<std::size_t>(pc)].op == Op::atom; });
}

// For a forward program not anchored, without tests of the characters around (\b, \B, ^ of
// (?m)), whose every match starts with one literal character: the first byte of its UTF-8
// (Program::start_byte); -1 otherwise.
int start_byte(const Program& p) {
  if (p.anchored || p.reversed) return -1;
  for (const Inst& inst : p.insts)
    if (inst.op == Op::test && inst.test != Test::text_start && inst.test != Test::text_end) return -1;
  ThreadList seen(p.insts.size());
  std::vector<int> stack{0};
  bool tested = false;
  if (follow(p, seen, stack, [&tested](Test) { return tested = true, false; }) || tested) return -1;
  int first = -1;
  for (int pc : seen) {
    const Inst& inst = p.insts[static_cast<std::size_t>(pc)];
    if (inst.op != Op::atom) continue;
    if (first >= 0 || p.atom_literals[static_cast<std::size_t>(inst.atom)] < 0) return -1;
    first = p.atom_literals[static_cast<std::size_t>(inst.atom)];
  }
  if (first < 0) return -1;
  std::string utf8;
  append_utf8(utf8, static_cast<char32_t>(first));
  return static_cast<unsigned char>(utf8[0]);
}

// Where instruction inst goes by its move i (0, 1, ...): -1 past its last. An atom's move 0
// takes a character; its move 1 (its way out) and every other move take none.
int move_to(const Inst& inst, int i) {
  if (inst.op == Op::match) return -1;
  if (inst.op == Op::split || (inst.op == Op::atom && inst.y)) return i == 0 ? inst.x : i == 1 ? inst.y : -1;
  return i == 0 ? inst.x : -1;
}

// The most characters a matching text can hold, where every match starts at the start of the
// text, ends at its end (\A or ^ ... $ or \z without (?m)) and no loop lies between (counted
// repetitions only): a longer text is refused unread (^\w{1,100}!$ on 10^6 "a" reads no
// character, where the DFA read 101). SIZE_MAX where that does not hold.
std::size_t whole_text_chars(const Program& p) {
  if (!p.anchored) return SIZE_MAX;
  const std::size_t n = p.insts.size();
  auto next = [&](int pc, int i) { return move_to(p.insts[static_cast<std::size_t>(pc)], i); };
  // A match reached without passing the text's end may end before it.
  std::vector<char> seen(n, 0);
  std::vector<int> stack{0};
  seen[0] = 1;
  while (!stack.empty()) {
    const int pc = stack.back();
    stack.pop_back();
    const Inst& inst = p.insts[static_cast<std::size_t>(pc)];
    if (inst.op == Op::match) return SIZE_MAX;
    if (inst.op == Op::test && inst.test == Test::text_end) continue;
    for (int i = 0, to; (to = next(pc, i)) >= 0; ++i)
      if (!seen[static_cast<std::size_t>(to)]) {
        seen[static_cast<std::size_t>(to)] = 1;
        stack.push_back(to);
      }
  }
  // The longest run of atoms from the start to the match, every test taken as passed; a loop
  // met (a + or * repetition) leaves it unbounded.
  enum : char { unvisited, open, done };
  std::vector<char> state(n, unvisited);
  std::vector<std::int64_t> longest(n, -1);  // -1: the match cannot be reached
  std::vector<std::pair<int, int>> walk{{0, 0}};
  state[0] = open;
  while (!walk.empty()) {
    const int pc = walk.back().first;
    const int to = next(pc, walk.back().second);
    if (to >= 0) {
      ++walk.back().second;
      if (state[static_cast<std::size_t>(to)] == open) return SIZE_MAX;
      if (state[static_cast<std::size_t>(to)] == unvisited) {
        state[static_cast<std::size_t>(to)] = open;
        walk.emplace_back(to, 0);
      }
      continue;
    }
    const Inst& inst = p.insts[static_cast<std::size_t>(pc)];
    std::int64_t best = inst.op == Op::match ? 0 : -1;
    for (int i = 0, t; (t = next(pc, i)) >= 0; ++i)
      if (longest[static_cast<std::size_t>(t)] >= 0)
        best = std::max(best, longest[static_cast<std::size_t>(t)] + (inst.op == Op::atom && i == 0 ? 1 : 0));
    longest[static_cast<std::size_t>(pc)] = best;
    state[static_cast<std::size_t>(pc)] = done;
    walk.pop_back();
  }
  return longest[0] < 0 ? SIZE_MAX : static_cast<std::size_t>(longest[0]);
}

using Parallel = Program::Parallel;

// Word operations a pass of the closure spends on a word (the addition and its masks, the
// carry, the store), before the groups' checks, where a second pass may follow (a backward
// group) and the step over the atoms is a pass of its own.
constexpr std::uint64_t parallel_word_ops = 8;
// Word operations of a forward group's check, besides one per word of its sources before its
// target's word.
constexpr std::uint64_t forward_group_ops = 7;
// Checked by distance (Parallel::shifts): a group's sources in earlier words, besides one per
// word of them; a round (its falls, whether it added any); a distance in a round.
constexpr std::uint64_t shift_earlier_ops = 3;
constexpr std::uint64_t shift_round_ops = 6;
constexpr std::uint64_t shift_ops = 4;
// Measured (one core of an AMD EPYC, the sets in L1/L2), in nanoseconds, with some margin: a
// character of the simulation (read, classed, its gap's masks found); a word of one pass that
// closes a set and steps it (or of the step alone, after a closure with backward groups), one
// at a time and four at a time; a word operation of the groups' checks and of a closure's own
// passes; a unit of the DFA's work on a new state. Measured against them, the simulation
// reading every character of random "a" and "b": [ab]*a[ab]{N}(?:c|d) 0.93 ns a word four at a
// time (90 ns a character at 63 words, bound 150; 266 at 251 words, bound 440), 2.55 ns one at
// a time (181 at 63 words, bound 262); [ab]*a(?:a[ab]|b[ab]){800}(?:c|d), 1,602 groups, 2.9 ns
// a group (4.96 us a character, bound 5.9); ^(?:ab|cd){1,300}$ on its words alone, 207 ns
// (bound 268).
constexpr double ns_per_parallel_char = 30.0;
constexpr double ns_per_set_word = 3.0;
constexpr double ns_per_wide_word = 1.4;
constexpr double ns_per_word_op = 0.5;
constexpr double ns_per_dfa_unit = 6.0;
// A character read, classed and looked up in a DFA closed over every class (Dfa::
// close_over_every_class), which never makes a state; and the work that closing may take when
// the program is finished (some 100 ms at ns_per_dfa_unit).
constexpr double ns_per_closed_char = 30.0;
constexpr std::uint64_t closing_work = std::uint64_t{1} << 24;

// What a pass carries from word to word: the closure's carry, the step of the atoms that take
// the character out of the word before, whether any did.
struct Steps {
  std::uint64_t carry = 0, moved = 0, any = 0;
};

#if defined(__x86_64__)
bool wide_words() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// By the carries into four words (a bit each): all ones in the words that take one.
constexpr std::array<std::array<std::uint64_t, 4>, 16> lane_masks = [] {
  std::array<std::array<std::uint64_t, 4>, 16> out{};
  for (unsigned in = 0; in < 16; ++in)
    for (unsigned lane = 0; lane < 4; ++lane) out[in][lane] = (in >> lane) & 1 ? ~std::uint64_t{0} : 0;
  return out;
}();

// Words [w, end) of a pass that closes a set and steps it (Dfa::close_and_step), none a forward
// group's target, four at a time: each closed without the carry from the word before and with
// it, the four carries found by one addition of their bits, then each word's pick stepped.
// Returns the first word not done (fewer than four left).
[[gnu::target("avx2")]] std::size_t close_and_step_wide(std::size_t w, std::size_t end, std::uint64_t* __restrict c,
                                                        std::uint64_t* __restrict n, const std::uint64_t* __restrict f,
                                                        const std::uint64_t* __restrict takes,
                                                        const std::uint64_t* __restrict stays, Steps& steps) {
  const __m256i one = _mm256_set1_epi64x(1);
  unsigned carry = static_cast<unsigned>(steps.carry);
  std::uint64_t moved = steps.moved;
  __m256i any = _mm256_setzero_si256();
  for (; w + 4 <= end; w += 4) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + w));
    const __m256i fw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + w));
    const __m256i x1 = _mm256_or_si256(x0, one);
    const __m256i y0 = _mm256_or_si256(x0, _mm256_xor_si256(_mm256_add_epi64(fw, _mm256_and_si256(x0, fw)), fw));
    const __m256i y1 = _mm256_or_si256(x1, _mm256_xor_si256(_mm256_add_epi64(fw, _mm256_and_si256(x1, fw)), fw));
    // A word carries out without a carry in (g) or with one (p, which holds g): the carries
    // into the four words are those of the addition g + p + carry.
    const unsigned g = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(y0, fw))));
    const unsigned p = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_and_si256(y1, fw))));
    const unsigned sum = g + p + carry;
    carry = (sum >> 4) & 1;
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane_masks[(sum ^ g ^ p) & 15].data()));
    const __m256i x = _mm256_or_si256(y0, _mm256_and_si256(y1, in));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + w), x);
    const __m256i a = _mm256_and_si256(x, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(takes + w)));
    const __m256i out_bits = _mm256_srli_epi64(a, 63);
    // Each word's top bit steps into the next word's bit 0: the lanes moved up by one.
    __m256i in_bits = _mm256_permute4x64_epi64(out_bits, 0x90);
    in_bits = _mm256_blend_epi32(in_bits, _mm256_set_epi64x(0, 0, 0, static_cast<long long>(moved)), 0x03);
    moved = static_cast<std::uint64_t>(_mm256_extract_epi64(out_bits, 3));
    const __m256i stay = _mm256_and_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(stays + w)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(n + w),
                        _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi64(a, 1), in_bits), stay));
    any = _mm256_or_si256(any, a);
  }
  steps.carry = carry;
  steps.moved = moved;
  steps.any |= static_cast<std::uint64_t>(!_mm256_testz_si256(any, any));
  return w;
}
#else
bool wide_words() { return false; }
std::size_t close_and_step_wide(std::size_t w, std::size_t, std::uint64_t*, std::uint64_t*, const std::uint64_t*,
                                const std::uint64_t*, const std::uint64_t*, Steps&) {
  return w;
}
#endif

// Which instructions fall through where the program would take another way to the same
// matches (Program::Parallel): optional copies of a one-character repetition, one-atom loops.
void find_falls(const Program& p, Parallel& b, std::vector<char>& own_way) {
  const std::size_t m = p.insts.size();
  own_way.assign(m, 0);
  // An optional copy falls through where every copy after it up to its exit is one of the same
  // class with the same exit: from the end of the run back.
  std::vector<char> run(m + 1, 0);
  for (std::size_t pc = m; pc-- > 0;) {
    const Inst& inst = p.insts[pc];
    if (inst.op != Op::atom || static_cast<std::size_t>(inst.y) <= pc) continue;
    const Inst& next = p.insts[pc + 1];
    run[pc] = static_cast<std::size_t>(inst.y) == pc + 1 ||
              (run[pc + 1] && next.op == Op::atom && next.atom == inst.atom && next.y == inst.y);
    if (run[pc]) {
      b.falls[pc / 64] |= std::uint64_t{1} << (pc % 64);
      own_way[pc] = 1;
    }
  }
  // A one-atom loop: a split to the atom and past the jump, the atom, the jump back.
  for (std::size_t pc = 0; pc + 2 < m; ++pc) {
    const Inst& split = p.insts[pc];
    const Inst& atom = p.insts[pc + 1];
    const Inst& jump = p.insts[pc + 2];
    if (split.op != Op::split || static_cast<std::size_t>(split.x) != pc + 1 || static_cast<std::size_t>(split.y) != pc + 3 ||
        atom.op != Op::atom || atom.y || jump.op != Op::jump || static_cast<std::size_t>(jump.x) != pc)
      continue;
    for (std::size_t i = pc; i < pc + 3; ++i) {
      b.falls[i / 64] |= std::uint64_t{1} << (i % 64);
      own_way[i] = 1;
    }
    b.stays[(pc + 1) / 64] |= std::uint64_t{1} << ((pc + 1) % 64);
    b.loop_jumps[(pc + 2) / 64] |= std::uint64_t{1} << ((pc + 2) % 64);
  }
}

// Word operations of the checks of the forward groups that word w targets.
std::uint64_t forward_ops(const Parallel& b, std::size_t w) { return b.word_ops[w]; }

// Per word, whether its moves within it go cheaper by distance than by group
// (Parallel::shifts), and what its checks cost either way. `may_fall`: the instructions that
// fall through at some gap (the tests too).
void group_by_distance(Parallel& b, const std::vector<std::uint64_t>& may_fall) {
  b.word_ops.assign(b.words, 0);
  b.rounds.assign(b.words, Parallel::no_shifts);
  b.shifts_at.assign(b.words + 1, 0);
  b.from_earlier_at.assign(b.words + 1, 0);
  for (std::size_t w = 0; w < b.words; ++w) {
    b.shifts_at[w] = b.shifts.size();
    b.from_earlier_at[w] = b.from_earlier.size();
    std::uint64_t by_group = 0, earlier = 0;
    std::array<std::uint64_t, 64> by_distance{};
    std::array<std::vector<int>, 64> moves{};  // per source bit: where it goes within the word
    for (std::size_t i = b.forward_at[w]; i < b.forward_at[w + 1]; ++i) {
      const Parallel::Forward& g = b.forward[i];
      by_group += forward_group_ops + g.count;
      if (g.count) earlier += shift_earlier_ops + g.count;
      const int target = __builtin_ctzll(g.target);
      for (std::uint64_t own = g.own; own; own &= own - 1) {
        const int from = __builtin_ctzll(own);
        by_distance[static_cast<std::size_t>(target - from)] |= std::uint64_t{1} << from;
        moves[static_cast<std::size_t>(from)].push_back(target);
      }
    }
    // The most moves on a path within the word, falling through between them.
    std::array<std::uint32_t, 65> most{};
    for (int i = 63; i >= 0; --i) {
      std::uint32_t m = (may_fall[w] >> i) & 1 ? most[static_cast<std::size_t>(i) + 1] : 0;
      for (int to : moves[static_cast<std::size_t>(i)]) m = std::max(m, most[static_cast<std::size_t>(to)] + 1);
      most[static_cast<std::size_t>(i)] = m;
    }
    const std::uint32_t rounds = *std::max_element(most.begin(), most.end());
    const std::uint64_t distances = static_cast<std::uint64_t>(std::count_if(by_distance.begin(), by_distance.end(), [](std::uint64_t m) { return m != 0; }));
    const std::uint64_t shifted = earlier + parallel_word_ops + rounds * (shift_round_ops + distances * shift_ops);
    b.word_ops[w] = by_group;
    if (b.forward_at[w] == b.forward_at[w + 1] || shifted >= by_group) continue;
    b.word_ops[w] = shifted;
    b.rounds[w] = rounds;
    for (std::uint32_t d = 1; d < 64; ++d)
      if (by_distance[d]) b.shifts.push_back({by_distance[d], d});
    for (std::size_t i = b.forward_at[w]; i < b.forward_at[w + 1]; ++i)
      if (b.forward[i].count) b.from_earlier.push_back(b.forward[i]);
  }
  b.shifts_at[b.words] = b.shifts.size();
  b.from_earlier_at[b.words] = b.from_earlier.size();
}

// The tables of Program::Parallel, and its cost per character.
void build_parallel(Program& p) {
  Parallel& b = p.parallel;
  const std::size_t m = p.insts.size();
  b.words = (m + 63) / 64;
  b.falls.assign(b.words, 0);
  b.stays.assign(b.words, 0);
  b.loop_jumps.assign(b.words, 0);
  b.tests.assign(6, std::vector<std::uint64_t>(b.words, 0));
  std::vector<char> own_way;  // falls through in place of its other way
  find_falls(p, b, own_way);
  std::vector<std::vector<int>> forward(m), backward(m);
  for (std::size_t pc = 0; pc < m; ++pc) {
    const Inst& inst = p.insts[pc];
    const std::uint64_t bit = std::uint64_t{1} << (pc % 64);
    switch (inst.op) {
      case Op::atom:
        b.atom_pcs.push_back(static_cast<int>(pc));
        if (inst.y && !own_way[pc]) forward[static_cast<std::size_t>(inst.y)].push_back(static_cast<int>(pc));
        break;
      case Op::split:
        b.falls[pc / 64] |= bit;
        if (!own_way[pc])
          (static_cast<std::size_t>(inst.y) > pc ? forward : backward)[static_cast<std::size_t>(inst.y)].push_back(static_cast<int>(pc));
        break;
      case Op::jump:
        if (!own_way[pc])
          (static_cast<std::size_t>(inst.x) > pc ? forward : backward)[static_cast<std::size_t>(inst.x)].push_back(static_cast<int>(pc));
        break;
      case Op::test:
        b.tests[static_cast<std::size_t>(inst.test)][pc / 64] |= bit;
        b.any_test = true;
        break;
      case Op::match: break;
    }
  }
  auto group = [](int target, const std::vector<int>& from) {
    Parallel::Group g{target, static_cast<std::size_t>(from.front()) / 64, {}};
    const std::size_t hi = static_cast<std::size_t>(*std::max_element(from.begin(), from.end())) / 64;
    g.lo = std::min(g.lo, static_cast<std::size_t>(*std::min_element(from.begin(), from.end())) / 64);
    g.sources.assign(hi - g.lo + 1, 0);
    for (int pc : from) g.sources[static_cast<std::size_t>(pc) / 64 - g.lo] |= std::uint64_t{1} << (pc % 64);
    return g;
  };
  for (std::size_t t = 0; t < m; ++t) {
    if (forward[t].empty()) continue;
    const Parallel::Group g = group(static_cast<int>(t), forward[t]);
    const std::size_t tw = t / 64, before = std::min(g.sources.size(), tw - g.lo);
    b.forward.push_back({std::uint64_t{1} << (t % 64), before < g.sources.size() ? g.sources.back() : 0,
                         static_cast<std::uint32_t>(g.lo), static_cast<std::uint32_t>(before),
                         static_cast<std::uint32_t>(b.earlier.size())});
    b.earlier.insert(b.earlier.end(), g.sources.begin(), g.sources.begin() + static_cast<std::ptrdiff_t>(before));
  }
  for (std::size_t t = 0; t < m; ++t)
    if (!backward[t].empty()) b.backward.push_back(group(static_cast<int>(t), backward[t]));
  std::sort(b.backward.begin(), b.backward.end(), [](const Parallel::Group& x, const Parallel::Group& y) {
    return x.lo + x.sources.size() < y.lo + y.sources.size();
  });
  b.forward_at.assign(b.words + 1, 0);
  for (std::size_t t = 0; t < m; ++t)
    if (!forward[t].empty()) ++b.forward_at[t / 64 + 1];
  for (std::size_t w = 0; w < b.words; ++w) b.forward_at[w + 1] += b.forward_at[w];
  b.backward_at.assign(b.words + 1, 0);
  for (const auto& g : b.backward) ++b.backward_at[g.lo + g.sources.size()];  // its last word + 1
  for (std::size_t w = 0; w < b.words; ++w) b.backward_at[w + 1] += b.backward_at[w];
  std::vector<std::uint64_t> may_fall = b.falls;
  for (const auto& t : b.tests)
    for (std::size_t w = 0; w < b.words; ++w) may_fall[w] |= t[w];
  group_by_distance(b, may_fall);
  b.plain_to.assign(b.words + 1, b.words);
  for (std::size_t w = b.words; w-- > 0;) b.plain_to[w] = b.forward_at[w] != b.forward_at[w + 1] ? w : b.plain_to[w + 1];
  b.wide = b.backward.empty() && wide_words();
  if (b.wide)
    for (std::size_t w = 0; w < b.words; ++w)
      if (b.plain_to[w] >= w + 4) {
        const std::size_t blocks = (b.plain_to[w] - w) / 4 * 4;
        b.wide_count += blocks;
        w += blocks;
      }
  // Each group's check; with backward groups, a closure's own pass over each word, and a set
  // backward group sends it back over the words from its target to its sources once, with
  // their forward checks.
  const bool passes_back = !b.backward.empty();
  std::vector<std::uint64_t> word_cost(b.words, passes_back ? parallel_word_ops : 0);
  for (std::size_t w = 0; w < b.words; ++w) word_cost[w] += forward_ops(b, w);
  for (const auto& g : b.backward) word_cost[g.lo + g.sources.size() - 1] += g.sources.size() + 2;
  std::uint64_t ops = 0;
  for (std::uint64_t c : word_cost) ops += c;
  for (const auto& g : b.backward)
    for (std::size_t w = static_cast<std::size_t>(g.target) / 64; w < g.lo + g.sources.size(); ++w) ops += word_cost[w];
  b.ops = ops;
}

// For a program anchored where its search starts and without loops (every move goes forward):
// the characters read before a thread can wait at an instruction, or pass it falling through,
// are a range, and a word's instructions make a range too; after i characters, threads wait only in the words whose range
// holds i (Parallel::runs). Made where the costliest pass over them costs less than a pass
// over every word (`whole_ns`, without the character's own cost); returns what that pass costs
// then (its runs' words, their groups, the words of the pass before cleared), or whole_ns.
double build_runs(Program& p, double whole_ns) {
  Parallel& b = p.parallel;
  const std::size_t m = p.insts.size();
  if (!p.anchored || m == 0) return whole_ns;
  constexpr std::uint32_t none = UINT32_MAX;
  std::vector<std::uint32_t> least(m, none), most(m, 0);
  least[0] = most[0] = 0;
  for (std::size_t pc = 0; pc < m; ++pc) {
    if (least[pc] == none) continue;
    const Inst& inst = p.insts[pc];
    auto reach = [&](int to, std::uint32_t chars) {
      least[static_cast<std::size_t>(to)] = std::min(least[static_cast<std::size_t>(to)], least[pc] + chars);
      most[static_cast<std::size_t>(to)] = std::max(most[static_cast<std::size_t>(to)], most[pc] + chars);
    };
    for (int i = 0, to; (to = move_to(inst, i)) >= 0; ++i) {
      if (static_cast<std::size_t>(to) <= pc) return whole_ns;  // a loop
      reach(to, inst.op == Op::atom && i == 0 ? 1 : 0);
    }
    // An atom that falls through (an optional copy) reaches its way out through the copies
    // after it: those are where its threads pass in a pass.
    if (inst.op == Op::atom && bit(b.falls.data(), pc)) reach(inst.x, 0);
  }
  std::uint32_t depth = 0;
  std::vector<std::uint32_t> word_least(b.words, none), word_most(b.words, 0);
  for (std::size_t pc = 0; pc < m; ++pc)
    if (least[pc] != none) {
      word_least[pc / 64] = std::min(word_least[pc / 64], least[pc]);
      word_most[pc / 64] = std::max(word_most[pc / 64], most[pc]);
      depth = std::max(depth, most[pc]);
    }
  // Group checks per word, summed from the first word.
  std::vector<std::uint64_t> group_ops(b.words + 1, 0);
  for (std::size_t w = 0; w < b.words; ++w) group_ops[w + 1] = group_ops[w] + forward_ops(b, w);
  // A sweep over the counts: a word joins at the least of its range and leaves past the most.
  std::vector<std::vector<std::uint32_t>> joins(depth + 2), leaves(depth + 2);
  for (std::size_t w = 0; w < b.words; ++w)
    if (word_least[w] != none) {
      joins[word_least[w]].push_back(static_cast<std::uint32_t>(w));
      leaves[word_most[w] + 1].push_back(static_cast<std::uint32_t>(w));
    }
  // The runs are given up where their words in all pass two per instruction (counts of
  // characters by the thousand, each over many words): the compile would take too long.
  const std::size_t most_visits = 2 * m;
  std::set<std::uint32_t> active;
  std::size_t visits = 0;
  double worst = 0;
  std::size_t cleared = 0;  // the words the pass before wrote
  for (std::uint32_t i = 0; i <= depth && visits <= most_visits; ++i) {
    for (std::uint32_t w : leaves[i]) active.erase(w);
    for (std::uint32_t w : joins[i]) active.insert(w);
    visits += active.size();
    b.runs_at.push_back(static_cast<std::uint32_t>(b.runs.size()));
    double pass = static_cast<double>(cleared) * ns_per_word_op;
    std::size_t written = 0;
    for (auto it = active.begin(); it != active.end();) {
      const std::uint32_t from = *it;
      std::uint32_t to = from + 1;
      while (++it != active.end() && *it == to) ++to;
      b.runs.emplace_back(from, to);
      pass += static_cast<double>(to - from) * ns_per_set_word + static_cast<double>(group_ops[to] - group_ops[from]) * ns_per_word_op;
      written += std::min<std::size_t>(to + 1, b.words) - from;
    }
    worst = std::max(worst, pass);
    cleared = written;
  }
  if (visits > most_visits || worst >= whole_ns) {
    b.runs.clear();
    b.runs_at.clear();
    return whole_ns;
  }
  b.runs_at.push_back(static_cast<std::uint32_t>(b.runs.size()));
  return worst;
}

// The characters past plane 3 (where no property tells apart the unassigned or private
// characters) that the atoms name, as \x{...} or as themselves, with their neighbours: the
// bounds of the ranges a class writes out there.
std::vector<char32_t> named_sparse_characters(const Program& p) {
  std::vector<char32_t> out;
  auto add = [&out](char32_t c) {
    if (c < 0x40000 || (c >= 0xE0000 && c < 0xF0000) || c > 0x10FFFF) return;
    for (char32_t near : {char32_t(c - 1), c, char32_t(c + 1)})
      if (near <= 0x10FFFF) out.push_back(near);
  };
  for (const std::string& atom : p.atoms)
    for (std::size_t i = 0; i < atom.size();) {
      if (atom.compare(i, 3, "\\x{") == 0) {
        char32_t c = 0;
        std::size_t j = i + 3;
        for (; j < atom.size() && std::isxdigit(static_cast<unsigned char>(atom[j])) && c <= 0x10FFFF; ++j)
          c = c * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(atom[j])) ? atom[j] - '0' : (atom[j] | 0x20) - 'a' + 10);
        add(c);
        i = j;
      } else if (atom[i] == '\\') {
        i += 2;  // an escaped character: no \x{ starts at the next
      } else if (static_cast<unsigned char>(atom[i]) >= 0x80) {
        add(next_char(atom, i));
      } else {
        ++i;
      }
    }
  return out;
}

}  // namespace

// The lazy DFA of one program. A state is the set of instructions waiting at a position, before
// the assertions there are tested, with what the previous character was (start of text, a
// newline, a word character); a transition is made for a class of characters (those alike for
// every atom of the program, for "is a word character" and for "is a newline") the first time
// it is taken, at the cost of one step of the NFA simulation, and kept. Each character of a
// text then costs one table lookup. States are kept within dfa_memory; when it is spent, they
// are dropped and made again as met. Kept between searches in the matcher's pool.
class UnicodeMatcher::Dfa {
 public:
  explicit Dfa(const Program& p) : p_(p), seen_(p.insts.size()), stepped_(p.insts.size()) {
    for (char32_t c = 0; c < 0x80; ++c) ascii_class_[c] = intern_class(&p.ascii_bits[c * p.words]);
    // A state keeps what the previous character was only where a test asks: without a \b or
    // \B, a run of "b!" under a[\w!]*! stays in one state (a lookup that waits on nothing).
    for (const Inst& inst : p.insts)
      if (inst.op == Op::test)
        kept_flags_ |= inst.test == Test::line_start                                        ? after_nl
                       : inst.test == Test::boundary || inst.test == Test::not_boundary ? after_word
                                                                                           : 0;
  }

  // Nothing when the first `bytes` of the text (about) leave it undecided.
  std::optional<bool> search(std::string_view text, std::size_t bytes) {
    spent_ = 0;
    const std::optional<bool> found = p_.reversed ? search_backward(text, bytes) : search_forward(text, bytes);
    // Settled as if the text's first `bytes` were read (a search that stopped early earns more
    // than it read, within the cap).
    balance_ = std::min(max_balance, earned(std::min(text.size(), bytes)) - static_cast<std::int64_t>(spent_));
    return found;
  }

  std::optional<bool> search_forward(std::string_view text, std::size_t bytes) {
    // The table holds each state's row offset (its index times the stride), not the index: a
    // character costs one load added to the next, no multiply in the chain. The table moves
    // and widens as states and classes are made: reloaded after each.
    std::size_t row = static_cast<std::size_t>(start_state()) * stride_;
    const int* table = next_.data();
    std::size_t stride = stride_;
    std::size_t pos = 0;
    const std::size_t n = std::min(text.size(), bytes);
    const char* const data = text.data();
    std::size_t counted = 0, read_chars = 0;  // the characters before `counted`, for runs of words
    const bool skips = p_.start_byte >= 0;    // to the start byte, in the state that waits for it
    while (pos < n) {
      // A point per block: a 10 MB text is some milliseconds of lookups.
      const std::size_t block_end = std::min(n, pos + interrupt_block);
      vorka::interrupt_point(interrupt_block);
      while (pos < block_end) {
        const std::size_t char_start = pos;
        const unsigned char b = static_cast<unsigned char>(data[pos]);
        int k;
        if (b < 0x80) {
          k = ascii_class_[b];
          ++pos;
        } else if (const int known = known_class(data, text.size(), pos); known >= 0) {
          k = known;
        } else {
          k = class_of(next_char(text, pos));
          if (stride_ != stride) {
            row = row / stride * stride_;
            stride = stride_;
            table = next_.data();
          }
        }
        int t = table[row + static_cast<std::size_t>(k)];
        // A state that stays (a run of word characters under \w+) is the common case: the
        // branch, predicted, lets the next lookup start before this one's value is read (the
        // barrier keeps the compiler from folding it into a plain move).
        if (static_cast<std::size_t>(t) == row) continue;
        asm("" : "+r"(row));
        if (t < 0) {
          if (t == unknown) {
            if (static_cast<std::int64_t>(spent_) > earned(char_start)) {
              // New states keep coming: the bit-parallel simulation reads the next stretch,
              // then the DFA goes on from the state it ends in.
              pos = char_start;
              if (!p_.parallel.runs.empty()) {
                read_chars += char_count(text.substr(counted, char_start - counted));
                counted = char_start;
              }
              t = run_parallel(static_cast<int>(row / stride), text, pos, std::min(n, pos + stretch(char_start)), read_chars);
              if (t == match) return true;
              if (t == dead) return false;
              stride = stride_;
              table = next_.data();
              row = static_cast<std::size_t>(t) * stride;
              continue;
            }
            t = step(static_cast<int>(row / stride), k);
          }
          if (t == match) return true;
          if (t == dead) return false;
          stride = stride_;
          table = next_.data();
          t *= static_cast<int>(stride);
        }
        row = static_cast<std::size_t>(t);
        // Waiting for a match to start: on to the next byte one can start with.
        if (skips && idle_ >= 0 && row == static_cast<std::size_t>(idle_) * stride) {
          const void* at = std::memchr(data + pos, p_.start_byte, n - pos);
          pos = at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : n;
        }
      }
    }
    if (pos < text.size()) return std::nullopt;
    return at_end(static_cast<int>(row / stride));
  }

  // The search of a backward program: characters from the last to the first, the text's last
  // `bytes` (about) at most. Its table is read as the forward search reads it (row offsets, a
  // state that stays taken without waiting on its value). Where its states keep coming past
  // the budget, the bit-parallel simulation reads back a stretch, as forward.
  std::optional<bool> search_backward(std::string_view text, std::size_t bytes) {
    std::size_t row = static_cast<std::size_t>(start_state()) * stride_;
    const int* table = next_.data();
    std::size_t stride = stride_;
    std::size_t pos = text.size();
    const std::size_t stop = text.size() - std::min(text.size(), bytes);
    std::size_t counted = text.size(), read_chars = 0;  // the characters from `counted` on, for runs of words
    const unsigned char* const data = reinterpret_cast<const unsigned char*>(text.data());
    while (pos > stop) {
      const std::size_t block_stop = pos - std::min(pos - stop, interrupt_block);
      vorka::interrupt_point(interrupt_block);
      while (pos > block_stop) {
        const std::size_t char_end = pos;
        int k;
        if (data[pos - 1] < 0x80) {
          k = ascii_class_[data[--pos]];
        } else {
          const auto [begin, kb] = class_before(text, pos);
          pos = begin;
          k = kb;
          if (stride_ != stride) {
            row = row / stride * stride_;
            stride = stride_;
            table = next_.data();
          }
        }
        int t = table[row + static_cast<std::size_t>(k)];
        // Compared with an opaque copy: equal to it, t is not known to equal row, whose next
        // value is then not taken from the load just made.
        std::size_t same = row;
        asm("" : "+r"(same));
        if (static_cast<std::size_t>(t) == same) continue;
        if (t < 0) {
          if (t == unknown) {
            if (static_cast<std::int64_t>(spent_) > earned(text.size() - pos)) {
              // New states keep coming: the bit-parallel simulation reads the next stretch
              // back, then the DFA goes on from the state it ends in.
              // (A copy of the position goes by reference: this loop's own stays in a register.)
              std::size_t back = char_end;
              if (!p_.parallel.runs.empty()) {
                read_chars += char_count(text.substr(char_end, counted - char_end));
                counted = char_end;
              }
              t = run_parallel<true>(static_cast<int>(row / stride), text, back,
                                     back - std::min(back - stop, stretch(text.size() - char_end)), read_chars);
              pos = back;
              if (t == match) return read_ = text.size() - pos, true;
              if (t == dead) return read_ = text.size() - pos, false;
              stride = stride_;
              table = next_.data();
              row = static_cast<std::size_t>(t) * stride;
              continue;
            }
            t = step(static_cast<int>(row / stride), k);
          }
          if (t == match) return read_ = text.size() - pos, true;
          if (t == dead) return read_ = text.size() - pos, false;
          stride = stride_;
          table = next_.data();
          t *= static_cast<int>(stride);
        }
        row = static_cast<std::size_t>(t);
      }
    }
    read_ = text.size() - pos;
    if (pos > 0) return std::nullopt;
    return at_end(static_cast<int>(row / stride));
  }

  // The character that ends at pos (not ASCII): where it starts, and its class. Out of the
  // search's loop, whose position then stays in a register.
  [[gnu::noinline]] std::pair<std::size_t, int> class_before(std::string_view text, std::size_t pos) {
    const unsigned char* const data = reinterpret_cast<const unsigned char*>(text.data());
    // Back over the continuation bytes to the character's first byte.
    std::size_t begin = pos - 1;
    while (begin > 0 && pos - begin < 4 && (data[begin] & 0xC0) == 0x80) --begin;
    std::size_t end = begin;
    char32_t c = next_char(text, end);
    if (end != pos) {  // not one well-formed character: its last byte alone, as next_char reads it
      begin = pos - 1;
      end = begin;
      c = next_char(text, end);
    }
    return {begin, class_of(c)};
  }

  // The bytes the last backward search read.
  std::size_t read() const { return read_; }

  // A DFA with this one's states and classes, for another search (a closed DFA made when its
  // program was finished).
  std::unique_ptr<Dfa> copy() const {
    std::unique_ptr<Dfa> out(new Dfa(*this));
    for (const auto& [key, id] : out->state_ids_) out->states_[static_cast<std::size_t>(id)].key = &key;
    return out;
  }

  // About the bytes its states, table, classes and pages hold.
  std::size_t bytes() const noexcept {
    std::size_t pages = 0;
    for (const auto& page : pages_) pages += page.empty() ? 0 : page.size() * sizeof(int);
    return sizeof(Dfa) + memory_ + pages + class_bits_.size() * sizeof(std::uint64_t) + astral_.size() * 32 +
           class_ids_.size() * (p_.words * sizeof(std::uint64_t) + 64);
  }

  // Meets every character (classes_of_every_character) and makes every state reachable from
  // the start on every class, within `work` (units of spent_) and `memory` (bytes): whether it
  // did. A DFA so closed answers every text with a lookup a character, never a new state.
  // The ASCII classes go first: a program whose states pass the budget there (\w*a\w{50000}!)
  // is given up before every character is classed.
  bool close_over_every_class(const std::vector<char32_t>& sparse, std::uint64_t work, std::size_t memory) {
    spent_ = 0;
    const std::uint64_t resets = resets_;
    start_state();
    if (!close_over_classes_met(resets, work, memory)) return false;
    classes_of_every_character(sparse);
    if (!close_over_classes_met(resets, work, memory)) return false;
    spent_ = 0;
    return true;
  }

 private:
  static constexpr int unknown = -1, match = -2, dead = -3;
  static constexpr std::size_t interrupt_block = 1 << 16;
  // Flags of a state: the first byte of its key.
  static constexpr char at_start = 1, after_nl = 2, after_word = 4;
  char kept_flags_ = 0;  // after_nl, after_word where the program tests them
  char after(bool is_nl, bool is_word) const {
    return static_cast<char>(((is_nl ? after_nl : 0) | (is_word ? after_word : 0)) & kept_flags_);
  }

  struct State {
    const std::string* key;  // flags, then the instructions (int each); owned by state_ids_
    std::int8_t end = -1;    // a match at the end of the text from here: unknown, no, yes
  };

  const Program& p_;
  std::vector<std::uint64_t> class_bits_;  // p_.words per class
  std::unordered_map<std::string, int> class_ids_;
  int ascii_class_[128];
  // Classes of the other characters met: the BMP in pages of 256, the rest in a map.
  std::vector<std::vector<int>> pages_ = std::vector<std::vector<int>>(256);  // empty: none met
  std::unordered_map<char32_t, int> astral_;
  std::vector<int> hits_;
  std::vector<std::uint64_t> scratch_bits_;

  std::vector<State> states_;
  std::unordered_map<std::string, int> state_ids_;
  std::vector<int> next_;  // stride_ per state
  std::size_t stride_ = 0;
  std::size_t memory_ = 0;
  std::uint64_t resets_ = 0;
  int start_ = -1;  // the start state, once made
  // With a start byte: the state of a search waiting for a match to start (no flags, no
  // instruction but the first), once made.
  int idle_ = -1;

  ThreadList seen_, stepped_;
  std::vector<int> stack_, pcs_;

  // The DFA's work (instructions walked and written in new states) is paid from a balance
  // that the characters its searches read earn: past it, the bit-parallel simulation reads a
  // stretch. So a character costs at most about what the simulation costs, whatever the states
  // to come. The balance starts empty (a first search is held to the bound too: a free start
  // of some 25 ms cost [ab]*a then [ab] written out 18,000 times 2.5 us a character on its
  // first value of 20,000) and keeps at most some 25 ms of work earned and not spent.
  static constexpr std::int64_t max_balance = std::int64_t{1} << 22;
  std::int64_t balance_ = 0;
  std::uint64_t spent_ = 0;  // this search
  std::size_t read_ = 0;
  std::int64_t earned(std::size_t bytes) const {
    return balance_ + static_cast<std::int64_t>(bytes * p_.dfa_units_per_byte);
  }
  // The bytes the simulation reads before the DFA goes on: until they earn back what the DFA
  // overspent and a state of the program's size, so that the DFA keeps making the states it
  // meets at the budget's pace (most patterns then end with all their states made).
  static constexpr std::size_t max_stretch = 16 * 1024;
  std::size_t stretch(std::size_t at) const {
    const std::int64_t owed = std::max<std::int64_t>(0, static_cast<std::int64_t>(spent_) - earned(at)) +
                              static_cast<std::int64_t>(p_.insts.size());
    return static_cast<std::size_t>(std::min<std::uint64_t>(max_stretch, static_cast<std::uint64_t>(owed) / p_.dfa_units_per_byte + 1));
  }

  // The bit-parallel simulation: its sets, and per class and gap what it keeps.
  std::vector<std::uint64_t> set_, next_set_;
  std::vector<std::pair<std::size_t, std::size_t>> set_written_, next_written_;
  std::vector<std::vector<std::uint64_t>> masks_;  // per class: the atoms that take it
  std::vector<std::vector<std::uint64_t>> falls_;  // per gap: the instructions that fall through

  const std::uint64_t* mask_of(int k) {
    if (masks_.size() <= static_cast<std::size_t>(k)) masks_.resize(static_cast<std::size_t>(k) + 1);
    std::vector<std::uint64_t>& m = masks_[static_cast<std::size_t>(k)];
    if (m.empty()) {
      m.assign(p_.parallel.words, 0);
      const std::uint64_t* on = &class_bits_[static_cast<std::size_t>(k) * p_.words];
      for (int pc : p_.parallel.atom_pcs)
        if (bit(on, static_cast<std::size_t>(p_.insts[static_cast<std::size_t>(pc)].atom)))
          m[static_cast<std::size_t>(pc) / 64] |= std::uint64_t{1} << (pc % 64);
    }
    return m.data();
  }

  const std::uint64_t* fall_of(const Gap& g) {
    const Parallel& b = p_.parallel;
    if (!b.any_test) return b.falls.data();
    const unsigned key = unsigned{g.start} | unsigned{g.end} << 1 | unsigned{g.after_nl} << 2 |
                         unsigned{g.before_nl} << 3 | unsigned{g.word_before} << 4 | unsigned{g.word_after} << 5;
    if (falls_.empty()) falls_.resize(64);
    std::vector<std::uint64_t>& f = falls_[key];
    if (f.empty()) {
      f = b.falls;
      for (std::size_t t = 0; t < b.tests.size(); ++t)
        if (passes(static_cast<Test>(t), g))
          for (std::size_t w = 0; w < b.words; ++w) f[w] |= b.tests[t][w];
    }
    return f.data();
  }

  // Word w, x as closed so far and fw its instructions that fall through, closed over its
  // forward groups in the order of their targets: a target is set where a source is (those in
  // the words before read from c), and the run it starts falls on.
  static std::uint64_t close_forward(const Parallel& b, std::size_t w, std::uint64_t x, std::uint64_t fw,
                                     const std::uint64_t* c) {
    const std::uint64_t* const earlier = b.earlier.data();
    if (const std::uint32_t rounds = b.rounds[w]; rounds != Parallel::no_shifts) {
      for (std::size_t i = b.from_earlier_at[w], end = b.from_earlier_at[w + 1]; i < end; ++i) {
        const Parallel::Forward& g = b.from_earlier[i];
        std::uint64_t hit = 0;
        for (std::uint32_t j = 0; j < g.count; ++j) hit |= c[g.lo + j] & earlier[g.at + j];
        x |= g.target & (std::uint64_t{0} - (hit != 0));
      }
      x |= (fw + (x & fw)) ^ fw;
      const Parallel::Shift* const first = b.shifts.data() + b.shifts_at[w];
      const Parallel::Shift* const last = b.shifts.data() + b.shifts_at[w + 1];
      for (std::uint32_t r = 0; r < rounds; ++r) {
        std::uint64_t y = x;
        for (const Parallel::Shift* s = first; s != last; ++s) y |= (x & s->sources) << s->distance;
        if (y == x) break;
        x = y | ((fw + (y & fw)) ^ fw);
      }
      return x;
    }
    for (std::size_t i = b.forward_at[w], end = b.forward_at[w + 1]; i < end; ++i) {
      const Parallel::Forward& g = b.forward[i];
      std::uint64_t hit = x & g.own;
      for (std::uint32_t j = 0; j < g.count; ++j) hit |= c[g.lo + j] & earlier[g.at + j];
      x |= g.target & (std::uint64_t{0} - (hit != 0));
      x |= (fw + (x & fw)) ^ fw;
    }
    return x;
  }

  static bool any_source(const Parallel::Group& g, const std::uint64_t* c) {
    for (std::size_t i = 0; i < g.sources.size(); ++i)
      if (c[g.lo + i] & g.sources[i]) return true;
    return false;
  }

  // Closes the set c over the moves that consume nothing, f the instructions that fall
  // through at this gap (Program::Parallel). A word without members, carry or groups is
  // passed over.
  static void close_parallel(const Parallel& b, std::uint64_t* __restrict c, const std::uint64_t* __restrict f) {
    const std::size_t words = b.words;
    const std::size_t* const fwd_at = b.forward_at.data();
    const std::size_t* const back_at = b.backward_at.data();
    const Parallel::Group* const back_groups = b.backward.data();
    std::size_t w = 0;
    std::uint64_t carry = 0;
    while (w < words) {
      const std::size_t g0 = fwd_at[w], g1 = fwd_at[w + 1], b0 = back_at[w], b1 = back_at[w + 1];
      std::uint64_t x = c[w] | carry;
      if (x == 0 && g0 == g1 && b0 == b1) {
        ++w;
        continue;
      }
      const std::uint64_t fw = f[w];
      // Each run of falling instructions that holds a member is set from it to one past its
      // end: the addition carries through the run.
      x |= (fw + (x & fw)) ^ fw;
      if (g0 != g1) x = close_forward(b, w, x, fw, c);
      c[w] = x;
      std::size_t again = SIZE_MAX;
      for (std::size_t i = b0; i < b1; ++i) {
        const Parallel::Group& g = back_groups[i];
        const std::size_t tw = static_cast<std::size_t>(g.target) / 64;
        const std::uint64_t target = std::uint64_t{1} << (g.target % 64);
        if (!(c[tw] & target) && any_source(g, c)) {
          c[tw] |= target;
          again = std::min(again, tw);
        }
      }
      if (again != SIZE_MAX) {
        w = again;
        carry = w ? (c[w - 1] & f[w - 1]) >> 63 : 0;
        continue;
      }
      carry = (x & fw) >> 63;
      ++w;
    }
  }

  // One character, for a program without backward groups: each word of c closed over the moves
  // that consume nothing (f the instructions that fall through at this gap; the forward groups
  // read only words already closed) and stepped over the atoms that take the character into
  // n, in one pass. Whether any atom took it.
  // Words [from, to) alone where the others hold no thread (Parallel::runs): the atoms of
  // word to - 1 that step out of it are left in `moved`.
  static std::uint64_t close_and_step(const Parallel& b, std::uint64_t* __restrict c, std::uint64_t* __restrict n,
                                      const std::uint64_t* __restrict f, const std::uint64_t* __restrict takes,
                                      std::size_t from, std::size_t to, std::uint64_t& moved_out) {
    const std::size_t* const fwd_at = b.forward_at.data();
    const std::uint64_t* const stays = b.stays.data();
    std::uint64_t carry = 0, moved = 0, any = 0;  // kept in registers: Steps only around the wide words
    for (std::size_t w = from; w < to; ++w) {
      if (b.wide && b.plain_to[w] >= w + 4) {
        Steps steps{carry, moved, any};
        w = close_and_step_wide(w, std::min<std::size_t>(b.plain_to[w], to), c, n, f, takes, stays, steps);
        carry = steps.carry;
        moved = steps.moved;
        any = steps.any;
        if (w == to) break;
      }
      const std::uint64_t fw = f[w];
      std::uint64_t x = c[w] | carry;
      x |= (fw + (x & fw)) ^ fw;
      if (fwd_at[w] != fwd_at[w + 1]) x = close_forward(b, w, x, fw, c);
      c[w] = x;
      carry = (x & fw) >> 63;
      const std::uint64_t a = x & takes[w];
      n[w] = a << 1 | moved | (a & stays[w]);
      moved = a >> 63;
      any |= a;
    }
    moved_out = moved;
    return any;
  }

  // One character, for a program with backward groups: c closed (close_parallel), then
  // stepped into n. Whether any atom took it.
  static std::uint64_t close_then_step(const Parallel& b, std::uint64_t* __restrict c, std::uint64_t* __restrict n,
                            const std::uint64_t* __restrict f, const std::uint64_t* __restrict takes) {
    close_parallel(b, c, f);
    const std::uint64_t* const stays = b.stays.data();
    std::uint64_t moved = 0, any = 0;
    for (std::size_t w = 0, words = b.words; w < words; ++w) {
      const std::uint64_t a = c[w] & takes[w];
      n[w] = a << 1 | moved | (a & stays[w]);
      moved = a >> 63;
      any |= a;
    }
    return any;
  }

  // Reads the text from pos to `until` with the bit-parallel simulation, from state s: match or
  // dead, or the DFA state of the set it ends with (pos at `until`). `read`: the characters the
  // search read before pos, for a program with runs of words per count (each pass then reads
  // those of its count alone). Backward (a reversed program), from pos down to `until`,
  // characters from the last.
  template <bool Back = false>
  int run_parallel(int s, std::string_view text, std::size_t& pos, std::size_t until, std::size_t read) {
    const Parallel& b = p_.parallel;
    char flags = load(s);
    set_.assign(b.words, 0);
    next_set_.assign(b.words, 0);
    for (int pc : pcs_) {
      set_[static_cast<std::size_t>(pc) / 64] |= std::uint64_t{1} << (pc % 64);
      if (bit(b.loop_jumps.data(), static_cast<std::size_t>(pc))) set_[static_cast<std::size_t>(pc - 1) / 64] |= std::uint64_t{1} << ((pc - 1) % 64);
    }
    // The words each set's pass wrote (the others are zero): every word, but with runs.
    set_written_.assign(1, {0, b.words});
    next_written_.clear();
    const std::size_t last = p_.insts.size() - 1;  // the match instruction
    const std::size_t word = p_.atoms.size();
    std::size_t chars = 0;
    while (Back ? pos > until : pos < until) {
      if (++chars % 1024 == 0) vorka::interrupt_point(1024 * b.words);
      int k;
      if constexpr (Back) {
        if (static_cast<unsigned char>(text[pos - 1]) < 0x80) {
          k = ascii_class_[static_cast<unsigned char>(text[--pos])];
        } else {
          const auto [begin, kb] = class_before(text, pos);
          pos = begin;
          k = kb;
        }
      } else if (const unsigned char b0 = static_cast<unsigned char>(text[pos]); b0 < 0x80) {
        k = ascii_class_[b0];
        ++pos;
      } else {
        k = class_of(next_char(text, pos));
      }
      const std::uint64_t* on = &class_bits_[static_cast<std::size_t>(k) * p_.words];
      const bool is_word = bit(on, word), is_nl = bit(on, word + 1);
      const Gap gap{(flags & at_start) != 0, false, (flags & after_nl) != 0, is_nl, (flags & after_word) != 0, is_word};
      const std::uint64_t* takes = mask_of(k);
      const std::uint64_t* falls = fall_of(gap);
      std::uint64_t any = 0, moved = 0;
      if (b.runs.empty()) {
        any = b.backward.empty() ? close_and_step(b, set_.data(), next_set_.data(), falls, takes, 0, b.words, moved)
                                 : close_then_step(b, set_.data(), next_set_.data(), falls, takes);
      } else {
        if (read + 1 >= b.runs_at.size()) return dead;  // past the longest match
        // The next set's words written two characters back cleared, then its runs' written.
        for (const auto& [from, to] : next_written_) std::fill(next_set_.begin() + static_cast<std::ptrdiff_t>(from), next_set_.begin() + static_cast<std::ptrdiff_t>(to), 0);
        next_written_.clear();
        for (std::uint32_t r = b.runs_at[read]; r < b.runs_at[read + 1]; ++r) {
          const auto [from, to] = b.runs[r];
          any |= close_and_step(b, set_.data(), next_set_.data(), falls, takes, from, to, moved);
          if (to < b.words) next_set_[to] = moved;  // no run of this count holds it
          next_written_.emplace_back(from, std::min<std::size_t>(to + 1, b.words));
        }
        ++read;
      }
      if ((set_[last / 64] >> (last % 64)) & 1) return match;
      set_.swap(next_set_);
      if (!b.runs.empty()) set_written_.swap(next_written_);
      if (!p_.anchored) set_[0] |= 1;
      else if (!any) return dead;
      flags = after(is_nl, is_word);
    }
    std::string key(1, flags);
    for (const auto& [from, to] : set_written_) {
      spent_ += to - from;
      for (std::size_t w = from; w < to; ++w)
        for (std::uint64_t x = set_[w]; x; x &= x - 1) {
          const int pc = static_cast<int>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(x)));
          key.append(reinterpret_cast<const char*>(&pc), sizeof pc);
          ++spent_;
        }
    }
    return state(std::move(key));
  }

  Dfa(const Dfa&) = default;  // copy(), whose states' keys then point into its own map

  // Every state reachable from those made, on every class met, made (close_over_every_class).
  bool close_over_classes_met(std::uint64_t resets, std::uint64_t work, std::size_t memory) {
    const std::size_t classes = class_ids_.size();
    for (std::size_t s = 0; s < states_.size(); ++s) {
      for (std::size_t k = 0; k < classes; ++k) {
        if (next_[s * stride_ + k] != unknown) continue;
        step(static_cast<int>(s), static_cast<int>(k));
        if (resets_ != resets || spent_ > work || memory_ > memory) return false;
      }
      at_end(static_cast<int>(s));
    }
    return true;
  }

  // The class of every character met: every code point of the planes where characters are
  // assigned (0 to 3, and 14); in the others (unassigned and private use, where no property
  // tells two characters apart) their first characters, their last two and `sparse` (those the
  // atoms name, and their neighbours). Asked one by one, the planes took 50 to 150 ms a
  // pattern (the set asked 325,000 times); they go by blocks of 256 instead (BlockProbe), and
  // only a block where some atom takes some characters and not others is asked one by one.
  void classes_of_every_character(const std::vector<char32_t>& sparse) {
    BlockProbe probe(p_);
    for (char32_t block = 0; block < 0x40000; block += 0x100)
      if (block < 0xD800 || block >= 0xE000) class_block(probe, std::max<char32_t>(block, 0x80));
    for (char32_t block = 0xE0000; block < 0xF0000; block += 0x100) class_block(probe, block);
    for (char32_t c : {0x40000, 0xF0000, 0xFFFFD, 0xFFFFE, 0x100000, 0x10FFFD, 0x10FFFE}) class_of(c);
    for (char32_t c : sparse) class_of(c);
  }

  // Which atoms take every character of a text, and which take some: two sets of the atoms
  // beside the program's own, made for the sweep and dropped after it.
  struct BlockProbe {
    std::unique_ptr<re2::RE2::Set> every, some;
    std::vector<int> every_hits, some_hits;

    explicit BlockProbe(const Program& p) {
      re2::RE2::Options options;
      options.set_log_errors(false);
      options.set_max_mem(class_set_memory);
      every = std::make_unique<re2::RE2::Set>(options, re2::RE2::ANCHOR_BOTH);
      some = std::make_unique<re2::RE2::Set>(options, re2::RE2::UNANCHORED);
      bool added = true;
      for (const std::string& a : p.atoms) added = added && every->Add("(?:" + a + ")+", nullptr) >= 0 && some->Add(a, nullptr) >= 0;
      if (!added || !every->Compile() || !some->Compile()) drop();
    }
    void drop() { every.reset(); some.reset(); }

    // Whether every atom takes all characters of the text or none (the atoms that do in
    // every_hits); false where that is not so or not known (the caller asks one by one).
    bool uniform(std::string_view text) {
      if (!every) return false;
      re2::RE2::Set::ErrorInfo error{};
      every_hits.clear();
      some_hits.clear();
      if (!every->Match(re2::StringPiece(text.data(), text.size()), &every_hits, &error) && error.kind != re2::RE2::Set::kNoError)
        return false;
      if (!some->Match(re2::StringPiece(text.data(), text.size()), &some_hits, &error) && error.kind != re2::RE2::Set::kNoError)
        return false;
      std::sort(every_hits.begin(), every_hits.end());
      std::sort(some_hits.begin(), some_hits.end());
      return every_hits == some_hits;
    }
  };

  // The characters of [first, the end of first's block of 256): where every atom takes all
  // of them or none, each gets the class of those atoms and its word bit (as set_bits makes
  // it) without asking the set; otherwise each is classed alone.
  void class_block(BlockProbe& probe, char32_t first) {
    const char32_t end = (first | 0xFF) + 1;
    // At most 256 characters of 4 bytes, written in place (append_utf8's byte at a time cost
    // as much as the sets' two searches).
    char text[256 * 4];
    std::size_t n = 0;
    for (char32_t c = first; c < end; ++c) {
      if (c < 0x800) {
        text[n++] = static_cast<char>(0xC0 | (c >> 6));
      } else if (c < 0x10000) {
        text[n++] = static_cast<char>(0xE0 | (c >> 12));
        text[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      } else {
        text[n++] = static_cast<char>(0xF0 | (c >> 18));
        text[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      }
      text[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (!probe.uniform(std::string_view(text, n))) {
      for (char32_t c = first; c < end; ++c) class_of(c);
      return;
    }
    std::vector<std::uint64_t> bits(p_.words, 0);
    for (int a : probe.every_hits) bits[static_cast<std::size_t>(a) / 64] |= std::uint64_t{1} << (a % 64);
    const std::size_t word = p_.atoms.size();
    int classes[2] = {unknown, unknown};  // [is a word character]
    const Sides block_sides = sides_of_range(first, end - 1);
    for (char32_t c = first; c < end; ++c) {
      const bool is_word = block_sides == Sides::both ? sides_of(c) == Sides::word : block_sides == Sides::word;
      int& k = classes[is_word];
      if (k == unknown) {
        std::vector<std::uint64_t> with = bits;
        if (is_word) with[word / 64] |= std::uint64_t{1} << (word % 64);
        k = intern_class(with.data());
      }
      if (c < 0x10000) {
        auto& page = pages_[c >> 8];
        if (page.empty()) page.assign(256, unknown);
        page[c & 0xFF] = k;
      }
    }
  }

  int intern_class(const std::uint64_t* bits) {
    std::string key(reinterpret_cast<const char*>(bits), p_.words * sizeof(std::uint64_t));
    auto [it, added] = class_ids_.try_emplace(std::move(key), static_cast<int>(class_ids_.size()));
    if (added) {
      class_bits_.insert(class_bits_.end(), bits, bits + p_.words);
      if (class_ids_.size() > stride_) widen();
    }
    return it->second;
  }

  // A column more for every state (doubling): the table is copied over, the states stay. Rows
  // start narrow: a pattern of a few classes keeps a row per cache line or less, and a search
  // through a hundred states (^\w{1,100}!$) touches a few lines, not one per character.
  void widen() {
    const std::size_t wider = std::max<std::size_t>(8, stride_ * 2);
    std::vector<int> table(states_.size() * wider, unknown);
    for (std::size_t s = 0; s < states_.size(); ++s)
      for (std::size_t k = 0; k < stride_; ++k) {
        const int t = next_[s * stride_ + k];
        table[s * wider + k] = t < 0 ? t : static_cast<int>(static_cast<std::size_t>(t) / stride_ * wider);
      }
    memory_ += states_.size() * (wider - stride_) * sizeof(int);
    next_ = std::move(table);
    stride_ = wider;
  }

  // The class of the two- or three-byte character at pos when it has been met before, pos
  // moved past it; -1 (pos kept) otherwise: the common case read inline, without a call.
  int known_class(const char* data, std::size_t size, std::size_t& pos) const {
    const unsigned char b0 = static_cast<unsigned char>(data[pos]);
    char32_t c;
    std::size_t len;
    if (b0 >= 0xC2 && b0 < 0xE0 && pos + 1 < size) {
      const unsigned char b1 = static_cast<unsigned char>(data[pos + 1]);
      if ((b1 & 0xC0) != 0x80) return -1;
      c = (char32_t{b0} & 0x1F) << 6 | (b1 & 0x3F);
      len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && pos + 2 < size) {
      const unsigned char b1 = static_cast<unsigned char>(data[pos + 1]), b2 = static_cast<unsigned char>(data[pos + 2]);
      if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return -1;
      c = (char32_t{b0} & 0x0F) << 12 | char32_t{b1 & 0x3Fu} << 6 | (b2 & 0x3F);
      if (c < 0x800 || (c >= 0xD800 && c < 0xE000)) return -1;  // overlong or a surrogate: next_char decides
      len = 3;
    } else {
      return -1;
    }
    const std::vector<int>& page = pages_[c >> 8];
    if (page.empty() || page[c & 0xFF] < 0) return -1;
    pos += len;
    return page[c & 0xFF];
  }

  int class_of(char32_t c) {
    int* slot = nullptr;
    if (c < 0x10000) {
      auto& page = pages_[c >> 8];
      if (page.empty()) page.assign(256, unknown);
      slot = &page[c & 0xFF];
      if (*slot >= 0) return *slot;
    } else if (auto it = astral_.find(c); it != astral_.end()) {
      return it->second;
    }
    scratch_bits_.assign(p_.words, 0);
    set_bits(p_, c, scratch_bits_.data(), hits_);
    const int k = intern_class(scratch_bits_.data());
    if (slot) {
      *slot = k;
    } else {
      // Characters past the BMP are rare: at most max_astral kept, then the map starts afresh.
      if (astral_.size() >= max_astral) astral_.clear();
      astral_.emplace(c, k);
    }
    return k;
  }
  static constexpr std::size_t max_astral = 4096;

  int state(std::string&& key) {
    auto [it, added] = state_ids_.try_emplace(std::move(key), static_cast<int>(states_.size()));
    if (!added) return it->second;
    const std::size_t cost = it->first.size() * 2 + stride_ * sizeof(int) + 96;  // the key, its node, a row
    if (memory_ + cost > dfa_memory && !states_.empty()) {
      auto node = state_ids_.extract(it);
      states_.clear();
      state_ids_.clear();
      next_.clear();
      memory_ = 0;
      start_ = -1;
      idle_ = -1;
      ++resets_;
      node.mapped() = 0;
      it = state_ids_.insert(std::move(node)).position;
    }
    memory_ += cost;
    if (p_.start_byte >= 0 && it->first.size() == 1 + sizeof(int) && it->first[0] == 0 &&
        std::all_of(it->first.begin() + 1, it->first.end(), [](char c) { return c == 0; }))
      idle_ = it->second;
    states_.push_back({&it->first});
    next_.resize(next_.size() + stride_, unknown);
    return it->second;
  }

  // Kept between searches (no key made and hashed per search) until the states are dropped.
  int start_state() {
    if (start_ >= 0) return start_;
    std::string key(1, at_start);
    const int zero = 0;
    key.append(reinterpret_cast<const char*>(&zero), sizeof zero);
    const int s = state(std::move(key));
    start_ = s;
    return s;
  }

  // The instructions and flags of state s, into pcs_; its flags returned.
  char load(int s) {
    const std::string& key = *states_[static_cast<std::size_t>(s)].key;
    pcs_.resize((key.size() - 1) / sizeof(int));
    std::memcpy(pcs_.data(), key.data() + 1, pcs_.size() * sizeof(int));
    return key[0];
  }

  // Follows the instructions of pcs_ through the assertions at a gap: true at a match; the
  // atoms reached are left in seen_.
  bool close(const Gap& gap) {
    seen_.clear();
    stack_.assign(pcs_.begin(), pcs_.end());
    return follow(p_, seen_, stack_, [&gap](Test t) { return passes(t, gap); });
  }

  // The transition of state s on class k, made and kept.
  int step(int s, int k) {
    const char flags = load(s);
    const std::uint64_t* on = &class_bits_[static_cast<std::size_t>(k) * p_.words];
    const std::size_t word = p_.atoms.size();
    const bool is_word = bit(on, word), is_nl = bit(on, word + 1);
    const Gap gap{(flags & at_start) != 0, false, (flags & after_nl) != 0, is_nl, (flags & after_word) != 0, is_word};
    if (close(gap)) return record(s, k, match);
    stepped_.clear();
    for (int pc : seen_) {
      const Inst& inst = p_.insts[static_cast<std::size_t>(pc)];
      if (inst.op == Op::atom && bit(on, static_cast<std::size_t>(inst.atom)) && !stepped_.contains(inst.x))
        stepped_.add(inst.x);
    }
    // An unanchored search may start a match at every position.
    if (!p_.anchored && !stepped_.contains(0)) stepped_.add(0);
    if (stepped_.empty()) return record(s, k, dead);
    // In order, so that one set is one state: sorted, or read off the set when it is big.
    const std::size_t count = static_cast<std::size_t>(stepped_.end() - stepped_.begin());
    spent_ += static_cast<std::uint64_t>(seen_.end() - seen_.begin()) + count + (count * 16 < p_.insts.size() ? 0 : p_.insts.size() / 8) + 16;
    std::string key(1 + count * sizeof(int), after(is_nl, is_word));
    char* out = key.data() + 1;
    if (count * 16 < p_.insts.size()) {
      std::sort(stepped_.begin(), stepped_.end());
      std::memcpy(out, &*stepped_.begin(), count * sizeof(int));
    } else {
      for (int pc = 0, n = static_cast<int>(p_.insts.size()); pc < n; ++pc)
        if (stepped_.contains(pc)) {
          std::memcpy(out, &pc, sizeof pc);
          out += sizeof pc;
        }
    }
    const std::uint64_t resets = resets_;
    const int t = state(std::move(key));
    return resets == resets_ ? record(s, k, t) : t;  // after a reset, s is gone
  }

  // Returns t; keeps it as its row offset (search).
  int record(int s, int k, int t) {
    next_[static_cast<std::size_t>(s) * stride_ + static_cast<std::size_t>(k)] =
        t < 0 ? t : static_cast<int>(static_cast<std::size_t>(t) * stride_);
    return t;
  }

  bool at_end(int s) {
    State& st = states_[static_cast<std::size_t>(s)];
    if (st.end < 0) {
      const char flags = load(s);
      st.end = close(Gap{(flags & at_start) != 0, true, (flags & after_nl) != 0, false, (flags & after_word) != 0,
                         false});
    }
    return st.end == 1;
  }
};


void UnicodeMatcher::ProgramDeleter::operator()(Program* p) const noexcept { delete p; }

UnicodeMatcher::Outcome UnicodeMatcher::plan(const TranslatedPattern& pattern, Plan& out, bool backward, bool ending) {
  auto nodes = pattern_tree(pattern.tokens);
  if (!nodes) return Outcome::unsupported;
  Plan program(new Program);
  program->reversed = backward || ending;
  program->anchored_end = ending;
  Outcome o = Emitter(pattern, *nodes, *program).run();
  if (o == Outcome::built) out = std::move(program);
  return o;
}

std::size_t UnicodeMatcher::spelt_out_size(const Program& program) noexcept { return program.spelt_out; }

UnicodeMatcher::Outcome UnicodeMatcher::finish(Plan p, std::unique_ptr<const UnicodeMatcher>& out, bool closable) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(class_set_memory);
  p->set = std::make_unique<re2::RE2::Set>(options, re2::RE2::ANCHOR_BOTH);
  for (const std::string& a : p->atoms)
    if (p->set->Add(a, nullptr) < 0) return Outcome::unsupported;
  if (!p->set->Compile()) return Outcome::too_large;
  p->words = (p->atoms.size() + 2 + 63) / 64;  // the atoms, "word character", "newline"
  p->anchored = p->anchored_end || starts_anchored(*p);
  p->start_byte = start_byte(*p);
  // A character is at most 4 bytes (next_char reads no more).
  if (const std::size_t chars = whole_text_chars(*p); chars < SIZE_MAX / 4) p->max_text_bytes = chars * 4;
  p->ascii_bits.assign(128 * p->words, 0);
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo error{};
  if (!p->set->Match("a", &hits, &error) && error.kind != re2::RE2::Set::kNoError) return Outcome::too_large;
  for (char32_t c = 0; c < 0x80; ++c) set_bits(*p, c, &p->ascii_bits[c * p->words], hits);
  build_parallel(*p);
  // A character costs a step of the simulation (its character read, the passes over its
  // words, the groups' checks), or a lookup in the DFA, and the DFA's new states it pays for:
  // its budget of new work per byte read is a sixteenth of the simulation's step, so that a
  // character of up to 4 bytes pays for a quarter of a step in new states at most.
  // A program with runs of words per count (build_runs) passes over those alone.
  const double words = static_cast<double>(p->parallel.words), wide = static_cast<double>(p->parallel.wide_count);
  const double parallel_ns =
      ns_per_parallel_char + build_runs(*p, (words - wide) * ns_per_set_word + wide * ns_per_wide_word +
                                                   static_cast<double>(p->parallel.ops) * ns_per_word_op);
  p->dfa_units_per_byte = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(parallel_ns / ns_per_dfa_unit / 32));
  p->bound_ns = parallel_ns + 4.0 * static_cast<double>(p->dfa_units_per_byte) * ns_per_dfa_unit;
  // Past the bound, a DFA closed over every class within a budget (a counted repetition of an
  // alternation whose threads are few at any character: ^(?:yes|no)(?:,(?:yes|no)){0,200}$)
  // costs a lookup a character: its searches start from copies of it and never make a state.
  std::unique_ptr<Dfa> closed;
  if (p->bound_ns > max_ns_per_char && closable) {
    closed = std::make_unique<Dfa>(*p);
    if (closed->close_over_every_class(named_sparse_characters(*p), closing_work, dfa_memory / 2)) {
      p->dfa_units_per_byte = 1;
      p->bound_ns = ns_per_closed_char + 4.0 * ns_per_dfa_unit;
    } else {
      closed.reset();
    }
  }
  if (p->bound_ns > max_ns_per_char) return Outcome::too_costly;
  auto matcher = new UnicodeMatcher(std::move(p));
  if (closed) {
    // The first search's DFA made here too: the compile pays for the copy.
    matcher->idle_.store(closed->copy().release(), std::memory_order_release);
    matcher->closed_ = std::move(closed);
  }
  out.reset(matcher);
  return Outcome::built;
}

std::size_t UnicodeMatcher::memory_bytes() const noexcept {
  const Program& p = *program_;
  // An instruction is held once in the program and about once more in the simulation's tables
  // (the words a pass reads per count); a class is about 32 bytes of RE2 program per byte of its
  // text in the class set.
  std::size_t atoms = 0;
  for (const std::string& a : p.atoms) atoms += a.size();
  std::size_t bytes = sizeof(UnicodeMatcher) + sizeof(Program) + p.insts.size() * 2 * sizeof(Program::Inst) + atoms * 32 +
                      p.ascii_bits.size() * sizeof(std::uint64_t);
  if (closed_) bytes += 2 * closed_->bytes();  // and the copy the first search took
  return bytes;
}

std::size_t UnicodeMatcher::most_bounded_instructions() noexcept {
  const double per_word = wide_words() ? ns_per_wide_word : ns_per_set_word;
  const double words = (max_ns_per_char - ns_per_parallel_char - 4.0 * ns_per_dfa_unit) / per_word;
  return static_cast<std::size_t>(words) * 64;
}

UnicodeMatcher::UnicodeMatcher(Plan program) : program_(std::move(program)) {}

bool UnicodeMatcher::anchored() const noexcept { return program_->anchored; }
bool UnicodeMatcher::few_states() const noexcept {
  return closed_ || program_->parallel.atom_pcs.size() <= max_bounded_atoms;
}
bool UnicodeMatcher::few_states(const Program& program) noexcept {
  return static_cast<std::size_t>(std::count_if(program.insts.begin(), program.insts.end(), [](const Inst& inst) {
           return inst.op == Op::atom;
         })) <= max_bounded_atoms;
}
double UnicodeMatcher::bound_ns() const noexcept { return program_->bound_ns; }
UnicodeMatcher::~UnicodeMatcher() { delete idle_.load(std::memory_order_acquire); }

template <class Run>
std::optional<bool> UnicodeMatcher::with_dfa(Run&& run) const {
  std::unique_ptr<Dfa> dfa(idle_.exchange(nullptr, std::memory_order_acquire));
  if (!dfa) {
    std::lock_guard guard(pool_lock_);
    if (!pool_.empty()) {
      dfa = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!dfa) dfa = closed_ ? closed_->copy() : std::make_unique<Dfa>(*program_);
  // Kept only when the search ends normally: one cut short (no memory, an interrupt) may have
  // left its tables half made.
  const std::optional<bool> found = run(*dfa);
  Dfa* none = nullptr;
  if (idle_.compare_exchange_strong(none, dfa.get(), std::memory_order_release, std::memory_order_relaxed)) {
    dfa.release();
    return found;
  }
  std::lock_guard guard(pool_lock_);
  if (pool_.size() + 1 < max_pooled) pool_.push_back(std::move(dfa));  // the idle one counts
  return found;
}

std::optional<bool> UnicodeMatcher::search(std::string_view text, std::size_t bytes) const {
  if (text.size() > program_->max_text_bytes) return false;
  return with_dfa([&](Dfa& dfa) { return dfa.search(text, bytes); });
}

std::optional<bool> UnicodeMatcher::search_ending(std::string_view text, std::string_view suffix,
                                                  std::size_t bytes) const {
  return with_dfa([&](Dfa& dfa) -> std::optional<bool> {
    // Each occurrence read back from its end, within twice the text in all (a suffix met
    // everywhere in a text the pattern's start takes would read it again and again).
    std::size_t budget = std::min(bytes, 2 * text.size() + suffix.size());
    const char* const data = text.data();
    for (std::size_t from = 0; from + suffix.size() <= text.size();) {
      const void* hit = memmem(data + from, text.size() - from, suffix.data(), suffix.size());
      if (!hit) return false;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + suffix.size();
      const std::optional<bool> found = dfa.search(text.substr(0, end), budget);
      if (!found || *found) return found;
      budget -= std::min(budget, dfa.read());
      if (budget == 0) return std::nullopt;
      from = end - suffix.size() + 1;
    }
    return false;
  });
}


}  // namespace vorka::schema
