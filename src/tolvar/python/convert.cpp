// tolvar::Value <-> Python objects, handles to Python objects, and the
// Python proxy of a C++ Object.

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>

#include "tolvar/datastructures.hpp"
#include "tolvar/python/bridge.hpp"

namespace tolvar::python::detail {

namespace {

// Deeper nesting than this is a cycle (a list containing itself) rather
// than data; refuse it instead of overflowing the stack.
constexpr int kMaxDepth = 500;

/// A live Python object seen from C++. Holds a raw reference so that the
/// release happens under the GIL, whichever thread drops the last Value.
class PyObjectHandle final : public Object {
 public:
  // release() hands over the reference without dropping it; the destructor gives it back.
  explicit PyObjectHandle(py::object object)
      : object_(object.release().ptr()) {}
  ~PyObjectHandle() override {
    py::gil_scoped_acquire gil;
    Py_DECREF(object_);
  }
  // A copy would share the single reference, and two destructors would then drop it twice.
  PyObjectHandle(const PyObjectHandle&) = delete;
  PyObjectHandle& operator=(const PyObjectHandle&) = delete;

  // Borrowed: valid while this handle lives. Reading the pointer needs no GIL, using the object
  // does.
  PyObject* get() const { return object_; }

  std::string type_name() const override {
    return protocol([&] { return type_name_of(object_); });
  }
  // The result goes through to_value, so a list attribute arrives as a converted copy, and
  // changing that copy does not change Python's list. An object without a plain counterpart
  // arrives as a handle to the live one.
  Value getattr(std::string_view name) const override {
    return protocol([&] {
      return to_value(
          py::handle(object_).attr(py::str(name.data(), name.size())));
    });
  }
  void setattr(std::string_view name, Value value) override {
    protocol([&] {
      py::setattr(object_, py::str(name.data(), name.size()), to_python(value));
      return 0;
    });
  }
  Value getitem(const Value& key) const override {
    return protocol(
        [&] { return to_value(py::handle(object_)[to_python(key)]); });
  }
  bool truthy() const override {
    return protocol([&] {
      // The answer is -1 when the object's own __bool__ or __len__ raises.
      int truth = PyObject_IsTrue(object_);
      if (truth < 0) throw py::error_already_set();
      return truth != 0;
    });
  }
  std::string str() const override {
    return protocol([&] { return str_of(object_); });
  }
  std::string repr() const override {
    return protocol([&] { return to_utf8(py::repr(object_)); });
  }

 private:
  // The Object contract: a missing attribute is AttributeError, a missing
  // item KeyError or IndexError, a wrong kind TypeError, as for any C++
  // Object; other Python errors stay PythonErrors.
  template <class F>
  static auto protocol(F&& f) -> decltype(f()) {
    // The translation sits inside with_gil because looking into the exception needs the GIL. What
    // is rethrown here reaches with_gil's own catch, which turns it into the C++ form; the tolvar
    // errors thrown here pass that catch untouched.
    return with_gil([&]() -> decltype(f()) {
      try {
        return f();
      } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError))
          throw AttributeError(str_of(e.value()));
        // str() of a KeyError is the repr of its key, quotes included, so the key is taken from
        // args instead: KeyError(1) gives the integer 1, not the text "1". With any other number
        // of args the text has to do.
        if (e.matches(PyExc_KeyError)) {
          py::tuple args = e.value().attr("args");
          if (args.size() == 1) throw KeyError(to_value(args[0]));
          throw KeyError(str_of(e.value()));
        }
        if (e.matches(PyExc_IndexError)) throw IndexError(str_of(e.value()));
        if (e.matches(PyExc_TypeError)) throw TypeError(str_of(e.value()));
        throw;
      }
    });
  }

  PyObject* object_;
};

/// What Python holds of a C++ Object.
struct ObjectProxy {
  // Shared ownership: while Python holds the proxy, the C++ object stays alive. Proxies relies on
  // this for its addresses.
  ObjectRef object;
};

/// What Python holds of a C++ OrderableDict: a mutable mapping over the
/// same object, so a job file adds, removes and reorders entries in place
/// (the mail report's sections) rather than in a converted copy.
struct OrderableDictProxy {
  std::shared_ptr<datastructures::OrderableDict> dict;
};

