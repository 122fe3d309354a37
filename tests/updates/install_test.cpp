// A check through the real updater, against packages signed with the real
// minisign program: a good package is installed and restarted into; every
// bad one is refused with nothing installed and nothing shown.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/base64.hpp"
#include "support/param_name.hpp"
#include "update_fixtures.hpp"
#include "updates/minisign.hpp"
#include "updates/update_task.hpp"

namespace pellcove::test {
namespace {
namespace fs = std::filesystem;

// Both addresses are https and are served by the test's MemoryTransport, never fetched over the
// network.
const std::string kManifestUrl = "https://updates.example/desktop/latest.json";
const std::string kPackageUrl = "https://updates.example/pellcove-desktop-0.4.0.tar.gz";

// One key pair per test process, made on first use and shared by every test; its public key is the
// one each updater in this file is built to trust.
MinisignKeys& keys() {
  static MinisignKeys shared;
  return shared;
}

// A second, separate key pair that no updater here trusts, used to sign with the wrong key.
MinisignKeys& other_keys() {
  static MinisignKeys shared;
  return shared;
}

// The 74-byte signature line of a signature file, decoded, changed and put back.
std::string edit_signature_line(const std::string& signature, const std::function<void(std::string&)>& edit) {
  // Splits at each newline; the signature must have at least two lines, since the second is the
  // one decoded, edited and re-encoded, and the output ends every line with a newline.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < signature.size()) {
    auto end = signature.find('\n', start);
    lines.push_back(signature.substr(start, end - start));
    start = end + 1;
  }
  // value() makes an undecodable line throw and fail the test instead of being edited.
  std::string raw = base64_decode_strict(lines[1]).value();
  edit(raw);
  lines[1] = base64_encode(raw);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// What the fake server hands out for one case: the package bytes and the text of its signature
// file.
struct Served {
  std::string package;
  std::string signature;
};

// One parameterised case: make builds the served files afresh for each run, and refusal holds the
// text the error must contain.
struct PackageCase {
  std::string label;
  std::function<Served()> make;
  // Part of the error a bad package is refused with; empty for a good one.
  std::string refusal;
};

// Signed with the trusted key in the default way, over exactly the bytes served.
Served signed_package(std::vector<TarEntry> entries) {
  const std::string package = make_tar_gz(entries);
  return {package, keys().sign(package)};
}

// The program's tree with these entries after it, in this order.
std::vector<TarEntry> with_entries(std::initializer_list<TarEntry> extra) {
  // The extra entries come after the whole program tree, so each case tests an entry arriving once
  // the tree already exists.
  auto entries = program_tree("0.4.0");
  entries.insert(entries.end(), extra);
  return entries;
}

const std::vector<PackageCase>& package_cases() {
  using Type = TarEntry::Type;
  // A function-local static, so the cases are built once, on first use by
  // INSTANTIATE_TEST_SUITE_P.
  static const std::vector<PackageCase> cases = {
      {"good_prehashed", [] { return signed_package(program_tree("0.4.0")); }, ""},
      {"good_legacy",
       [] {
         const auto package = program_package("0.4.0");
         // Same package as good_prehashed but signed with sign's second argument true; it must
         // still install.
         return Served{package, keys().sign(package, true)};
       }, ""},
      {"one_flipped_byte",
       [] {
         auto served = signed_package(program_tree("0.4.0"));
         // Flips the lowest bit of the middle byte after signing, so the bytes no longer match
         // their signature.
         served.package[served.package.size() / 2] ^= 0x01;
         return served;
       }, "signature does not verify"},
      {"wrong_key_under_the_right_key_id",
       [] {
         const auto package = program_package("0.4.0");
         const auto ours = parse_minisign_public_key(keys().public_key_base64());
         // Signed by the untrusted key, then the key id bytes from offset 2 are overwritten with
         // the trusted key's id: the key-id check passes and only the signature itself can fail.
         const auto signature = edit_signature_line(other_keys().sign(package), [&](std::string& raw) {
           std::copy(ours->key_id.begin(), ours->key_id.end(), raw.begin() + 2);
         });
         return Served{package, signature};
       }, "signature does not verify"},
      {"key_id_mismatch",
       [] {
         auto served = signed_package(program_tree("0.4.0"));
         // Flipping one bit of the first key-id byte makes the id name a key the updater does not
         // have, so the refusal names another key rather than a bad signature.
         served.signature = edit_signature_line(served.signature, [](std::string& raw) { raw[2] ^= 0x01; });
         return served;
       }, "another key"},
      {"edited_trusted_comment",
       [] {
         auto served = signed_package(program_tree("0.4.0"));
         const auto at = served.signature.find("trusted comment: pellcove test");
         // Both strings are 30 characters, so only the final t becomes T and the file's layout is
         // kept; only the comment's own signature can catch it.
         served.signature.replace(at, 30, "trusted comment: pellcove tesT");
         return served;
       }, "trusted comment does not verify"},
      {"truncated_signature",
       [] {
         auto served = signed_package(program_tree("0.4.0"));
         // Dropping the last 20 bytes cuts into the last line, so the file no longer parses at
         // all.
         served.signature.resize(served.signature.size() - 20);
         return served;
       }, "not a minisign signature"},
      {"program_reports_another_version", [] { return signed_package(program_tree("0.2.0")); }, "holds version 0.2.0"},
      {"dot_dot_name", [] { return signed_package(with_entries({{"./../escaped", Type::file, "x"}})); }, "name outside its tree"},
      {"absolute_name",
       [] { return signed_package(with_entries({{"/tmp/pellcove-update-test-absolute", Type::file, "x"}})); }, "name outside its tree"},
      {"outward_link", [] { return signed_package(with_entries({{"./bin/up", Type::symlink, "../../../.."}})); }, "leads out"},
      {"absolute_link", [] { return signed_package(with_entries({{"./bin/etc", Type::symlink, "/etc"}})); }, "leads out"},
      {"link_out_through_another_link",
       [] { return signed_package(with_entries({{"./share/parent", Type::symlink, ".."}, {"./share/out", Type::symlink, "parent/.."}})); }, "leads out"},
      {"hard_link_out", [] { return signed_package(with_entries({{"./bin/hard", Type::hardlink, "../x"}})); }, "leads out"},
      {"named_pipe", [] { return signed_package(with_entries({{"./bin/pipe", Type::fifo, ""}})); }, "neither a file"},
      // Inside from its own folder, but a hard link brings the same link to
      // the top, where its text leads to /etc/passwd.
      {"hard_link_to_a_link",
       [] {
         // bin/lib/a/b/c/d/e/f/g/h is 10 folders deep and the link text climbs 10 times, so from
         // its own folder it ends at the package root's etc/passwd; read from the top level, where
         // the hard link puts it, the same text climbs out of the tree.
         auto entries = with_entries({{"./bin/lib/a/b/c/d/e/f/g/h/", Type::folder, "", 0755}});
         entries.push_back({"./bin/lib/a/b/c/d/e/f/g/h/deep", Type::symlink, "../../../../../../../../../../etc/passwd"});
         entries.push_back({"./passwd-link", Type::hardlink, "./bin/lib/a/b/c/d/e/f/g/h/deep"});
         return signed_package(entries);
       }, "hard link to something that is not a file"},
      // Read from bin/, not from a folder bin/other/ that is not there.
      {"link_name_ending_in_slash",
       [] { return signed_package(with_entries({{"./bin/other/", Type::symlink, "../../0.9.9/bin/pellcove-desktop"}})); },
       "leads out"},
      // b/.. is the folder above the package, whether or not the name after
      // it exists yet.
      {"link_out_to_a_name_not_there_yet",
       [] { return signed_package(with_entries({{"./b", Type::symlink, "."}, {"./a", Type::symlink, "b/../not-yet-there"}})); }, "leads out"},
      {"same_file_twice",
       [] { return signed_package(with_entries({{"./bin/pellcove-desktop", Type::file, "#!/bin/sh\necho 0.4.0\n", 0755}})); },
       "names bin/pellcove-desktop twice"},
      {"folder_then_file_of_the_same_name",
       [] { return signed_package(with_entries({{"./extra/", Type::folder, "", 0755}, {"./extra", Type::file, "x"}})); }, "names extra twice"},
      // The writer makes the folders of a deeper name on its own and then
      // skips a later entry of that name without a word.
      {"file_on_a_folder_made_for_a_deeper_name",
       [] { return signed_package(with_entries({{"./extra/inner/", Type::folder, "", 0755}, {"./extra", Type::file, "x"}})); }, "names extra twice"},
      {"link_on_a_folder_made_for_a_deeper_name",
       [] { return signed_package(with_entries({{"./extra/inner.txt", Type::file, "x"}, {"./extra", Type::symlink, "bin"}})); }, "names extra twice"},
      {"hard_link_on_a_folder_made_for_a_deeper_name",
       [] { return signed_package(with_entries({{"./extra/inner.txt", Type::file, "x"}, {"./extra", Type::hardlink, "./bin/pellcove-desktop"}})); }, "names extra twice"},
      {"deeper_name_under_a_file",
       [] { return signed_package(with_entries({{"./extra", Type::file, "x"}, {"./extra/inner.txt", Type::file, "x"}})); }, "names extra twice"},
      // A folder named after what it holds lands on the folder made for it.
      {"good_folder_after_its_contents",
       [] { return signed_package(with_entries({{"./extra/inner.txt", Type::file, "x"}, {"./extra/", Type::folder, "", 0755}})); }, ""},
  };
  return cases;
}

class PackageCheck : public ::testing::TestWithParam<PackageCase> {};

// Each case gets a fresh versions tree, transport and recorders; only the keys are shared between
// cases.
TEST_P(PackageCheck, InstallsOnlyAGoodPackage) {
  VersionsTree tree;
  auto transport = std::make_shared<MemoryTransport>();
  ExecRecorder exec;
  const Served served = GetParam().make();
  transport->serve(kManifestUrl, manifest_json("0.4.0", kPackageUrl, served.signature));
  transport->serve(kPackageUrl, served.package);
  auto service = make_updater_service(settings_for(tree, keys().public_key_base64(), transport, exec));
  ASSERT_TRUE(service.ok()) << service.error().text;
  RecordingNotifier notifier;

  auto result = check_and_install(**service, kManifestUrl, notifier, false);

  // A good package is installed beside 0.3.0 with current moved, one notification and one restart
  // into the new program; a bad one must change none of these.
  if (GetParam().refusal.empty()) {
    if (!result.ok()) ADD_FAILURE() << result.error().text;
    EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "0.4.0", "current"}));
    EXPECT_EQ(tree.current(), "0.4.0");
    EXPECT_EQ(read_text(tree.root() / "current/share/pellcove-desktop/latest-notes.txt"), "release 0.4.0\n");
    ASSERT_EQ(notifier.notifications().size(), 1u);
    EXPECT_EQ(notifier.notifications()[0].title, "Updating Pellcove Desktop");
    EXPECT_EQ(notifier.notifications()[0].body, "Installing version 0.4.0\u2026");
    const fs::path program = tree.root() / "current/bin/pellcove-desktop";
    // Exactly one exec, of the program under current rather than under 0.4.0, with the argument
    // list checked next.
    ASSERT_EQ(exec.calls().size(), 1u);
    EXPECT_EQ(exec.calls()[0].program, program);
    EXPECT_EQ(exec.calls()[0].arguments, (std::vector<std::string>{program.string(), "--flag"}));
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text.find(GetParam().refusal), std::string::npos) << result.error().text;
    EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "current"}));
    EXPECT_EQ(tree.current(), "0.3.0");
    EXPECT_TRUE(notifier.notifications().empty());
    EXPECT_TRUE(exec.calls().empty());
    // Checked for every bad case, not only the two naming these paths, so a write outside the tree
    // from any case fails the test.
    EXPECT_FALSE(fs::exists(tree.dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/pellcove-update-test-absolute"));
  }
}

