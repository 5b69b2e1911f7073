// media/pdf/page_copy.cpp: merge and split, the reader's pages copied object by object.
#include "media/pdf/page_copy.hpp"

#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "core/error.hpp"
#include "media/pdf/budget.hpp"
#include "media/pdf/errors.hpp"
#include "media/pdf/objects.hpp"
#include "media/pdf/reader.hpp"
#include "media/pdf/writer.hpp"

namespace vorka::media::pdf {

namespace {

// Objects 1 to 3 of the file written; copied objects are numbered from 4 in the order they are met.
constexpr std::uint64_t catalog_number = 1, tree_number = 2, info_number = 3;

// The page attributes a page takes from its page tree when it has none of its own.
constexpr std::string_view inherited_keys[] = {"Resources", "MediaBox", "CropBox", "Rotate"};

// "1.7" as (1, 7); nullopt for a version text of another form.
std::optional<std::pair<int, int>> version_number(std::string_view v) {
  if (v.size() < 3 || v[0] < '0' || v[0] > '9' || v[1] != '.' || v[2] < '0' || v[2] > '9') return std::nullopt;
  return std::make_pair(v[0] - '0', v[2] - '0');
}

bool is_node(const Value& v) {
  const Value* type = v.get("Type");
  return type && (type->is_name("Page") || type->is_name("Pages") || type->is_name("Catalog"));
}

// One input: its objects (the reader's), and the numbers its objects got in the file written.
struct Source {
  explicit Source(Reader& r) : reader(r), objects(r.objects()), cut_short(r.cut_short()) {}
  Reader& reader;
  ObjectFile& objects;
  bool cut_short;  // a file cut short: what is missing is missing for that reason
  std::map<ObjectId, std::uint64_t> copied;  // 0: written as null (another page, a tree node)
};

class Copier {
 public:
  Copier(std::uint64_t input_bytes, std::pair<int, int> version)
      : output_(input_bytes, "output exceeds {} bytes", output_factor) {
    out_ = "%PDF-";
    put_int(out_, static_cast<std::uint64_t>(version.first));
    out_ += '.';
    put_int(out_, static_cast<std::uint64_t>(version.second));
    out_ += "\n%\xE2\xE3\xCF\xD3\n";
  }

  // Copies page i (from 0) of the source; `name` says which page it is in an error ("page 2",
  // "page 2 of input 3").
  void add_page(Source& src, std::uint64_t i, const std::string& name) {
    try {
      copy_page(src, i);
    } catch (const ObjectError& e) {
      if (src.cut_short) fail(Errc::parse, fill("the file is truncated: {} cannot be carried over: {}", name, e.what()));
      fail(Errc::parse, fill("{} cannot be carried over: {}", name, e.what()));
    }
  }

  std::string finish(const std::optional<std::string>& title) {
    begin_object(tree_number);
    out_ += "<< /Type /Pages /Kids [";
    for (std::size_t i = 0; i < kids_.size(); ++i) {
      if (i) out_ += ' ';
      put_int(out_, kids_[i]);
      out_ += " 0 R";
    }
    out_ += "] /Count ";
    put_int(out_, kids_.size());
    out_ += " >>\nendobj\n";
    begin_object(info_number);
    out_ += "<< ";
    if (title) {
      out_ += "/Title ";
      write_text_string(out_, *title);
      out_ += ' ';
    }
    out_ += "/Producer (vorka-media) >>\nendobj\n";
    begin_object(catalog_number);
    out_ += "<< /Type /Catalog /Pages ";
    put_int(out_, tree_number);
    out_ += " 0 R >>\nendobj\n";
    append_file_tail(out_, offsets_, catalog_number, info_number);
    charge();
    return std::move(out_);
  }