// Used where a key is stored or an entry moved, so a key that is not a text is a TypeError there.
// Lookups and removals check the type themselves and treat such a key as missing.
std::string mapping_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) {
    throw TypeError("OrderableDict keys are texts, not '" + type_name_of(key) +
                    "'");
  }
  return to_utf8(key);
}

// Python's own KeyError for a key of any kind (KeyError(1), not '1').
[[noreturn]] void raise_key_error(py::handle key) {
  // PyErr_SetObject spreads a tuple into constructor arguments, so the key is wrapped in one more:
  // the key (1, 2) then gives KeyError((1, 2)) and not KeyError(1, 2).
  py::tuple args = py::make_tuple(key);
  PyErr_SetObject(PyExc_KeyError, args.ptr());
  throw py::error_already_set();
}

// The length test keeps "____" out, where the two pairs of underscores have nothing between them;
// "__x__" is the shortest kind that passes.
bool is_dunder(std::string_view name) {
  return name.size() > 4 && name.starts_with("__") && name.ends_with("__");
}

py::list keys_of(const datastructures::OrderableDict& dict) {
  py::list keys;
  for (const auto& item : dict) keys.append(to_python(Value(item.first)));
  return keys;
}

// The mapping protocol and OrderableDict's own reordering calls. Key,
// items and values lists are snapshots, so changing the mapping while
// looping over one of them is safe.
void register_orderable_dict_type(py::module_& scope) {
  using Proxy = OrderableDictProxy;
  py::class_<Proxy> type(scope, "OrderableDict");
  type.def("__getitem__",
           [](const Proxy& self, py::object key) {
             return run_cpp([&] {
               // Raised as a Python error directly, and run_cpp passes error_already_set through
               // as it is, so the key keeps its Python type.
               if (!PyUnicode_Check(key.ptr())) raise_key_error(key);
               return to_python(self.dict->at(to_utf8(key)));
             });
           })
      .def("__setitem__",
           [](Proxy& self, py::object key, py::object value) {
             run_cpp([&] {
               self.dict->set(mapping_key(key), to_value(value));
               return 0;
             });
           })
      .def("__delitem__",
           [](Proxy& self, py::object key) {
             run_cpp([&] {
               if (!PyUnicode_Check(key.ptr())) raise_key_error(key);
               self.dict->erase(to_utf8(key));
               return 0;
             });
           })
      .def("__contains__",
           [](const Proxy& self, py::object key) {
             return run_cpp([&] {
               // The type is tested first because to_utf8 can encode nothing but a str; `1 in d`
               // is thus False rather than an error.
               return PyUnicode_Check(key.ptr()) &&
                      self.dict->contains(to_utf8(key));
             });
           })
      .def("__len__", [](const Proxy& self) { return self.dict->size(); })
      .def("__bool__", [](const Proxy& self) { return !self.dict->empty(); })
      .def("__iter__",
           [](const Proxy& self) {
             return run_cpp([&] { return py::iter(keys_of(*self.dict)); });
           })
      .def("keys",
           [](const Proxy& self) {
             return run_cpp([&] { return keys_of(*self.dict); });
           })
      .def("values",
           [](const Proxy& self) {
             return run_cpp([&] {
               py::list values;
               for (const auto& item : *self.dict)
                 values.append(to_python(item.second));
               return values;
             });
           })
      .def("items",
           [](const Proxy& self) {
             return run_cpp([&] {
               py::list items;
               for (const auto& item : *self.dict) {
                 items.append(py::make_tuple(to_python(Value(item.first)),
                                             to_python(item.second)));
               }
               return items;
             });
           })
      .def(
          "get",
          [](const Proxy& self, py::object key, py::object fallback) {
            return run_cpp([&]() -> py::object {
              // A key that is not a text cannot be present, so it yields the fallback as a missing
              // one does.
              if (PyUnicode_Check(key.ptr())) {
                std::string text = to_utf8(key);
                if (self.dict->contains(text))
                  return to_python(self.dict->at(text));
              }
              return fallback;
            });
          },
          py::arg("key"), py::arg("default") = py::none())
      .def("pop",
           [](Proxy& self, py::object key, py::args fallback) {
             return run_cpp([&]() -> py::object {
               // Taking the default as *args tells pop(key, None), which returns None, from
               // pop(key), which raises KeyError. The count in the message includes the key:
               // pop(k, 1, 2) reports 3.
               if (fallback.size() > 1) {
                 throw TypeError("pop expected at most 2 arguments, got " +
                                 std::to_string(fallback.size() + 1));
               }
               bool present = PyUnicode_Check(key.ptr()) &&
                              self.dict->contains(to_utf8(key));
               if (!present && fallback.size() == 1) return fallback[0];
               if (!present) raise_key_error(key);
               return to_python(self.dict->pop(to_utf8(key)));
             });
           })
      .def(
          "move_to_end",
          [](Proxy& self, py::object key, bool last) {
            run_cpp([&] {
              // The signature follows collections.OrderedDict, where last=False means the front.
              if (last) {
                self.dict->move_to_end(mapping_key(key));
              } else {
                self.dict->move_to_front(mapping_key(key));
              }
              return 0;
            });
          },
          py::arg("key"), py::arg("last") = true)
      .def("move_to_front",
           [](Proxy& self, py::object key) {
             run_cpp([&] {
               self.dict->move_to_front(mapping_key(key));
               return 0;
             });
           })
      .def("move_before",
           [](Proxy& self, py::object key, py::object other) {
             run_cpp([&] {
               self.dict->move_before(mapping_key(key), mapping_key(other));
               return 0;
             });
           })
      .def("move_after",
           [](Proxy& self, py::object key, py::object other) {
             run_cpp([&] {
               self.dict->move_after(mapping_key(key), mapping_key(other));
               return 0;
             });
           })
      .def("insert_before",
           [](Proxy& self, py::object other, py::object key, py::object value) {
             run_cpp([&] {
               self.dict->insert_before(mapping_key(other), mapping_key(key),
                                        to_value(value));
               return 0;
             });
           })
      .def("insert_after",
           [](Proxy& self, py::object other, py::object key, py::object value) {
             run_cpp([&] {
               self.dict->insert_after(mapping_key(other), mapping_key(key),
                                       to_value(value));
               return 0;
             });
           })
      .def(
          "popitem",
          [](Proxy& self, bool last) {
            return run_cpp([&] {
              if (self.dict->empty())
                throw KeyError(Value("dictionary is empty"));
              // A copy, not a reference, because pop() removes the entry the key lives in. The
              // check above makes end() - 1 and begin() valid.
              std::string key = last ? (self.dict->end() - 1)->first
                                     : self.dict->begin()->first;
              Value value = self.dict->pop(key);
              return py::make_tuple(to_python(Value(key)), to_python(value));
            });
          },
          py::arg("last") = true)
      .def("clear", [](Proxy& self) { self.dict->clear(); })
      .def("copy",
           [](const Proxy& self) {
             // The copy has its own entries and order; adding to or reordering one mapping leaves
             // the other as it was.
             return Proxy{
                 std::make_shared<datastructures::OrderableDict>(*self.dict)};
           })
      .def("__repr__", [](const Proxy& self) {
        return run_cpp([&] { return to_python(Value(self.dict->repr())); });
      });
  // The ABC's own mixins give update, setdefault and equality exactly as
  // Python's mappings have them; registering makes isinstance() agree.
  py::object abc =
      py::module_::import("collections.abc").attr("MutableMapping");
  // These functions work through the methods defined above, such as __getitem__, __setitem__ and
  // items. __eq__ compares both sides as plain dicts, so order does not count, and it accepts just
  // Mappings as the other side, which is why the registration below matters to it.
  for (const char* name : {"update", "setdefault", "__eq__"})
    type.attr(name) = abc.attr(name);
  // Python drops the inherited hash by itself when __eq__ is in the class body, not when it is
  // assigned later. Without this line a mutable mapping would be hashable.
  type.attr("__hash__") = py::none();
  abc.attr("register")(type);
}