// LabelName turns each label into that case's test name.
INSTANTIATE_TEST_SUITE_P(Packages, PackageCheck, ::testing::ValuesIn(package_cases()), LabelName{});

// Fixture for checks that serve a good, correctly signed package of a chosen version; tree,
// transport, exec and notifier last the whole test, so several checks in one test add up their
// requests and notifications.
class UpdateCheck : public ::testing::Test {
 protected:
  // Serves a freshly signed package announcing `announced`, builds a new updater that takes
  // `running_program` as the running program, and runs one check; a failure to build the service
  // is returned as the check's error.
  Result<void> check(const std::string& announced, const fs::path& running_program) {
    const auto package = program_package(announced);
    transport->serve(kManifestUrl, manifest_json(announced, kPackageUrl, keys().sign(package)));
    transport->serve(kPackageUrl, package);
    auto settings = settings_for(tree, keys().public_key_base64(), transport, exec);
    settings.running_program = running_program;
    auto service = make_updater_service(std::move(settings));
    if (!service) return fail(service.error());
    // Passes true as the last argument, which FrenchNotificationAndPackageStatusNamed pairs with
    // French text; PackageCheck passes false and expects English.
    return check_and_install(**service, kManifestUrl, notifier, true);
  }

  VersionsTree tree;
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
  ExecRecorder exec;
  RecordingNotifier notifier;
};

