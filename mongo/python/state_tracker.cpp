// mongo/python/state_tracker.cpp: StateTracker, the first value of each changed field, under
// its full dotted path.
//
// Originals are kept as BSON in first-tracked order; the set of paths has no defined order. No
// tracked path lies inside another: a path inside a tracked one is already covered (its first
// original stays), and a path around tracked ones takes their originals into its own value.
// Every argument is checked and converted before the tracker changes, so a failed call leaves
// it as it was.
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"
#include "mongo/bson/fields.hpp"
#include "mongo/bson/value_eq.hpp"
#include "mongo/python/bson_to_py.hpp"
#include "mongo/python/py_to_bson.hpp"

#include <algorithm>
#include <unordered_set>

namespace vorka::mongo {

namespace {

// path is base, or lies inside it ("address.city" inside "address").
bool within(std::string_view path, std::string_view base) {
  // The length is tested first, so path[base.size()] is read only when path is longer than base
  // and the index stays in range. The dot test keeps whole names apart: "address.city" has a dot
  // at index 7 and lies within "address", while "addressbook" has a 'b' there and does not.
  return path.size() >= base.size() && path.substr(0, base.size()) == base &&
         (path.size() == base.size() || path[base.size()] == '.');
}

// The parts of path below base (path within base).
std::vector<std::string_view> parts_below(std::string_view path, std::string_view base) {
  // Without this return a path equal to base would make substr start past the end, which throws
  // std::out_of_range. An empty list stands for the value at base itself.
  if (path.size() == base.size()) return {};
  // The extra 1 skips the dot: "address.geo.lat" below "address" gives "geo" and "lat". The parts
  // are views, so the text behind path must outlive them.
  return path_parts(path.substr(base.size() + 1));
}

// A value missing on one side only counts as a difference; missing on both sides does not. The
// values themselves are compared only when both are there.
bool differ(const std::optional<BsonValue>& a, const std::optional<BsonValue>& b) {
  if (!a || !b) return a.has_value() != b.has_value();
  return !bson_value_eq(*a, *b);
}

// Both containers hold the same set of paths: originals keeps their order and values, changed
// answers lookups by name. A method that alters one must alter the other, or holder would report a
// path that original cannot find.
struct PyStateTracker {
  std::vector<std::pair<std::string, BsonValue>> originals;
  std::unordered_set<std::string> changed;

