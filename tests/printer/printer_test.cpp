/*
 * Tests the Windows-side printer set-up: where the print folder and port file live given
 * ProgramData, how paths are quoted into single-quoted PowerShell strings, the exact install and
 * remove scripts, the probe that asks whether the printer exists, and how a script is written to a
 * per-process file, run elevated and then deleted. ScriptedRunner takes the place of real process
 * launches. It records each program, argument list and calling thread under a mutex and answers
 * with a scripted exit code, so the tests can check the order of runs, that commands run off the
 * calling thread, and that no script file is left behind. The last test uses the real runner and a
 * missing printer system to cover set-up that cannot run at all.
 */
#include "printer/printer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/process_runner.hpp"
#include "support/doubles.hpp"
#include "support/scoped_env.hpp"

namespace pellcove {
namespace {

using test::ScopedEnv;
using test::TempDir;

// One recorded run, with the program and arguments exactly as run_hidden received them.
struct RunCall {
  std::string program;
  std::vector<std::string> arguments;
};

// A PowerShell stand-in: answers each run through `on_run` and records it.
class ScriptedRunner final : public ProcessRunner {
 public:
  using Answer = std::function<std::optional<int>(const std::vector<std::string>&)>;
  // The answer sees only the arguments. Returning nullopt (no exit code) makes the probe report
  // not installed and an elevated run fail, as the tests below expect.
  explicit ScriptedRunner(Answer answer) : answer_(std::move(answer)) {}

  // The call is recorded under the lock, but the answer runs outside it. Answers may then read
  // files or raise test failures without holding the mutex, while runs from worker threads are
  // still recorded safely.
  std::optional<int> run_hidden(const std::string& program,
                                const std::vector<std::string>& arguments) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({program, arguments});
      threads_.push_back(std::this_thread::get_id());
    }
    return answer_(arguments);
  }
  // Returns a copy, so the caller can inspect it while other threads keep recording.
  std::vector<RunCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  Answer answer_;
  std::mutex mutex_;
  std::vector<RunCall> calls_;
  std::vector<std::thread::id> threads_;
};

// A probe has exactly four arguments: -NoProfile, -NonInteractive, -Command and the probe script.
// This tells it apart from the elevated script run, whose arguments come from
// powershell_arguments.
bool is_probe(const std::vector<std::string>& arguments) {
  return arguments.size() == 4 && arguments[3] == probe_command();
}

// A usable ProgramData decides the folder. An unset value, an empty one, or one that is not valid
// UTF-8 (a lone 0xff byte) all fall back to /var/lib.
TEST(PrintFolder, FollowsProgramDataElseTheSystemFolder) {
  {
    ScopedEnv env("ProgramData", "/data/all users");
    EXPECT_EQ(print_folder(), "/data/all users/Pellcove/Print");
    EXPECT_EQ(port_file_path(), "/data/all users/Pellcove/Print/pellcove-print.pdf");
  }
  for (const auto& unusable : {std::optional<std::string>{}, std::optional<std::string>{""},
                               std::optional<std::string>{"/data/\xff"}}) {
    ScopedEnv env("ProgramData", unusable);
    EXPECT_EQ(port_file_path(), "/var/lib/Pellcove/Print/pellcove-print.pdf");
  }
}

