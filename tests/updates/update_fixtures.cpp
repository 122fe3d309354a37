/*
 * Builds the update tests' material on disk and in memory. Key pairs and signatures come from
 * running the minisign program through the shell, and a command that exits non-zero throws.
 * Packages are gzip tar archives written by libarchive into a memory buffer. The versions tree
 * starts with 0.3.0 and a current link to it. Doubles stand in for the transport, the exec and the
 * sleeper; the sleeper moves a manual clock and stops the task after a set number of sleeps.
 * settings_for ties the tree, the transport and the exec recorder into one updater configuration.
 */
#include "update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"

namespace pellcove::test {
namespace fs = std::filesystem;

namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// Single quotes keep spaces in the temporary paths together as one shell word.
std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

// The script prints the version only when its first argument is --version.
std::string program_script(const std::string& version) {
  return "#!/bin/sh\n[ \"$1\" = --version ] && echo " + version + "\n";
}

}  // namespace

// -G makes a pair, and -W leaves the secret key without a password, so no prompt stops the test.
MinisignKeys::MinisignKeys() {
  run("minisign -G -W -p " + quote(dir_.path() / "key.pub") + " -s " + quote(dir_.path() / "key.sec") +
      " > /dev/null");
}

// The whole public-key file is encoded, comment line included, not just the key line.
std::string MinisignKeys::public_key_base64() const {
  return base64_encode(read_text(dir_.path() / "key.pub"));
}

// Each call overwrites the same message and signature files, so calls on one key pair must not
// overlap. -l is added only for a legacy signature, and the trusted comment is passed
// single-quoted.
std::string MinisignKeys::sign(const std::string& bytes, bool legacy, const std::string& trusted_comment) const {
  const fs::path message = dir_.write("message", bytes);
  const fs::path signature = dir_.path() / "message.minisig";
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(dir_.path() / "key.sec") + " -m " +
      quote(message) + " -x " + quote(signature) + " -t '" + trusted_comment + "' > /dev/null");
  return read_text(signature);
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  // The archive must fit in an 8 << 20 = 8,388,608-byte buffer. used counts the bytes written, and
  // the string is cut to that length at the end.
  std::string out(std::size_t{8} << 20, '\0');
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  if (archive_write_open_memory(writer, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open_memory");
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    archive_entry_set_perm(entry, item.mode);
    switch (item.type) {
      case TarEntry::Type::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
        break;
      case TarEntry::Type::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.data.c_str());
        break;
      // A hard link is written as a regular entry that names its existing path. It has no size set
      // and no data written.
      case TarEntry::Type::hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.data.c_str());
        break;
      case TarEntry::Type::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(writer, entry);
    // Only regular files carry data after their header; folders, links and fifos have none.
    if (item.type == TarEntry::Type::file) archive_write_data(writer, item.data.data(), item.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

// The names start with "./" as an archive made from inside a folder would show them.
// latest-notes.txt is a symlink pointing at notes.txt in its own folder.
std::vector<TarEntry> program_tree(const std::string& reported_version) {
  using Type = TarEntry::Type;
  return {
      {"./", Type::folder, "", 0755},
      {"./bin/", Type::folder, "", 0755},
      {"./bin/pellcove-desktop", Type::file, program_script(reported_version), 0755},
      {"./share/pellcove-desktop/", Type::folder, "", 0755},
      {"./share/pellcove-desktop/notes.txt", Type::file, "release " + reported_version + "\n", 0644},
      {"./share/pellcove-desktop/latest-notes.txt", Type::symlink, "notes.txt", 0777},
  };
}

std::string program_package(const std::string& reported_version) {
  return make_tar_gz(program_tree(reported_version));
}

VersionsTree::VersionsTree() {
  dir.write("data/pellcove-desktop/versions/0.3.0/bin/pellcove-desktop", program_script("0.3.0"));
  // owner_all makes the script executable by its owner only.
  fs::permissions(running_program(), fs::perms::owner_all);
  // The link text is the relative name "0.3.0", which current() returns as it stands.
  fs::create_directory_symlink("0.3.0", root() / "current");
}

std::vector<std::string> VersionsTree::names() const {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(root())) out.push_back(entry.path().filename().string());
  // Sorted, because the directory iterator's order is unspecified.
  std::sort(out.begin(), out.end());
  return out;
}

std::string VersionsTree::current() const { return fs::read_symlink(root() / "current").string(); }

void MemoryTransport::serve(std::string url, std::string body, std::uint16_t status) {
  std::lock_guard lock(mutex_);
  replies_[std::move(url)] = HttpResponse{status, std::move(body), "application/octet-stream"};
}

// Every URL is logged before lookup, including non-GET and unknown ones, which both answer 404. A
// reply longer than max_body_bytes fails with the stored reply's status.
HttpResult MemoryTransport::send(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  requested_.push_back(request.url);
  auto found = replies_.find(request.url);
  if (request.method != "GET" || found == replies_.end()) return HttpResponse{404, "not found", "text/plain"};
  if (request.max_body_bytes && found->second.body.size() > *request.max_body_bytes)
    return fail(TransportError{"too long", found->second.status, {}});
  return found->second;
}

std::vector<std::string> MemoryTransport::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

ExecProgram ExecRecorder::seam() {
  // The lambda holds its own copies of both shared pointers, so the returned function keeps the
  // vector and mutex alive even after the recorder is gone.
  return [mutex = mutex_, calls = calls_](const fs::path& program, const std::vector<std::string>& arguments) {
    std::lock_guard lock(*mutex);
    calls->push_back({program, arguments});
    return Result<void>();
  };
}

std::vector<ExecRecord> ExecRecorder::calls() const {
  std::lock_guard lock(*mutex_);
  return *calls_;
}

bool ClockSleeper::sleep_for(std::chrono::seconds duration) {
  // The check happens before the decrement: with 1 left, the first call sees 1, moves the clock
  // and returns true. The second call sees 0 and returns false.
  if (sleeps_left_-- == 0) return false;
  clock_->advance(duration);
  return true;
}

UpdaterSettings settings_for(const VersionsTree& tree, const std::string& public_key,
                             std::shared_ptr<HttpTransport> transport, ExecRecorder& exec) {
  // The fields are positional: public key, running version "0.3.0", platform, data home, running
  // program, arguments, transport, then the exec seam.
  return UpdaterSettings{public_key,          "0.3.0",   "linux-x86_64",       tree.data_home(),
                         tree.running_program(), {"--flag"}, std::move(transport), exec.seam()};
}

Snapshot snapshot(const fs::path& folder) {
  Snapshot out;
  // A folder that does not exist gives an empty snapshot rather than an iterator error.
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    // lstat describes a link itself, not what it points at, so a re-pointed link shows up through
    // its text below.
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                        std::to_string(st.st_ino);
    if (entry.is_symlink()) state += " -> " + fs::read_symlink(entry.path()).string();
    // Keys are relative to the folder, so snapshots of the same tree taken at two times compare
    // entry by entry.
    out[entry.path().lexically_relative(folder).string()] = state;
  }
  return out;
}

std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  // The only platform key is "linux-x86_64", matching the platform settings_for gives the updater.
  return nlohmann::json{{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2026-12-01T12:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

}  // namespace pellcove::test
