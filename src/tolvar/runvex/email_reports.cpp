// The mail reports: subject, body and attachment, formatted anew on every
// call from the runtime's state at that moment.

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tolvar/datastructures.hpp"
#include "tolvar/errors.hpp"
#include "tolvar/log/utils.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/pytext/format.hpp"
#include "tolvar/runvex/email.hpp"
#include "tolvar/runvex/email_private.hpp"
#include "tolvar/runvex/main.hpp"
#include "tolvar/runvex/utils.hpp"

namespace tolvar::runvex {

namespace {

const std::string& template_text(const Value& value, std::string_view what) {
  if (!value.is_text()) {
    throw TypeError(std::string(what) + " must be a text template, not '" +
                    value.type_name() + "'");
  }
  return value.as_text();
}

// Templates see a single name, runtime, and it is lent, not owned; a positional field such as {0}
// finds no value and ends in an IndexError that the callers deal with.
std::string fill(std::string_view templ, Runtime& runtime) {
  return pytext::format(templ,
                        Dict{{"runtime", Value::borrow(runtime)}});
}

// A report gets its own copy, so editing its sections leaves the defaults alone; html_body
// compares titles with those defaults to find the custom ones.
std::shared_ptr<datastructures::OrderableDict> copy_of_default() {
  return std::make_shared<datastructures::OrderableDict>(
      email::default_content());
}

}  // namespace

// ---- AbstractEmailReport ---------------------------------------------------

AbstractEmailReport::AbstractEmailReport(Runtime& runtime, Value subject,
                                         Value attachment)
    : subject(std::move(subject)),
      attachment(std::move(attachment)),
      runtime_(&runtime) {}

AbstractEmailReport::~AbstractEmailReport() = default;

void AbstractEmailReport::save(const std::filesystem::path& filename) const {
  // Opened before the text is formed: a body that cannot be filled leaves
  // the file there, empty.
  os::Fd fd(
      ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.is_open()) throw_os_error(errno, "open", filename.string());
  // A failed write is the error to report; the owner closes quietly then.
  os::write_all(fd.get(), str(), filename.native());
  // Closed by hand after a good write, because an error that shows up on close would go unseen in
  // the destructor.
  fd.close(filename.native());
}

Value AbstractEmailReport::getattr(std::string_view name) const {
  if (name == "runtime") return Value::borrow(*runtime_);
  if (name == "subject") return subject;
  if (name == "attachment") return attachment;
  return Object::getattr(name);
}

// There is no branch for runtime: whatever Object does with that name, getattr keeps answering
// with runtime_.
void AbstractEmailReport::setattr(std::string_view name, Value value) {
  if (name == "subject") {
    subject = std::move(value);
  } else if (name == "attachment") {
    attachment = std::move(value);
  } else {
    Object::setattr(name, std::move(value));
  }
}

// ---- TextEmailReport -------------------------------------------------------

TextEmailReport::TextEmailReport(
    Runtime& runtime, Value subject,
    std::shared_ptr<datastructures::OrderableDict> contents, Value attachment)
    : AbstractEmailReport(runtime, std::move(subject), std::move(attachment)),
      contents_(contents && !contents->empty() ? std::move(contents)
                                               : copy_of_default()) {}

void TextEmailReport::set_contents(
    std::shared_ptr<datastructures::OrderableDict> contents) {
  // Null is refused because format_content dereferences the table unchecked. An empty table is
  // taken as it is and gives an empty body, whereas the constructor swaps it for the defaults.
  if (!contents) throw ValueError("TextEmailReport contents: null table");
  contents_ = std::move(contents);
}

// Here an IndexError alone is forgiven, and the template goes out unfilled; a TypeError for a
// subject that is no text, or another error in filling, leaves through create_email and stops the
// mail.
std::string TextEmailReport::format_subject() const {
  const std::string& templ = template_text(subject, "TextEmailReport subject");
  try {
    return fill(templ, runtime());
  } catch (const IndexError&) {
    return templ;
  }
}

// Walks the sections in table order and gives each a banner and its text; the two newlines put
// before all but the first leave one blank line between sections.
std::string TextEmailReport::format_content() const {
  std::string body;
  bool first = true;
  for (const auto& [title, text] : *contents_) {
    std::string block;
    // A section that names positional values, a missing results entry or
    // has a stray brace is mailed as written rather than lost; a wrong
    // attribute or kind is a fault of the job file and stops the mail.
    try {
      // template_text throws TypeError for a section that is no text, which no handler here takes,
      // so the handlers can call as_text().
      block = log::utils::banner(title) + "\n" +
              fill(template_text(text, "section '" + title + "'"), runtime());
    } catch (const IndexError&) {
      block = log::utils::banner(title) + "\n" + text.as_text();
    } catch (const ValueError&) {
      block = log::utils::banner(title) + "\n" + text.as_text();
    } catch (const KeyError&) {
      block = log::utils::banner(title) + "\n" + text.as_text();
    }
    if (!first) body += "\n\n";
    body += block;
    first = false;
  }
  return body;
}

Value TextEmailReport::getattr(std::string_view name) const {
  // Hands out the live table, so edits made through it appear in the next body formatted.
  if (name == "contents") return Value(ObjectRef(contents_));
  if (name == "custom_template") return custom_template;
  return AbstractEmailReport::getattr(name);
}

// Contents come in two forms: an OrderableDict object is adopted and stays shared with whoever set
// it, a plain dict is copied into a new table. Section texts are not checked here; a wrong kind
// comes up in format_content.
void TextEmailReport::setattr(std::string_view name, Value value) {
  if (name == "custom_template") {
    custom_template = std::move(value);
  } else if (name == "contents") {
    if (value.is_object()) {
      auto table = std::dynamic_pointer_cast<datastructures::OrderableDict>(
          value.as_object());
      if (!table) {
        throw TypeError(
            "TextEmailReport contents: expected a mapping of "
            "section title to text, got '" +
            value.as_object()->type_name() + "'");
      }
      contents_ = std::move(table);
    } else if (value.is_dict()) {
      // Filled aside and swapped in at the end, so a bad title throws with the old contents still
      // in place.
      auto table = std::make_shared<datastructures::OrderableDict>();
      const Dict& items = value.as_dict();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items.key_at(i).is_text()) {
          throw TypeError(
              "TextEmailReport contents: section titles are texts, "
              "not '" +
              items.key_at(i).type_name() + "'");
        }
        table->set(items.key_at(i).as_text(), items.value_at(i));
      }
      contents_ = std::move(table);
    } else {
      throw TypeError(
          "TextEmailReport contents: expected a mapping of "
          "section title to text, got '" +
          value.type_name() + "'");
    }
  } else {
    AbstractEmailReport::setattr(name, std::move(value));
  }
}

// ---- ExceptionEmailReport --------------------------------------------------

ExceptionEmailReport::ExceptionEmailReport(Runtime& runtime, Value subject,
                                           std::exception_ptr contents,
                                           Value attachment)
    : AbstractEmailReport(runtime, std::move(subject), std::move(attachment)),
      contents(contents ? contents : std::current_exception()) {}

// Catches any std::exception, unlike TextEmailReport, since a subject that cannot be filled must
// not cost the crash mail; a subject that is no text ends in the fixed line too.
std::string ExceptionEmailReport::format_subject() const {
  // The run is broken: whatever the subject names may not exist.
  try {
    return fill(template_text(subject, "ExceptionEmailReport subject"),
                runtime());
  } catch (const std::exception&) {
    return "Tolvar Report - !!! an exception occurred !!!";
  }
}

std::string ExceptionEmailReport::format_content() const {
  // The traceback goes in as a value, not as part of the template, so braces in it are not read as
  // fields.
  return pytext::format(email::kErrorBody,
                        Dict{{"traceback", utils::filter_exception(contents)},
                             {"runtime", Value::borrow(runtime())}});
}

}  // namespace tolvar::runvex