TEST_F(UpdateCheck, EqualOrOlderVersionIsNoUpdate) {
  // None is newer than the installed 0.3.0: under Semantic Versioning a pre-release sorts before
  // 0.3.0 and build metadata does not count.
  for (const std::string version : {"0.3.0", "0.2.9", "0.3.0-rc.1", "0.3.0+build.7"}) {
    EXPECT_TRUE(check(version, tree.running_program()).ok()) << version;
  }
  // Four checks, four manifest fetches and no package fetch: the version is compared before any
  // download.
  EXPECT_EQ(transport->requested(), std::vector<std::string>(4, kManifestUrl));
  EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "current"}));
  EXPECT_TRUE(notifier.notifications().empty());
}

TEST_F(UpdateCheck, ProgramOutsideTheVersionsTreeNeverInstalls) {
  // A program written outside the versions tree.
  const fs::path elsewhere = tree.dir.write("build/pellcove-desktop", "#!/bin/sh\n");
  EXPECT_FALSE(check("0.4.0", elsewhere).ok());
  // Refused before even the manifest is fetched.
  EXPECT_TRUE(transport->requested().empty());
  EXPECT_TRUE(notifier.notifications().empty());
}

TEST_F(UpdateCheck, FrenchNotificationAndPackageStatusNamed) {
  ASSERT_TRUE(check("0.4.0", tree.running_program()).ok());
  ASSERT_EQ(notifier.notifications().size(), 1u);
  EXPECT_EQ(notifier.notifications()[0].title, "Mise à jour de Pellcove Desktop");
  EXPECT_EQ(notifier.notifications()[0].body, "Installation de la version 0.4.0\u2026");

  // The package address now answers 410, and the manifest announces 0.5.0 with a signature that
  // could never verify, so the error must come from the download, which happens first.
  transport->serve(kPackageUrl, "gone", 410);
  // A new service, built on the same tree, which now has 0.4.0 as current.
  auto service = make_updater_service(settings_for(tree, keys().public_key_base64(), transport, exec));
  transport->serve(kManifestUrl, manifest_json("0.5.0", kPackageUrl, "x"));
  auto result = check_and_install(**service, kManifestUrl, notifier, true);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("410"), std::string::npos) << result.error().text;
}

