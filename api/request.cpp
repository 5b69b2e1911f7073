// api/request.cpp: request records from headers, query and body; ApiValue from parsed JSON.
#include "api/request.hpp"
#include "core/ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "core/text/charset.hpp"
#include "api/multipart.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/text/percent.hpp"

namespace vorka::api {
namespace {

// Replaces out rather than appending to it, so a caller can reuse one buffer for piece after
// piece; without the clear, the text of the previous piece would stay in front. "a+b%20c" gives "a
// b c".
void plus_and_percent_decode(std::string_view in, std::string& out) {
  out.clear();
  append_percent_decoded(out, in, PlusIsSpace::yes);
}

// A fault with a length is a bad sequence and its message names both length and index; one without
// a length is a sequence cut short, where only the index is known.
std::string utf8_error_text(const json::Utf8Fault& fault) {
  if (fault.length) return text(Errc::utf8_invalid_sequence, *fault.length, fault.index);
  return text(Errc::utf8_incomplete, fault.index);
}

ApiError bad_request(std::string message) { return ApiError(ApiErrorKind::bad_request, std::move(message)); }

// Decides what extract_request does with a value: ascii is copied as it is, latin1 is converted to
// UTF-8, and invalid drops the whole header.
enum class HeaderText : std::uint8_t { ascii, latin1, invalid };

// Tab and visible ASCII; bytes from 0x80 are Latin-1 text (obs-text); other controls make
// the value unusable.
HeaderText header_text(std::string_view value) {
  // The kind only moves away from ascii: one high byte makes it latin1 for good, and a later
  // control character still returns invalid, so the whole value has to be scanned.
  HeaderText kind = HeaderText::ascii;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) kind = HeaderText::latin1;
    else if (b != '\t' && (b < 0x20 || b == 0x7F)) return HeaderText::invalid;
  }
  return kind;
}

// Latin-1 bytes equal their code points, so each byte from 0x80 up becomes exactly two UTF-8
// bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_latin1_as_utf8(std::string& out, std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Calls fn(piece) for every "&"-separated piece of text.
template <class F>
void for_each_piece(std::string_view text, F&& fn) {
  // Empty pieces are passed on too: "a&&b" gives "a", "" and "b", and an empty text gives one
  // empty piece. fn has no way to end the walk early, so a callback that is finished must ignore
  // the remaining pieces itself.
  std::size_t start = 0;
  for (;;) {
    std::size_t amp = text.find('&', start);
    fn(text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) return;
    start = amp + 1;
  }
}

// Never fails: undecodable text is repaired or left as written by decode_query_component. A
// repeated name keeps its last value, so "?a=1&a=2" gives a = "2", and a piece without "=" such as
// "flag" becomes a name with an empty value.
void parse_query(std::string_view url, ValueMap& out) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  std::string key_scratch, value_scratch;
  for_each_piece(url.substr(q + 1), [&](std::string_view piece) {
    if (piece.empty()) return;
    std::size_t eq = piece.find('=');
    // The returned view may point into its scratch buffer, so key and value need one each; with a
    // shared buffer, decoding the value would overwrite the key before it is copied into the map.
    std::string_view key = decode_query_component(piece.substr(0, eq), key_scratch);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : decode_query_component(piece.substr(eq + 1), value_scratch);
    out.insert_or_assign(std::string(key), ApiValue::string(std::string(value)));
  });
}