  // The set's order is arbitrary, so the names are copied out and sorted; the same set then gives
  // the same list every time.
  std::vector<std::string> sorted_names() const {
    std::vector<std::string> names(changed.begin(), changed.end());
    std::sort(names.begin(), names.end());  // bytes of UTF-8 text: code point order
    return names;
  }
  // The result of find_if is used without a test for end, so path must be tracked exactly, as a
  // path returned by holder is. The reference points into originals and lasts only until that
  // vector changes.
  const BsonValue& original(std::string_view path) const {
    return std::find_if(originals.begin(), originals.end(), [&](const auto& e) { return e.first == path; })->second;
  }
  // The tracked path that field is or lies inside, if any.
  std::optional<std::string_view> holder(std::string_view field) const {
    // Prefixes are tried from the shortest: "a.b.c" looks up "a", "a.b" and "a.b.c". Since no
    // tracked path lies inside another, at most one of them can match. The ++dot steps past the
    // dot just found; without it find would return the same dot forever.
    for (std::size_t dot = 0;; ++dot) {
      dot = field.find('.', dot);
      // On the last round dot is npos, so the prefix is the whole field, and it is looked up
      // before the loop gives up.
      std::string_view prefix = field.substr(0, dot);
      // The view returned is cut from field, not from the set's own string, so it lives only as
      // long as the caller's text.
      if (changed.contains(std::string(prefix))) return prefix;
      if (dot == std::string_view::npos) return std::nullopt;
    }
  }
  // field's original value: inside the original of the path that holds it; nothing where no
  // tracked path holds it or the original has no such part.
  std::optional<BsonValue> original_at(std::string_view field) const {
    // A field that merely contains tracked paths has no holder: with only "address.city" tracked,
    // asking for "address" gives nothing, although has_changed reports it as changed.
    auto h = holder(field);
    if (!h) return std::nullopt;
    auto below = parts_below(field, *h);
    return value_at_path(original(*h), below);
  }
  // Example: "address.city" is tracked with "Rome", then "address" with {city: "Oslo", zip: 1}.
  // The city was changed before the second call, so "Rome" is written into the new value, and one
  // entry is left: "address" with {city: "Rome", zip: 1}.
  void track(std::string field, BsonValue value) {
    if (holder(field)) return;  // the first original stays
    // Tracked paths inside this one: their originals, older than value, go into it. Built aside,
    // then put in place by steps that cannot fail: a failure leaves the tracker as it was.
    std::vector<std::pair<std::string, BsonValue>> kept;
    std::vector<std::string> folded;
    std::optional<std::size_t> at;
    for (const auto& entry : originals) {
      // The early return has ruled out a tracked path equal to field, so an entry within field is
      // strictly below it and has at least one part to write at.
      if (!within(entry.first, field)) {
        kept.push_back(entry);
        continue;
      }
      auto below = parts_below(entry.first, field);
      value = with_value_at_path(&value, below, entry.second);
      // Set at the first folded entry only: the new entry takes that place in the order. With
      // "a.x", "b", "a.y" tracked, tracking "a" gives "a", "b". If nothing is folded, at stays
      // empty and the entry goes last.
      if (!at) at = kept.size();
      folded.push_back(entry.first);
    }
    // field is copied here, not moved, because the insert into changed still needs it.
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at.value_or(kept.size())), {field, std::move(value)});
    // This insert can still throw for lack of memory, so it comes before the erasures and before
    // originals is replaced. The folded names differ from field, so erasing them cannot remove the
    // name just added.
    changed.insert(std::move(field));
    for (const auto& name : folded) changed.erase(name);
    originals = std::move(kept);
  }
  // current with every original put back at its path; the rest of current stays as it is.
  std::string restored(std::string_view current) const {
    // Works on its own copy of the fields and leaves the tracker alone, which lets rollback and
    // get_all_original_data share it.
    Fields out(current);
    for (const auto& [path, value] : originals) {
      auto parts = path_parts(path);
      // parts[0] is the top-level key and below is the rest. For a plain name below is empty and
      // the whole value is replaced; for "address.city" only "city" inside the present "address"
      // is.
      std::span<const std::string_view> below(parts.begin() + 1, parts.end());
      // The present value is looked up afresh for each path, so two tracked paths under one key
      // build on each other: restoring "address.zip" starts from an "address" that already has its
      // old city.
      out.set(parts[0], with_value_at_path(out.find(parts[0]), below, value));
    }
    return out.bytes();
  }
  // Whether field's current value differs from its original: the original of the path that
  // holds it, else each tracked path inside it.
  bool compare(std::string_view field, const std::string& current) const {
    // The whole document is wrapped as one value, so that a dotted path can be followed from its
    // root.
    BsonValue root{BsonType::document, current};
    // A part absent from both the original and the current document counts as unchanged; one
    // removed or added since then counts as changed.
    if (holder(field)) return differ(original_at(field), value_at_path(root, path_parts(field)));
    // Reached when field itself is not covered but may contain tracked paths; the first that
    // differs settles it. An untracked field matches none and gives false, whatever its current
    // value.
    for (const auto& [path, value] : originals)
      if (within(path, field) && differ(value, value_at_path(root, path_parts(path)))) return true;
    return false;
  }
  // Two directions are checked: a tracked path at or above field, then tracked paths below it.
  // With only "address.city" tracked, "address" and "address.city.name" give true and
  // "address.zip" gives false.
  bool has_changed(std::string_view field) const {
    if (holder(field)) return true;
    return std::any_of(originals.begin(), originals.end(), [&](const auto& e) { return within(e.first, field); });
  }
};

const char* const cls = "StateTracker";

// The argument becomes BSON bytes of its own, so the methods that use it compute on a copy and
// hand back new dicts instead of editing the caller's.
std::string dict_arg(const py::Args& a, std::string_view name) {
  auto d = a.extract<py::Dict>(name);
  return py_dict_to_bson_document(d.get());
}

// Each signature is used twice: its function parses the call with it, and the method table points
// to it. The names passed to extract and get must match the parameter names in this text.
const py::Signature track_sig{"track_change($self, field, original_value)",
                              "Track a field change by storing the original value (COW).\n\n"
                              "Args:\n"
                              "    field: the field's name, or the dotted path of a value inside it\n"
                              "        (\"address.city\"), kept as given.\n"
                              "    original_value: its value before the change, kept for the first change only\n"
                              "        (a path inside one already tracked is covered by it; a path around\n"
                              "        tracked ones takes their originals into this value).", cls};
const py::Signature is_modified_sig{"is_modified($self)", "Check if any field has been modified.", cls};
const py::Signature has_changed_sig{"has_changed($self, field)",
                                    "Check if a specific field has been modified.\n\n"
                                    "Args:\n"
                                    "    field: a name or dotted path.\n\n"
                                    "Returns:\n"
                                    "    True when a tracked path is field, holds it or lies inside it.", cls};
