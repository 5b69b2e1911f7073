// frame/columnar.cpp: columnar file writer and reader.
#include "frame/columnar.hpp"

#include "core/interrupt.hpp"
#include "core/json/utf8.hpp"
#include "core/mapped_file.hpp"
#include "core/parallel_for.hpp"
#include "core/text/unicode.hpp"
#include "frame/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <new>
#include <optional>

namespace vorka::frame {

namespace {

constexpr char magic[4] = {'V', 'R', 'K', 'F'};
// Version 1 files hold typed sections only; a file with a mixed section is version 2, so a reader
// that knows only version 1 refuses it rather than misread it. Frames without a mixed column are
// still written as version 1, byte for byte as before.
constexpr std::uint8_t version_typed = 1, version_mixed = 2;
constexpr std::size_t io_block = 1 << 20;  // the buffer size is not observable, only the bytes

FrameError early_end() { return FrameError::io_error("failed to fill whole buffer"); }

// tag_mixed: each row a kind byte (ValueKind) and its value (Bool one byte, Int and Float eight,
// Str a 32-bit length and its bytes, Null nothing), so a column of several kinds keeps each cell.
enum Tag : std::uint8_t { tag_null = 0, tag_bool = 1, tag_int = 2, tag_float = 3, tag_text = 4, tag_mixed = 5 };

// One kind of value (Nulls aside) gives that kind's tag; more than one, tag_mixed.
Tag column_tag(const Cells& cells) {
  unsigned seen = 0;
  for (const auto& v : cells) seen |= 1u << static_cast<unsigned>(v.kind());
  seen &= ~(1u << static_cast<unsigned>(ValueKind::null));
  switch (seen) {
    case 0: return tag_null;
    case 1u << static_cast<unsigned>(ValueKind::boolean): return tag_bool;
    case 1u << static_cast<unsigned>(ValueKind::integer): return tag_int;
    case 1u << static_cast<unsigned>(ValueKind::floating): return tag_float;
    case 1u << static_cast<unsigned>(ValueKind::text): return tag_text;
    default: return tag_mixed;
  }
}

Tag typed_tag(ColumnType type) {
  switch (type) {
    case ColumnType::boolean: return tag_bool;
    case ColumnType::integer: return tag_int;
    case ColumnType::floating: return tag_float;
    case ColumnType::text: return tag_text;
    case ColumnType::cells: break;
  }
  return tag_null;
}

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buf_.reserve(io_block + 64); }
  void bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    if (n >= io_block) {
      flush();
      write_all(fd_, {c, n});
      return;
    }
    buf_.append(c, n);
    if (buf_.size() >= io_block) flush();
  }
  template <class T>
  void le(T v) {
    unsigned char b[sizeof(T)];
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
    bytes(b, sizeof(T));
  }
  void flush() {
    write_all(fd_, buf_);
    buf_.clear();
  }

 private:
  int fd_;
  std::string buf_;
};

// The bytes of a file, or of memory, taken exactly; every request is checked against what is
// left (when known) before anything is allocated for it.
class Source {
 public:
  explicit Source(std::string_view mem) : mem_(mem), known_left_(mem.size()), from_memory_(true) {}
  // Bytes past a regular file's size when opened are not read (frame/file_io.hpp).
  explicit Source(InputFile& file)
      : file_(&file), known_left_(file.size() ? std::optional<std::uint64_t>(file.size()) : std::nullopt) {}

  // n bytes into out (resized); failed to fill whole buffer when they are not all there.
  void take(std::uint64_t n, std::string& out) {
    if (known_left_ && n > *known_left_) throw early_end();
    if (from_memory_) {
      out.assign(mem_.data() + pos_, n);
      pos_ += n;
      *known_left_ -= n;
      return;
    }
    out.clear();
    // Without a known size, grow in bounded steps as bytes really arrive.
    while (out.size() < n) {
      std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - out.size(), io_block));
      std::size_t at = out.size();
      out.resize(at + step);
      fill(out.data() + at, step);
    }
    if (known_left_) *known_left_ -= n;
  }
  // n bytes: a view of the memory read, or (from a file) a copy kept in holder.
  std::string_view take_view(std::uint64_t n, std::string& holder) {
    if (!from_memory_) {
      take(n, holder);
      return holder;
    }
    if (n > *known_left_) throw early_end();
    std::string_view v = mem_.substr(pos_, n);
    pos_ += n;
    *known_left_ -= n;
    return v;
  }
  bool from_memory() const { return from_memory_; }
  // In memory: the bytes not yet taken, and taking n of them.
  std::string_view rest() const { return mem_.substr(pos_); }
  void skip(std::size_t n) {
    pos_ += n;
    *known_left_ -= n;
  }
  template <class T>
  T le() {
    unsigned char b[sizeof(T)];
    if (from_memory_) {
      if (*known_left_ < sizeof(T)) throw early_end();
      std::memcpy(b, mem_.data() + pos_, sizeof(T));
      pos_ += sizeof(T);
      *known_left_ -= sizeof(T);
    } else {
      if (known_left_ && *known_left_ < sizeof(T)) throw early_end();
      fill(reinterpret_cast<char*>(b), sizeof(T));
      if (known_left_) *known_left_ -= sizeof(T);
    }
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<std::make_unsigned_t<T>>(b[i]) << (8 * i);
    return static_cast<T>(u);
  }

 private:
  // Exactly n bytes through the read buffer.
  void fill(char* out, std::size_t n) {
    while (n > 0) {
      if (have_ == 0) {
        if (rbuf_.empty()) rbuf_.resize(io_block);
        const std::size_t r = file_->read(rbuf_.data(), rbuf_.size());
        if (r == 0) throw early_end();
        at_ = 0;
        have_ = r;
      }
      std::size_t k = std::min(n, have_);
      std::memcpy(out, rbuf_.data() + at_, k);
      out += k;
      n -= k;
      at_ += k;
      have_ -= k;
    }
  }

  std::string_view mem_;
  std::size_t pos_ = 0;
  InputFile* file_ = nullptr;
  std::optional<std::uint64_t> known_left_;
  bool from_memory_ = false;
  std::string rbuf_;
  std::size_t at_ = 0, have_ = 0;
};

bool bit(std::string_view map, std::uint64_t i) { return (static_cast<unsigned char>(map[i >> 3]) >> (i & 7)) & 1; }

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// Whether the eight texts from p on (a bitmap byte's rows; `left` bytes there) are each `width`
// bytes long. A text column's lengths are a chain of loads, each waiting on the last; a run of
// one length, as ids, codes and dates have, is told by eight loads side by side instead.
bool eight_of_width(const char* p, std::size_t left, std::uint64_t width) {
  const std::uint64_t stride = 4 + width;
  if (left / 8 < stride) return false;
  bool same = true;
  for (std::size_t k = 0; k < 8; ++k) same &= le32(p + k * stride) == width;
  return same;
}

