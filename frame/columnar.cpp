// frame/columnar.cpp: columnar file writer and reader.
#include "frame/columnar.hpp"

#include "core/interrupt.hpp"
#include "core/parallel_for.hpp"
#include "core/text/unicode.hpp"
#include "frame/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr std::uint8_t version = 1;
constexpr std::size_t io_block = 1 << 20;  // the buffer size is not observable, only the bytes

FrameError early_end() { return FrameError::io_error("failed to fill whole buffer"); }

enum Tag : std::uint8_t { tag_null = 0, tag_bool = 1, tag_int = 2, tag_float = 3, tag_text = 4 };

Tag column_tag(const Cells& cells) {
  bool any_bool = false, any_int = false, any_float = false;
  for (const auto& v : cells) {
    switch (v.kind()) {
      case ValueKind::text: return tag_text;
      case ValueKind::floating: any_float = true; break;
      case ValueKind::integer: any_int = true; break;
      case ValueKind::boolean: any_bool = true; break;
      case ValueKind::null: break;
    }
  }
  return any_float ? tag_float : any_int ? tag_int : any_bool ? tag_bool : tag_null;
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
  Source(int fd, std::optional<std::uint64_t> size) : fd_(fd), known_left_(size) {}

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
        ssize_t r = ::read(fd_, rbuf_.data(), rbuf_.size());
        if (r < 0) {
          if (errno == EINTR) continue;
          throw errno_error(errno);
        }
        if (r == 0) throw early_end();
        at_ = 0;
        have_ = static_cast<std::size_t>(r);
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
  int fd_ = -1;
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

// Rows of a text column that one task makes, each with its own pool: a text repeated across
// tasks is kept once per task, and no two threads count references on one text. At least this
// many, and about a thread's share of a column: a few tasks per column keep the threads busy
// while each distinct text is made a few times, not once per small range.
constexpr std::uint64_t min_text_rows_per_task = std::uint64_t{1} << 17;

// One column as the file holds it, read in order; its cells are made afterwards, the columns
// (and ranges of a text column's rows) side by side.
struct ColumnSection {
  std::string name;
  std::uint8_t tag = tag_null;
  std::string_view validity, values;  // in the bytes read, or in the holders below
  std::string validity_holder, values_holder;
  std::vector<std::size_t> task_starts;  // a text column: where each task's rows begin in values
  Cells cells;
};

// A text column's rows [begin, end), whose bytes start at `at` in the section: the first error
// text (invalid UTF-8) or empty.
std::string make_texts(ColumnSection& c, std::uint64_t begin, std::uint64_t end, std::size_t at, MemoryBudget& budget) {
  TextPool texts;
  interrupt_point(end - begin);
  for (std::uint64_t i = begin; i < end; ++i) {
    const std::uint32_t size = le32(c.values.data() + at);
    const std::string_view t = c.values.substr(at + 4, size);
    at += 4 + size;
    if (!bit(c.validity, i)) continue;
    if (!valid_utf8(t)) return utf8_error_text(t);
    c.cells[i] = texts.text(t, &budget);
  }
  return {};
}

void make_cells(ColumnSection& c, std::uint64_t begin, std::uint64_t end) {
  interrupt_point(end - begin);
  FrameValue* out = c.cells.data();
  switch (c.tag) {
    case tag_bool:
      for (std::uint64_t i = begin; i < end; ++i)
        if (bit(c.validity, i)) out[i] = FrameValue::boolean(bit(c.values, i));
      break;
    case tag_int:
    case tag_float:
      for (std::uint64_t i = begin; i < end; ++i) {
        if (!bit(c.validity, i)) continue;
        std::uint64_t u = 0;
        std::memcpy(&u, c.values.data() + i * 8, 8);
        if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
        out[i] = c.tag == tag_int ? FrameValue::integer(static_cast<std::int64_t>(u))
                                  : FrameValue::floating(std::bit_cast<double>(u));
      }
      break;
    default: break;  // Null columns are made Null
  }
}

DataFrame read_columns(Source& src) {
  std::string head;
  src.take(4, head);
  if (std::memcmp(head.data(), magic, 4) != 0) throw FrameError::invalid_operation("not a valid columnar file (bad magic)");
  auto v = src.le<std::uint8_t>();
  if (v != version) throw FrameError::invalid_operation(vorka::fill("unsupported version: {}", unsigned{v}));
  const auto ncols = src.le<std::uint32_t>();
  const auto n = src.le<std::uint64_t>();
  if (ncols == 0) return frame_from_named_columns({});
  const std::uint64_t map_bytes = n / 8 + (n % 8 != 0);
  MemoryBudget budget;
  const std::uint64_t text_rows_per_task = std::max(min_text_rows_per_task, n / kernel_threads() + 1);
  // The sections in file order; a fault stops the walk, and is the error unless a column read
  // before it holds invalid text (the order one pass from the top would report them in).
  std::deque<ColumnSection> columns;
  std::exception_ptr walk_fault;
  std::string text_bytes;
  try {
    for (std::uint32_t c = 0; c < ncols; ++c) {
      interrupt_point(n);
      ColumnSection& col = columns.emplace_back();
      src.take(src.le<std::uint16_t>(), col.name);
      if (auto err = utf8_error_text(col.name); !err.empty()) {
        columns.pop_back();
        throw FrameError::io_error(err);
      }
      col.tag = src.le<std::uint8_t>();
      col.validity = src.take_view(map_bytes, col.validity_holder);
      // The bitmap is there, so n is backed by file bytes; the cells still cost 16 bytes each,
      // 128 times the bitmap's bytes: a column of n cells is charged before it is made.
      if (n > std::numeric_limits<std::uint64_t>::max() / sizeof(FrameValue)) throw std::bad_alloc();
      switch (col.tag) {
        case tag_bool: col.values = src.take_view(map_bytes, col.values_holder); break;
        case tag_int:
        case tag_float:
          if (n > std::numeric_limits<std::uint64_t>::max() / 8) throw early_end();
          col.values = src.take_view(n * 8, col.values_holder);
          break;
        case tag_text: {
          // Each row costs at least its 4 length bytes, so the rows are backed by the file.
          if (src.from_memory()) {
            // Straight over the bytes: the lengths are walked once, here, on one thread.
            const std::string_view rest = src.rest();
            std::size_t at = 0;
            for (std::uint64_t i = 0; i < n; ++i) {
              if (i % text_rows_per_task == 0) col.task_starts.push_back(at);
              const std::size_t left = rest.size() - at;
              if (left < 4 || left - 4 < le32(rest.data() + at)) {
                col.values = rest.substr(0, at);  // the rows read, should one hold invalid text
                throw early_end();
              }
              at += 4 + le32(rest.data() + at);
            }
            col.values = rest.substr(0, at);
            src.skip(at);
            break;
          }
          std::string& held = col.values_holder;
          std::size_t size = 0;
          for (std::uint64_t i = 0; i < n; ++i) {
            if (i % text_rows_per_task == 0) col.task_starts.push_back(size);
            const auto len = src.le<std::uint32_t>();
            src.take(len, text_bytes);
            size += 4 + len;
            const char b[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                               static_cast<char>(len >> 24)};
            held.append(b, 4);
            held.append(text_bytes);
          }
          col.values = held;
          break;
        }
        default: col.tag = tag_null; break;
      }
      budget.charge(n * sizeof(FrameValue));
    }
  } catch (const FrameError&) {
    walk_fault = std::current_exception();
  } catch (const std::bad_alloc&) {
    walk_fault = std::current_exception();
  }
  // The invalid texts of the rows read before the fault come first, those of a column whose
  // section was cut off included.
  if (walk_fault) {
    for (auto& col : columns) {
      if (col.tag != tag_text || col.validity.size() != map_bytes) continue;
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
  // Every column's cells at once, Null; then the kinds' values over ranges of rows.
  parallel_for(columns.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) columns[c].cells.resize(n);
  });
  struct Task {
    std::size_t column;
    std::uint64_t begin, end;
    std::size_t at;
  };
  std::vector<Task> tasks;
  const std::uint64_t rows_per_task = std::max(min_text_rows_per_task, n / (4 * kernel_threads()) + 1);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const ColumnSection& col = columns[c];
    if (col.tag == tag_null) continue;
    if (col.tag == tag_text) {
      for (std::size_t k = 0; k < col.task_starts.size(); ++k)
        tasks.push_back({c, k * text_rows_per_task, std::min(n, (k + 1) * text_rows_per_task), col.task_starts[k]});
    } else {
      for (std::uint64_t r = 0; r < n; r += rows_per_task) tasks.push_back({c, r, std::min(n, r + rows_per_task), 0});
    }
  }
  std::vector<std::string> errors(tasks.size());
  parallel_for(tasks.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const Task& t = tasks[k];
      if (columns[t.column].tag == tag_text)
        errors[k] = make_texts(columns[t.column], t.begin, t.end, t.at, budget);
      else
        make_cells(columns[t.column], t.begin, t.end);
    }
  });
  for (const auto& err : errors)
    if (!err.empty()) throw FrameError::io_error(err);
  std::vector<std::pair<std::string, Series>> pairs;
  pairs.reserve(columns.size());
  for (auto& col : columns) pairs.emplace_back(std::move(col.name), Series(std::move(col.cells)));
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

