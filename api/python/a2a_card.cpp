// api/python/a2a_card.cpp: the AgentCard class.
#include "api/python/a2a.hpp"
#include "core/py_json.hpp"
#include "core/py/cls.hpp"
#include "core/py/convert.hpp"

#include <cxxabi.h>

namespace vorka::api {
namespace {

// Sets only the two required fields; description, version, skills and capabilities keep the
// defaults of the record. The type is passed on to make_instance so that a Python subclass gets an
// instance of itself.
PyObject* card_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&] {
    static const py::Signature sig{"__new__(name, url)", "", "AgentCard"};
    auto a = sig.parse_tuple(args, kwargs);
    PyAgentCard c;
    c.card.name = a.extract<std::string>("name");
    c.card.url = a.extract<std::string>("url");
    return py::make_instance<PyAgentCard>(type, std::move(c));
  });
}

// A setter's value, converted with the argument name the error names.
template <class T>
T setter_value(PyObject* value, const char* argument) {
  // CPython calls a setter with a null value for "del card.description", so this test has to come
  // before the conversion.
  if (!value) throw Error(ErrorKind::attribute, "can't delete attribute");
  try {
    return py::extract<T>(value);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // Called inside the handler because it needs the exception that is being handled. It must not
    // return, as the function has no value to give on this path.
    py::Args::rethrow_for(argument);
  }
}

PyObject* card_name(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyAgentCard>(self)->card.name); });
}
PyObject* card_url(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<PyAgentCard>(self)->card.url); });
}

// Gives None until a description has been set, which keeps an unset one apart from an empty
// string.
PyObject* card_description(PyObject* self, void*) {
  return py::entry([&] {
    auto c = py::borrow<PyAgentCard>(self);
    return c->card.description ? py::str(*c->card.description) : py::none();
  });
}
// The value is converted before the card is borrowed for writing, so a failed conversion leaves
// the old description in place and the card is not claimed while Python objects are examined.
// Errors name the argument "desc", not the attribute name.
int card_set_description(PyObject* self, PyObject* value, void*) {
  return py::entry_status([&] {
    auto text = setter_value<std::string>(value, "desc");
    py::borrow_mut<PyAgentCard>(self)->card.description = std::move(text);
  });
}

PyObject* card_version(PyObject* self, void*) {
  return py::entry([&] {
    auto c = py::borrow<PyAgentCard>(self);
    return c->card.version ? py::str(*c->card.version) : py::none();
  });
}
// Works as card_set_description does: convert first, then claim the card and store.
int card_set_version(PyObject* self, PyObject* value, void*) {
  return py::entry_status([&] {
    auto text = setter_value<std::string>(value, "version");
    py::borrow_mut<PyAgentCard>(self)->card.version = std::move(text);
  });
}

PyObject* card_streaming(PyObject* self, void*) {
  return py::entry([&] { return py::boolean(py::borrow<PyAgentCard>(self)->card.capabilities.streaming); });
}
// Accepts only a real bool, not any truthy object: card.streaming = 1 is a type error and leaves
// the flag as it was. It makes its own null test because it does not go through setter_value.
int card_set_streaming(PyObject* self, PyObject* value, void*) {
  return py::entry_status([&] {
    if (!value) throw Error(ErrorKind::attribute, "can't delete attribute");
    if (!PyBool_Check(value)) {
      try {
        // Thrown and caught on the spot so that rethrow_for can add the argument name "enabled".
        // This path must end in an exception, or the line after the block would store False for a
        // value that is no bool.
        py::conversion_error(value, "PyBool");
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        py::Args::rethrow_for("enabled");
      }
    }
    // True and False are single objects in CPython, so once the type is known, comparing pointers
    // is enough.
    py::borrow_mut<PyAgentCard>(self)->card.capabilities.streaming = value == Py_True;
  });
}

const py::Signature add_skill_sig{"add_skill($self, id, name, description)",
                                  "Add a skill\n\n"
                                  "Args:\n"
                                  "    id: the skill's id.\n"
                                  "    name: its name.\n"
                                  "    description: what it does.",
                                  "AgentCard"};
// The skill is complete before the card is borrowed, so a bad third argument adds nothing. Ids are
// not compared: adding "qa" twice leaves two entries, in call order.
PyObject* card_add_skill(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    auto a = add_skill_sig.parse(args, n, kw);
    a2a::AgentSkill skill;
    skill.id = a.extract<std::string>("id");
    skill.name = a.extract<std::string>("name");
    skill.description = a.extract<std::string>("description");
    py::borrow_mut<PyAgentCard>(self)->card.skills.push_back(std::move(skill));
    return py::none();
  });
}

const py::Signature to_dict_sig{"to_dict($self)", "Convert to dict", "AgentCard"};
PyObject* card_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    // Parsed only to reject unexpected arguments; the result is not needed.
    to_dict_sig.parse(args, n, kw);
    // The card becomes a JSON value first and Python objects second. The result is built anew on
    // each call, so editing the dict does not change the card.
    return py_json::to_python(a2a::card_to_json(py::borrow<PyAgentCard>(self)->card));
  });
}

const py::Signature to_json_sig{"to_json($self)", "Convert to JSON string", "AgentCard"};
// Inside this namespace the plain name card_to_json means this method entry. The native converters
// must be called with the a2a:: prefix, as here and in card_to_dict.
PyObject* card_to_json(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return py::entry([&] {
    to_json_sig.parse(args, n, kw);
    return py::str(a2a::card_to_json_text(py::borrow<PyAgentCard>(self)->card));
  });
}

PyObject* card_repr(PyObject* self) {
  return py::entry([&] {
    auto c = py::borrow<PyAgentCard>(self);
    return py::str(vorka::fill("AgentCard(name={}, url={})", c->card.name, c->card.url));
  });
}

// name and url have no setter, so they are fixed at construction; description, version and
// streaming can be changed afterwards. The designated initializers have to stay in the order in
// which the fields are declared.
const py::ClassSpec<PyAgentCard> card_spec{{
    .name = "AgentCard",
    .doc = "AgentCard(name, url)\n--\n\n"
           "Agent card builder and container\n\n"
           "Args:\n"
           "    name: the agent's name.\n"
           "    url: where the agent is served.\n\n"
           "# Example\n"
           "```python\n"
           "card = AgentCard(\"helper\", \"http://localhost:8000\")\n"
           "card.description = \"Answers questions\"\n"
           "card.add_skill(\"qa\", \"Questions\", \"Answers questions about the docs\")\n"
           "card.streaming = True\n"
           "```",
    .new_ = card_new,
    .methods =
        {
            {"add_skill", card_add_skill, &add_skill_sig},
            {"to_dict", card_to_dict, &to_dict_sig},
            {"to_json", card_to_json, &to_json_sig},
        },
    .getset = {{"name", card_name, nullptr, "Get the agent name"},
               {"url", card_url, nullptr, "Get the agent URL"},
               {"description", card_description, card_set_description, "Get/set description"},
               {"version", card_version, card_set_version, "Get/set version"},
               {"streaming", card_streaming, card_set_streaming, "Get/set streaming capability"}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(card_repr)}},
}};

}  // namespace

PyTypeObject* agent_card_type() { return py::type_object<PyAgentCard>(); }

}  // namespace vorka::api