// The walk over a text column notes where each step of this many rows begins; a part decoded
// through a dictionary is at least min_text_part_steps of them, so each distinct text is hashed
// a few times per column, not once per small range.
constexpr std::uint64_t text_step = std::uint64_t{1} << 16;
constexpr std::uint64_t min_text_part_steps = 2;

// Rows [begin, end) of a text column, whose bytes start at `at` in its section, decoded on one
// thread into codes of a dictionary of its own; recode maps them into the column's merged one
// (empty where that is the identity plus shift: where a part's dictionary gave up its table,
// the parts' dictionaries lie one after another in the column's arena, this one's from entry
// shift and byte base_bytes on).
struct TextPart {
  std::uint64_t begin = 0, end = 0;
  std::size_t at = 0;
  std::unique_ptr<TextDictBuilder> dict;
  HugeVector<std::uint32_t> codes;
  std::vector<std::uint32_t> recode;
  std::uint32_t shift = 0;
  std::string error;  // the first invalid text's error
  // A bulk column's part: where its rows end in the arena (they begin at base_bytes).
  std::uint64_t stop_bytes = 0;
  // Its dictionary an arena holding an entry a row in row order (Nulls empty): the column's
  // arena then takes its bytes and offsets at base_bytes and begin, and no codes are kept.
  bool rows = false;
  std::uint64_t base_bytes = 0;
};

// One column as the file holds it, walked in order; its typed storage is made on the threads
// while the walk goes on over the columns after it.
struct ColumnSection {
  std::string name;
  std::uint8_t tag = tag_null;
  std::string_view validity, values;  // in the bytes read, or in the holders below
  std::string validity_holder, values_holder;
  std::vector<std::size_t> step_starts;  // a text column: where each step of text_step rows begins in values
  std::vector<std::size_t> step_null_bytes;  // and the bytes of its Null rows before it (they go empty)
  // Mostly distinct texts (mostly_distinct): the parts copy their rows straight into
  // the column's arena, each at its place, with no dictionary of their own.
  // Decided ahead of the walk where the bytes are in memory, so that the arena, made at an
  // estimate of its size, is faulted in by the threads while the rows are walked.
  bool bulk = false, sampled = false;
  std::uint64_t arena_bytes = 0, arena_plan = 0;
  HugeVector<std::int64_t> ints;
  HugeVector<double> floats;
  HugeVector<std::uint8_t> bools;
  std::vector<TextPart> parts;
  HugeVector<std::uint32_t> codes;
  std::shared_ptr<const TextDict> dict;
  std::shared_ptr<TextDict> arena;  // filled by the parts: their rows, or their dictionaries
  bool rows = false;                // the column's rows are its dictionary's entries
  Cells cells;                      // a mixed column's cells, read by the walk
};

// Texts written one after another into one buffer, checked for UTF-8 a run at a time while the
// run is still in the caches (a call a text cost a quarter of a part's decoding): when every run
// is valid and no text begins with a continuation byte, every text begins and ends on a
// character boundary and so is valid on its own.
class Utf8Runs {
 public:
  // The texts are written from `from` on.
  explicit Utf8Runs(std::uint64_t from) : checked_(from) {}
  // A text written, through its first byte.
  void text(std::string_view t) noexcept {
    mid_character_ |= !t.empty() && (static_cast<unsigned char>(t[0]) & 0xC0) == 0x80;
  }
  // The buffer's bytes written so far end at `end`.
  void written(const char* bytes, std::uint64_t end) {
    if (end - checked_ >= run) check(bytes, end);
  }
  // Whether the texts written, which end at `end`, are each valid.
  bool valid(const char* bytes, std::uint64_t end) {
    check(bytes, end);
    return valid_ && !mid_character_;
  }

 private:
  static constexpr std::uint64_t run = std::uint64_t{16} << 10;
  void check(const char* bytes, std::uint64_t end) {
    valid_ = valid_ && json::is_valid_utf8({bytes + checked_, static_cast<std::size_t>(end - checked_)});
    checked_ = end;
  }
  std::uint64_t checked_;
  bool valid_ = true, mid_character_ = false;
};

// A part checked text by text: the first invalid row's error.
void check_texts(const ColumnSection& c, TextPart& part) {
  interrupt_point(part.end - part.begin);
  std::size_t at = part.at;
  for (std::uint64_t i = part.begin; i < part.end; ++i) {
    const std::uint32_t size = le32(c.values.data() + at);
    const std::string_view t = c.values.substr(at + 4, size);
    at += 4 + size;
    if (bit(c.validity, i) && !valid_utf8(t)) {
      part.error = utf8_error_text(t);
      return;
    }
  }
}

// A text part's rows as codes: only the texts new to its dictionary are checked for UTF-8 (its
// bytes), and should one be invalid the rows are checked in order, so the first invalid row is
// still the one reported.
void decode_texts(const ColumnSection& c, TextPart& part, MemoryBudget& budget) {
  interrupt_point(part.end - part.begin);
  part.dict = std::make_unique<TextDictBuilder>(&budget);
  part.dict->expect(part.end - part.begin);
  part.dict->plan(part.end - part.begin);
  part.codes = unwritten_huge<std::uint32_t>(part.end - part.begin);  // charged with the column; each row written below
  TextDictBuilder& dict = *part.dict;
  const TextDict& texts = dict.dict();
  std::size_t at = part.at;
  std::uint32_t* out = part.codes.data();
  Utf8Runs new_texts(0);
  for (std::uint64_t i = part.begin; i < part.end; ++i, ++out) {
    const std::uint32_t size = le32(c.values.data() + at);
    const std::string_view t = c.values.substr(at + 4, size);
    at += 4 + size;
    if (!bit(c.validity, i)) {
      *out = Column::null_code;
      if (!texts.distinct) dict.code({});  // an entry a row, so the rows may stay entries
      continue;
    }
    const std::size_t had = texts.size();
    *out = dict.code(t);
    if (texts.size() != had) {
      new_texts.text(t);
      new_texts.written(texts.bytes.data(), texts.bytes.size());
    }
  }
  if (!new_texts.valid(texts.bytes.data(), texts.bytes.size())) {
    check_texts(c, part);
    return;
  }
  const std::uint64_t rows = part.end - part.begin;
  part.rows = !dict.dict().distinct && dict.dict().size() == rows;
  for (std::uint64_t i = 0; part.rows && i < rows; ++i)
    part.rows = part.codes[i] == i || part.codes[i] == Column::null_code;
}