// The module the proxy classes belong to. Leaked on purpose: the
// interpreter is never finalized.
py::module_& proxy_scope() {
  static py::module_ scope = [] {
    py::module_ made =
        py::reinterpret_steal<py::module_>(PyModule_New("_tolvar"));
    // The static's destructor drops one reference at exit; this second one keeps the module alive
    // beyond that.
    made.inc_ref();
    return made;
  }();
  return scope;
}

// Each class is registered on first use, so a process that never hands
// such an Object to Python never pays for it (the mapping's ABC brings in
// the collections package).
void register_orderable_dict_proxy() {
  static bool registered = false;  // guarded by the GIL
  // pybind11 refuses to register the same C++ type twice, so the class may be made once per
  // process.
  if (registered) return;
  registered = true;
  register_orderable_dict_type(proxy_scope());
}

void register_proxy_type() {
  static bool registered = false;  // guarded by the GIL
  if (registered) return;
  registered = true;
  py::module_& scope = proxy_scope();
  py::class_<ObjectProxy>(scope, "Object")
      .def("__getattr__",
           [](const ObjectProxy& self, const std::string& name) {
             // Python asks __getattr__ after its normal lookup has failed, so the methods defined
             // on this class hide attributes of the same name in the C++ object. An AttributeError
             // from here is what makes hasattr() answer False.
             return run_cpp([&]() -> py::object {
               // Protocol probes (markupsafe's __html__, copy's
               // __deepcopy__) are not the C++ object's attributes.
               if (is_dunder(name)) {
                 throw AttributeError("'" + self.object->type_name() +
                                      "' object has no attribute '" + name +
                                      "'");
               }
               return to_python(self.object->getattr(name));
             });
           })
      .def("__setattr__",
           [](ObjectProxy& self, const std::string& name, py::object value) {
             // Python sends each plain attribute assignment here, so nothing is kept on the proxy:
             // the value goes into the C++ object, where other holders of that object find it.
             run_cpp([&] {
               self.object->setattr(name, to_value(value));
               return 0;
             });
           })
      .def("__getitem__",
           [](const ObjectProxy& self, py::object key) {
             return run_cpp([&] {
               return to_python(self.object->getitem(to_value(key)));
             });
           })
      .def("__str__",
           [](const ObjectProxy& self) {
             return run_cpp(
                 [&] { return to_python(Value(self.object->str())); });
           })
      .def("__repr__",
           [](const ObjectProxy& self) {
             return run_cpp(
                 [&] { return to_python(Value(self.object->repr())); });
           })
      .def("__setitem__",
           [](ObjectProxy& self, py::object key, py::object value) {
             run_cpp([&] {
               self.object->setitem(to_value(key), to_value(value));
               return 0;
             });
           })
      .def("__len__",
           [](const ObjectProxy& self) {
             return run_cpp([&] { return self.object->len(); });
           })
      .def("__call__",
           [](ObjectProxy& self, py::args args, py::kwargs kwargs) {
             return run_cpp([&] {
               // The arguments are converted before the GIL is released and the result after it is
               // back, since both conversions touch Python objects.
               List positional;
               for (py::handle arg : args) positional.push_back(to_value(arg));
               Dict keywords;
               for (auto item : kwargs)
                 keywords.set(to_value(item.first), to_value(item.second));
               Value result;
               {
                 // A call may block for long (a task's wait): other Python
                 // threads go on meanwhile.
                 py::gil_scoped_release nogil;
                 result = self.object->call(positional, keywords);
               }
               return to_python(result);
             });
           })
      .def("__bool__", [](const ObjectProxy& self) {
        return run_cpp([&] { return self.object->truthy(); });
      });
}