 private:
  void copy_page(Source& src, std::uint64_t i) {
    ObjectFile& objects = src.objects;
    std::optional<ObjectId> self = src.reader.page_id(i);
    if (!self) throw ObjectError("its page object has no \"n g obj\" header");
    const IndirectObject& page = src.reader.page_object(i);
    if (page.value.kind != Value::Kind::dict) throw ObjectError("its page object is not a dictionary");
    // Each entry of the page dictionary is looked at for every copy, written or not (its /Type):
    // charged as a byte at least, so one object that "/Type /Page" names a million times is not
    // walked a million times over.
    output_.charge(page.value.items.size());
    // What the page inherits: the nearest ancestor's value of each key it lacks.
    std::vector<std::pair<std::string_view, const Value*>> inherited;
    each_ancestor(objects, page.value, *self, [&](const Value& node) {
      for (std::string_view key : inherited_keys) {
        bool have = page.value.get(key) != nullptr;
        for (const auto& [k, v] : inherited) have = have || k == key;
        if (const Value* v = node.get(key); v && !have) inherited.emplace_back(key, v);
      }
      return true;
    });
    bool has_box = page.value.get("MediaBox") != nullptr;
    for (const auto& [k, v] : inherited) has_box = has_box || k == "MediaBox";
    if (!has_box) throw ObjectError("it has no MediaBox");

    const std::uint64_t number = next_number();
    kids_.push_back(number);
    std::deque<std::pair<ObjectId, std::uint64_t>> queue;
    auto ref = [&](std::string& out, const ObjectId& id) {
      std::uint64_t n = id == *self ? number : target(src, id, queue);
      if (n == 0) {
        out += "null";
        return;
      }
      put_int(out, n);
      out += " 0 R";
    };
    // The reader finds a page by "/Type /Page" and its text by "/Contents n": both written so.
    std::string body = "<< /Type /Page /Parent ";
    put_int(body, tree_number);
    body += " 0 R";
    const Value& dict = page.value;
    for (std::size_t i = 0; i + 1 < dict.items.size(); i += 2) {
      const Value& key = dict.items[i];
      if (key.is_name("Type") || key.is_name("Parent")) continue;
      body += ' ';
      body += key.token;
      body += ' ';
      write_value(body, dict.items[i + 1], ref);
    }
    for (const auto& [key, value] : inherited) {
      body += " /";
      body += key;
      body += ' ';
      write_value(body, *value, ref);
    }
    body += " >>";
    begin_object(number);
    out_ += body;
    out_ += "\nendobj\n";
    // Then every object the page reaches, each once for the whole input.
    while (!queue.empty()) {
      auto [id, n] = queue.front();
      queue.pop_front();
      const IndirectObject& o = objects.get(id);
      begin_object(n);
      if (o.stream) {
        const Value& d = o.value;
        out_ += "<<";
        for (std::size_t i = 0; i + 1 < d.items.size(); i += 2) {
          if (d.items[i].is_name("Length")) continue;
          out_ += ' ';
          out_ += d.items[i].token;
          out_ += ' ';
          write_value(out_, d.items[i + 1], ref);
        }
        out_ += " /Length ";
        put_int(out_, o.stream->size());
        out_ += " >>\nstream\n";
        out_ += *o.stream;
        out_ += "\nendstream\nendobj\n";
      } else {
        write_value(out_, o.value, ref);
        out_ += "\nendobj\n";
      }
      charge();
    }
    charge();
  }

  // The number the object `id` of src is written under, queued for writing when met first; 0
  // for an object that is not carried (another page, a page tree node, the catalog).
  std::uint64_t target(Source& src, const ObjectId& id, std::deque<std::pair<ObjectId, std::uint64_t>>& queue) {
    if (auto it = src.copied.find(id); it != src.copied.end()) return it->second;
    const IndirectObject& o = src.objects.get(id);
    std::uint64_t n = is_node(o.value) ? 0 : next_number();
    src.copied.emplace(id, n);
    if (n) queue.emplace_back(id, n);
    return n;
  }

  std::uint64_t next_number() {
    offsets_.push_back(0);
    return offsets_.size();
  }

  void begin_object(std::uint64_t n) {
    offsets_[n - 1] = out_.size();
    put_int(out_, n);
    out_ += " 0 obj\n";
  }

  void charge() {
    output_.charge(out_.size() - charged_);
    charged_ = out_.size();
  }

  Budget output_;
  std::string out_;
  std::size_t charged_ = 0;
  std::vector<std::uint64_t> offsets_{0, 0, 0};  // catalog, page tree, information
  std::vector<std::uint64_t> kids_;
};

// The highest version of the inputs, and at least 1.4: copied objects may use what theirs allows.
std::pair<int, int> output_version(const std::vector<std::unique_ptr<Reader>>& readers) {
  std::pair<int, int> best{1, 4};
  for (const auto& r : readers)
    if (auto v = version_number(r->version()); v && *v > best) best = *v;
  return best;
}

}  // namespace

std::string merge_documents(const std::vector<std::string_view>& inputs) {
  std::uint64_t input_bytes = 0;
  for (std::string_view in : inputs) input_bytes += in.size();
  // Every input is read before anything is copied: a bad one fails the call with no output.
  std::vector<std::unique_ptr<Reader>> readers;
  readers.reserve(inputs.size());
  for (std::string_view in : inputs) readers.push_back(std::make_unique<Reader>(in));
  Copier copier(input_bytes, output_version(readers));
  for (std::size_t d = 0; d < inputs.size(); ++d) {
    Source src(*readers[d]);
    for (std::uint64_t p = 0; p < readers[d]->page_count(); ++p)
      copier.add_page(src, p, fill("page {} of input {}", p + 1, d + 1));
  }
  return copier.finish(std::nullopt);
}

std::string split_document(std::string_view data, const std::vector<std::uint64_t>& pages) {
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(std::make_unique<Reader>(data));  // information errors first
  Reader& reader = *readers.front();
  const std::uint64_t total = reader.page_count();
  for (std::uint64_t p : pages)
    if (p == 0 || p - 1 >= total) fail(Errc::page_out_of_range, p, total);
  Copier copier(data.size(), output_version(readers));
  Source src(reader);
  for (std::uint64_t p : pages) copier.add_page(src, p - 1, fill("page {}", p));
  return copier.finish(reader.info().title);
}

}  // namespace vorka::media::pdf