// An Int or Float column's storage of n rows, every one then written by copy_values (left
// unwritten: its pages are faulted in by the copies, side by side).
void size_values(ColumnSection& c, std::uint64_t n) {
  interrupt_point(n);
  if (c.tag == tag_int) c.ints = unwritten_huge<std::int64_t>(n);
  else c.floats = unwritten_huge<double>(n);
}

// Rows [begin, end) of an Int or Float column copied into its storage (begin a multiple of 8);
// a Null row holds 0, as a builder leaves it.
void copy_values(ColumnSection& c, std::uint64_t begin, std::uint64_t end) {
  interrupt_point(end - begin);
  char* out = c.tag == tag_int ? reinterpret_cast<char*>(c.ints.data()) : reinterpret_cast<char*>(c.floats.data());
  if (end > begin) std::memcpy(out + begin * 8, c.values.data() + begin * 8, (end - begin) * 8);
  if constexpr (std::endian::native == std::endian::big) {
    for (std::uint64_t i = begin; i < end; ++i) {
      std::uint64_t u;
      std::memcpy(&u, out + i * 8, 8);
      u = __builtin_bswap64(u);
      std::memcpy(out + i * 8, &u, 8);
    }
  }
  // A byte of the bitmap covers eight rows; most are all set.
  for (std::uint64_t j = begin / 8; j < (end + 7) / 8; ++j) {
    const auto v = static_cast<unsigned char>(c.validity[j]);
    if (v == 0xFF) continue;
    for (std::uint64_t i = j * 8; i < std::min(end, j * 8 + 8); ++i)
      if (!((v >> (i & 7)) & 1)) std::memset(out + i * 8, 0, 8);
  }
}

// A Bool, Int or Float column's n rows in one go.
void decode_values(ColumnSection& c, std::uint64_t n) {
  interrupt_point(n);
  if (c.tag == tag_bool) {
    c.bools.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) c.bools[i] = bit(c.values, i) & bit(c.validity, i);
    return;
  }
  size_values(c, n);
  copy_values(c, 0, n);
}

// An Int or Float column of twice this many rows or more is sized in one round and copied in the
// next in runs of this many rows on the threads side by side (a column of 10^7 rows took one
// thread three times as long as the walk of a text column beside it, and one of 10^6 rows as long
// as the copies of a text column beside it on all the others).
constexpr std::uint64_t value_run = std::uint64_t{1} << 18;

// A text column's part dictionaries merged into one, and each part's map into it; a single
// part's codes are the column's as they are.
void merge_parts(ColumnSection& c, std::uint64_t n, MemoryBudget& budget) {
  if (c.parts.size() == 1) {
    TextPart& part = c.parts.front();
    c.dict = part.dict->finish();
    c.rows = part.rows;
    if (!c.rows) c.codes = std::move(part.codes);
    part.codes = {};
    return;
  }
  if (std::all_of(c.parts.begin(), c.parts.end(), [](const TextPart& p) { return p.rows; })) {
    // One arena for the column, made here; each part copies its bytes and offsets into it on
    // its own thread (recode_part).
    std::uint64_t bytes = 0;
    for (TextPart& part : c.parts) {
      part.base_bytes = bytes;
      bytes += part.dict->dict().bytes.size();
    }
    budget.charge(bytes + (n + 1) * sizeof(std::uint64_t));
    c.arena = TextDict::arena(bytes, n);
    c.rows = true;
    return;
  }
  budget.charge(n * sizeof(std::uint32_t));
  c.codes = unwritten_huge<std::uint32_t>(n);  // every part's rows written by recode_part
  // Mostly distinct texts (a part's dictionary gave up its table): the parts' dictionaries one
  // after another, not distinct, each copied to its place by its part (recode_part), the first
  // part's codes kept and the others' moved by the entries before them.
  if (std::any_of(c.parts.begin(), c.parts.end(), [](const TextPart& p) { return !p.dict->dict().distinct; })) {
    std::uint64_t entries = 0, bytes = 0;
    for (TextPart& part : c.parts) {
      part.shift = static_cast<std::uint32_t>(entries);
      part.base_bytes = bytes;
      entries += part.dict->dict().size();
      bytes += part.dict->dict().bytes.size();
      if (entries >= Column::null_code) throw std::bad_alloc();  // codes are 32 bits
    }
    budget.charge(bytes + (entries + 1) * sizeof(std::uint64_t));
    c.arena = TextDict::arena(bytes, entries);
    return;
  }
  // The first part's dictionary goes on as the column's: its texts keep their codes.
  std::size_t lookups = 0;
  for (std::size_t p = 1; p < c.parts.size(); ++p) lookups += c.parts[p].dict->dict().size();
  TextDictBuilder merged(std::move(*c.parts.front().dict));
  merged.keep_table();
  merged.expect(lookups);
  for (std::size_t p = 1; p < c.parts.size(); ++p) {
    TextPart& part = c.parts[p];
    const TextDict& texts = part.dict->dict();
    budget.charge(texts.size() * sizeof(std::uint32_t));
    part.recode.resize(texts.size());
    bool same = true;
    for (std::uint32_t i = 0; i < texts.size(); ++i) {
      part.recode[i] = merged.code(texts.text(i));
      same = same && part.recode[i] == i;
    }
    if (same) part.recode = {};
  }
  c.dict = merged.finish();
}

// A part's dictionary copied to its place in the column's arena, if the column has one (its
// entries from its first row's, where the rows are the entries), and its codes into the
// column's, through its map into the merged dictionary; the part's dictionary goes here, on the
// threads, not on the one that merged.
void recode_part(ColumnSection& c, TextPart& part) {
  interrupt_point(part.end - part.begin);
  if (c.arena) {
    const TextDict& from = part.dict->dict();
    TextDict& to = *c.arena;
    std::copy(from.bytes.begin(), from.bytes.end(), to.bytes.begin() + static_cast<std::ptrdiff_t>(part.base_bytes));
    const std::uint64_t first = c.rows ? part.begin : part.shift;
    for (std::uint64_t i = 1; i < from.offsets.size(); ++i) to.offsets[first + i] = from.offsets[i] + part.base_bytes;
  }
  part.dict.reset();
  if (c.rows) {
    part.codes = {};
    return;
  }
  std::uint32_t* out = c.codes.data() + part.begin;
  if (part.shift != 0) {
    for (std::uint32_t code : part.codes) *out++ = code == Column::null_code ? code : code + part.shift;
  } else if (part.recode.empty()) {
    std::copy(part.codes.begin(), part.codes.end(), out);
  } else {
    for (std::uint32_t code : part.codes) *out++ = code == Column::null_code ? code : part.recode[code];
  }
  part.codes = {};
}