TEST_F(UpdateCheck, OnlyHttpsAddressesAreFetched) {
  const std::string plain_manifest = "http://updates.example/desktop/latest.json";
  const std::string plain_package = "http://updates.example/pellcove-desktop-0.4.0.tar.gz";
  const auto package = program_package("0.4.0");
  const auto signature = keys().sign(package);
  // The http manifest points at a good https package, and the https manifest at an http package,
  // so each address must be refused on its own.
  transport->serve(plain_manifest, manifest_json("0.4.0", kPackageUrl, signature));
  transport->serve(kManifestUrl, manifest_json("0.4.0", plain_package, signature));
  transport->serve(kPackageUrl, package);
  transport->serve(plain_package, package);
  auto service = make_updater_service(settings_for(tree, keys().public_key_base64(), transport, exec));
  ASSERT_TRUE(service.ok()) << service.error().text;
  EXPECT_FALSE(check_and_install(**service, plain_manifest, notifier, false).ok());
  EXPECT_FALSE(check_and_install(**service, kManifestUrl, notifier, false).ok());
  // Only the https manifest was requested: neither the http manifest nor the http package reached
  // the transport.
  EXPECT_EQ(transport->requested(), std::vector<std::string>{kManifestUrl});
  EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "current"}));
  EXPECT_TRUE(notifier.notifications().empty());
  EXPECT_TRUE(exec.calls().empty());
}

