// media/pdf/objects.cpp: the object parser behind page copying.
#include "media/pdf/objects.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/error.hpp"
#include "media/pdf/scan.hpp"

namespace vorka::media::pdf {

namespace {

bool digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;  // below 10^19: any fits in 64 bits
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// The "n g" of the header whose " obj" stands at `at`, or nullopt when none stands there.
std::optional<ObjectId> header_id(std::string_view data, std::size_t at) {
  if (at + 4 < data.size() && pdf_regular(data[at + 4])) return std::nullopt;
  std::size_t g_end = at, g = g_end;
  while (g > 0 && data[g - 1] >= '0' && data[g - 1] <= '9') --g;
  std::size_t n_end = g;
  while (n_end > 0 && pdf_space(data[n_end - 1])) --n_end;
  if (n_end == g) return std::nullopt;
  std::size_t n = n_end;
  while (n > 0 && data[n - 1] >= '0' && data[n - 1] <= '9') --n;
  if (n > 0 && pdf_regular(data[n - 1])) return std::nullopt;
  std::string_view num = data.substr(n, n_end - n), gen = data.substr(g, g_end - g);
  if (!digits(num) || !digits(gen)) return std::nullopt;
  return ObjectId{to_u64(num), to_u64(gen)};
}

std::string id_text(const ObjectId& id) {
  return std::to_string(id.first) + " " + std::to_string(id.second) + " R";
}

class Parser {
 public:
  // `scratch`: where a container's items gather before they move into it at their exact count
  // (one allocation a container); kept by the object file so its capacity serves every object.
  // `arena`: where the containers' items are allocated.
  Parser(std::string_view data, std::size_t at, ItemScratch* scratch = nullptr,
         std::pmr::memory_resource* arena = std::pmr::get_default_resource())
      : s_(data), i_(at), scratch_(scratch), arena_(arena) {}

  std::size_t pos() const { return i_; }