// Whether a text column's texts are mostly distinct as a dictionary would find them on its first
// rows (Nulls aside): the first 1,024 all different, or three in four of the first
// TextDictBuilder::sample new. Its rows then go to an arena, an entry a row, where a dictionary
// would give up its table on them, with no table and no second copy. The sample grows in steps
// and stops once too few of its texts are new to make three in four at the end (texts of a few
// thousand values cost a sample of 1,024, of tens of thousands one of 4,096: a sort of 16,384
// texts, on the walk's thread, cost more than the walk of a million rows of them). Each text is
// hashed once under
// fresh keys, and the texts are sorted by hash, then bytes, so crafted texts cost no more than a
// sort. The bytes may run past the column (a look ahead of the walk): the rows are taken only
// while they fit. `bytes`: the arena its n rows would take at the rate of the sample's, an eighth
// more.
bool mostly_distinct(std::string_view validity, std::string_view values, std::uint64_t n, std::uint64_t* bytes) {
  struct Seen {
    std::uint64_t hash;
    std::string_view text;
  };
  std::vector<Seen> seen, sorted;
  const HashKeys keys = HashKeys::random();
  std::size_t at = 0;
  std::uint64_t i = 0, text_bytes = 0;
  // The distinct texts among the first `count` seen.
  auto distinct = [&](std::size_t count) {
    sorted.assign(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(sorted.begin(), sorted.end(),
              [](const Seen& a, const Seen& b) { return a.hash != b.hash ? a.hash < b.hash : a.text < b.text; });
    std::size_t k = sorted.empty() ? 0 : 1;
    for (std::size_t j = 1; j < sorted.size(); ++j)
      k += sorted[j].hash != sorted[j - 1].hash || sorted[j].text != sorted[j - 1].text;
    return k;
  };
  bool yes = false;
  // Sample sizes, and the share of new texts (in 64ths) each must reach for the next to be taken.
  constexpr std::pair<std::size_t, std::size_t> samples[] = {{1024, 63}, {4096, 60}, {TextDictBuilder::sample, 48}};
  for (const auto& [want, share] : samples) {
    for (; i < n && seen.size() < want && i / 8 < validity.size(); ++i) {
      if (values.size() - at < 4 || values.size() - at - 4 < le32(values.data() + at)) return false;
      const std::uint32_t size = le32(values.data() + at);
      const std::string_view t = values.substr(at + 4, size);
      at += 4 + size;
      if (!bit(validity, i)) continue;
      text_bytes += size;
      SipHasher13 h(keys.k0, keys.k1);
      h.write(t.data(), t.size());
      seen.push_back({h.finish(), t});
    }
    if (seen.size() < want) return false;
    const std::size_t k = distinct(want);
    if (want == 1024 && k == want) {
      yes = true;
      break;
    }
    if (64 * k <= share * want) return false;
    yes = want == TextDictBuilder::sample;
  }
  if (yes && bytes) {
    const auto rate = static_cast<unsigned __int128>(text_bytes) * n / i;
    *bytes = static_cast<std::uint64_t>(std::min<unsigned __int128>(rate + rate / 8, values.size()));
  }
  return yes;
}

// The whole pages of a vector's room past its size handed back to the system (the vector will
// not grow again; were it to, it would write them before reading them).
template <class V>
void release_spare(V& v) {
  const auto from = (reinterpret_cast<std::uintptr_t>(v.data() + v.size()) + 4095) & ~std::uintptr_t{4095};
  const auto to = reinterpret_cast<std::uintptr_t>(v.data() + v.capacity()) & ~std::uintptr_t{4095};
  if (from < to) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}


// A bulk column's arena of arena_plan bytes, charged here. Left empty when it cannot be had,
// so that a part's invalid text is still reported before the memory error.
void make_arena(ColumnSection& c, std::uint64_t n, MemoryBudget& budget) {
  const std::uint64_t cost = c.arena_plan + (n + 1) * sizeof(std::uint64_t);
  if (!budget.try_charge(cost)) return;
  try {
    c.arena = TextDict::arena(c.arena_plan, n);
    c.rows = true;
  } catch (const std::bad_alloc&) {
    budget.credit(cost);
  }
}

// A bulk column's arena made ahead of its walk has its pages faulted in by the threads, this many
// bytes of its texts and of its offsets a task, while the walk goes through the column (the
// faults took a third of the copies after the walk, which wait on it).
constexpr std::uint64_t fault_bytes = std::uint64_t{8} << 20;

// Task k of those: a write a page.
void fault_in(ColumnSection& c, std::uint64_t k) {
  auto touch = [k](char* p, std::uint64_t size) {
    for (std::uint64_t at = k * fault_bytes; at < std::min(size, (k + 1) * fault_bytes); at += 4096) p[at] = 0;
  };
  touch(c.arena->bytes.data(), c.arena->bytes.size());
  touch(reinterpret_cast<char*>(c.arena->offsets.data()), c.arena->offsets.size() * sizeof(std::uint64_t));
}

// A bulk column's part copied into its place in the arena (a Null row's entry empty), and
// checked there for UTF-8 as it goes (Utf8Runs); should that fail, its texts are checked one by
// one for the first invalid row.
void copy_texts(ColumnSection& c, TextPart& part) {
  interrupt_point(part.end - part.begin);
  const char* v = c.values.data();
  char* bytes = c.arena->bytes.data();
  std::uint64_t* offsets = c.arena->offsets.data();
  std::uint64_t to = part.base_bytes;
  std::size_t at = part.at;
  constexpr std::size_t wide = 32;
  Utf8Runs copied(to);
  std::uint64_t width = wide + 1, retry = 0;  // the last row's length; when to try eight
  for (std::uint64_t i = part.begin; i < part.end;) {
    // Eight valid short rows of the last row's length (eight_of_width), each copied as a fixed
    // run over the next one's place; where lengths vary this is tried again a few dozen rows on.
    if (i % 8 == 0 && i >= retry && part.end - i >= 8 && width <= wide && c.validity[i / 8] == '\xff' &&
        to + 8 * width + wide <= part.stop_bytes && c.values.size() - at >= 8 * (4 + width) + wide) {
      if (eight_of_width(v + at, c.values.size() - at, width)) {
        for (std::size_t k = 0; k < 8; ++k, at += 4 + width, to += width) {
          copied.text({v + at + 4, static_cast<std::size_t>(width)});
          std::memcpy(bytes + to, v + at + 4, wide);
          offsets[i + k + 1] = to + width;
        }
        i += 8;
        copied.written(bytes, to);
        continue;
      }
      retry = i + 64;
    }
    const std::uint32_t size = le32(v + at);
    width = size;
    if (bit(c.validity, i)) {
      copied.text({v + at + 4, size});
      // A short text is copied as a fixed run where both sides have room (the bytes past it
      // are the part's own, written over by the texts after it): no call a text.
      if (size <= wide && to + wide <= part.stop_bytes && at + 4 + wide <= c.values.size())
        std::memcpy(bytes + to, v + at + 4, wide);
      else
        std::memcpy(bytes + to, v + at + 4, size);
      to += size;
    }
    offsets[i + 1] = to;
    at += 4 + size;
    ++i;
    copied.written(bytes, to);
  }
  if (!copied.valid(bytes, to)) check_texts(c, part);
  // The room an estimate left past the arena's end (still charged), by the last part, beside
  // the others.
  if (part.stop_bytes == c.arena->bytes.size()) release_spare(c.arena->bytes);
}

// A mixed column's cells, each from its kind byte and value (every row costs at least its kind
// byte, so the rows are backed by the file; the cells were charged before they are made).
void read_mixed(Source& src, ColumnSection& col, std::uint64_t n, MemoryBudget& budget, std::string& holder) {
  col.cells = Cells(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i % text_step == 0) interrupt_point(text_step);
    const auto kind = src.le<std::uint8_t>();
    if (kind > static_cast<std::uint8_t>(ValueKind::text) || (kind != 0) != bit(col.validity, i))
      throw FrameError::invalid_operation(vorka::fill("invalid cell tag {} in row {}", unsigned{kind}, i));
    switch (static_cast<ValueKind>(kind)) {
      case ValueKind::null: break;
      case ValueKind::boolean: col.cells[i] = FrameValue::boolean(src.le<std::uint8_t>() != 0); break;
      case ValueKind::integer: col.cells[i] = FrameValue::integer(src.le<std::int64_t>()); break;
      case ValueKind::floating:
        col.cells[i] = FrameValue::floating(std::bit_cast<double>(src.le<std::uint64_t>()));
        break;
      case ValueKind::text: {
        const std::string_view t = src.take_view(src.le<std::uint32_t>(), holder);
        if (auto err = utf8_error_text(t); !err.empty()) throw FrameError::io_error(err);
        budget.charge(sizeof(TextRep) + t.size());
        col.cells[i] = FrameValue::text(t);
        break;
      }
    }
  }
}

