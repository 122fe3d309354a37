#include "updates/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "core/fd.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "updates/package.hpp"
#include "updates/semver.hpp"

namespace pellcove {
namespace fs = std::filesystem;

namespace {

const std::string kEntryName = std::string(kAppIdentifier) + ".desktop";

// The names the program's icon takes in each size folder of the theme; the
// menu is given these and uninstalling removes these, and nothing else of a
// theme the user shares with every other program.
bool is_program_icon(const std::string& name) {
  static const std::string png = std::string(kAppIdentifier) + ".png";
  static const std::string svg = std::string(kAppIdentifier) + ".svg";
  return name == png || name == svg;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The package is what the install rules lay out and nothing else. A tree
// that holds any other entry is not an unpacked package as it came (a prefix
// such as /usr or ~/.local, or a folder the package was unpacked into beside
// its own tarball or other files), and copying all of it would take what is
// not ours into the versions tree.
Result<void> check_is_package(const fs::path& tree) {
  const auto files = package_files();
  std::set<fs::path> folders;
  for (const auto file : files) {
    for (fs::path folder = fs::path(file).parent_path(); !folder.empty(); folder = folder.parent_path())
      folders.insert(folder);
  }
  std::error_code error;
  fs::recursive_directory_iterator walk(tree, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const auto type = walk->symlink_status(error).type();
    if (error) break;
    const fs::path inner = walk->path().lexically_relative(tree);
    const bool listed = type == fs::file_type::directory
                            ? folders.contains(inner)
                            : type == fs::file_type::regular &&
                                  std::ranges::find(files, inner.string()) != files.end();
    if (!listed)
      return fail(tree.string() + " holds " + inner.string() +
                  ", which is not part of the package: unpack the package into a folder of its own");
  }
  if (error) return fail("cannot read " + tree.string() + ": " + error.message());
  return {};
}

Result<void> copy_file(const fs::path& from, const fs::path& to, mode_t mode) {
  const Fd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return os_failure("cannot read " + from.string());
  Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!target) return os_failure("cannot write " + to.string());
  if (auto copied = copy_all(source.get(), target.get()); !copied)
    return fail("cannot copy " + from.string() + ": " + copied.error().text);
  if (!target.close()) return os_failure("cannot write " + to.string());
  return {};
}

// Copies the package's folders and files (no set-id bits, nothing writable
// by others); the package has nothing else.
Result<void> copy_tree(const fs::path& tree, const fs::path& staging) {
  std::error_code error;
  fs::recursive_directory_iterator walk(tree, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::path& from = walk->path();
    const fs::path to = staging / from.lexically_relative(tree);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return os_failure("cannot read " + from.string());
    const mode_t mode = st.st_mode & 0755;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), mode | 0700) != 0) return os_failure("cannot make " + to.string());
    } else if (S_ISREG(st.st_mode)) {
      if (auto copied = copy_file(from, to, mode); !copied) return copied;
    } else {
      return fail(from.string() + " is neither a file nor a folder");
    }
  }
  if (error) return fail("cannot read " + tree.string() + ": " + error.message());
  return {};
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// Writes `bytes` to `target` unless it holds them already; true when written.
Result<bool> write_if_different(const fs::path& target, const std::string& bytes) {
  if (read_small_file(target) == bytes) return false;
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return fail("cannot make " + target.parent_path().string() + ": " + error.message());
  if (auto written = write_file_atomic(target, bytes); !written)
    return fail("cannot write " + target.string() + ": " + written.error().text);
  return true;
}

// The package's desktop entry, starting the program through `current`, so
// that an update needs no new entry.
Result<std::string> menu_entry(const std::string& packaged, const fs::path& program) {
  const auto exec = desktop_exec_argument(program);
  if (!exec) return fail("the program's path cannot stand in a desktop entry: " + program.string());
  std::string out;
  std::istringstream lines(packaged);
  std::string line;
  bool rewritten = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("Exec=")) {
      const auto value = line.find('=') + 1;
      const auto arguments = line.find(' ', value);
      line = line.substr(0, value) + *exec + (arguments == std::string::npos ? "" : line.substr(arguments));
      rewritten = true;
    }
    out += line + "\n";
  }
  if (!rewritten) return fail("the package's desktop entry starts nothing");
  return out;
}