// UTF-8 is checked twice: here on the raw body, and again on each decoded name and value, because
// an escape such as "%FF" is plain ASCII until it is decoded. The index in the second message
// counts within the decoded text, not the body.
std::optional<ApiError> parse_form_body(std::string_view body, FormData& form) {
  if (!json::is_valid_utf8(body))
    return bad_request(text(Errc::invalid_form_data, utf8_error_text(*json::first_utf8_fault(body))));
  std::optional<ApiError> failure;
  std::string key, value;
  for_each_piece(body, [&](std::string_view piece) {
    // The walk cannot be stopped, so after the first fault the other pieces are skipped and that
    // fault is the one reported.
    if (failure) return;
    std::size_t eq = piece.find('=');
    // A piece without "=" is dropped here, while parse_query keeps it with an empty value. "=x" is
    // kept, under an empty name.
    if (eq == std::string_view::npos) return;
    plus_and_percent_decode(piece.substr(0, eq), key);
    plus_and_percent_decode(piece.substr(eq + 1), value);
    for (const std::string* decoded : {&key, &value}) {
      if (auto fault = json::first_utf8_fault(*decoded)) {
        failure = bad_request(text(Errc::invalid_form_data, utf8_error_text(*fault)));
        return;
      }
    }
    form.add_field(key, value);
  });
  return failure;
}

enum class BodyKind : std::uint8_t { json, form, multipart, raw };