// The column's section after its name and tag: checked against the bytes left and charged before anything is made
// for it; a text column's rows are walked for where each one begins.
void walk_column(Source& src, ColumnSection& col, std::uint64_t n, MemoryBudget& budget, std::string& text_bytes) {
  interrupt_point(n);
  const std::uint64_t map_bytes = n / 8 + (n % 8 != 0);
  col.validity = src.take_view(map_bytes, col.validity_holder);
  // The bitmap is there, so n is backed by file bytes; a Null column still costs a 16-byte
  // cell per row, 128 times the bitmap's bytes: each column is charged before it is made.
  if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(FrameValue)) throw std::bad_alloc();
  std::uint64_t cost = n * sizeof(FrameValue);
  switch (col.tag) {
    case tag_bool:
      col.values = src.take_view(map_bytes, col.values_holder);
      cost = n + map_bytes;
      break;
    case tag_int:
    case tag_float:
      if (n > std::numeric_limits<std::uint64_t>::max() / 8) throw early_end();
      col.values = src.take_view(n * 8, col.values_holder);
      cost = n * 8 + map_bytes;
      break;
    case tag_text: {
      // Each row costs at least its 4 length bytes, so the rows are backed by the file.
      std::uint64_t null_bytes = 0;
      if (src.from_memory()) {
        // Straight over the bytes: the lengths are walked once, here, on one thread.
        const std::string_view rest = src.rest();
        std::size_t at = 0;
        std::uint64_t width = 0, retry = 0;  // the last row's length; when to try eight
        for (std::uint64_t i = 0; i < n;) {
          col.step_starts.push_back(at);
          col.step_null_bytes.push_back(null_bytes);
          for (const std::uint64_t stop = std::min(n, i + text_step); i < stop;) {
            // Eight rows of the last row's length at a time (eight_of_width); where lengths vary
            // this is tried again a few dozen rows on.
            if (i % 8 == 0 && i >= retry && stop - i >= 8) {
              if (eight_of_width(rest.data() + at, rest.size() - at, width)) {
                __builtin_prefetch(rest.data() + at + 4096);
                null_bytes += width * static_cast<unsigned>(8 - std::popcount(static_cast<unsigned char>(col.validity[i / 8])));
                at += 8 * (4 + width);
                i += 8;
                continue;
              }
              retry = i + 64;
            }
            // A page ahead is asked for meanwhile.
            __builtin_prefetch(rest.data() + at + 4096);
            const std::size_t left = rest.size() - at;
            if (left < 4 || left - 4 < le32(rest.data() + at)) {
              col.values = rest.substr(0, at);  // the rows read, should one hold invalid text
              throw early_end();
            }
            width = le32(rest.data() + at);
            null_bytes += bit(col.validity, i) ? 0 : width;
            at += 4 + width;
            ++i;
          }
        }
        col.values = rest.substr(0, at);
        src.skip(at);
      } else {
        std::string& held = col.values_holder;
        std::size_t size = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (i % text_step == 0) {
            col.step_starts.push_back(size);
            col.step_null_bytes.push_back(null_bytes);
          }
          const auto len = src.le<std::uint32_t>();
          src.take(len, text_bytes);
          size += 4 + len;
          null_bytes += bit(col.validity, i) ? 0 : len;
          const char b[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                             static_cast<char>(len >> 24)};
          held.append(b, 4);
          held.append(text_bytes);
        }
        col.values = held;
      }
      if (!col.sampled) col.bulk = mostly_distinct(col.validity, col.values, n, nullptr);
      col.arena_bytes = col.values.size() - 4 * n - null_bytes;
      // The codes, each dictionary charging its texts; an arena is charged where it is made.
      cost = col.bulk ? 0 : n * sizeof(std::uint32_t);
      break;
    }
    case tag_mixed:
      budget.charge(cost);
      cost = 0;
      read_mixed(src, col, n, budget, text_bytes);
      break;
    default: col.tag = tag_null; break;
  }
  budget.charge(cost);
}

// The typed column: a column without a value is cells of Null, as a builder leaves it (charged
// as cells while its typed storage is still alive).
ColumnRef finish_column(ColumnSection& col, std::uint64_t n, MemoryBudget& budget) {
  Validity valid;
  bool no_value = false;
  if (col.tag == tag_bool || col.tag == tag_int || col.tag == tag_float) {
    valid = Validity::from_bitmap(reinterpret_cast<const unsigned char*>(col.validity.data()), n);
    no_value = valid.nulls() == n;
  } else if (col.tag == tag_text) {
    if (col.arena) col.dict = std::move(col.arena);
    no_value = col.dict->size() == 0;
  }
  if (no_value) {
    budget.charge(n * sizeof(FrameValue));
    col.tag = tag_null;
  }
  switch (col.tag) {
    case tag_mixed: return Column::of_cells(std::move(col.cells));
    case tag_bool: return Column::of_bools(std::move(col.bools), std::move(valid));
    case tag_int: return Column::of_ints(std::move(col.ints), std::move(valid));
    case tag_float: return Column::of_floats(std::move(col.floats), std::move(valid));
    case tag_text:
      if (!col.rows) return Column::of_texts(std::move(col.dict), std::move(col.codes));
      valid = Validity::from_bitmap(reinterpret_cast<const unsigned char*>(col.validity.data()), n);
      return Column::of_text_rows(std::move(col.dict), std::move(valid));
    default: return Column::of_cells(Cells(n));
  }
}