// The ASCII apostrophe and the curly single quotes U+2018 to U+201B are each doubled, so a path
// like O'Brien becomes O''Brien inside '...'. Curly double quotes, the em dash and plain double
// quotes are left alone.
TEST(PsQuote, DoublesEveryQuoteThatEndsASingleQuotedString) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"C:\\ProgramData\\Pellcove\\Print", "C:\\ProgramData\\Pellcove\\Print"},
      {"O'Brien", "O''Brien"},
      {"''", "''''"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be"},
      {"'\u2019", "''\u2019\u2019"},
      // Other characters of the same UTF-8 block, and double quotes, stay as they are.
      {"\u2014\u201C\u201D\"\u00e9", "\u2014\u201C\u201D\"\u00e9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_quote(c.in), c.out) << c.in;
}

// The install script stops at the first error, fails if icacls exits nonzero, and adds the port
// and the printer only when they are missing, so running it twice is harmless. The remove script
// ignores missing items and removes the printer before its port.
TEST(PrinterScripts, ExactBytesWithQuotesAndSpacesInThePaths) {
  const std::filesystem::path folder = "/srv/O'Brien\u2019s data/Pellcove/Print";
  const std::filesystem::path port = folder / "pellcove-print.pdf";
  EXPECT_EQ(install_script(folder, port),
            "$ErrorActionPreference = 'Stop'\n"
            "New-Item -ItemType Directory -Force -Path '/srv/O''Brien\u2019\u2019s data/Pellcove/Print' | Out-Null\n"
            "icacls '/srv/O''Brien\u2019\u2019s data/Pellcove/Print' /grant '*S-1-5-32-545:(OI)(CI)M' | Out-Null\n"
            "if ($LASTEXITCODE -ne 0) { exit 1 }\n"
            "if (-not (Get-PrinterPort -Name '/srv/O''Brien\u2019\u2019s data/Pellcove/Print/pellcove-print.pdf' -ErrorAction SilentlyContinue)) { Add-PrinterPort -Name '/srv/O''Brien\u2019\u2019s data/Pellcove/Print/pellcove-print.pdf' }\n"
            "if (-not (Get-Printer -Name 'Pellcove' -ErrorAction SilentlyContinue)) { Add-Printer -Name 'Pellcove' -DriverName 'Microsoft Print To PDF' -PortName '/srv/O''Brien\u2019\u2019s data/Pellcove/Print/pellcove-print.pdf' }\n"
            "exit 0\n");
  EXPECT_EQ(remove_script(port),
            "Remove-Printer -Name 'Pellcove' -ErrorAction SilentlyContinue\n"
            "Start-Sleep -Seconds 1\n"
            "Remove-PrinterPort -Name '/srv/O''Brien\u2019\u2019s data/Pellcove/Print/pellcove-print.pdf' -ErrorAction SilentlyContinue\n"
            "exit 0\n");
}

// Only exit code 0 counts as installed; 1, 5, -1 and no exit code all count as not installed. Each
// probe makes exactly one powershell run with these four arguments.
TEST(PrinterProbe, TrueOnlyForExitCodeZero) {
  const struct {
    std::optional<int> exit_code;
    bool installed;
  } cases[] = {{0, true}, {1, false}, {5, false}, {-1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    ScriptedRunner runner([&](const auto&) { return c.exit_code; });
    EXPECT_EQ(printer_installed(&runner), c.installed);
    const auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "powershell");
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{
                  "-NoProfile", "-NonInteractive", "-Command",
                  "if (Get-Printer -Name 'Pellcove' -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 }"}));
  }
}

TEST(ElevatedScript, ScriptExistsDuringTheRunAndIsGoneAfterIt) {
  TempDir temp;
  const auto folder = temp.path() / "Temp folder" / "it's";
  std::filesystem::create_directories(folder);
  const auto script = script_path(folder);
  EXPECT_EQ(script.parent_path(), folder);
  EXPECT_EQ(script.filename(), "pellcove-printer-" + std::to_string(::getpid()) + ".ps1");

  const std::string outer =
      "$p = Start-Process -FilePath (Join-Path $PSHOME 'powershell.exe') -Verb RunAs -Wait -PassThru "
      "-WindowStyle Hidden -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-File','\"" +
      temp.path().string() + "/Temp folder/it''s/" + script.filename().string() +
      "\"'; exit $p.ExitCode";
  EXPECT_EQ(elevated_command(script), outer);

  const struct {
    std::optional<int> exit_code;
    std::optional<std::string> result;
  } cases[] = {{0, std::nullopt}, {1, "printer_setup_failed"}, {std::nullopt, "printer_setup_failed"}};
  // For every exit code, the runner must see exactly the new script text while it runs, and the
  // file must be gone afterwards. A nonzero code or no code becomes printer_setup_failed.
  for (const auto& c : cases) {
    // An earlier script of the same name is replaced.
    temp.write(script.lexically_relative(temp.path()), "stale text that is longer than the script");
    std::optional<std::string> seen;
    auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& arguments) {
      seen = std::filesystem::exists(script) ? std::optional(test::read_text(script)) : std::nullopt;
      EXPECT_EQ(arguments, powershell_arguments(outer));
      return c.exit_code;
    });
    const auto done = run_elevated_script(runner.get(), folder, "exit 0\n");
    EXPECT_EQ(done ? std::nullopt : std::optional(done.error().text), c.result);
    EXPECT_EQ(seen, "exit 0\n");
    EXPECT_FALSE(std::filesystem::exists(script));
  }
}