// The entries of `folder` as far as they can be read: a folder that fails
// half-way gives what came before, never an exception (the updater runs
// this after a version is in place, and must still reach its restart).
std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code error;
  fs::directory_iterator walk(folder, error);
  for (; !error && walk != fs::directory_iterator(); walk.increment(error)) entries.push_back(walk->path());
  return entries;
}

// The icon files of the installed version: share/icons/hicolor/<size>/apps/
// com.pellcove.desktop.<type>, by their place inside the theme.
std::vector<fs::path> packaged_icons(const fs::path& theme) {
  std::vector<fs::path> icons;
  for (const auto& size : folder_entries(theme)) {
    std::error_code ignored;
    for (const auto& icon : folder_entries(size / "apps")) {
      if (is_program_icon(icon.filename().string()) && fs::is_regular_file(icon, ignored))
        icons.push_back(icon.lexically_relative(theme));
    }
  }
  return icons;
}

bool program_is_whole(const fs::path& folder) {
  std::error_code error;
  return fs::is_regular_file(folder / kProgramInTree, error);
}

// Makes the version's folder from the tree and switches `current` to it.
Result<void> lay_out(const fs::path& tree, const fs::path& root, const std::string& version,
                     const SyncEntry& sync) {
  auto staging = make_staging_folder(root);
  if (!staging) return fail(staging.error());
  auto done = [&]() -> Result<void> {
    if (auto copied = copy_tree(tree, *staging); !copied) return copied;
    if (auto checked = check_package_tree(*staging); !checked) return checked;
    // What was copied is what runs: ask it again.
    auto reported = probe_program_version(*staging / kProgramInTree);
    if (!reported) return fail(reported.error());
    if (*reported != version) return fail("the copied program reports " + *reported + ", not " + version);
    if (!fs::is_regular_file(*staging / "share/applications" / kEntryName))
      return fail("the package has no desktop entry");
    return place_version(root, *staging, version, {}, sync);
  }();
  discard_folder(*staging);
  return done;
}

// Removes `folder` when it is empty; true when it was removed.
bool remove_if_empty(const fs::path& folder) { return ::rmdir(folder.c_str()) == 0; }

}  // namespace

fs::path InstallPlaces::desktop_entry() const { return data_home / "applications" / kEntryName; }

fs::path InstallPlaces::icon_theme() const { return data_home / "icons/hicolor"; }

std::optional<std::string> desktop_exec_argument(const fs::path& path) {
  const std::string text = path.string();
  if (to_utf8_lossy(text) != text) return std::nullopt;
  for (std::size_t at = 0; at < text.size();) {
    if (is_control(next_utf8_char(text, at).code)) return std::nullopt;
  }
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = text.find_first_of(kReserved) != std::string::npos;
  std::string argument;
  if (quoted) argument += '"';
  for (const char c : text) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    argument += c;
  }
  if (quoted) argument += '"';
  // Then the rules of every string value: a backslash is written twice, and
  // a per cent sign stands for itself only when doubled.
  std::string value;
  for (const char c : argument) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

Result<bool> put_in_menu(const fs::path& folder, const InstallPlaces& places) {
  const auto packaged = read_small_file(folder / "share/applications" / kEntryName);
  if (!packaged) return fail("the package has no desktop entry");
  bool changed = false;
  const fs::path theme = folder / "share/icons/hicolor";
  for (const auto& icon : packaged_icons(theme)) {
    const auto bytes = read_small_file(theme / icon);
    if (!bytes) return fail("cannot read " + (theme / icon).string());
    auto written = write_if_different(places.icon_theme() / icon, *bytes);
    if (!written) return fail(written.error());
    changed = changed || *written;
  }
  // The entry last: the menu shows it with its icon already in place.
  auto entry = menu_entry(*packaged, places.versions_root() / kCurrentLink / kProgramInTree);
  if (!entry) return fail(entry.error());
  auto written = write_if_different(places.desktop_entry(), *entry);
  if (!written) return fail(written.error());
  return changed || *written;
}