DataFrame read_columns(Source& src) {
  std::string head;
  src.take(4, head);
  if (std::memcmp(head.data(), magic, 4) != 0) throw FrameError::invalid_operation("not a valid columnar file (bad magic)");
  const auto version = src.le<std::uint8_t>();
  if (version != version_typed && version != version_mixed)
    throw FrameError::invalid_operation(vorka::fill("unsupported version: {}", unsigned{version}));
  const auto ncols = src.le<std::uint32_t>();
  const auto n = src.le<std::uint64_t>();
  if (ncols == 0) return frame_from_named_columns({});
  MemoryBudget budget;
  const std::uint64_t steps = n / text_step + (n % text_step != 0);
  const std::uint64_t steps_per_part = std::max(min_text_part_steps, (steps + kernel_threads() - 1) / kernel_threads());
  const std::uint64_t round_text_rows = kernel_threads() * text_step;
  // Rounds: one thread walks the sections in file order, text columns until they give every
  // thread a step of rows, while the others take each column walked before one step further:
  // decode (a text column in parts, its codes made alongside), merge its parts' dictionaries,
  // map its parts' codes into the merged one. A fault stops the walk, the columns walked before
  // it are still taken to their end, and it is the error unless one of them, or the rows of the
  // column it cut off, holds invalid text (the order one pass from the top would report them in).
  std::deque<ColumnSection> columns;
  std::exception_ptr walk_fault;
  std::string text_bytes;
  std::uint32_t walked = 0;
  enum class Step : std::uint8_t { decode, merge, recode, check, arena, copy, size, values, fault };
  struct Task {
    ColumnSection* column;  // (the walk adds to the deque meanwhile; its elements stay put)
    Step step;
    std::size_t part;  // a text column's part, or a number column's run of rows
  };
  std::vector<Task> tasks, next;
  auto read_header = [&] {
    ColumnSection& col = columns.emplace_back();
    src.take(src.le<std::uint16_t>(), col.name);
    if (auto err = utf8_error_text(col.name); !err.empty()) {
      columns.pop_back();
      throw FrameError::io_error(err);
    }
    col.tag = src.le<std::uint8_t>();
    // A tag this reader does not know has values it cannot step over: refused, not read as Nulls.
    if (col.tag > tag_text && !(col.tag == tag_mixed && version == version_mixed))
      throw FrameError::invalid_operation(vorka::fill("unknown column tag {}", unsigned{col.tag}));
  };
  // The first column's name and tag before the rounds, so that its arena can be made while it
  // is walked (no column before it can hold invalid text: a fault here is the error).
  read_header();
  const std::uint64_t map_bytes = n / 8 + (n % 8 != 0);
  // A text column of several steps in memory is sampled before it is walked (mostly_distinct),
  // from its section's start on.
  const bool ahead = src.from_memory() && steps >= 2;
  auto sample_ahead = [&](ColumnSection& col) {
    const std::string_view rest = src.rest();
    col.sampled = true;
    if (rest.size() >= map_bytes)
      col.bulk = mostly_distinct(rest.substr(0, map_bytes), rest.substr(map_bytes), n, &col.arena_plan);
  };
  while (true) {
    const bool walk = walked < ncols && !walk_fault;
    if (!walk && tasks.empty()) break;
    // The column to walk next, a text column of several steps: sampled ahead from memory, and
    // when its texts are mostly distinct its arena is made while the walk goes through it.
    if (walk && columns.size() > walked && columns.back().tag == tag_text && ahead) {
      ColumnSection& col = columns.back();
      if (!col.sampled) sample_ahead(col);
      if (col.bulk) make_arena(col, n, budget);  // room only: the threads fault it in
      if (col.arena) {
        const std::uint64_t most = std::max<std::uint64_t>(col.arena->bytes.size(), (n + 1) * sizeof(std::uint64_t));
        for (std::uint64_t k = 0; k * fault_bytes < most; ++k) tasks.push_back({&col, Step::fault, k});
      }
    }
    const std::size_t first_new = walked;
    parallel_for(tasks.size() + walk, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        if (walk && k == 0) {
          try {
            // Through text columns until the threads have a part each for the next round, and
            // on to the start of the next text column; a text column of mostly distinct texts
            // (sampled ahead) is where the next round starts, so that its arena is made, and the
            // columns walked before it decoded, while it is walked.
            std::uint64_t text_rows = 0;
            for (const std::uint32_t start = walked; walked < ncols;) {
              if (columns.size() == walked) read_header();
              ColumnSection& col = columns.back();
              if (col.tag == tag_text && text_rows >= round_text_rows) break;
              if (col.tag == tag_text && ahead && walked > start) {
                sample_ahead(col);
                if (col.bulk) break;
              }
              walk_column(src, col, n, budget, text_bytes);
              ++walked;
              if (col.tag == tag_text) text_rows += std::max<std::uint64_t>(n, 1);
            }
          } catch (const FrameError&) {
            walk_fault = std::current_exception();
          } catch (const std::bad_alloc&) {
            walk_fault = std::current_exception();
          }
          continue;
        }
        const Task& t = tasks[k - walk];
        ColumnSection& col = *t.column;
        switch (t.step) {
          case Step::decode:
            if (col.tag == tag_text) decode_texts(col, col.parts[t.part], budget);
            else decode_values(col, n);
            break;
          case Step::merge: merge_parts(col, n, budget); break;
          case Step::recode: recode_part(col, col.parts[t.part]); break;
          case Step::check: check_texts(col, col.parts[t.part]); break;
          case Step::arena: make_arena(col, n, budget); break;
          case Step::copy: copy_texts(col, col.parts[t.part]); break;
          case Step::size: size_values(col, n); break;
          case Step::values: copy_values(col, t.part * value_run, std::min(n, (t.part + 1) * value_run)); break;
          case Step::fault: fault_in(col, t.part); break;
        }
      }
    });
    next.clear();
    for (const Task& t : tasks) {
      ColumnSection& col = *t.column;
      if (t.step == Step::decode && col.tag == tag_text && t.part == 0 &&
          std::all_of(col.parts.begin(), col.parts.end(), [](const TextPart& p) { return p.error.empty(); }))
        next.push_back({&col, Step::merge, 0});
      if (t.step == Step::merge && col.parts.size() > 1)
        for (std::size_t p = 0; p < col.parts.size(); ++p) next.push_back({&col, Step::recode, p});
      // Without its arena, a bulk column's texts are still checked: an invalid one comes first.
      if (t.step == Step::arena && !col.parts.empty())
        for (std::size_t p = 0; p < col.parts.size(); ++p) next.push_back({&col, col.arena ? Step::copy : Step::check, p});
      if (t.step == Step::size)
        for (std::uint64_t r = 0; r * value_run < n; ++r) next.push_back({&col, Step::values, r});
    }
    for (std::size_t c = first_new; c < walked; ++c) {
      ColumnSection& col = columns[c];
      if (col.tag == tag_int || col.tag == tag_float) next.push_back({&col, n >= 2 * value_run ? Step::size : Step::decode, 0});
      if (col.tag == tag_bool) next.push_back({&col, Step::decode, 0});
      if (col.tag != tag_text) continue;
      // Where a step's rows begin in the arena: past the rows before it less their lengths and
      // the bytes of their Nulls.
      auto arena_at = [&](std::uint64_t s) {
        return s < steps ? col.step_starts[s] - 4 * s * text_step - col.step_null_bytes[s] : col.arena_bytes;
      };
      // A bulk column hashes nothing, so its parts are single steps: more of them than threads,
      // which then share the round with the walk and an arena in the making.
      const std::uint64_t part_steps = col.bulk ? 1 : steps_per_part;
      for (std::uint64_t s = 0; s < steps; s += part_steps) {
        TextPart& part = col.parts.emplace_back();
        const std::uint64_t e = std::min(steps, s + part_steps);
        part.begin = s * text_step;
        part.end = std::min(n, e * text_step);
        part.at = col.step_starts[s];
        part.base_bytes = arena_at(s);
        part.stop_bytes = arena_at(e);
        if (!col.bulk) next.push_back({&col, Step::decode, col.parts.size() - 1});
      }
      if (col.bulk) {
        if (col.arena && col.arena->bytes.size() >= col.arena_bytes) {
          col.arena->bytes.resize(col.arena_bytes);
          for (std::size_t p = 0; p < col.parts.size(); ++p) next.push_back({&col, Step::copy, p});
          continue;
        }
        // Estimated short, or not made ahead: an arena of the size walked first.
        if (col.arena) budget.credit(col.arena_plan + (n + 1) * sizeof(std::uint64_t));
        col.arena.reset();
        col.rows = false;
        col.arena_plan = col.arena_bytes;
        next.push_back({&col, Step::arena, 0});
        continue;
      }
      if (col.parts.empty()) next.push_back({&col, Step::merge, 0});
    }
    tasks.swap(next);
  }
  for (const auto& col : columns)
    for (const TextPart& part : col.parts)
      if (!part.error.empty()) throw FrameError::io_error(part.error);
  for (const auto& col : columns)
    if (col.bulk && !col.arena && !walk_fault) throw std::bad_alloc();
  if (walk_fault) {
    // The invalid texts of the rows read before the fault come first, those of the column it
    // cut off included (the columns before it are decoded by now).
    const std::uint64_t map_bytes = n / 8 + (n % 8 != 0);
    for (auto& col : columns) {
      if (!col.parts.empty() || col.tag != tag_text || col.validity.size() != map_bytes) continue;
      const std::string_view vals = src.from_memory() ? col.values : std::string_view(col.values_holder);
      std::size_t at = 0;
      for (std::uint64_t i = 0; at + 4 <= vals.size(); ++i) {
        const std::uint32_t size = le32(vals.data() + at);
        if (vals.size() - at - 4 < size) break;
        const std::string_view t = vals.substr(at + 4, size);
        at += 4 + size;
        if (i < n && bit(col.validity, i) && !valid_utf8(t)) throw FrameError::io_error(utf8_error_text(t));
      }
    }
    std::rethrow_exception(walk_fault);
  }
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(columns.size());
  for (auto& col : columns) pairs.emplace_back(std::move(col.name), Series(finish_column(col, n, budget)));
  return frame_from_named_columns(std::move(pairs));
}

}  // namespace