// After a power cut `current` must name a version whose bytes are on disk:
// every file and folder of the new version is flushed while `current` still
// names the old one, and the versions folder once more after the switch.
TEST_F(UpdateCheck, NewVersionIsOnDiskBeforeCurrentNamesIt) {
  // One call of the sync hook: the path flushed, and what current pointed at when it was flushed.
  struct Flush {
    fs::path path;
    std::string current;
  };
  auto flushes = std::make_shared<std::vector<Flush>>();
  const auto package = program_package("0.4.0");
  transport->serve(kManifestUrl, manifest_json("0.4.0", kPackageUrl, keys().sign(package)));
  transport->serve(kPackageUrl, package);
  auto settings = settings_for(tree, keys().public_key_base64(), transport, exec);
  // Wraps the real sync_entry so every flush still happens, recording current's target at that
  // moment.
  settings.sync = [flushes, root = tree.root()](const fs::path& path) -> Result<void> {
    flushes->push_back({path, fs::read_symlink(root / "current").string()});
    return sync_entry(path);
  };
  auto service = make_updater_service(std::move(settings));
  ASSERT_TRUE(service.ok()) << service.error().text;
  ASSERT_TRUE(check_and_install(**service, kManifestUrl, notifier, false).ok());
  ASSERT_EQ(tree.current(), "0.4.0");

  // What was flushed inside the staging folder, by its place in the version.
  std::set<fs::path> flushed_early;
  for (const auto& flush : *flushes) {
    const fs::path inner = flush.path.lexically_relative(tree.root());
    // Paths under a .staging- folder are the new version before its switch, so each must be
    // flushed while current still names 0.3.0.
    if (inner.begin()->string().starts_with(".staging-")) {
      EXPECT_EQ(flush.current, "0.3.0") << flush.path;
      // Drops the staging folder's own name: .staging-x/bin/pellcove-desktop becomes
      // bin/pellcove-desktop and .staging-x itself becomes ".", comparable with the installed
      // 0.4.0 folder.
      flushed_early.insert(inner.lexically_relative(*inner.begin()).lexically_normal());
    }
  }
  std::set<fs::path> on_disk{"."};
  for (const auto& entry : fs::recursive_directory_iterator(tree.root() / "0.4.0")) {
    // Symlinks are left out: only files and folders are expected among the flushes.
    if (!entry.is_symlink()) on_disk.insert(entry.path().lexically_relative(tree.root() / "0.4.0"));
  }
  // Every file and folder of 0.4.0, and the folder itself, was flushed before the switch.
  EXPECT_EQ(flushed_early, on_disk);
  ASSERT_FALSE(flushes->empty());
  // The last flush is of the versions folder itself, made after current names 0.4.0, so the switch
  // is on disk too.
  EXPECT_EQ(flushes->back().path, tree.root());
  EXPECT_EQ(flushes->back().current, "0.4.0");
}

// link_text is the relative text of the link left where `moved` was.
struct LinkedCase {
  std::string label;
  // Moves the tree's folder `moved` (relative to the data home) to the
  // user's own folder and leaves a link in its place.
  std::string moved;
  std::string link_text;
};

// Reuses UpdateCheck's tree and check helper, with a parameter.
class LinkedFolders : public UpdateCheck, public ::testing::WithParamInterface<LinkedCase> {};

// A link of the user's where the versions tree should be: the update would
// remove everything else in the folder the link leads to.
TEST_P(LinkedFolders, NothingIsInstalledThroughThem) {
  const fs::path own = tree.dir.path() / "Own";
  const fs::path moved = tree.data_home() / GetParam().moved;
  fs::rename(moved, own);
  // For versions the link sits in data_home/pellcove-desktop, so ../../Own climbs to data_home's
  // parent and reaches tree.dir/Own; for program_folder, ../Own from data_home reaches the same
  // folder.
  fs::create_symlink(GetParam().link_text, moved);
  tree.dir.write("Own/report.pdf", "%PDF-1.4");
  tree.dir.write("Own/2024/ledger.csv", "a,b");
  tree.dir.write("Own/0.2.0/notes.txt", "mine");
  // The program's real path, through the link, so the updater is pointed at the folder holding the
  // user's files.
  const fs::path real_program = fs::canonical(tree.running_program());
  ASSERT_TRUE(real_program.string().starts_with(own.string())) << real_program;
  // A snapshot of the user's folder, compared after the check to show nothing there was touched.
  const Snapshot before = snapshot(own);

  auto result = check("0.4.0", real_program);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().text.find("is a link"), std::string::npos) << result.error().text;
  EXPECT_EQ(snapshot(own), before);
  EXPECT_TRUE(exec.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkedFolders,
    ::testing::Values(LinkedCase{"versions", "pellcove-desktop/versions", "../../Own"},
                      LinkedCase{"program_folder", "pellcove-desktop", "../Own"}),
    LabelName{});