const py::Signature names_sig{"changed_field_names($self)", "Get the names of all changed fields.", cls};
const py::Signature get_changes_sig{"get_changes($self, current_data)",
                                    "Get changes as a dict containing only the modified fields.\n\n"
                                    "Args:\n"
                                    "    current_data: the document's current dict.\n\n"
                                    "Returns:\n"
                                    "    A dict of each tracked path present in current_data (dotted for a nested\n"
                                    "    value, as $set takes it) with its current value.", cls};
const py::Signature rollback_sig{"rollback($self, document)",
                                 "Rollback all changes by restoring original values.\n\n"
                                 "Args:\n"
                                 "    document: the dict whose tracked values get their originals back, each at its\n"
                                 "        path (a nested value alone, its neighbours kept).\n\n"
                                 "Returns:\n"
                                 "    The restored document as a new dict; the tracker is emptied.", cls};
const py::Signature reset_sig{"reset($self)", "Reset the tracker, clearing all change tracking state.", cls};
const py::Signature get_original_sig{"get_original($self, field)",
                                     "Get the original value for a specific field (if tracked).\n\n"
                                     "Args:\n"
                                     "    field: a name or dotted path.\n\n"
                                     "Returns:\n"
                                     "    Its original value (taken from inside the original of a tracked path that\n"
                                     "    holds it), or None.", cls};
const py::Signature all_original_sig{"get_all_original_data($self, current_data)",
                                     "Reconstruct the full original document state.\n\n"
                                     "Args:\n"
                                     "    current_data: the document's current dict.\n\n"
                                     "Returns:\n"
                                     "    A new dict: current_data with each tracked value's original at its path.", cls};
const py::Signature change_count_sig{"change_count($self)", "Get the number of changed fields.", cls};
const py::Signature compare_sig{"compare_field($self, field, current_data)",
                                "Compare a field's current value to its original value.\n\n"
                                "Args:\n"
                                "    field: the field name.\n"
                                "    current_data: the document's current dict.\n\n"
                                "Returns:\n"
                                "    Whether field's current value differs from its original one: the value at\n"
                                "    field's path, or each tracked value inside it; False when none is tracked.", cls};

PyObject* track_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = track_sig.parse(args, n, kw);
    auto t = py::borrow_mut<PyStateTracker>(self);
    auto field = a.extract<std::string>("field");
    BsonValue value = py_to_bson(a.get("original_value"), field);
    check_field_name(field);  // a NUL would end the key early inside the document
    // The moves come last because field is still needed by the conversion and the name check
    // above. If either throws, track is not reached.
    t->track(std::move(field), std::move(value));
    return py::none();
  });
}

PyObject* is_modified_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    is_modified_sig.parse(args, n, kw);
    return py::boolean(!py::borrow<PyStateTracker>(self)->changed.empty());
  });
}

PyObject* has_changed_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = has_changed_sig.parse(args, n, kw);
    auto t = py::borrow<PyStateTracker>(self);
    auto field = a.extract<std::string_view>("field");
    return py::boolean(t->has_changed(field));
  });
}

py::Ref name_list(const std::vector<std::string>& names) {
  // The list starts with empty slots, and each must be filled before the list reaches Python code.
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(names.size())));
  // PyList_SetItem takes over the reference it is given, hence the release(); keeping ownership
  // here too would drop the string twice.
  for (std::size_t i = 0; i < names.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::str(names[i]).release());
  return list;
}

PyObject* names_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    names_sig.parse(args, n, kw);
    return name_list(py::borrow<PyStateTracker>(self)->sorted_names());
  });
}

PyObject* get_changes_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_changes_sig.parse(args, n, kw);
    auto t = py::borrow<PyStateTracker>(self);
    std::string current = dict_arg(a, "current_data");
    BsonValue root{BsonType::document, std::move(current)};
    BsonWriter w;
    // The dotted path is written as one flat key, "address.city", not as a nested document. A
    // tracked path that no longer exists in current_data is left out, so a removed field does not
    // show up here. Keys follow the order of originals.
    for (const auto& [path, original] : t->originals)
      if (auto v = value_at_path(root, path_parts(path))) w.value(path, *v);
    return BsonToPy{}.document(std::move(w).finish());
  });
}

PyObject* rollback_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = rollback_sig.parse(args, n, kw);
    auto t = py::borrow_mut<PyStateTracker>(self);
    std::string restored = t->restored(dict_arg(a, "document"));
    // The Python result is built before the tracker is cleared: if the conversion throws, the
    // originals are still there and the call can be repeated.
    py::Ref out = BsonToPy{}.document(restored);
    t->originals.clear();
    t->changed.clear();
    return out;
  });
}

