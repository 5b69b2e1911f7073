// schema/regex_unicode.hpp: a matcher with Unicode word boundaries, for the values RE2 cannot
// answer exactly or fast (regex.cpp decides which).
//
// A lazy DFA over the pattern's tree (regex_tokens.hpp): each character class, literal or "."
// is one NFA instruction, however many ranges it spells out, and \b and \B test the Unicode
// word characters on both sides (a DFA state carries whether the last character was one). A
// search asks only whether some match exists, so greedy and lazy repetitions are alike; it
// stops once a match is certain, or once no match can start any more (a pattern anchored at
// the start); a text longer than the longest match of a pattern that spans the whole text with
// counted repetitions only (^\w{1,100}!$) is refused unread. Each character maps to the class of characters alike for every instruction;
// each state's transition on a class is made the first time it is taken, by one step of the
// NFA simulation, and kept: a character costs a table lookup. States are kept within
// dfa_memory per DFA and made again when it is spent; DFAs are kept between searches. New
// states are paid from a budget the characters read earn; where the DFA keeps making them, a
// bit-parallel simulation of the program reads on for a stretch. The most a character can
// cost follows from the program's size (bound_ns): a program whose bound passes
// max_ns_per_char is refused when it is finished (Outcome::too_costly), unless its DFA, made
// then over every class within a budget, closes (a lookup a character, never a new state). Which characters an
// instruction takes is decided by RE2 itself: the pattern's distinct classes, each with its
// flags, go into one anchored RE2::Set, asked once per distinct character a DFA meets.
// Nothing here touches Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "schema/regex_tokens.hpp"

namespace vorka::schema {

class UnicodeMatcher {
 public:
  // Instructions a program may hold: a repetition is written out as RE2 writes it, so
  // (?:\w{1,100}){1,10} is 1,000 classes. As many as RE2 takes in its 8 MiB (a quarter of it,
  // 8 bytes each); 16 bytes each here (4 MiB), and a search keeps 20 more per instruction.
  static constexpr std::size_t max_instructions = std::size_t{1} << 18;
  // RE2's budget for the set of the pattern's distinct classes.
  static constexpr std::int64_t class_set_memory = 2 << 20;
  // The most a character of a text may cost: 0.5 s per 10^6 characters. A search's DFA makes
  // states within a budget that the characters it reads earn; past it, the text is read by a
  // bit-parallel simulation of the program until the DFA can go on. The bound on a character's
  // cost is computed from the program when it is finished: its words of 64 instructions, the
  // checks of its jumps, and the DFA's budget (regex_unicode.cpp, where the measured costs of
  // each are written down).
  static constexpr double max_ns_per_char = 500.0;

  // too_costly: the bound on a character's cost passes max_ns_per_char.
  enum class Outcome : std::uint8_t { built, too_large, unsupported, too_costly };
  struct Program;
  struct ProgramDeleter {
    void operator()(Program* p) const noexcept;
  };
  using Plan = std::unique_ptr<Program, ProgramDeleter>;

  // The program of a translation (Unicode classes spelt out, no \b rewritten), not yet
  // searchable. unsupported: tokens that form no tree, or one-byte matches (\C) that a
  // character-wise matcher cannot follow.
  // backward: the program of the pattern read backward, whose searches read a text from its
  // end (for a pattern whose every match ends at the end of the text).
  // ending: the same, every match ending where its search starts (search_ending).
  static Outcome plan(const TranslatedPattern& pattern, Plan& out, bool backward = false, bool ending = false);

  // About the size of one RE2 program for the same pattern: each class weighs the RE2 program
  // it makes alone, once per copy a repetition makes.
  static std::size_t spelt_out_size(const Program& program) noexcept;

  // The matcher of a plan: too_large when RE2 refuses the set of its classes for its budget,
  // too_costly when its bound passes max_ns_per_char.
  // closable: where the bound passes max_ns_per_char, a DFA closed over every class within a
  // budget may be made (the pattern's compile pays for it), bounding a character at a lookup.
  static Outcome finish(Plan program, std::unique_ptr<const UnicodeMatcher>& out, bool closable = false);

  // Instructions past which a program's bound passes max_ns_per_char whatever they are.
  static std::size_t most_bounded_instructions() noexcept;

  ~UnicodeMatcher();

  // Whether the pattern matches anywhere in the text (UTF-8, as validated strings are);
  // nothing when its first `bytes` (about; its last ones, backward) leave that undecided.
  std::optional<bool> search(std::string_view text, std::size_t bytes = SIZE_MAX) const;

  // For an `ending` matcher of a pattern whose every match ends with `suffix`: whether a match
  // ends at some occurrence of it, each read back from there; nothing where that would read
  // more than twice the text, or more than `bytes`.
  std::optional<bool> search_ending(std::string_view text, std::string_view suffix, std::size_t bytes = SIZE_MAX) const;

  // Whether every match starts at the start of the text (a search stops once none can); for a
  // backward matcher, ends at its end.
  bool anchored() const noexcept;

  // Whether the program holds so few atoms (max_bounded_atoms) that its DFA's states, sets of
  // them, are all made within some milliseconds: its forward search costs a table lookup a
  // character on every text, and reading back from a literal end would only add to it.
  static constexpr std::size_t max_bounded_atoms = 12;
  bool few_states() const noexcept;
  static bool few_states(const Program& program) noexcept;

  // The bound on a character's cost, in nanoseconds (max_ns_per_char).
  double bound_ns() const noexcept;

  // About the bytes it holds once made: its program and class set, and the DFA closed when it
  // was finished with the copy its first search takes. DFAs that later searches make (each
  // within dfa_memory) are not counted.
  std::size_t memory_bytes() const noexcept;

 private:
  class Dfa;
  // Memory of one search's DFA states; past it they are dropped and made again as met.
  static constexpr std::size_t dfa_memory = std::size_t{8} << 20;
  // DFAs kept between searches, one per search running at once up to this many.
  static constexpr std::size_t max_pooled = 4;

  explicit UnicodeMatcher(Plan program);
  // Runs run(dfa) with a DFA of the pool (or a new one), given back after.
  template <class Run>
  std::optional<bool> with_dfa(Run&& run) const;
  Plan program_;
  // A DFA closed over every class, copied for each search's own; none where the program's
  // bound holds without it.
  std::unique_ptr<const Dfa> closed_;
  // The DFA of the last search, taken and given back without the pool's lock (one search at a
  // time is the common case: a lock and an unlock each way cost more than the search of a value
  // decided in its first characters); the pool keeps the others.
  mutable std::atomic<Dfa*> idle_{nullptr};
  mutable std::mutex pool_lock_;
  mutable std::vector<std::unique_ptr<Dfa>> pool_;
};

}  // namespace vorka::schema