std::string utf8_error_text(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (s[k] & 0xC0) == 0x80; };
  auto bad = [&](std::size_t len) { return vorka::fill("invalid utf-8 sequence of {} bytes from index {}", len, i); };
  auto incomplete = [&] { return vorka::fill("incomplete utf-8 byte sequence from index {}", i); };
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!cont(i + 1)) return bad(1);
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      unsigned char c = s[i + 1];
      bool ok = b == 0xE0 ? (c >= 0xA0 && c <= 0xBF) : b == 0xED ? (c >= 0x80 && c <= 0x9F) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return bad(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return bad(2);
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      unsigned char c = s[i + 1];
      bool ok = b == 0xF0 ? (c >= 0x90 && c <= 0xBF) : b == 0xF4 ? (c >= 0x80 && c <= 0x8F) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return bad(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(i + 2)) return bad(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(i + 3)) return bad(3);
      i += 4;
    } else {
      return bad(1);
    }
  }
  return {};
}

namespace {

void write_columnar_to(const DataFrame& frame, const std::string& path) {
  // Every limit is checked before the file is touched.
  if (frame.columns.size() > std::numeric_limits<std::uint32_t>::max())
    throw FrameError::invalid_operation("more than 4294967295 columns");
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    if (frame.names[c].size() > std::numeric_limits<std::uint16_t>::max())
      throw FrameError::invalid_operation(vorka::fill("column name longer than 65535 bytes: column {}", c));
  }
  auto too_long = [](const FrameValue& v) {
    return v.kind() == ValueKind::text && v.as_text().size() > std::numeric_limits<std::uint32_t>::max();
  };
  for (const auto& series : frame.columns) {
    const Column& col = *series.column;
    bool bad = false;
    if (col.type() == ColumnType::cells) {
      bad = std::any_of(col.cells().begin(), col.cells().end(), too_long);
    } else if (col.type() == ColumnType::text) {
      // A dictionary may hold texts no row uses any more.
      const TextDict& dict = *col.dict();
      for (std::uint32_t k = 0; k < dict.size() && !bad; ++k)
        bad = dict.text(k).size() > std::numeric_limits<std::uint32_t>::max() &&
              std::find(col.codes().begin(), col.codes().end(), k) != col.codes().end();
    }
    if (bad) throw FrameError::invalid_operation("text value longer than 4294967295 bytes");
  }
  std::vector<Tag> tags(frame.columns.size());
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    const Column& col = *frame.columns[c].column;
    tags[c] = col.is_typed() ? typed_tag(col.type()) : column_tag(col.cells());
  }
  const bool mixed = std::find(tags.begin(), tags.end(), tag_mixed) != tags.end();
  FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  Writer w(fd.get());
  const std::uint64_t n = frame.nrows();
  w.bytes(magic, 4);
  w.le<std::uint8_t>(mixed ? version_mixed : version_typed);
  w.le<std::uint32_t>(static_cast<std::uint32_t>(frame.columns.size()));
  w.le<std::uint64_t>(n);
  const std::uint64_t map_bytes = n / 8 + (n % 8 != 0);
  std::string map, vals;
  // Sets the bit of each row below min(n, rows) that holds(row).
  auto mark = [&](std::uint64_t rows, auto holds) {
    map.assign(map_bytes, '\0');
    rows = std::min(n, rows);
    for (std::uint64_t i = 0; i < rows; ++i)
      if (holds(i)) map[i >> 3] = static_cast<char>(map[i >> 3] | (1 << (i & 7)));
  };
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    // Rows past a column's end are written as Null.
    const Column& col = *frame.columns[c].column;
    const Cells* cells = col.is_typed() ? nullptr : &col.cells();
    auto at = [&](std::uint64_t i) -> const FrameValue* { return i < cells->size() ? &(*cells)[i] : nullptr; };
    const std::string& name = frame.names[c];
    w.le<std::uint16_t>(static_cast<std::uint16_t>(name.size()));
    w.bytes(name.data(), name.size());
    const Tag tag = tags[c];
    w.le<std::uint8_t>(tag);
    mark(col.size(), [&](std::uint64_t i) { return !col.is_null(i); });
    w.bytes(map.data(), map.size());
    switch (tag) {
      case tag_null: break;
      case tag_mixed:
        for (std::uint64_t i = 0; i < n; ++i) {
          const FrameValue* v = at(i);
          const ValueKind kind = v ? v->kind() : ValueKind::null;
          w.le<std::uint8_t>(static_cast<std::uint8_t>(kind));
          switch (kind) {
            case ValueKind::null: break;
            case ValueKind::boolean: w.le<std::uint8_t>(v->as_bool() ? 1 : 0); break;
            case ValueKind::integer: w.le<std::int64_t>(v->as_int()); break;
            case ValueKind::floating: w.le<std::uint64_t>(std::bit_cast<std::uint64_t>(v->as_float())); break;
            case ValueKind::text: {
              const std::string_view t = v->as_text();
              w.le<std::uint32_t>(static_cast<std::uint32_t>(t.size()));
              w.bytes(t.data(), t.size());
              break;
            }
          }
        }
        break;
      case tag_bool:
        if (cells) {
          mark(cells->size(), [&](std::uint64_t i) { return at(i)->kind() == ValueKind::boolean && at(i)->as_bool(); });
        } else {
          const auto bools = col.bools();
          const Validity& valid = col.validity();
          mark(col.size(), [&](std::uint64_t i) { return bools[i] != 0 && valid[i]; });
        }
        w.bytes(map.data(), map.size());
        break;
      case tag_int:
      case tag_float: {
        // The column's value section is formed whole, then written in one piece; a Null row
        // holds 0.
        vals.assign(n * 8, '\0');
        if (cells) {
          for (std::uint64_t i = 0; i < n; ++i) {
            const FrameValue* v = at(i);
            if (!v || v->is_null()) continue;
            std::uint64_t u = 0;
            if (tag == tag_int) {
              u = static_cast<std::uint64_t>(v->kind() == ValueKind::boolean ? v->as_bool() : v->as_int());
            } else {
              double x = v->kind() == ValueKind::floating  ? v->as_float()
                         : v->kind() == ValueKind::integer ? static_cast<double>(v->as_int())
                                                           : (v->as_bool() ? 1.0 : 0.0);
              u = std::bit_cast<std::uint64_t>(x);
            }
            std::memcpy(vals.data() + i * 8, &u, 8);
          }
        } else {
          const std::uint64_t rows = std::min<std::uint64_t>(n, col.size());
          const void* from = tag == tag_int ? static_cast<const void*>(col.ints().data()) : col.floats().data();
          if (rows != 0) std::memcpy(vals.data(), from, rows * 8);
          const Validity& valid = col.validity();
          if (!valid.all())
            for (std::uint64_t i = 0; i < rows; ++i)
              if (!valid[i]) std::memset(vals.data() + i * 8, 0, 8);
        }
        if constexpr (std::endian::native == std::endian::big) {
          for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t u;
            std::memcpy(&u, vals.data() + i * 8, 8);
            u = __builtin_bswap64(u);
            std::memcpy(vals.data() + i * 8, &u, 8);
          }
        }
        w.bytes(vals.data(), vals.size());
        break;
      }
      case tag_text: {
        auto text = [&](std::string_view t) {
          w.le<std::uint32_t>(static_cast<std::uint32_t>(t.size()));
          w.bytes(t.data(), t.size());
        };
        if (!cells) {
          // A column whose rows are its entries is read in place: no codes are made for it.
          const bool rows = col.rows_are_entries();
          const auto codes = rows ? std::span<const std::uint32_t>() : col.codes();
          const TextDict& dict = *col.dict();
          for (std::uint64_t i = 0; i < n; ++i)
            text(i < col.size() && !col.is_null(i) ? dict.text(rows ? static_cast<std::uint32_t>(i) : codes[i])
                                                   : std::string_view());
          break;
        }
        for (std::uint64_t i = 0; i < n; ++i) {
          const FrameValue* v = at(i);
          if (!v || v->is_null()) {
            text({});
          } else if (v->kind() == ValueKind::text) {
            text(v->as_text());
          } else {
            vals.clear();
            fmt_frame_value(*v, vals);
            text(vals);
          }
        }
        break;
      }
    }
  }
  w.flush();
  if (fd.close_now() != 0) throw errno_error(errno);
}

DataFrame read_columnar_from(const std::string& path) {
  InputFile file(path);
  // A file of known size is mapped, and its columns made from the mapping side by side (no
  // copy: the pages are read where the threads need them).
  const MappedFile map(file.fd(), static_cast<std::size_t>(file.size()));
  // A file cut short under the reader is the changed error, whatever was read.
  return read_through(map.mapped() ? &map : nullptr, file, [&] {
    if (!map.mapped()) {
      Source src(file);
      return read_columns(src);
    }
    Source src(std::string_view(map.data(), map.size()));
    return read_columns(src);
  });
}

}  // namespace

void columnar_write_file(const DataFrame& frame, const std::string& path) {
  naming_file(path, [&] { write_columnar_to(frame, path); });
}

DataFrame columnar_read_file(const std::string& path) {
  return naming_file(path, [&] { return read_columnar_from(path); });
}

DataFrame columnar_read_bytes(std::string_view bytes) {
  Source src(bytes);
  return read_columns(src);
}

}  // namespace vorka::frame