  void skip() {
    while (i_ < s_.size()) {
      if (pdf_space(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '%') {
        while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else {
        break;
      }
    }
  }

  std::string_view word() {
    std::size_t start = i_;
    while (i_ < s_.size() && pdf_regular(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  Value value(int depth) {
    std::vector<Value>& top = level(depth);
    value_into(top, depth);
    Value v = std::move(top.back());
    top.clear();
    return v;
  }

 private:
  // Parses one value at the end of `out` (the items of the container it stands in), where it is
  // built in place: only a container's finished items move, once, into it at their count.
  void value_into(std::vector<Value>& out, int depth) {
    if (depth > ObjectFile::max_depth) throw ObjectError("objects nest deeper than 256 levels");
    skip();
    if (i_ >= s_.size()) throw ObjectError("an object ends early");
    const std::size_t start = i_;
    Value& v = out.emplace_back(arena_);  // `out` grows only after this value is done
    switch (s_[i_]) {
      case '<':
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '<') {
          i_ += 2;
          v.kind = Value::Kind::dict;
          std::vector<Value>& items = level(depth + 1);
          for (;;) {
            skip();
            if (i_ + 1 < s_.size() && s_[i_] == '>' && s_[i_ + 1] == '>') {
              i_ += 2;
              return take(v, items);
            }
            if (i_ >= s_.size() || s_[i_] != '/') throw ObjectError("a dictionary key is not a name");
            value_into(items, depth + 1);
            value_into(items, depth + 1);
          }
        }
        while (i_ < s_.size() && s_[i_] != '>') ++i_;
        if (i_ >= s_.size()) throw ObjectError("a string is not closed");
        ++i_;
        break;
      case '(': {
        int open = 0;
        for (; i_ < s_.size(); ++i_) {
          char c = s_[i_];
          if (c == '\\') ++i_;
          else if (c == '(') ++open;
          else if (c == ')' && --open == 0) break;
        }
        if (i_ >= s_.size()) throw ObjectError("a string is not closed");
        ++i_;
        break;
      }
      case '[': {
        ++i_;
        v.kind = Value::Kind::array;
        std::vector<Value>& items = level(depth + 1);
        for (;;) {
          skip();
          if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return take(v, items);
          }
          value_into(items, depth + 1);
        }
      }
      case '/':
        ++i_;
        word();
        break;
      default: {
        std::string_view w = word();
        if (w.empty()) throw ObjectError(fill("unexpected \"{}\" in an object", s_.substr(start, 1)));
        if (w == "null") return;
        if (digits(w)) {  // "n g R" is a reference
          std::size_t back = i_;
          skip();
          std::string_view g = word();
          skip();
          if (digits(g) && i_ < s_.size() && s_[i_] == 'R' && (i_ + 1 == s_.size() || !pdf_regular(s_[i_ + 1]))) {
            ++i_;
            v.kind = Value::Kind::ref;
            v.ref = {to_u64(w), to_u64(g)};
            return;
          }
          i_ = back;
        }
        break;
      }
    }
    v.kind = Value::Kind::token;
    v.token = s_.substr(start, i_ - start);
  }

  // The values at nesting `depth` (a container's items while it is read), empty; a deque: a
  // deeper level added never moves it.
  std::vector<Value>& level(int depth) {
    if (!scratch_) scratch_ = &own_.emplace();  // a deque allocates when made: only for a container
    while (scratch_->size() <= static_cast<std::size_t>(depth)) scratch_->emplace_back();
    std::vector<Value>& items = (*scratch_)[static_cast<std::size_t>(depth)];
    items.clear();
    return items;
  }

  static void take(Value& v, std::vector<Value>& items) {
    v.items.reserve(items.size());
    std::move(items.begin(), items.end(), std::back_inserter(v.items));
    items.clear();
  }

  std::string_view s_;
  std::size_t i_;
  std::optional<ItemScratch> own_;
  ItemScratch* scratch_;
  std::pmr::memory_resource* arena_;
};

}  // namespace

const Value* Value::get(std::string_view key) const {
  if (kind != Kind::dict) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2)
    if (items[i].is_name(key)) return &items[i + 1];
  return nullptr;
}

ObjectFile::ObjectFile(std::string_view data) : data_(data) {
  // Every "n g obj" header; a number defined again later (an appended update) is read from its
  // last definition first.
  std::vector<std::pair<std::uint64_t, ObjectId>> found;
  each_occurrence(data, " obj", [&](std::uint64_t at) {
    if (std::optional<ObjectId> id = header_id(data, at)) found.emplace_back(at, *id);
  });
  // A header inside a stream's data is no object (a content string may spell "4 0 obj"): each
  // object with a "stream" keyword before the next header is read, and the headers inside its
  // data passed over. Its dictionary is read only up to that next header, so each byte is parsed
  // once however the headers nest; the stream objects read are kept for get().
  static constexpr std::string_view keyword = "stream";
  const std::size_t last_endstream = data.rfind("endstream");
  std::uint64_t skip_until = 0;
  header_positions_.reserve(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    const auto& [at, id] = found[k];
    if (at < skip_until) continue;
    headers_.emplace_back(id, at);
    header_positions_.push_back(at);
    const std::size_t next = k + 1 < found.size() ? found[k + 1].first : data.size();
    // Only a keyword just after a dictionary's ">>" can open its stream, and only with an
    // "endstream" after it: other objects are not read here, so garbage costs no failed parse.
    std::size_t kw = find_rare(data, keyword, at + 4, next);
    for (; kw != std::string_view::npos; kw = find_rare(data, keyword, kw + keyword.size(), next)) {
      std::size_t b = kw;
      while (b > at + 4 && pdf_space(data[b - 1])) --b;
      if (b >= at + 6 && data[b - 1] == '>' && data[b - 2] == '>') break;
    }
    if (kw == std::string_view::npos || last_endstream == std::string_view::npos || kw > last_endstream) continue;
    try {
      IndirectObject o = parse_object(at + 4, next);
      if (!o.stream) continue;
      o.header = at;
      const auto start = static_cast<std::uint64_t>(o.stream->data() - data.data());
      skip_until = start + o.stream->size();
      stream_data_.emplace_back(start, skip_until);
      if (const Value* type = o.value.get("Type"); type && type->is_name("ObjStm")) object_stream_read_ = true;
      pass_streams_.emplace(at, std::move(o));
    } catch (const ObjectError&) {
    }
  }
  std::sort(headers_.begin(), headers_.end());
  indexing_ = false;
}

bool ObjectFile::in_stream_data(std::uint64_t at) const {
  auto it = std::upper_bound(stream_data_.begin(), stream_data_.end(), std::make_pair(at, ~std::uint64_t{0}));
  return it != stream_data_.begin() && at < (it - 1)->second;
}

bool ObjectFile::names_encryption() const {
  if (!encrypted_) encrypted_ = find_rare(data_, "/Encrypt") != std::string_view::npos;
  return *encrypted_;
}

bool ObjectFile::has_object_streams() const {
  if (!object_streams_) object_streams_ = object_stream_read_ || find_rare(data_, "/ObjStm") != std::string_view::npos;
  return *object_streams_;
}

IndirectObject ObjectFile::parse_at(std::uint64_t obj) {
  if (auto it = pass_streams_.find(obj); it != pass_streams_.end()) return it->second;
  IndirectObject o = parse_object(obj + 4, data_.size());
  o.header = obj;
  return o;
}

// One index of the whole file, made on first use: a stream without its /Length is ended by a
// binary search (thousands of them cost one pass, not one pass each), and the reader ends every
// stream it reads by the same index.
const std::vector<std::uint64_t>& ObjectFile::endstreams() {
  if (!endstream_ready_) {
    endstream_ = positions(data_, "endstream");
    endstream_ready_ = true;
  }
  return endstream_;
}

std::size_t ObjectFile::endstream_after(std::size_t from) {
  if (indexing_) {
    // The pass asks in ascending order: one look forward serves every stream before the answer,
    // and no "endstream" after a point means none after any later one.
    if (from < searched_from_ || from > searched_found_) {
      searched_from_ = from;
      searched_found_ = find_rare(data_, "endstream", from);
    }
    return searched_found_;
  }
  const std::vector<std::uint64_t>& ends = endstreams();
  auto it = std::lower_bound(ends.begin(), ends.end(), std::uint64_t{from});
  return it == ends.end() ? std::string_view::npos : static_cast<std::size_t>(*it);
}

Trailer ObjectFile::trailer() {
  Trailer t;
  // The cross-reference stream the last startxref points to, when it is one: the newest section
  // of a file written with them (an update appended by pypdf is one even after a classic table).
  if (std::size_t sx = data_.rfind("startxref"); sx != std::string_view::npos) {
    try {
      Parser p(data_, sx + 9);
      p.skip();
      std::string_view offset = p.word();
      if (digits(offset) && to_u64(offset) < data_.size()) {
        Parser h(data_, static_cast<std::size_t>(to_u64(offset)));
        h.skip();
        std::string_view n = h.word();
        h.skip();
        std::string_view g = h.word();
        h.skip();
        if (digits(n) && digits(g) && data_.compare(h.pos(), 3, "obj") == 0) {
          IndirectObject x = parse_object(h.pos() + 3, data_.size());
          const Value* type = x.value.get("Type");
          const Value* root = x.value.get("Root");
          if (type && type->is_name("XRef") && root && root->kind == Value::Kind::ref) {
            t.found = true;
            t.encrypted = x.value.get("Encrypt") != nullptr;
            t.root = root->ref;
            if (const Value* info = x.value.get("Info"); info && info->kind == Value::Kind::ref) t.info = info->ref;
            return t;
          }
        }
      }
    } catch (const ObjectError&) {
    }
  }
  // Else the newest trailer dictionary: an appended update repeats the catalog's reference, and
  // a linearized file's last trailer may name none (its first one does). A few looks suffice: a
  // file with more "trailer" words than that is not looked at further.
  constexpr int max_trailers = 32;
  int looked = 0;
  for (std::size_t at = data_.rfind("trailer"); at != std::string_view::npos && looked < max_trailers;
       at = at == 0 ? std::string_view::npos : data_.rfind("trailer", at - 1)) {
    if ((at > 0 && pdf_regular(data_[at - 1])) || (at + 7 < data_.size() && pdf_regular(data_[at + 7]))) continue;
    ++looked;
    try {
      Parser p(data_, at + 7);
      Value v = p.value(0);
      if (v.kind != Value::Kind::dict) continue;
      if (!t.found) t.encrypted = v.get("Encrypt") != nullptr;
      t.found = true;
      if (const Value* info = v.get("Info"); info && info->kind == Value::Kind::ref && !t.info) t.info = info->ref;
      if (const Value* root = v.get("Root"); root && root->kind == Value::Kind::ref) {
        t.root = root->ref;
        return t;
      }
    } catch (const ObjectError&) {
    }
  }
  return t;
}

std::optional<ObjectId> ObjectFile::id_at(std::uint64_t obj) const { return header_id(data_, obj); }

// The object whose value starts at `body`, read no further than value_end.
IndirectObject ObjectFile::parse_object(std::size_t body, std::size_t value_end) {
  Parser p(data_.substr(0, value_end), body, &scratch_, &arena_);
  IndirectObject o{.value = p.value(0)};  // moved in whole: its items stay in the arena
  p.skip();
  if (o.value.kind != Value::Kind::dict || data_.compare(p.pos(), 6, "stream") != 0) return o;
  std::size_t start = p.pos() + 6;
  if (start < data_.size() && data_[start] == '\r') ++start;
  if (start < data_.size() && data_[start] == '\n') ++start;
  // The length the dictionary gives, when the data ends there; else up to "endstream", less the
  // line end before it.
  std::optional<std::uint64_t> length;
  if (const Value* l = o.value.get("Length")) {
    if (l->kind == Value::Kind::token && digits(l->token)) {
      length = to_u64(l->token);
    } else if (l->kind == Value::Kind::ref && !indexing_ && !reading_length_) {
      // A length is a number: the object it refers to is read without looking up lengths of its
      // own, so a chain of streams whose lengths refer on is not followed down the stack.
      reading_length_ = true;
      try {
        const Value& target = get(l->ref).value;
        if (target.kind == Value::Kind::token && digits(target.token)) length = to_u64(target.token);
      } catch (const ObjectError&) {
        reading_length_ = false;
        throw;
      }
      reading_length_ = false;
    }
  }
  if (length && *length <= data_.size() - start) {
    Parser after(data_, start + *length);
    after.skip();
    if (data_.compare(after.pos(), 9, "endstream") == 0) {
      o.stream = data_.substr(start, *length);
      return o;
    }
  }
  std::size_t end = endstream_after(start);
  if (end == std::string_view::npos) throw ObjectError("a stream has no end");
  std::size_t stop = end;
  if (stop > start && data_[stop - 1] == '\n') --stop;
  if (stop > start && data_[stop - 1] == '\r') --stop;
  o.stream = data_.substr(start, stop - start);
  return o;
}

const IndirectObject& ObjectFile::get(const ObjectId& id) {
  if (auto it = parsed_.find(id); it != parsed_.end()) return it->second;
  if (auto it = failed_.find(id); it != failed_.end()) throw ObjectError(it->second);
  auto [first, last] = std::equal_range(headers_.begin(), headers_.end(), std::make_pair(id, std::uint64_t{0}),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
  if (first == last) {
    if (has_object_streams()) throw ObjectStreamError(fill("object {} is in an object stream, which is not read", id_text(id)));
    throw ObjectError(fill("object {} is not in the file", id_text(id)));
  }
  std::optional<IndirectObject> found;
  std::string last_error;
  for (auto it = last; it != first && !found;) {
    const std::uint64_t at = (--it)->second;
    try {
      if (auto pass = pass_streams_.find(at); pass != pass_streams_.end()) {
        found = std::move(pass->second);
        pass_streams_.erase(pass);
        break;
      }
      found = parse_object(at + 4, data_.size());
      found->header = at;
    } catch (const ObjectError& e) {
      last_error = e.what();
    }
  }
  if (!found) {
    // Kept: a thousand pages that name one broken font parse it once, not a thousand times.
    std::string message = fill("object {} does not parse: {}", id_text(id), last_error);
    failed_.emplace(id, message);
    throw ObjectError(message);
  }
  // A stream whose /Length refers back to it was read while its length was looked up: that one stays.
  return parsed_.emplace(id, std::move(*found)).first->second;
}

}  // namespace vorka::media::pdf
