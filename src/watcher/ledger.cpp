#include "watcher/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/fd.hpp"
#include "core/json_record.hpp"
#include "core/regular_file.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "watcher/file_io.hpp"

namespace pellcove {

namespace {

using json = nlohmann::json;

constexpr std::size_t kChunk = std::size_t{256} << 10;
// The bytes of one entry of "sent.json" as the program writes it, a little
// under: 64 digits, a time of 35 characters, quotes, colon and comma.
constexpr std::uint64_t kEntryBytes = 96;

bool is_absent(int error) { return error == ENOENT || error == ENOTDIR; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// ---- Reading -------------------------------------------------------------

// The bytes of a file, or of memory, a buffer at a time. Remembers whether a
// NUL byte went by: the JSON reader takes one for the end of its input.
class ByteSource {
 public:
  explicit ByteSource(int fd) : fd_(fd), buffer_(new char[kChunk]) {}
  explicit ByteSource(std::string_view bytes) : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {
    saw_nul_ = std::memchr(pos_, '\0', bytes.size()) != nullptr;
  }

  // Whether the input is used up; reads the next buffer when the last one is.
  bool at_end() { return pos_ == end_ && !refill(); }
  char peek() const { return *pos_; }
  void advance() { ++pos_; }
  // The bytes left in the current buffer, which the caller then takes.
  std::string_view take_buffered() {
    std::string_view out(pos_, static_cast<std::size_t>(end_ - pos_));
    pos_ = end_;
    return out;
  }
  // Whether the input begins with a UTF-8 byte-order mark, which the JSON
  // reader would skip without a word.
  bool starts_with_bom() {
    if (at_end()) return false;
    if (end_ - pos_ < 3 && fd_ >= 0) {
      // A first read shorter than three bytes: keep reading into the same buffer.
      while (end_ - pos_ < 3) {
        auto got = read_some(fd_, const_cast<char*>(end_), kChunk - static_cast<std::size_t>(end_ - pos_));
        if (!got) {
          error_ = got.error();
          break;
        }
        if (*got == 0) break;
        note_nul(end_, *got);
        end_ += *got;
      }
    }
    return end_ - pos_ >= 3 && static_cast<unsigned char>(pos_[0]) == 0xEF &&
           static_cast<unsigned char>(pos_[1]) == 0xBB && static_cast<unsigned char>(pos_[2]) == 0xBF;
  }
  bool saw_nul() const { return saw_nul_; }
  int error() const { return error_; }

 private:
  bool refill() {
    if (fd_ < 0 || error_ != 0) return false;
    auto got = read_some(fd_, buffer_.get(), kChunk);
    if (!got) {
      error_ = got.error();
      return false;
    }
    pos_ = buffer_.get();
    end_ = pos_ + *got;
    note_nul(pos_, *got);
    return *got > 0;
  }
  void note_nul(const char* from, std::size_t count) {
    if (!saw_nul_ && std::memchr(from, '\0', count) != nullptr) saw_nul_ = true;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  bool saw_nul_ = false;
  int error_ = 0;
};

// The input iterator the JSON reader walks a ByteSource with.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  SourceIterator() = default;  // the end
  explicit SourceIterator(ByteSource& source) : source_(&source) {}

  char operator*() const { return source_->peek(); }
  SourceIterator& operator++() {
    source_->advance();
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    source_->advance();
    return before;
  }
  bool operator==(const SourceIterator& other) const { return ended() == other.ended(); }

 private:
  bool ended() const { return source_ == nullptr || source_->at_end(); }
  ByteSource* source_ = nullptr;
};

// The value types of nlohmann's SAX events, for the handlers below.
struct SaxTypes {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;
};

// The events of "sent.json": {"sent":{digest:time,...}} with any other root
// member skipped whole, or the positional form [{digest:time,...}]. Each
// entry goes to the sink as it is read.
class LedgerEvents : public SaxTypes {
 public:
  explicit LedgerEvents(const LedgerEntrySink& sink) : sink_(sink) {}

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return refuse("binary values are not JSON"); }
  bool string(string_t& value) {
    if (in_entries()) {
      sink_(key_, value);
      return true;
    }
    return scalar();
  }
  bool key(string_t& value) {
    if (in_entries()) {
      key_.swap(value);
    } else if (depth_ == 1) {
      member_is_sent_ = value == "sent";
    }
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    return refuse("invalid JSON at byte " + std::to_string(position) + ": " + ex.what());
  }

  const std::string& error() const { return error_; }
  // Whether what was read is a ledger, once the reader accepted the input.
  bool complete() const { return saw_sent_; }

 private:
  bool in_entries() const { return entries_depth_ != 0 && depth_ == entries_depth_; }

  bool refuse(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // A root member's value or a root element begins (`opens`: a container
  // does, `object`: an object).
  bool root_value(bool opens, bool object) {
    if (positional_ ? elements_++ > 0 : !member_is_sent_) {
      if (positional_) return refuse("array has more elements than the record has fields");
      if (opens) skip_depth_ = depth_ + 1;  // an ignored member, skipped whole
      return true;
    }
    if (saw_sent_) return refuse("duplicate field `sent`");
    if (!object) return refuse("field `sent`: expected an object");
    saw_sent_ = true;
    entries_depth_ = depth_ + 1;
    return true;
  }

  bool scalar() {
    if (skip_depth_ != 0) return true;
    if (depth_ == 0) return refuse("expected an object or an array");
    if (in_entries()) return refuse("field `sent`: expected a string");
    return root_value(false, false);
  }

  bool open(bool object) {
    if (depth_ >= kMaxJsonDepth) return refuse("JSON nested deeper than the limit");
    if (skip_depth_ == 0) {
      if (depth_ == 0) {
        positional_ = !object;
      } else if (in_entries()) {
        return refuse("field `sent`: expected a string");
      } else if (!root_value(true, object)) {
        return false;
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (depth_ == skip_depth_) skip_depth_ = 0;
    if (depth_ == entries_depth_) entries_depth_ = 0;
    --depth_;
    return true;
  }

  const LedgerEntrySink& sink_;
  std::string key_;
  std::string error_;
  int depth_ = 0;
  int entries_depth_ = 0;  // the depth inside "sent"'s object, while in it
  int skip_depth_ = 0;     // the depth inside a skipped member, while in it
  bool positional_ = false;
  bool member_is_sent_ = false;
  bool saw_sent_ = false;
  std::size_t elements_ = 0;
};

enum class ReadOutcome { ledger, invalid, unreadable };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::ledger;
  std::string error;
  int errno_value = 0;
};

ReadResult read_ledger_source(ByteSource& source, const LedgerEntrySink& sink) {
  // nlohmann skips a byte-order mark without a word; we refuse it.
  if (source.starts_with_bom()) return {ReadOutcome::invalid, "byte-order mark before the JSON value"};
  if (source.error() != 0) return {ReadOutcome::unreadable, {}, source.error()};
  LedgerEvents events(sink);
  bool ok = false;
  try {
    // strict = true: only white space may follow the value.
    ok = json::sax_parse(SourceIterator(source), SourceIterator(), &events, json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return {ReadOutcome::invalid, ex.what()};
  }
  if (source.error() != 0) return {ReadOutcome::unreadable, {}, source.error()};
  // The reader ends its input at a NUL byte and would accept whatever
  // follows; no JSON text holds one raw.
  if (source.saw_nul()) return {ReadOutcome::invalid, "NUL byte in the file"};
  if (!ok) return {ReadOutcome::invalid, events.error().empty() ? "invalid JSON" : events.error()};
  if (!events.complete()) return {ReadOutcome::invalid, "missing field `sent`"};
  return {};
}

// One journal line: [digest, time].
class JournalLineEvents : public SaxTypes {
 public:
  std::string digest, entered_at;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(number_integer_t) { return false; }
  bool number_unsigned(number_unsigned_t) { return false; }
  bool number_float(number_float_t, const string_t&) { return false; }
  bool binary(binary_t&) { return false; }
  bool string(string_t& value) {
    if (!opened_ || strings_ == 2) return false;
    (strings_++ == 0 ? digest : entered_at).swap(value);
    return true;
  }
  bool key(string_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) {
    if (opened_) return false;
    opened_ = true;
    return true;
  }
  bool end_array() { return strings_ == 2; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool opened_ = false;
  int strings_ = 0;
};

// Reads one whole journal line as strictly as "sent.json": a NUL byte or a
// byte-order mark makes it a line that cannot be read, not a shorter or
// different entry.
std::optional<JournalLineEvents> parse_journal_line(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) return std::nullopt;
  if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF &&
      static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
    return std::nullopt;
  }
  JournalLineEvents events;
  try {
    if (!json::sax_parse(line.begin(), line.end(), &events, json::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return events;
}

// Calls `on_entry(line, digest, time)` for each whole journal line that
// reads as an entry (`line` counts every whole line); gives the bytes of
// the whole lines (anything after the last line break is torn), or the
// errno of a read that failed.
Result<std::pair<std::uint64_t, std::uint32_t>, int> read_journal_lines(
    int fd, const std::function<void(std::uint32_t, std::string&, std::string&)>& on_entry) {
  ByteSource source(fd);
  std::string partial;
  std::uint64_t whole = 0;
  std::uint32_t lines = 0;
  while (!source.at_end()) {
    std::string_view chunk = source.take_buffered();
    for (auto line_end = chunk.find('\n'); line_end != std::string_view::npos; line_end = chunk.find('\n')) {
      std::string_view line = chunk.substr(0, line_end);
      if (!partial.empty()) {
        partial.append(line);
        line = partial;
      }
      whole += line.size() + 1;
      if (auto entry = parse_journal_line(line)) on_entry(lines, entry->digest, entry->entered_at);
      ++lines;
      partial.clear();
      chunk.remove_prefix(line_end + 1);
    }
    partial.append(chunk);
  }
  if (source.error() != 0) return fail(source.error());
  return std::pair{whole, lines};
}

// One journal line: a compact JSON array [digest, time], whose escapes keep
// any line break out of it.
std::string journal_line(const std::string& digest, const std::string& entered_at) {
  return json::array({digest, entered_at}).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---- Keeping ---------------------------------------------------------------

// The digests as they are held: sorted for a binary search, each once, and
// without much room to spare (the array is sized from the file beforehand).
std::vector<DigestBytes> sorted_once(std::vector<DigestBytes> digests) {
  std::sort(digests.begin(), digests.end());
  digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
  if (digests.capacity() > digests.size() + digests.size() / 8) digests.shrink_to_fit();
  return digests;
}

// ---- Writing -------------------------------------------------------------

// Appends `text` as a JSON string as the JSON writer writes it: text that
// needs no escape (plain printable ASCII, as digests and times are) as it
// is, anything else through the writer itself.
void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Writes a new "sent.json" through a buffer into its temporary file.
class LedgerWriter {
 public:
  explicit LedgerWriter(int fd) : fd_(fd) {
    buffer_.reserve(kChunk + 1024);
    buffer_ = "{\"sent\":{";
  }
  bool entry(std::string_view digest, std::string_view entered_at) {
    if (!first_) buffer_ += ',';
    first_ = false;
    append_json_string(buffer_, digest);
    buffer_ += ':';
    append_json_string(buffer_, entered_at);
    return buffer_.size() < kChunk || flush();
  }
  bool finish() {
    buffer_ += "}}";
    return flush();
  }
  bool flush() {
    if (!ok_) return false;
    ok_ = write_all(fd_, buffer_).ok();
    buffer_.clear();
    return ok_;
  }

 private:
  int fd_;
  std::string buffer_;
  bool first_ = true;
  bool ok_ = true;
};

Result<void, int> write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// The identity of what is at `path` now: absent, or the file's; nothing
// when that cannot be told.
std::optional<FileStamp> stamp_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileStamp::of(st);
  if (is_absent(errno)) return FileStamp{};
  return std::nullopt;
}

std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileStamp::of(st);
}

// Opens the file at `path` when it is still the one that was read as
// `read`; when another stands there, what was read is no longer in step.
std::optional<OpenedFile> open_as_read(const std::filesystem::path& path, const FileStamp& read,
                                       bool& in_step) {
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  const auto identity = stamp_of_fd(opened->fd.get());
  if (!identity || !(*identity == read)) {
    in_step = false;
    return std::nullopt;
  }
  return std::move(*opened);
}

// The value of each lower-case hexadecimal digit; 16 for any other byte.
constexpr std::array<std::uint8_t, 256> kHexValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(16);
  for (std::size_t i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 6; ++i) values['a' + i] = static_cast<std::uint8_t>(10 + i);
  return values;
}();

}  // namespace

std::optional<DigestBytes> digest_bytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  DigestBytes out{};
  std::uint8_t invalid = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t high = kHexValues[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t low = kHexValues[static_cast<unsigned char>(hex[2 * i + 1])];
    invalid |= (high | low) & 16;
    out[i] = static_cast<std::uint8_t>(high << 4 | (low & 15));
  }
  if (invalid != 0) return std::nullopt;
  return out;
}

Result<void> read_ledger_bytes(std::string_view bytes, const LedgerEntrySink& sink) {
  ByteSource source(bytes);
  auto read = read_ledger_source(source, sink);
  if (read.outcome != ReadOutcome::ledger) return fail(read.error);
  return {};
}

Result<Ledger> parse_ledger(std::string_view bytes) {
  Ledger ledger;
  auto read = read_ledger_bytes(bytes, [&](std::string& digest, std::string& entered_at) {
    ledger.sent.insert_or_assign(std::move(digest), std::move(entered_at));  // a repeated key: the later wins
  });
  if (!read) return fail(read.error());
  return ledger;
}

std::string serialize_ledger(const Ledger& ledger) {
  json entries = json::object();
  for (const auto& [digest, entered] : ledger.sent) entries[digest] = entered;
  json root = json::object();
  root["sent"] = std::move(entries);
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

LoadedLedger load_ledger(const std::filesystem::path& app_dir) {
  LoadedLedger loaded;
  const auto put = [&](std::string& digest, std::string& entered_at) {
    loaded.ledger.sent.insert_or_assign(std::move(digest), std::move(entered_at));
  };
  auto file = open_regular_file(app_dir / kLedgerFileName);
  // No such file, or no such folder to hold one: there is no ledger yet.
  if (!file && is_absent(file.error())) {
    loaded.status = LedgerStatus::missing;
  } else if (!file) {
    return {{}, LedgerStatus::unreadable};
  } else {
    ByteSource source(file->fd.get());
    const auto read = read_ledger_source(source, put);
    if (read.outcome == ReadOutcome::unreadable) return {{}, LedgerStatus::unreadable};
    loaded.status = read.outcome == ReadOutcome::ledger ? LedgerStatus::loaded : LedgerStatus::invalid;
    if (loaded.status == LedgerStatus::invalid) loaded.ledger.sent.clear();
  }
  auto journal = open_regular_file(app_dir / kLedgerJournalName);
  if (!journal && is_absent(journal.error())) return loaded;
  if (!journal) return {{}, LedgerStatus::unreadable};
  auto lines = read_journal_lines(journal->fd.get(), [&](std::uint32_t, std::string& digest, std::string& at) {
    put(digest, at);
  });
  if (!lines) return {{}, LedgerStatus::unreadable};
  loaded.journal_exists = true;
  loaded.journal_size = lines->first;
  return loaded;
}

// ---- The scanner's ledger --------------------------------------------------

FileStamp FileStamp::of(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileStamp::operator==(const FileStamp& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return device == other.device && inode == other.inode && size == other.size &&
         same_time(modified, other.modified) && same_time(changed, other.changed);
}

std::size_t SentLedger::DigestHash::operator()(const DigestBytes& d) const {
  // A digest is already evenly spread: its first bytes make the hash.
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

SentLedger::SentLedger(std::filesystem::path app_dir, FoldPolicy policy, LedgerStepHook step)
    : app_dir_(std::move(app_dir)), policy_(policy), step_(std::move(step)) {}

void SentLedger::pass_step(LedgerStep step) const {
  if (step_) step_(step);
}

LedgerStatus SentLedger::refresh() {
  const auto file_now = stamp_at(app_dir_ / kLedgerFileName);
  if (!file_in_step_ || !file_now || !(*file_now == file_id_)) read_file();
  const auto journal_path = app_dir_ / kLedgerJournalName;
  const auto journal_now = stamp_at(journal_path);
  if (!journal_in_step_ || !journal_now || !(*journal_now == journal_id_)) {
    auto journal = open_regular_file(journal_path);
    if (!journal && is_absent(journal.error())) {
      forget_journal();
      journal_readable_ = true;
      journal_in_step_ = true;
    } else if (!journal) {
      forget_journal();
      journal_readable_ = false;  // looked at again next time
    } else {
      read_journal(journal->fd.get(), !start_checked_);
    }
  }
  start_checked_ = true;
  return status();
}

bool SentLedger::journal_left_behind() {
  if (start_checked_) return false;
  struct stat st {};
  const bool found = ::stat((app_dir_ / kLedgerJournalName).c_str(), &st) == 0 || !is_absent(errno);
  // When one is found, the read that follows notes it as found at start.
  if (!found) start_checked_ = true;
  return found;
}

void SentLedger::read_file() {
  file_in_step_ = false;
  file_digests_ = {};
  auto file = open_regular_file(app_dir_ / kLedgerFileName);
  if (!file) {
    file_status_ = is_absent(file.error()) ? LedgerStatus::missing : LedgerStatus::unreadable;
    file_id_ = {};
    // An unreadable file is tried again at every look; a missing one is
    // in step until something appears.
    file_in_step_ = file_status_ == LedgerStatus::missing;
    return;
  }
  const auto identity = stamp_of_fd(file->fd.get());
  if (!identity) {
    file_status_ = LedgerStatus::unreadable;
    return;
  }
  std::vector<DigestBytes> digests;
  // Sized from the file at once (an entry with its time takes about a
  // hundred bytes): growing step by step would touch every page twice.
  digests.reserve(static_cast<std::size_t>(file->size / kEntryBytes) + 16);
  ByteSource source(file->fd.get());
  const auto read = read_ledger_source(source, [&](std::string& digest, std::string&) {
    if (auto bytes = digest_bytes(digest)) digests.push_back(*bytes);
  });
  pass_step(LedgerStep::read_file);
  if (read.outcome == ReadOutcome::unreadable) {
    file_status_ = LedgerStatus::unreadable;
    return;
  }
  file_id_ = *identity;
  file_in_step_ = true;
  if (read.outcome == ReadOutcome::invalid) {
    file_status_ = LedgerStatus::invalid;
    return;
  }
  file_digests_ = sorted_once(std::move(digests));
  file_status_ = LedgerStatus::loaded;
}

void SentLedger::forget_journal() {
  journal_ = {};
  journal_other_keys_ = {};
  journal_id_ = {};
  journal_size_ = 0;
  journal_lines_ = 0;
  journal_in_step_ = false;
}

void SentLedger::read_journal(int fd, bool found) {
  forget_journal();
  const auto identity = stamp_of_fd(fd);
  auto lines = identity ? read_journal_lines(fd, [&](std::uint32_t line, std::string& digest, std::string&) {
    if (auto bytes = digest_bytes(digest)) {
      journal_.insert_or_assign(*bytes, line);
    } else {
      journal_other_keys_.insert_or_assign(digest, line);
    }
  })
                        : fail(EIO);
  pass_step(LedgerStep::read_journal);
  if (!lines) {
    forget_journal();
    journal_readable_ = false;
    return;
  }
  journal_readable_ = true;
  journal_id_ = *identity;
  journal_size_ = lines->first;
  journal_lines_ = lines->second;
  journal_in_step_ = true;
  if (found) found_at_start_ = true;
}

LedgerStatus SentLedger::status() const {
  return journal_readable_ ? file_status_ : LedgerStatus::unreadable;
}

bool SentLedger::usable() const { return status() != LedgerStatus::unreadable; }

bool SentLedger::holds(std::string_view digest) const {
  const auto bytes = digest_bytes(digest);
  if (!bytes) return false;
  return std::binary_search(file_digests_.begin(), file_digests_.end(), *bytes) || journal_.contains(*bytes) ||
         this_run_.contains(*bytes);
}

std::size_t SentLedger::size() const {
  std::size_t count = file_digests_.size();
  for (const auto& [digest, line] : journal_) {
    if (!std::binary_search(file_digests_.begin(), file_digests_.end(), digest)) ++count;
  }
  return count;
}

std::size_t SentLedger::held_bytes() const {
  // A node of the hash tables: the entry, the link and the allocator's head.
  constexpr std::size_t kNode = 64;
  return file_digests_.capacity() * sizeof(DigestBytes) +
         (journal_.bucket_count() + this_run_.bucket_count()) * sizeof(void*) +
         (journal_.size() + this_run_.size()) * kNode +
         (journal_other_keys_.size() + unrecorded_.size()) * 2 * kNode;
}

bool SentLedger::enter(const std::string& digest, const std::string& entered_at) {
  if (auto bytes = digest_bytes(digest)) this_run_.insert(*bytes);
  if (!usable()) return false;
  const auto unrecorded = [&] {
    unrecorded_.insert_or_assign(digest, entered_at);
    return false;
  };
  std::error_code ec;
  std::filesystem::create_directories(app_dir_, ec);
  if (ec) return unrecorded();
  const auto path = app_dir_ / kLedgerJournalName;
  const Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  const int fd = file.get();
  if (fd < 0) return unrecorded();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return unrecorded();
  const bool created = !journal_id_.exists;
  if (journal_in_step_ && created && st.st_size == 0) {
    journal_id_ = FileStamp::of(st);  // made just now: nothing in it to read
  } else if (!journal_in_step_ || !(FileStamp::of(st) == journal_id_)) {
    // Changed since it was read (or made just now): read what it holds
    // before writing after it.
    read_journal(fd, false);
    if (!journal_readable_) return unrecorded();
  }
  // A torn line from an append that never finished: cut it off.
  if (static_cast<std::uint64_t>(st.st_size) > journal_size_ &&
      ::ftruncate(fd, static_cast<off_t>(journal_size_)) != 0) {
    return unrecorded();
  }
  const std::string line = journal_line(digest, entered_at);
  if (!write_all_at(fd, line, journal_size_) || ::fdatasync(fd) != 0) {
    journal_in_step_ = false;
    return unrecorded();
  }
  // A new journal's name must survive a crash too.
  if (created && !sync_folder(app_dir_)) {
    journal_in_step_ = false;
    return unrecorded();
  }
  const auto identity = stamp_of_fd(fd);
  if (identity) journal_id_ = *identity;
  journal_in_step_ = identity.has_value();
  journal_size_ += line.size();
  if (auto bytes = digest_bytes(digest)) {
    journal_.insert_or_assign(*bytes, journal_lines_);
  } else {
    journal_other_keys_.insert_or_assign(digest, journal_lines_);
  }
  ++journal_lines_;
  unrecorded_.erase(digest);
  pass_step(LedgerStep::appended);
  return true;
}

bool SentLedger::fold_due() const {
  if (!usable()) return false;
  if (!unrecorded_.empty()) return true;
  if (!journal_id_.exists) return false;
  if (found_at_start_) return true;
  const auto file_size = file_id_.exists ? static_cast<std::uint64_t>(file_id_.size) : 0;
  return journal_size_ >= std::max(policy_.least_bytes, file_size / std::max<std::uint64_t>(policy_.share, 1));
}

bool SentLedger::fold() {
  // What is held must be what is folded: read again whatever changed.
  if (refresh() == LedgerStatus::unreadable) return false;
  pass_step(LedgerStep::folding);
  std::error_code ec;
  std::filesystem::create_directories(app_dir_, ec);
  if (ec) return false;
  const auto file_path = app_dir_ / kLedgerFileName;
  const auto journal_path = app_dir_ / kLedgerJournalName;

  // Open both before anything is written, and make sure they are what was read.
  std::optional<OpenedFile> old_file;
  if (file_status_ == LedgerStatus::loaded && !(old_file = open_as_read(file_path, file_id_, file_in_step_))) {
    return false;
  }
  std::optional<OpenedFile> journal;
  if (journal_id_.exists && !(journal = open_as_read(journal_path, journal_id_, journal_in_step_))) return false;

  if (file_status_ == LedgerStatus::invalid) {
    const auto set_aside = move_to_free_name(file_path, app_dir_, kSetAsideLedgerName);
    if (!set_aside && set_aside.error() != ENOENT) return false;
    file_status_ = LedgerStatus::missing;
    file_id_ = {};
    pass_step(LedgerStep::set_aside);
  }

  // From here on what is held is rebuilt from what is written; a fold that
  // fails leaves it to be read again.
  file_in_step_ = false;
  std::vector<DigestBytes> written;
  written.reserve(file_digests_.size() + journal_.size() + unrecorded_.size());
  file_digests_ = {};
  const auto note = [&](std::string_view digest) {
    if (auto bytes = digest_bytes(digest)) written.push_back(*bytes);
  };
  const auto newer_elsewhere = [&](const std::string& digest) {
    if (unrecorded_.contains(digest)) return true;
    if (auto bytes = digest_bytes(digest)) return journal_.contains(*bytes);
    return journal_other_keys_.contains(digest);
  };

  const auto temp_path = temporary_path_for(file_path);
  Fd temp(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!temp) return false;
  LedgerWriter writer(temp.get());
  bool ok = true;
  if (old_file) {
    ByteSource source(old_file->fd.get());
    const auto read = read_ledger_source(source, [&](std::string& digest, std::string& entered_at) {
      if (!ok || newer_elsewhere(digest)) return;
      note(digest);
      ok = writer.entry(digest, entered_at);
    });
    if (read.outcome != ReadOutcome::ledger) return false;
  }
  if (!ok || !writer.flush()) return false;
  pass_step(LedgerStep::writing);
  if (journal) {
    // Each key once, from its last line: the later entry wins.
    const auto lines = read_journal_lines(journal->fd.get(), [&](std::uint32_t line, std::string& digest,
                                                                 std::string& entered_at) {
      if (!ok || unrecorded_.contains(digest)) return;
      const auto bytes = digest_bytes(digest);
      if (bytes) {
        const auto it = journal_.find(*bytes);
        if (it != journal_.end() && it->second != line) return;
      } else {
        const auto it = journal_other_keys_.find(digest);
        if (it != journal_other_keys_.end() && it->second != line) return;
      }
      note(digest);
      ok = writer.entry(digest, entered_at);
    });
    if (!lines) return false;
  }
  for (const auto& [digest, entered_at] : unrecorded_) {
    if (!ok) break;
    note(digest);
    ok = writer.entry(digest, entered_at);
  }
  if (!ok || !writer.finish() || ::fsync(temp.get()) != 0) return false;
  if (::rename(temp_path.c_str(), file_path.c_str()) != 0) return false;
  // Taken after the rename, which counts as a change of the file.
  const auto identity = stamp_of_fd(temp.get());
  if (!temp.close()) return false;
  (void)sync_folder(app_dir_);
  file_status_ = LedgerStatus::loaded;
  unrecorded_.clear();
  file_digests_ = sorted_once(std::move(written));
  if (identity) file_id_ = *identity;
  file_in_step_ = identity.has_value();
  pass_step(LedgerStep::replaced);

  if (journal_id_.exists) {
    // Only now that the replacement is on disk may its entries leave the journal.
    if (::unlink(journal_path.c_str()) != 0 && errno != ENOENT) return true;
    (void)sync_folder(app_dir_);
    forget_journal();
    journal_in_step_ = true;
    pass_step(LedgerStep::journal_emptied);
  }
  found_at_start_ = false;
  return true;
}

}  // namespace pellcove