// How a body is read, by its Content-Type; media types compare without case. JSON: a type that
// holds "application/json", or a media type "application/...+json".
BodyKind body_kind(std::string_view type) {
  // Declared outside the branch because lower may view it until the function returns.
  std::string lowered;  // only when the type has capitals
  std::string_view lower = type;
  if (std::any_of(type.begin(), type.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    lower = lowered = ascii_lower(type);
  // Matched anywhere in the header, parameters included, and tested before the other kinds, so a
  // type that mentions several of them is read as JSON.
  if (lower.find("application/json") != std::string_view::npos) return BodyKind::json;
  std::string_view media = trim(lower.substr(0, lower.find(';')));
  constexpr std::string_view top = "application/", suffix = "+json";
  // The strict size test asks for at least one character between the two parts:
  // "application/+json" has 17 characters, 12 + 5, and does not match, while
  // "application/problem+json" does.
  if (media.size() > top.size() + suffix.size() && media.starts_with(top) && media.ends_with(suffix))
    return BodyKind::json;
  if (lower.find("application/x-www-form-urlencoded") != std::string_view::npos) return BodyKind::form;
  if (lower.find("multipart/form-data") != std::string_view::npos) return BodyKind::multipart;
  // An absent Content-Type arrives as empty text and ends here as well, so such a body is kept as
  // bytes.
  return BodyKind::raw;
}

// The boundary parameter as written: the first ";"-piece starting with "boundary=".
std::optional<std::string_view> find_boundary(std::string_view content_type) {
  // Expects the header in its original letter case, since a boundary is case-sensitive. The result
  // is a view into content_type, which must outlive it.
  for (std::size_t start = 0;;) {
    std::size_t semi = content_type.find(';', start);
    std::string_view piece =
        trim(content_type.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (piece.starts_with("boundary=")) {
      while (piece.starts_with("boundary=")) piece.remove_prefix(9);
      piece = trim(piece);
      // A quoted boundary (RFC 2046 allows quotes, and needs them around some characters).
      if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"') piece = piece.substr(1, piece.size() - 2);
      return piece;
    }
    if (semi == std::string_view::npos) return std::nullopt;
    start = semi + 1;
  }
}

// Errors thrown by the reader and the missing-name error below leave by the same catch as one
// bad_request. Parts read before the error stay in form, so the caller must discard it on failure.
std::optional<ApiError> parse_multipart_body(std::string_view body, std::string_view boundary, FormData& form) {
  try {
    MultipartReader reader(body, boundary);
    while (auto part = reader.next_part()) {
      if (!part->name) throw MultipartError(text(Errc::missing_field_name));
      std::string_view content = reader.content(*part);
      // The presence of a filename alone makes a part a file. Its content is stored byte for byte,
      // while a field's text goes through decode_text with the part's charset, or an empty name
      // when it gives none.
      if (part->filename) {
        form.files.push_back(UploadedFile{*part->name, *part->filename,
                                          part->content_type ? part->content_type->render() : "application/octet-stream",
                                          std::string(content)});
        continue;
      }
      const std::string* charset = part->content_type ? part->content_type->param("charset") : nullptr;
      form.add_field(*part->name, decode_text(content, charset ? *charset : std::string_view{}));
    }
  } catch (const MultipartError& e) {
    return bad_request(text(Errc::invalid_multipart_data, e.what()));
  }
  return std::nullopt;
}

// Builds the ApiValue of a JSON body straight from the reader, without a JsonValue in between;
// a container is made when it ends, at its exact size.
class ApiValueBuilder final : public json::JsonSink {
 public:
  void null() override { values_.emplace_back(); }
  // Each value is made in place in the stack (a temporary moved in costs two visits of the variant).
  void boolean(bool b) override { values_.emplace_back(std::in_place_index<1>, b); }
  // The index selects the alternative of ApiValue's variant, so the numbers used in this class
  // must change together with the order of those alternatives.
  void integer(std::int64_t i) override { values_.emplace_back(std::in_place_index<2>, i); }
  // Kept as decimal digits because a value such as 18446744073709551615 does not fit the signed
  // 64-bit alternative.
  void unsigned_integer(std::uint64_t u) override { values_.push_back(ApiValue::big_integer(std::to_string(u))); }
  void floating(double d) override { values_.emplace_back(std::in_place_index<3>, d); }
  bool big_integer(std::string_view digits) override {
    values_.push_back(ApiValue::big_integer(std::string(digits)));
    return true;
  }
  void string(std::string_view s) override { values_.emplace_back(std::in_place_index<4>, s); }
  // Names wait on their own stack until their object ends. Inner containers end first, so the last
  // count entries belong to the one ending: for {"a":[1,2]} the array folds 1 and 2 into one
  // value, then the object pairs "a" with it.
  void key(std::string_view k) override { keys_.emplace_back(k); }
  void end_array(std::size_t count) override {
    ApiList items(std::make_move_iterator(values_.end() - static_cast<std::ptrdiff_t>(count)),
                  std::make_move_iterator(values_.end()));
    // The moved-from elements must go before the list is pushed, or they would be counted as
    // values of the enclosing container.
    values_.resize(values_.size() - count);
    values_.emplace_back(std::in_place_index<6>, std::move(items));
  }
  void end_object(std::size_t count) override {
    ApiObject members;
    members.reserve(count);
    auto v = values_.end() - static_cast<std::ptrdiff_t>(count);
    auto k = keys_.end() - static_cast<std::ptrdiff_t>(count);
    for (std::size_t i = 0; i < count; ++i) members.emplace_back(std::move(k[i]), std::move(v[i]));
    values_.resize(values_.size() - count);
    keys_.resize(keys_.size() - count);
    values_.emplace_back(std::in_place_index<7>, std::move(members));
  }
  // Valid once, after a complete parse, when the root is the only value left on the stack; it is
  // moved out.
  ApiValue take() { return std::move(values_.back()); }

 private:
  std::vector<ApiValue> values_;
  std::vector<std::string> keys_;
};

}  // namespace

ApiValue parse_json_api_value(std::string_view text) {
  ApiValueBuilder builder;
  // A syntax error leaves from here as json::JsonError, so take() is not reached with a half-built
  // stack.
  json::parse_json(text, builder, json::ReadOptions{.big_integers = true});
  return builder.take();
}

// Returns a view of text when nothing had to change, otherwise of scratch, so both must outlive
// the result and scratch must not be reused before then.
std::string_view decode_query_component(std::string_view text, std::string& scratch) {
  bool plus = text.find('+') != std::string_view::npos;
  bool percent = text.find('%') != std::string_view::npos;
  // A target's raw bytes need not be UTF-8: such text is repaired (U+FFFD), as every text of
  // the record is handed on as UTF-8.
  auto repaired = [&](std::string_view t) -> std::string_view {
    if (json::is_valid_utf8(t)) return t;
    std::string out;
    json::append_utf8_lossy(out, t);
    scratch = std::move(out);
    return scratch;
  };
  if (!plus && !percent) return repaired(text);
  std::string decoded;
  plus_and_percent_decode(text, decoded);
  if (json::is_valid_utf8(decoded)) {
    scratch = std::move(decoded);
    return scratch;
  }
  // The escapes decoded to invalid UTF-8, so they stay as written: "%FF" is returned as "%FF".
  // With a "+" present only the spaces are applied, and "a+%FF" becomes "a %FF".
  if (!plus) return repaired(text);
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  if (!json::is_valid_utf8(spaced)) {
    scratch.clear();
    json::append_utf8_lossy(scratch, spaced);
    return scratch;
  }
  scratch = std::move(spaced);
  return scratch;
}

// Does not ask for plus as space, and falls back to the undecoded text when the decoded bytes are
// not UTF-8. The result views text or scratch, as in decode_query_component.
std::string_view decode_path_component(std::string_view text, std::string& scratch) {
  if (text.find('%') == std::string_view::npos) return text;
  scratch.clear();
  append_percent_decoded(scratch, text);
  return json::is_valid_utf8(scratch) ? std::string_view(scratch) : text;
}

// Only decoding the body can yield an ApiError; headers and query are taken as far as they are
// usable. The record copies what it keeps, so the views passed in may end after the call.
std::variant<RequestRecord, ApiError> extract_request(std::span<const RawHeader> headers, std::string_view path,
                                                      std::string_view url, HttpMethod method, std::string_view body) {
  RequestRecord record;
  record.path = path;
  record.url = url;
  record.method = method;
  parse_query(url, record.query_params);

  for (const auto& h : headers) {
    const HeaderText kind = header_text(h.value);
    if (kind == HeaderText::invalid) continue;
    // Lower case makes differently written names share one entry. The comparison with
    // "content-type" has to come before try_emplace, which may move the key away.
    std::string key = ascii_lower(h.name);
    // Only a plain ASCII Content-Type decides how the body is read.
    if (kind == HeaderText::ascii && key == "content-type") record.content_type = std::string(h.value);
    auto [it, fresh] = record.headers.try_emplace(std::move(key));
    std::string& value = it->second;
    if (!fresh) {
      // One value per name: repeated fields join as one list (RFC 9110), cookies as one cookie
      // string (RFC 9113).
      value += it->first == "cookie" ? "; " : ", ";
    }
    if (kind == HeaderText::ascii) value.append(h.value);
    else append_latin1_as_utf8(value, h.value);
  }
  // An empty body is no error under any Content-Type: neither body nor form_data is set, and a
  // missing boundary goes unreported.
  if (body.empty()) return record;

  // Views record.content_type, and the boundary found below views it in turn, so that field must
  // stay unchanged until the body is parsed.
  std::string_view type = record.content_type ? std::string_view(*record.content_type) : std::string_view{};
  const BodyKind kind = body_kind(type);
  if (kind == BodyKind::json) {
    try {
      record.set_body(parse_json_api_value(body));
    } catch (const json::JsonError& e) {
      return bad_request(text(Errc::invalid_json_body, e.message()));
    }
  } else if (kind == BodyKind::form) {
    // Filled locally and moved into the record only on success, so a partly read form is never
    // handed on.
    FormData form;
    if (auto failure = parse_form_body(body, form)) return std::move(*failure);
    record.form_data = std::move(form);
  } else if (kind == BodyKind::multipart) {
    auto boundary = find_boundary(type);
    if (!boundary) return bad_request(text(Errc::missing_multipart_boundary));
    FormData form;
    if (auto failure = parse_multipart_body(body, *boundary, form)) return std::move(*failure);
    record.form_data = std::move(form);
  } else {
    record.set_body(ApiValue::bytes(std::string(body)));
  }
  return record;
}

}  // namespace vorka::api