PyObject* reset_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    reset_sig.parse(args, n, kw);
    auto t = py::borrow_mut<PyStateTracker>(self);
    // Both containers are cleared together, since they must go on naming the same paths.
    t->originals.clear();
    t->changed.clear();
    return py::none();
  });
}

PyObject* get_original_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = get_original_sig.parse(args, n, kw);
    auto t = py::borrow<PyStateTracker>(self);
    auto field = a.extract<std::string_view>("field");
    auto v = t->original_at(field);
    // None covers two cases: no tracked path holds field, or the original that holds it has no
    // such part, as for "address.zip" when the original "address" had only a city.
    if (!v) return py::none();
    return BsonToPy{}.value(v->type, v->payload);
  });
}

PyObject* all_original_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = all_original_sig.parse(args, n, kw);
    auto t = py::borrow<PyStateTracker>(self);
    // The same computation as rollback, but through a shared borrow: the tracker keeps its
    // originals and can be asked again.
    return BsonToPy{}.document(t->restored(dict_arg(a, "current_data")));
  });
}

PyObject* change_count_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    change_count_sig.parse(args, n, kw);
    // Counts tracked paths, not calls: tracking "address.city" and "address.zip" gives 2, and
    // tracking "address" after them brings it down to 1.
    return py::unsigned_integer(py::borrow<PyStateTracker>(self)->changed.size());
  });
}

PyObject* compare_fn(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = compare_sig.parse(args, n, kw);
    auto t = py::borrow<PyStateTracker>(self);
    auto field = a.extract<std::string>("field");
    std::string current = dict_arg(a, "current_data");
    return py::boolean(t->compare(field, current));
  });
}

void append_code_point(std::string& out, unsigned v) {
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // The test is at the end so that zero still yields one digit. Digits come out lowest first and
  // are therefore inserted at the front: 0x1f gives 'f', then '1', so "1f", with no padding.
  do {
    hex.insert(hex.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  out += "\\u{" + hex + "}";
}

// A name as the repr shows it: quoted, with \\ \" \t \r \n \0 and \u{..} for other controls.
void append_name(std::string& out, std::string_view name) {
  out.push_back('"');
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The continue in each case goes on with the next byte of the for loop; default only leaves
    // the switch, so the byte reaches the checks below.
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_code_point(out, c);
      continue;
    }
    // C1 controls (U+0080..U+009F) are two UTF-8 bytes: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
      append_code_point(out, static_cast<unsigned char>(name[i + 1]));
      ++i;
      continue;
    }
    // Other bytes pass unchanged, so the rest of a multi-byte character stays whole and printable
    // non-ASCII names remain readable.
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
}

PyObject* tracker_repr(PyObject* self) {
  return py::entry([&] {
    auto t = py::borrow<PyStateTracker>(self);
    std::string fields = "[";
    bool first = true;
    // The sorted list keeps the repr the same for the same set of paths, whatever order they were
    // tracked in.
    for (const auto& name : t->sorted_names()) {
      if (!first) fields += ", ";
      first = false;
      append_name(fields, name);
    }
    fields += "]";
    return py::str(fill("StateTracker(modified={}, change_count={}, fields={})", !t->changed.empty(),
                        t->changed.size(), fields));
  });
}

// Each entry joins the Python name, the function and its signature. A new method needs all three,
// and the name here should agree with the one that opens the signature's text.
const py::ClassSpec<PyStateTracker> tracker_spec{{
    .name = "StateTracker",
    .doc = "StateTracker()\n--\n\nPython wrapper for the native state tracker\n\n"
           "Tracks changes to document fields using Copy-On-Write semantics.",
    .new_ = py::default_new<PyStateTracker>,
    .methods =
        {
            {"track_change", track_fn, &track_sig},
            {"is_modified", is_modified_fn, &is_modified_sig},
            {"has_changed", has_changed_fn, &has_changed_sig},
            {"changed_field_names", names_fn, &names_sig},
            {"get_changes", get_changes_fn, &get_changes_sig},
            {"rollback", rollback_fn, &rollback_sig},
            {"reset", reset_fn, &reset_sig},
            {"get_original", get_original_fn, &get_original_sig},
            {"get_all_original_data", all_original_fn, &all_original_sig},
            {"change_count", change_count_fn, &change_count_sig},
            {"compare_field", compare_fn, &compare_sig},
        },
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(tracker_repr)}},
}};

}  // namespace

PyTypeObject* state_tracker_class() { return py::type_object<PyStateTracker>(); }

}  // namespace vorka::mongo
