// Build step: turns the configuration under config/ and the files of the
// front-end folder into C++ data, so that the program parses nothing at run
// time.
//
//   generate_context app <config dir> <expected version> <icon.png> <updater.json> <out.cpp>
//       the application context and the embedded pages (embedded_assets,
//       build_context); icon.png is the window icon built into the program;
//       updater.json holds the updater's endpoint and public key, which each
//       build brings from its CMake cache
//   generate_context assets <folder> <function name> <out.cpp>
//       only an asset table, returned by `const AssetTable& <function name>()`
//       (test pages)
#include <openssl/evp.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// A CSP hash source: 'sha256-<base64>' of the text with CR LF turned into LF.
std::string script_digest(const std::string& text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised += text[i];
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(normalised.data(), normalised.size(), digest, &length, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(n)) +
         "'";
}

std::string quoted(const std::string& text) { return json(text).dump(); }

std::string byte_array(const std::string& name, const std::string& bytes) {
  std::string out = "alignas(8) constexpr unsigned char " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out += "\n    ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
  }
  if (bytes.empty()) out += "0";
  out += "\n};\n";
  return out;
}

// Every file of `folder`, keys sorted so the output does not depend on the
// order in which the file system lists them.
std::vector<std::pair<std::string, fs::path>> list_files(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files.emplace_back("/" + fs::relative(entry.path(), folder).generic_string(), entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The asset table's data and the function returning it.
std::string asset_table(const fs::path& folder, const std::string& function) {
  const auto files = list_files(folder);
  std::string out = "namespace {\n";
  std::string entries, digests, pages;
  std::size_t index = 0;
  for (const auto& [key, path] : files) {
    const std::string bytes = read_file(path);
    const std::string name = "kAsset" + std::to_string(index++);
    out += byte_array(name, brotli(bytes));
    entries += "    {" + quoted(key) + ", {" + name + ", sizeof " + name + "}},\n";
    if (key.ends_with(".js")) digests += "    " + quoted(script_digest(bytes)) + ",\n";
    // Pages carry no inline scripts: every script is a file of its own, so
    // a page allows nothing beyond the files' digests.
    if (key.ends_with(".html")) pages += "    {" + quoted(key) + ", {}},\n";
  }
  if (files.empty()) throw std::runtime_error("no files in " + folder.string());
  out += "constexpr AssetEntry kEntries[] = {\n" + entries + "};\n";
  out += "constexpr std::string_view kGlobalDigests[] = {\n" + digests + "    \"\"};\n";
  out += "constexpr PageScriptDigests kPages[] = {\n" + pages + "    {\"\", {}}};\n";
  out += "}  // namespace\n\n";
  out += "const AssetTable& " + function + "() {\n";
  out += "  static constexpr AssetTable table{kEntries, std::span(kGlobalDigests).first(" +
         std::to_string(std::count(digests.begin(), digests.end(), '\n')) +
         "), std::span(kPages).first(" + std::to_string(std::count(pages.begin(), pages.end(), '\n')) +
         ")};\n  return table;\n}\n";
  return out;
}

std::string string_list(const std::string& name, const json& items) {
  std::string out = "constexpr std::string_view " + name + "[] = {";
  for (const auto& item : items) out += quoted(item.get<std::string>()) + ", ";
  return out + "};\n";
}

// "0.3.0" as its three numbers; a version the package information cannot
// carry stops the build.
std::string package_version(const std::string& version) {
  std::string out;
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = part < 2 ? version.find('.', start) : version.size();
    const std::string number = version.substr(start, end == std::string::npos ? end : end - start);
    if (end == std::string::npos || number.empty() || number.size() > 18 ||
        number.find_first_not_of("0123456789") != std::string::npos || (number.size() > 1 && number[0] == '0'))
      throw std::runtime_error("the version " + version + " is not MAJOR.MINOR.PATCH");
    out += (part ? ", " : "") + number + "u";
    start = end + 1;
  }
  return "PackageVersion{" + out + "}";
}

// The updater's endpoint and key. An empty key builds a program without an
// updater; a key that is given must be a minisign public-key file in base64
// and the endpoint the https address of a release manifest.
std::pair<std::string, std::string> updater_settings(const fs::path& file) {
  const json settings = json::parse(read_file(file));
  const std::string endpoint = settings.at("endpoint").get<std::string>();
  const std::string pubkey = settings.at("pubkey").get<std::string>();
  if (pubkey.empty()) return {endpoint, pubkey};
  if (!endpoint.starts_with("https://") || !endpoint.ends_with("/desktop/latest.json"))
    throw std::runtime_error("PELLCOVE_UPDATE_ENDPOINT must be an https address ending in /desktop/latest.json");
  std::string decoded(pubkey.size(), '\0');
  const bool base64 = pubkey.size() == 152 &&
                      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                      reinterpret_cast<const unsigned char*>(pubkey.data()), 152) > 0;
  if (!base64 || !decoded.starts_with("untrusted comment: "))
    throw std::runtime_error("PELLCOVE_UPDATE_PUBKEY must be a minisign public-key file in base64 (152 characters)");
  return {endpoint, pubkey};
}

