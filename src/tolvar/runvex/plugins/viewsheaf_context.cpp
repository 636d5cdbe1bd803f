/*
 * Answers the page template's look-ups into the result tree and the task logs. TreeView serves
 * keys from one shared tree and wraps nested mappings as they are reached; LogSlices holds log
 * entries by fullid and opens a file only when its item is asked for. A read checks the entry,
 * resolves its path against the run directory, reads the byte range, checks the encoding and then
 * normalises newlines. An exception on that way becomes a warning and a placeholder text in
 * getitem, whereas a direct call of read lets it through.
 */
#include "tolvar/runvex/plugins/viewsheaf_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "tolvar/errors.hpp"
#include "tolvar/log/logging.hpp"
#include "tolvar/os/fd.hpp"
#include "tolvar/os/path.hpp"
#include "tolvar/pytext.hpp"
#include "tolvar/pytext/str.hpp"
#include "tolvar/pytext/utf8.hpp"

namespace tolvar::runvex::plugins::detail {

namespace {

log::Logger& logger() {
  static log::Logger& instance =
      log::get_logger("tolvar.runvex.plugins.viewsheaf");
  return instance;
}

// A path that does not resolve cannot be opened either: say so.
std::string real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, hence the free once it is copied
  // into a string.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw_os_error(errno, "open", path);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Compares text only, so both paths must already be resolved. The character after the prefix must
// be a slash: "/runs/job1" holds "/runs/job1/a.log" but not "/runs/job10/a.log". The directory is
// not within itself.
bool is_within(const std::string& path, const std::string& directory) {
  // The root already ends in the slash, so the separator test below would look one character too
  // far and turn down "/tmp".
  if (directory == "/") return true;
  return path.size() > directory.size() && path.starts_with(directory) &&
         path[directory.size()] == '/';
}

std::int64_t whole_number(const Dict& logs, const char* key) {
  const Value* value = logs.find(key);
  if (value == nullptr) {
    throw ValueError(std::string("the log entry has no '") + key + "'");
  }
  // read_range relies on this: a negative begin would be an invalid file offset, and a negative
  // size would turn into a huge length when cast.
  if (!value->is_int() || value->as_int() < 0) {
    throw ValueError(std::string("the log entry's '") + key +
                     "' is not a whole number >= 0: " + value->repr());
  }
  return value->as_int();
}

std::string read_range(const std::string& path, std::int64_t begin,
                       std::int64_t size) {
  // Non-blocking, so a named pipe in the run directory cannot stall the
  // page; only regular files are read.
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.is_open()) throw_os_error(errno, "open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno, "fstat", path);
  if (S_ISDIR(st.st_mode)) throw_os_error(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode)) {
    throw ValueError("the log file " + pytext::str_repr(path) +
                     " is not a regular file");
  }
  // The entry's size is a claim; the file's end bounds what is held.
  std::int64_t available = std::max<std::int64_t>(0, st.st_size - begin);
  // With a file of 100 bytes, begin 80 and size 50 give a buffer of 20 bytes; begin 120 gives an
  // empty one, and the loop below is not entered.
  std::string data(
      static_cast<std::size_t>(std::min<std::int64_t>(size, available)), '\0');
  std::size_t done = 0;
  // pread may return less than asked for, so `done` moves both the place in the buffer and the
  // file offset until the buffer is full.
  while (done < data.size()) {
    ssize_t got =
        ::pread(fd.get(), data.data() + done, data.size() - done,
                static_cast<off_t>(begin + static_cast<std::int64_t>(done)));
    if (got < 0) {
      // A signal interrupted the call before any byte was read; the same range is asked for again.
      if (errno == EINTR) continue;
      throw_os_error(errno, "read", path);
    }
    // The file has become shorter since fstat; what was read so far is kept, and the resize below
    // cuts off the unused zero bytes.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  data.resize(done);
  return data;
}

}  // namespace

std::shared_ptr<TreeView> TreeView::of(std::shared_ptr<const Value> root) {
  if (!root->is_dict()) {
    throw TypeError("the result tree must be a mapping, not " +
                    root->type_name());
  }
  // Taken before `root` is moved from; the pointer stays good because the view's shared_ptr goes
  // on owning the same tree.
  const Dict* node = &root->as_dict();
  return std::make_shared<TreeView>(std::move(root), node);
}

// A mapping of plain values (a summary, extras, metadata, a log entry) is
// small: the template gets it whole, as a real mapping, so its look-ups of
// absent keys stay inside Python instead of raising through C++.
namespace {

// Looks one level deep, and an empty mapping counts as flat.
bool is_flat(const Dict& node) {
  for (const Value& value : node.values()) {
    if (value.is_list() || value.is_dict() || value.is_object()) return false;
  }
  return true;
}

}  // namespace

// Flat mappings and plain values are handed over as they are. Another mapping becomes a view that
// shares root_, so its bare pointer into the tree cannot outlive the tree. A list is rebuilt at
// each look-up, with its items passed through this method again, which also covers lists inside
// lists.
Value TreeView::view(const Value& child) const {
  if (child.is_dict()) {
    if (is_flat(child.as_dict())) return child;
    return Value(std::make_shared<TreeView>(root_, &child.as_dict()));
  }
  if (child.is_list()) {
    List items;
    items.reserve(child.as_list().size());
    for (const Value& item : child.as_list()) items.push_back(view(item));
    return Value(std::move(items));
  }
  return child;
}

// A missing key raises AttributeError here and KeyError in getitem, the errors Python code expects
// from the two kinds of access.
Value TreeView::getattr(std::string_view name) const {
  if (const Value* child = node_->find(name)) return view(*child);
  throw AttributeError("'" + type_name() + "' object has no attribute '" +
                       std::string(name) + "'");
}

Value TreeView::getitem(const Value& key) const {
  if (const Value* child = node_->find(key)) return view(*child);
  throw KeyError(key);
}

std::string TreeView::str() const { return Value(*node_).str(); }

LogSlices::LogSlices(std::string run_directory)
    : run_directory_(std::move(run_directory)) {}

void LogSlices::add(const std::string& fullid, Value logs) {
  entries_.insert_or_assign(fullid, std::move(logs));
}

std::string LogSlices::read(const Value& logs) const {
  if (!logs.is_dict()) {
    throw ValueError("the log entry is not a mapping: " + logs.repr());
  }
  const Dict& entry = logs.as_dict();
  const Value* file = entry.find("file");
  if (file == nullptr || !file->is_text() || file->as_text().empty()) {
    throw ValueError("the log entry has no file name");
  }
  // Both numbers are checked before any path is resolved, so a malformed entry fails without
  // touching the file system.
  const std::int64_t begin = whole_number(entry, "begin");
  const std::int64_t size = whole_number(entry, "size");

  const std::string path = os::path::join(run_directory_, file->as_text());
  // Checked on the resolved path, so neither ".." nor a link leads out;
  // resolved once per file, since every section of a task shares one.
  if (real_run_directory_.empty())
    real_run_directory_ = real_path(run_directory_);
  // Cached under the joined, unresolved path. When real_path throws, nothing is stored, and the
  // next section with the same file tries again.
  auto resolved = resolved_.find(path);
  if (resolved == resolved_.end()) {
    resolved = resolved_.emplace(path, real_path(path)).first;
  }
  if (!is_within(resolved->second, real_run_directory_)) {
    throw ValueError("the log file " + pytext::str_repr(path) +
                     " is outside the run directory " +
                     pytext::str_repr(run_directory_));
  }
  std::string data = read_range(path, begin, size);
  // `start` counts from the beginning of the slice, so `begin` is added to name the byte in the
  // file: start 10 in a slice from 4096 is reported as byte 4106. A slice that cuts a multi-byte
  // character in two fails here as well.
  if (std::optional<pytext::InvalidUtf8> bad =
          pytext::find_invalid_utf8(data)) {
    throw UnicodeDecodeError(
        "the log file " + pytext::str_repr(path) +
        " is not UTF-8 text at byte " +
        std::to_string(static_cast<std::int64_t>(bad->start) + begin));
  }
  // Done after the encoding check, because dropping "\r" bytes earlier would shift the reported
  // position.
  return pytext::universal_newlines(std::move(data));
}

Value LogSlices::getitem(const Value& key) const {
  // A key that is not text ends as a KeyError too, just like an unknown fullid.
  auto found = key.is_text() ? entries_.find(key.as_text()) : entries_.end();
  if (found == entries_.end()) throw KeyError(key);
  std::string data;
  // Caught per slice, so one unreadable log does not end the rendering of the whole page. The text
  // is not kept: asking for the same fullid again reads the file again.
  try {
    data = read(found->second);
  } catch (const std::exception& error) {
    logger().warning("Cannot show the log of section " + found->first + ": " +
                     error.what());
    data = std::string("[log not available: ") + error.what() + "]";
  }
  // Must come before the next line, which moves `data` away. A placeholder of one line gets a
  // height of 28.
  std::int64_t height = slice_height(data);
  return Value(Dict{{"data", std::move(data)}, {"height", height}});
}

// Three newlines give (3 + 2) * 14 = 70, and empty text still gives 28.
std::int64_t slice_height(std::string_view data) {
  auto lines = std::count(data.begin(), data.end(), '\n');
  return (static_cast<std::int64_t>(lines) + 2) * 14;
}

}  // namespace tolvar::runvex::plugins::detail