// One proxy per live C++ object, so the same object is the same Python
// object (`tolvar.runvex.runtime is runtime`). Values are weak references
// to the proxies; dead ones are dropped as the table grows. Guarded by the
// GIL.
class Proxies {
 public:
  // The key is the object's address. A live proxy owns its object, so that address cannot pass to
  // another object meanwhile. Once the proxy is dead the address may belong to a newcomer, so the
  // stale entry is dropped and a new proxy made.
  py::object get(const ObjectRef& object) {
    auto it = table_.find(object.get());
    if (it != table_.end()) {
      // Gives a borrowed reference, or None once the proxy is gone, hence the test for both null
      // and None.
      PyObject* alive = PyWeakref_GetObject(it->second);
      if (alive && alive != Py_None) return py::reinterpret_borrow<py::object>(alive);
      Py_DECREF(it->second);
      table_.erase(it);
    }
    py::object proxy = py::cast(ObjectProxy{object});
    // The new weak reference belongs to the table, which releases it when the entry is erased. If
    // none can be made, the proxy is still returned, just not remembered, and the error is cleared
    // so that it does not surface in a later call.
    if (PyObject* ref = PyWeakref_NewRef(proxy.ptr(), nullptr)) {
      table_.emplace(object.get(), ref);
      if (table_.size() > limit_) purge();
    } else {
      PyErr_Clear();
    }
    return proxy;
  }