std::string app_context(const fs::path& config_dir, const std::string& expected_version,
                        const fs::path& icon_png, const fs::path& updater_file) {
  const json app = json::parse(read_file(config_dir / "app.json"));
  const json capability = json::parse(read_file(config_dir / "capability.json"));
  const std::string version = app.at("version").get<std::string>();
  if (version != expected_version)
    throw std::runtime_error("config/app.json says version " + version + ", the project " +
                             expected_version);
  const json& windows = app.at("windows");
  if (windows.size() != 1 || windows[0].at("label") != "main")
    throw std::runtime_error("config/app.json must declare exactly the window \"main\"");
  const json& main = windows[0];

  std::string out = asset_table(config_dir / app.at("frontend_dir").get<std::string>(),
                                "embedded_assets");
  out += "\nnamespace {\n";
  out += byte_array("kIcon", read_file(icon_png));
  out += string_list("kAllowedCommands", capability.at("commands"));
  out += string_list("kAllowedWindows", capability.at("windows"));
  const auto [endpoint, pubkey] = updater_settings(updater_file);
  out += string_list("kUpdaterEndpoints", json::array({endpoint}));
  out += "}  // namespace\n\n";
  out += "AppContext build_context(const AssetTable& assets) {\n";
  out += "  AppContext context{\n";
  out += "      " + quoted(app.at("product_name")) + ",\n";
  out += "      " + quoted(version) + ",\n";
  out += "      " + quoted(app.at("identifier")) + ",\n";
  out += "      WindowSettings{" + quoted(main.at("label")) + ", " + quoted(main.at("page")) + ", " +
         quoted(main.at("title")) + ", " + std::to_string(main.at("width").get<int>()) + ", " +
         std::to_string(main.at("height").get<int>()) + ", " +
         (main.at("visible").get<bool>() ? "true" : "false") + "},\n";
  out += "      " + quoted(app.at("security").at("csp")) + ",\n";
  out += "      &assets,\n";
  out += "      std::span<const unsigned char>(kIcon),\n";
  out += "      CommandAllowList{kAllowedCommands, kAllowedWindows},\n";
  out += "      UpdaterConfig{kUpdaterEndpoints, " + quoted(pubkey) + ", " +
         quoted(app.at("updater").at("windows").at("installMode")) + "},\n";
  const json& package = app.at("package");
  out += "      PackageInfo{" + quoted(package.at("name")) + ", " + package_version(version) + ", " +
         quoted(package.at("authors")) + ", " + quoted(package.at("description")) + ", " +
         quoted(package.at("package_name")) + "},\n";
  out += "  };\n  return context;\n}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string body;
    fs::path out_path;
    if (args.size() == 6 && args[0] == "app") {
      body = app_context(args[1], args[2], args[3], args[4]);
      out_path = args[5];
    } else if (args.size() == 4 && args[0] == "assets") {
      body = asset_table(args[1], args[2]);
      out_path = args[3];
    } else {
      std::cerr << "usage: generate_context app <config dir> <version> <icon.png> <updater.json> "
                   "<out.cpp>\n"
                   "       generate_context assets <folder> <function> <out.cpp>\n";
      return 2;
    }
    const std::string text = "// Generated at build time from the files it names; do not edit.\n"
                             "#include \"app/app_context.hpp\"\n\nnamespace pellcove {\n\n" +
                             body + "\n}  // namespace pellcove\n";
    fs::create_directories(out_path.parent_path());
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + out_path.string());
  } catch (const std::exception& error) {
    std::cerr << "generate_context: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