Result<Installed> install_package_tree(const InstallRequest& request, const InstallPlaces& places) {
  if (places.data_home.empty() || !places.data_home.is_absolute())
    return fail("neither XDG_DATA_HOME nor HOME names a folder to install into");
  std::error_code error;
  const fs::path tree = fs::canonical(request.tree, error);
  if (error || !fs::is_directory(tree)) return fail("cannot read " + request.tree.string());
  if (!program_is_whole(tree)) return fail(tree.string() + " holds no " + std::string(kProgramInTree));
  if (auto checked = check_is_package(tree); !checked) return fail(checked.error());

  auto reported = probe_program_version(tree / kProgramInTree);
  if (!reported) return fail(reported.error());
  const std::string version = *reported;
  const auto parsed = parse_semver(version);
  if (!parsed) return fail("the package's program reports \"" + version + "\", which is not a version");

  if (auto own = check_install_folders(places.data_home); !own) return fail(own.error());
  const fs::path wanted_root = places.versions_root();
  fs::create_directories(wanted_root, error);
  if (error) return fail("cannot make " + wanted_root.string() + ": " + error.message());
  const fs::path root = fs::canonical(wanted_root, error);
  if (error) return fail("cannot read " + wanted_root.string());
  if (root == tree || is_inside(root, tree))
    return fail("the versions tree " + root.string() + " lies inside " + tree.string());

  Installed installed{version, current_version(root), false, false};
  const bool in_use = installed.previous == version && program_is_whole(root / version);
  if (!in_use) {
    if (installed.previous) {
      const auto previous = parse_semver(*installed.previous);
      if (previous && *parsed < *previous && !request.allow_older)
        return fail("version " + version + " is older than the installed " + *installed.previous);
    }
    if (auto laid_out = lay_out(tree, root, version, request.sync); !laid_out) return fail(laid_out.error());
    installed.tree_changed = true;
  }
  auto menu = put_in_menu(root / version, places);
  if (!menu) return fail(menu.error());
  installed.menu_changed = *menu;
  return installed;
}

Result<Uninstalled> uninstall_per_user(const InstallPlaces& places) {
  if (places.data_home.empty() || !places.data_home.is_absolute())
    return fail("neither XDG_DATA_HOME nor HOME names the folder to remove from");
  if (auto own = check_install_folders(places.data_home); !own) return fail(own.error());
  Uninstalled done;
  std::error_code error;
  const fs::path root = places.versions_root();
  if (fs::is_directory(fs::symlink_status(root, error))) {
    std::vector<fs::path> removed;
    fs::directory_iterator walk(root, error);
    for (; !error && walk != fs::directory_iterator(); walk.increment(error)) {
      const fs::path path = walk->path();
      const auto type = walk->symlink_status(error).type();
      if (error) break;
      if (!is_install_entry(path.filename().string(), type)) {
        done.kept.push_back(path);
        continue;
      }
      fs::remove_all(path, error);
      if (error) return fail("cannot remove " + path.string() + ": " + error.message());
      removed.push_back(path);
    }
    if (error) return fail("cannot read " + root.string() + ": " + error.message());
    // The whole folder when it held only what the install made.
    if (remove_if_empty(root)) {
      done.removed.push_back(root);
      remove_if_empty(root.parent_path());
    } else {
      done.removed.insert(done.removed.end(), removed.begin(), removed.end());
    }
  }
  const fs::path entry = places.desktop_entry();
  if (::unlink(entry.c_str()) == 0) {
    done.removed.push_back(entry);
  } else if (errno != ENOENT) {
    return os_failure("cannot remove " + entry.string());
  }
  const fs::path theme = places.icon_theme();
  for (const auto& size : folder_entries(theme)) {
    const fs::path apps = size / "apps";
    std::vector<fs::path> icons;
    for (const auto& icon : folder_entries(apps)) {
      if (is_program_icon(icon.filename().string())) icons.push_back(icon);
    }
    for (const auto& icon : icons) {
      if (::unlink(icon.c_str()) != 0) return os_failure("cannot remove " + icon.string());
      done.removed.push_back(icon);
    }
    if (!icons.empty() && remove_if_empty(apps)) remove_if_empty(size);
  }
  remove_if_empty(theme);
  return done;
}

}  // namespace pellcove