 private:
  void purge() {
    for (auto it = table_.begin(); it != table_.end();) {
      PyObject* alive = PyWeakref_GetObject(it->second);
      if (alive && alive != Py_None) {
        ++it;
        continue;
      }
      Py_DECREF(it->second);
      it = table_.erase(it);
    }
    // Doubling keeps purges rare compared with insertions. The 65th entry sets off the first one;
    // if 50 proxies are alive then, the next comes past 100, and if 10 are, past 64 again.
    limit_ = std::max<std::size_t>(64, 2 * table_.size());
  }

  // The keys do not own their objects, while each value is an owned reference to a weakref object.
  std::unordered_map<const Object*, PyObject*> table_;
  std::size_t limit_ = 64;
};

Proxies& proxies() {
  static auto* table = new Proxies();  // the interpreter is never finalized
  return *table;
}

py::object to_python_at(const Value& value, int depth);

py::object to_python_list(const List& items, int depth) {
  // The list is created at full size with empty slots, and the loop fills every one before the
  // list is handed on.
  py::list list(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    list[i] = to_python_at(items[i], depth + 1);
  }
  return list;
}

py::object to_python_at(const Value& value, int depth) {
  // The outermost value has depth 0, so an item at depth 500 still passes and one at 501 is
  // refused.
  if (depth > kMaxDepth) {
    throw ValueError("value nested deeper than " + std::to_string(kMaxDepth) +
                     " levels cannot be passed to Python");
  }
  switch (value.kind()) {
    case Value::Kind::null:
      return py::none();
    case Value::Kind::boolean:
      return py::bool_(value.as_bool());
    case Value::Kind::integer:
      return py::reinterpret_steal<py::object>(
          PyLong_FromLongLong(value.as_int()));
    case Value::Kind::floating:
      return py::float_(value.as_float());
    case Value::Kind::text: {
      const std::string& text = value.as_text();
      // surrogateescape: bytes that are not UTF-8 (a path) survive the
      // round trip instead of failing.
      PyObject* str = PyUnicode_DecodeUTF8(
          text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
      if (!str) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(str);
    }
    case Value::Kind::list:
      return to_python_list(value.as_list(), depth);
    case Value::Kind::dict: {
      const Dict& items = value.as_dict();
      py::dict dict;
      for (std::size_t i = 0; i < items.size(); ++i) {
        py::object key = to_python_at(items.key_at(i), depth + 1);
        py::object item = to_python_at(items.value_at(i), depth + 1);
        // The dict takes its own references, so `key` and `item` can drop theirs. A key that
        // Python cannot hash, such as one converted from a tolvar list, fails here with Python's
        // TypeError.
        if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) != 0) {
          throw py::error_already_set();
        }
      }
      return dict;
    }
    case Value::Kind::object: {
      // A handle is unwrapped first, so a Python object that passed through C++ comes back as the
      // very same object and not as a proxy around its handle.
      if (PyObject* object = python_object(value)) {
        return py::reinterpret_borrow<py::object>(object);
      }
      // Tested before the general case because an OrderableDict is an Object as well. Each
      // conversion makes a new proxy, so two of them for one dict are not identical in Python,
      // though both change that dict.
      if (auto dict = std::dynamic_pointer_cast<datastructures::OrderableDict>(
              value.as_object())) {
        register_orderable_dict_proxy();
        return py::cast(OrderableDictProxy{std::move(dict)});
      }
      // The class must exist before the cast in Proxies::get can build an instance of it.
      register_proxy_type();
      return proxies().get(value.as_object());
    }
  }
  return py::none();
}

