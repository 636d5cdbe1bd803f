// Jinja2 rendering. jinja2 is imported by the first render only: it costs
// ~94 ms and a bigger process to fork.

#include <string>
#include <vector>

#include "tolvar/pytext.hpp"
#include "tolvar/python/bridge.hpp"

namespace tolvar::python {

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Output goes to the sink in pieces of about this size: Jinja2 yields many
// tiny strings, and a write per string would be wasteful.
constexpr std::size_t kChunkSize = 64 * 1024;

py::object load_template(const TemplateRequest& request) {
  if (request.search_path.empty()) {
    throw ValueError("template '" + request.name +
                     "': no template directories given");
  }
  py::module_ jinja2 = py::module_::import("jinja2");
  py::list loaders;
  for (const std::filesystem::path& directory : request.search_path) {
    loaders.append(jinja2.attr("FileSystemLoader")(
        detail::to_python(Value(directory.string()))));
  }
  py::object loader = loaders.size() == 1
                          ? py::object(loaders[0])
                          : jinja2.attr("ChoiceLoader")(loaders);
  py::object environment = jinja2.attr("Environment")(
      "loader"_a = loader, "autoescape"_a = request.autoescape,
      "trim_blocks"_a = request.trim_blocks,
      "lstrip_blocks"_a = request.lstrip_blocks);
  py::object filters = environment.attr("filters");
  for (const auto& [name, filter] : request.filters) {
    filters[py::str(name)] = py::cpp_function(
        [filter = filter](py::object value) {
          return detail::run_cpp([&] {
            return detail::to_python(filter(detail::to_value(value)));
          });
        },
        py::name(name.c_str()));
  }
  return environment.attr("get_template")(
      detail::to_python(Value(request.name)));
}

// "file:line: " of the innermost template frame. Jinja2 rewrites its
// tracebacks so that template code shows as frames of the template file;
// those are the frames whose file lies in a search directory.
std::string template_location(const TemplateRequest& request,
                              py::error_already_set& e) {
  try {
    py::module_ posixpath = py::module_::import("posixpath");
    std::vector<std::string> prefixes;
    for (const std::filesystem::path& directory : request.search_path) {
      // Jinja2 names a template file by normpath(directory/name).
      std::string prefix = detail::to_utf8(posixpath.attr("normpath")(
          detail::to_python(Value(directory.string()))));
      if (!prefix.ends_with('/')) prefix += '/';
      prefixes.push_back(prefix);
    }
    std::string file;
    long line = 0;
    for (py::object tb = e.trace(); tb && !tb.is_none();
         tb = tb.attr("tb_next")) {
      std::string filename = detail::to_utf8(
          tb.attr("tb_frame").attr("f_code").attr("co_filename"));
      for (const std::string& prefix : prefixes) {
        if (filename.starts_with(prefix)) {
          file = filename;
          line = tb.attr("tb_lineno").cast<long>();
        }
      }
    }
    // A syntax error found while loading has no frames, but knows its place.
    const py::object& value = e.value();
    if (file.empty() && py::hasattr(value, "filename") &&
        py::hasattr(value, "lineno")) {
      py::object filename = value.attr("filename");
      py::object lineno = value.attr("lineno");
      if (py::isinstance<py::str>(filename) &&
          py::isinstance<py::int_>(lineno)) {
        file = detail::to_utf8(filename);
        line = lineno.cast<long>();
      }
    }
    return file.empty() ? std::string()
                        : file + ":" + std::to_string(line) + ": ";
  } catch (py::error_already_set&) {
    return {};
  }
}

std::string not_found_text(const TemplateRequest& request,
                           const std::string& name) {
  std::string text = "template " + pytext::str_repr(name) + " not found in ";
  for (std::size_t i = 0; i < request.search_path.size(); ++i) {
    if (i > 0) text += ", ";
    text += request.search_path[i].string();
  }
  return text;
}

// Errors of the template say where in the template they are.
template <class F>
void with_template_errors(const TemplateRequest& request, F&& f) {
  detail::with_gil([&] {
    try {
      f();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception) || e.matches(PyExc_ImportError)) throw;
      std::string location = template_location(request, e);
      std::string missing;
      const py::object& value = e.value();
      if (detail::type_name_of(value) == "TemplateNotFound" &&
          py::hasattr(value, "name")) {
        py::object name = value.attr("name");
        if (py::isinstance<py::str>(name))
          missing = not_found_text(request, detail::to_utf8(name));
      }
      try {
        detail::throw_cpp(e);
      } catch (const PythonError& error) {
        std::string message =
            missing.empty() ? std::string(error.what()) : missing;
        throw PythonError(error.kind(), location + message, error.traceback());
      }
    }
  });
}

}  // namespace

std::string render_template(const TemplateRequest& request) {
  std::string text;
  with_template_errors(request, [&] {
    py::object loaded = load_template(request);
    text = detail::to_utf8(
        loaded.attr("render")(detail::to_python_dict(request.context)));
  });
  return text;
}

void render_template_to(const TemplateRequest& request,
                        const std::function<void(std::string_view)>& sink) {
  with_template_errors(request, [&] {
    py::object loaded = load_template(request);
    py::object chunks =
        loaded.attr("generate")(detail::to_python_dict(request.context));
    std::string buffer;
    auto flush = [&] {
      if (buffer.empty()) return;
      {
        // The sink writes to a file or a socket and may block.
        py::gil_scoped_release nogil;
        sink(buffer);
      }
      buffer.clear();
    };
    for (py::handle chunk : chunks) {
      buffer += detail::to_utf8(chunk);
      if (buffer.size() >= kChunkSize) flush();
    }
    flush();
  });
}

}  // namespace tolvar::python