void columnar_write_file(const DataFrame& frame, const std::string& path) {
  // Every limit is checked before the file is touched.
  if (frame.columns.size() > std::numeric_limits<std::uint32_t>::max())
    throw FrameError::invalid_operation("more than 4294967295 columns");
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    if (frame.names[c].size() > std::numeric_limits<std::uint16_t>::max())
      throw FrameError::invalid_operation(vorka::fill("column name longer than 65535 bytes: column {}", c));
  }
  for (const auto& col : frame.columns)
    for (const auto& v : col.cells())
      if (v.kind() == ValueKind::text && v.as_text().size() > std::numeric_limits<std::uint32_t>::max())
        throw FrameError::invalid_operation("text value longer than 4294967295 bytes");
  FileDescriptor fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  Writer w(fd.get());
  const std::uint64_t n = frame.nrows();
  w.bytes(magic, 4);
  w.le<std::uint8_t>(version);
  w.le<std::uint32_t>(static_cast<std::uint32_t>(frame.columns.size()));
  w.le<std::uint64_t>(n);
  const std::uint64_t map_bytes = n / 8 + (n % 8 != 0);
  std::string map, vals;
  for (std::size_t c = 0; c < frame.columns.size(); ++c) {
    const Cells& cells = frame.columns[c].cells();
    auto at = [&](std::uint64_t i) -> const FrameValue* { return i < cells.size() ? &cells[i] : nullptr; };
    const std::string& name = frame.names[c];
    w.le<std::uint16_t>(static_cast<std::uint16_t>(name.size()));
    w.bytes(name.data(), name.size());
    const Tag tag = column_tag(cells);
    w.le<std::uint8_t>(tag);
    map.assign(map_bytes, '\0');
    for (std::uint64_t i = 0; i < n; ++i)
      if (const FrameValue* v = at(i); v && !v->is_null()) map[i >> 3] = static_cast<char>(map[i >> 3] | (1 << (i & 7)));
    w.bytes(map.data(), map.size());
    switch (tag) {
      case tag_null: break;
      case tag_bool:
        map.assign(map_bytes, '\0');
        for (std::uint64_t i = 0; i < n; ++i)
          if (const FrameValue* v = at(i); v && v->kind() == ValueKind::boolean && v->as_bool())
            map[i >> 3] = static_cast<char>(map[i >> 3] | (1 << (i & 7)));
        w.bytes(map.data(), map.size());
        break;
      case tag_int:
      case tag_float: {
        // The column's value section is formed whole, then written in one piece.
        vals.resize(n * 8);
        for (std::uint64_t i = 0; i < n; ++i) {
          const FrameValue* v = at(i);
          std::uint64_t u = 0;
          if (v && !v->is_null()) {
            if (tag == tag_int) {
              u = static_cast<std::uint64_t>(v->kind() == ValueKind::boolean ? v->as_bool() : v->as_int());
            } else {
              double x = v->kind() == ValueKind::floating  ? v->as_float()
                         : v->kind() == ValueKind::integer ? static_cast<double>(v->as_int())
                                                           : (v->as_bool() ? 1.0 : 0.0);
              u = std::bit_cast<std::uint64_t>(x);
            }
          }
          if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
          std::memcpy(vals.data() + i * 8, &u, 8);
        }
        w.bytes(vals.data(), vals.size());
        break;
      }
      case tag_text:
        for (std::uint64_t i = 0; i < n; ++i) {
          const FrameValue* v = at(i);
          if (!v || v->is_null()) {
            w.le<std::uint32_t>(0);
          } else if (v->kind() == ValueKind::text) {
            w.le<std::uint32_t>(static_cast<std::uint32_t>(v->as_text().size()));
            w.bytes(v->as_text().data(), v->as_text().size());
          } else {
            vals.clear();
            fmt_frame_value(*v, vals);
            w.le<std::uint32_t>(static_cast<std::uint32_t>(vals.size()));
            w.bytes(vals.data(), vals.size());
          }
        }
        break;
    }
  }
  w.flush();
  if (fd.close_now() != 0) throw errno_error(errno);
}

DataFrame columnar_read_file(const std::string& path) {
  FileDescriptor fd = open_file(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A file of known size is mapped, and its columns made from the mapping side by side (no
    // copy: the pages are read where the threads need them).
    const auto size = static_cast<std::uint64_t>(st.st_size);
    void* map = size == 0 ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) {
      Source src(fd.get(), size);
      return read_columns(src);
    }
    struct Unmap {
      void* p;
      std::size_t n;
      ~Unmap() { ::munmap(p, n); }
    } unmap{map, static_cast<std::size_t>(size)};
    Source src(std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(size)));
    return read_columns(src);
  }
  Source src(fd.get(), std::nullopt);
  return read_columns(src);
}

DataFrame columnar_read_bytes(std::string_view bytes) {
  Source src(bytes);
  return read_columns(src);
}

}  // namespace vorka::frame