Value to_value_at(py::handle object, int depth) {
  if (depth > kMaxDepth) {
    throw ValueError("Python value nested deeper than " +
                     std::to_string(kMaxDepth) + " levels (a cycle?)");
  }
  PyObject* o = object.ptr();
  if (o == Py_None) return Value();
  // Must come before the integer test: Python's bool is a subclass of int, so True would otherwise
  // arrive as 1.
  if (PyBool_Check(o)) return Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(o, &overflow);
    // 2**63 - 1 still fits, while 2**63 sets the flag and is refused rather than cut short.
    if (overflow != 0) {
      throw ValueError("Python int " + to_utf8(py::repr(object)) +
                       " does not fit in a 64-bit integer");
    }
    // -1 is both a valid number and the error return; the indicator tells which it is.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return Value(number);
  }
  if (PyFloat_Check(o)) return Value(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return Value(to_utf8(object));
  // Tuples become lists as well, so a tuple sent to C++ and back returns as a list. Sets and
  // generators match none of these tests and end up as handles.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    List items;
    py::sequence sequence = py::reinterpret_borrow<py::sequence>(object);
    items.reserve(sequence.size());
    for (py::handle item : sequence)
      items.push_back(to_value_at(item, depth + 1));
    return Value(std::move(items));
  }
  // Subclasses such as collections.OrderedDict match too and are copied like a plain dict.
  if (PyDict_Check(o)) {
    Dict dict;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next lends key and item without new references; that is enough, as each is converted
    // within its round.
    while (PyDict_Next(o, &position, &key, &item)) {
      dict.set(to_value_at(key, depth + 1), to_value_at(item, depth + 1));
    }
    return Value(std::move(dict));
  }
  // The proxy is taken off, so C++ gets back the same object it once passed out. While the class
  // is not registered yet, isinstance simply answers false.
  if (py::isinstance<ObjectProxy>(object)) {
    return Value(object.cast<const ObjectProxy&>().object);
  }
  if (py::isinstance<OrderableDictProxy>(object)) {
    return Value(ObjectRef(object.cast<const OrderableDictProxy&>().dict));
  }
  // Whatever has no plain counterpart stays a live Python object behind a handle with its own
  // reference, so C++ sees its later changes.
  return Value(ObjectRef(std::make_shared<PyObjectHandle>(
      py::reinterpret_borrow<py::object>(object))));
}

}  // namespace

py::object to_python(const Value& value) { return to_python_at(value, 0); }

Value to_value(py::handle object) { return to_value_at(object, 0); }

// Each argument starts its own depth count at 0, so the tuple does not count as a level.
py::tuple to_python_args(const List& args) {
  py::tuple tuple(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) tuple[i] = to_python(args[i]);
  return tuple;
}

// Keys are converted like other values and not checked here; Python itself rejects a call whose
// keyword names are not strings.
py::dict to_python_dict(const Dict& kwargs) {
  py::dict dict;
  for (std::size_t i = 0; i < kwargs.size(); ++i) {
    dict[to_python(kwargs.key_at(i))] = to_python(kwargs.value_at(i));
  }
  return dict;
}

// The result is borrowed and lasts as long as the handle inside `value`. A proxied C++ object
// gives nullptr too, because the test is for our own handle class.
PyObject* python_object(const Value& value) {
  if (!value.is_object()) return nullptr;
  auto* handle = dynamic_cast<const PyObjectHandle*>(value.as_object().get());
  return handle ? handle->get() : nullptr;
}

// The counterpart of the decoding in to_python_at: a stray byte 0xFF becomes U+DCFF in Python and
// is turned back into 0xFF here, where strict encoding would fail.
std::string to_utf8(py::handle text) {
  PyObject* bytes =
      PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape");
  if (!bytes) throw py::error_already_set();
  // The length is passed along, so text with a NUL inside is kept whole.
  std::string out(PyBytes_AS_STRING(bytes),
                  static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

std::string str_of(py::handle object) { return to_utf8(py::str(object)); }

std::string type_name_of(py::handle object) {
  // The bare class name, without its module: "OrderedDict", not "collections.OrderedDict".
  return to_utf8(py::type::handle_of(object).attr("__name__"));
}

Value call_python(py::handle callable, const List& args, const Dict& kwargs) {
  // Both conversions are finished before the call, so an argument that cannot be converted fails
  // before any of the callable's code has run.
  py::tuple positional = to_python_args(args);
  py::dict keywords = to_python_dict(kwargs);
  PyObject* result =
      PyObject_Call(callable.ptr(), positional.ptr(), keywords.ptr());
  // A null result means the callable raised. The exception carries that error to the caller's
  // with_gil or protocol, which turns it into a C++ one.
  if (!result) throw py::error_already_set();
  return to_value(py::reinterpret_steal<py::object>(result));
}

}  // namespace tolvar::python::detail