// What the installer put beside the versions: an update leaves the user's
// own entries in the versions folder, and brings the new version's menu
// entry and icons in place of the old ones.
TEST_F(UpdateCheck, ReplacesOnlyItsOwnFilesAndRefreshesTheMenu) {
  using Type = TarEntry::Type;
  // The menu entry and icon the installer put in the data home, beside user files and a leftover
  // staging folder in the versions folder.
  const std::string entry_name = "share/applications/com.pellcove.desktop.desktop";
  const std::string icon_name = "icons/hicolor/48x48/apps/com.pellcove.desktop.png";
  const fs::path entry = tree.data_home() / "applications/com.pellcove.desktop.desktop";
  tree.dir.write("data/" + icon_name, "icon 0.3.0");
  tree.dir.write("data/applications/com.pellcove.desktop.desktop", "[Desktop Entry]\nName=Old\n");
  tree.dir.write("data/pellcove-desktop/versions/notes.txt", "mine");
  tree.dir.write("data/pellcove-desktop/versions/Work/report.pdf", "%PDF-1.4");
  tree.dir.write("data/pellcove-desktop/versions/0.2.0/bin/pellcove-desktop", "old");
  // A staging folder left by an earlier install that was cut off.
  tree.dir.write("data/pellcove-desktop/versions/.staging-0123456789ab/bin/pellcove-desktop", "cut off");

  auto entries = program_tree("0.4.0");
  entries.push_back({"./share/applications/", Type::folder, "", 0755});
  entries.push_back({"./" + entry_name, Type::file,
                     "[Desktop Entry]\nType=Application\nName=Pellcove Desktop 0.4\nExec=pellcove-desktop %U\n"});
  entries.push_back({"./share/" + icon_name, Type::file, "icon 0.4.0"});
  const std::string package = make_tar_gz(entries);
  transport->serve(kManifestUrl, manifest_json("0.4.0", kPackageUrl, keys().sign(package)));
  transport->serve(kPackageUrl, package);
  auto service = make_updater_service(settings_for(tree, keys().public_key_base64(), transport, exec));
  ASSERT_TRUE(service.ok()) << service.error().text;
  auto result = check_and_install(**service, kManifestUrl, notifier, false);
  ASSERT_TRUE(result.ok()) << result.error().text;

  // 0.2.0 and the leftover staging folder are gone, while the user's Work folder and notes.txt
  // stay.
  EXPECT_EQ(tree.names(), (std::vector<std::string>{"0.3.0", "0.4.0", "Work", "current", "notes.txt"}));
  EXPECT_EQ(read_text(tree.root() / "Work/report.pdf"), "%PDF-1.4");
  EXPECT_EQ(read_text(tree.data_home() / icon_name), "icon 0.4.0");
  // Exec is rewritten from the bare program name to the absolute path under current.
  EXPECT_EQ(read_text(entry), "[Desktop Entry]\nType=Application\nName=Pellcove Desktop 0.4\nExec=" +
                                  (tree.root() / "current/bin/pellcove-desktop").string() + " %U\n");
  EXPECT_EQ(exec.calls().size(), 1u);
}

TEST(UpdaterService, OnlyABuildWithAReadableKeyHasAnUpdater) {
  VersionsTree tree;
  ExecRecorder exec;
  auto transport = std::make_shared<MemoryTransport>();
  // Empty, blank, not base64, and one more string: each must give neither a service nor a plugin.
  for (const std::string key : {"", " \n", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldR"}) {
    EXPECT_FALSE(make_updater_service(settings_for(tree, key, transport, exec)).ok()) << key;
    EXPECT_EQ(updater_plugin(settings_for(tree, key, transport, exec)), nullptr) << key;
  }
  // A good key with whitespace around it is accepted.
  EXPECT_NE(updater_plugin(settings_for(tree, " " + keys().public_key_base64() + "\n", transport, exec)), nullptr);
}

}  // namespace
}  // namespace pellcove::test