// When the script cannot be written, the error is the write's own text rather than
// printer_setup_failed, and the runner is never called.
TEST(ElevatedScript, UnwritableScriptStartsNothingAndAnswersTheWriteError) {
  TempDir temp;
  auto runner = std::make_shared<ScriptedRunner>([](const auto&) { return 0; });
  const auto done = run_elevated_script(runner.get(), temp.path() / "missing", "exit 0\n");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().text, "printer_setup_failed");
  EXPECT_TRUE(runner->calls().empty());

  // A link planted under the script's name is not followed.
  const auto victim = temp.write("victim", "keep");
  // A symlink under the script's name makes the run fail. The link's target keeps "keep", and
  // nothing is launched.
  std::filesystem::create_symlink(victim, script_path(temp.path()));
  EXPECT_FALSE(run_elevated_script(runner.get(), temp.path(), "exit 0\n"));
  EXPECT_EQ(test::read_text(victim), "keep");
  EXPECT_TRUE(runner->calls().empty());
}

// ProgramData points into the temp folder, so print_folder and port_file_path resolve there.
// scripts is where PowerShellPrinter writes its elevated scripts and must be empty after each
// command.
class PrinterCommands : public testing::Test {
 protected:
  TempDir temp;
  ScopedEnv program_data{"ProgramData", (temp.path() / "ProgramData").string()};
  std::filesystem::path scripts = temp.path() / "scripts";
  void SetUp() override { std::filesystem::create_directories(scripts); }
  bool scripts_left() const { return !std::filesystem::is_empty(scripts); }
};

// Install makes two runs in order: the elevated script, then the probe, whose 0 becomes the reply
// "true". Every run must happen on a thread other than the test's.
TEST_F(PrinterCommands, InstallRunsTheScriptElevatedThenProbesOffTheCallingThread) {
  std::string script_seen;
  auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& arguments) {
    // The script is read during the run, because it is deleted as soon as the run returns.
    if (!is_probe(arguments)) script_seen = test::read_text(script_path(scripts));
    return 0;
  });
  PrinterServices services{std::make_shared<PowerShellPrinter>(runner, scripts)};
  const auto reply = install_printer(services);
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "true");
  const std::string folder = (temp.path() / "ProgramData" / "Pellcove" / "Print").string();
  const std::string port = folder + "/pellcove-print.pdf";
  EXPECT_EQ(script_seen,
            "$ErrorActionPreference = 'Stop'\n"
            "New-Item -ItemType Directory -Force -Path '" + folder + "' | Out-Null\n"
            "icacls '" + folder + "' /grant '*S-1-5-32-545:(OI)(CI)M' | Out-Null\n"
            "if ($LASTEXITCODE -ne 0) { exit 1 }\n"
            "if (-not (Get-PrinterPort -Name '" + port + "' -ErrorAction SilentlyContinue)) { Add-PrinterPort -Name '" + port + "' }\n"
            "if (-not (Get-Printer -Name 'Pellcove' -ErrorAction SilentlyContinue)) { Add-Printer -Name 'Pellcove' -DriverName 'Microsoft Print To PDF' -PortName '" + port + "' }\n"
            "exit 0\n");
  ASSERT_EQ(runner->calls().size(), 2u);
  EXPECT_TRUE(is_probe(runner->calls()[1].arguments));
  for (const auto& id : runner->threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(scripts_left());
}

// The reply reflects the probe that follows removal. Here the probe exits 1, so the printer is
// reported gone with "false".
TEST_F(PrinterCommands, RemoveAnswersWhetherThePrinterIsStillThere) {
  std::string script_seen;
  auto runner = std::make_shared<ScriptedRunner>([&](const std::vector<std::string>& arguments) {
    if (is_probe(arguments)) return 1;
    script_seen = test::read_text(script_path(scripts));
    return 0;
  });
  PrinterServices services{std::make_shared<PowerShellPrinter>(runner, scripts)};
  const auto reply = remove_printer(services);
  EXPECT_TRUE(reply.ok());
  EXPECT_EQ(test::text_of(reply), "false");
  EXPECT_EQ(script_seen, remove_script(port_file_path()));
}

// Neither the real runner, which cannot start powershell on this host, nor a null printer system
// can do set-up. Status still succeeds with "false", while install and remove fail with
// printer_setup_failed and leave no script behind.
TEST_F(PrinterCommands, WithoutPowerShellOrAnyPrinterSystemStatusIsFalseAndSetUpFails) {
  for (auto system : std::vector<std::shared_ptr<PrinterSystem>>{
           std::make_shared<PowerShellPrinter>(make_process_runner(), scripts), nullptr}) {
    PrinterServices services{system};
    const auto status = printer_status(services);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(test::text_of(status), "false");
    for (auto* command : {install_printer, remove_printer}) {
      const auto reply = command(services);
      EXPECT_FALSE(reply.ok());
      EXPECT_EQ(test::text_of(reply), "printer_setup_failed");
      EXPECT_FALSE(scripts_left());
    }
  }
}

}  // namespace
}  // namespace pellcove
