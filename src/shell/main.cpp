// The program's entry: --help, --version and unknown options, one instance
// per user, the generated context, the desktop shell with its hidden main
// window, the setup routine, then the window event loop on the main thread
// until the tray's quit item.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/app_context.hpp"
#include "app/dispatch.hpp"
#include "app/launch.hpp"
#include "app/setup.hpp"
#include "core/thread_pool.hpp"
#include "shell/notifier.hpp"
#include "shell/shell.hpp"
#include "platform/credential_store.hpp"
#include "platform/linux/curl_transport.hpp"
#include "platform/linux/secret_service_store.hpp"
#include "platform/linux/single_instance.hpp"
#include "printer/cups_printer.hpp"
#include "updates/manifest.hpp"
#include "updates/updater.hpp"
#ifdef PELLCOVE_WEBDRIVER
#include "shell/webdriver/webdriver.hpp"
#endif

namespace {

using namespace pellcove;

constexpr std::size_t kContextStackBytes = 8u << 20;
#ifdef PELLCOVE_WEBDRIVER
constexpr std::string_view kBuildOptions[] = {"--automation"};
#else
constexpr std::span<const std::string_view> kBuildOptions{};
#endif
constexpr int kStartFailure = 101;

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kStartFailure);
}

struct ContextJob {
  AppContext* context = nullptr;
  bool failed = false;
};

// Builds the generated context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_own_thread() {
  static AppContext context{};
  ContextJob job{&context, false};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* work = static_cast<ContextJob*>(data);
        try {
          *work->context = build_context(embedded_assets());
        } catch (...) {
          work->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fail_start("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "build-context");
  pthread_join(thread, nullptr);
  if (job.failed) fail_start("the generated context failed during its creation");
  return context;
}

// The token a launcher made for this launch, by which the program's window
// may take the focus: Wayland's activation token, else the startup id of
// X11's startup notification (which Wayland launchers set as well).
std::string launch_activation_token() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* token = std::getenv(name);
    if (token && *token) return token;
  }
  return {};
}

std::filesystem::path working_directory() {
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  return error ? std::filesystem::path() : cwd;
}

// The updater, when this build carries an update key. It hands the new
// version the same arguments; exec releases the instance lock, which is
// close-on-exec.
UpdaterPlugin updater_for_build(const AppContext& context, std::vector<std::string> arguments) {
  UpdaterSettings settings;
  settings.public_key = std::string(context.updater.pubkey);
  settings.running_version = std::string(context.version);
  settings.platform = std::string(kUpdatePlatform);
  settings.data_home = default_data_home();
  settings.running_program = "/proc/self/exe";
  settings.arguments = std::move(arguments);
  settings.transport = make_curl_transport({.max_redirects = 5});
  auto service = updater_plugin(std::move(settings));
  if (!service || context.updater.endpoints.empty()) return {};
  return {std::move(service), std::string(context.updater.endpoints.front())};
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing in the shell draws with GL (the pages are drawn on the CPU), yet
  // GTK sets GL up through GLX when the display opens: about 80 ms of every
  // launch and a second driver screen in memory. A user's own setting wins.
  // Set before any other thread starts, as the environment is not thread-safe.
  g_setenv("GDK_GL", "disable", FALSE);
  const AppContext context = build_context_on_own_thread();
  // As launched, before GTK takes its own options out: a restart into a new
  // version passes them again.
  const std::vector<std::string> launch_arguments(argv + 1, argv + argc);
  // GTK takes out the options it knows (--display and the like) without
  // opening the display; the rest are the program's to judge.
  gtk_parse_args(&argc, &argv);
  const auto request = launch_request(std::vector<std::string>(argv + 1, argv + argc), kBuildOptions);
  switch (request.kind) {
    case LaunchRequest::Kind::help:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case LaunchRequest::Kind::version:
      std::printf("%s\n", std::string(context.version).c_str());
      return 0;
    case LaunchRequest::Kind::unknown_option:
      std::fputs(unknown_option_text(request.option).c_str(), stderr);
      return kUsageExitCode;
    case LaunchRequest::Kind::run:
      break;
  }

  // The demo keeps apart from the installed program: its own folders and
  // single instance under its own name, and no use of the desktop's keyring.
  const bool demo = demo_requested(std::getenv("PELLCOVE_DEMO"));
  const std::string instance_name = std::string(context.identifier) + (demo ? ".demo" : "");
  gtk::name_program(context.identifier);

  const std::filesystem::path private_runtime =
      std::filesystem::path(g_get_user_runtime_dir()) / instance_name;
  auto claimed = InstanceGuard::claim(private_runtime);
  if (!claimed)
    fail_start("Pellcove Desktop failed to start: " + claimed.error().text);
  auto instance = std::move(claimed.value());
  const std::string activation_token = launch_activation_token();
  if (!instance->is_first()) {
    SecondLaunch launch{std::vector<std::string>(argv, argv + argc), working_directory().string(),
                        activation_token};
    instance->hand_over(launch, std::chrono::seconds(5));
    return 0;
  }
  // GTK takes the launch's token from DESKTOP_STARTUP_ID alone, for the
  // first window it shows, and clears it there; a launcher may have set only
  // the Wayland name. Neither is left for what the program opens later (a
  // folder, a return): those are not this launch. Still before any other
  // thread starts.
  g_unsetenv("XDG_ACTIVATION_TOKEN");
  if (!activation_token.empty()) g_setenv("DESKTOP_STARTUP_ID", activation_token.c_str(), TRUE);

  if (!gtk::open_display(&argc, &argv))
    fail_start("Pellcove Desktop failed to start: cannot open the display");

  const CommandLanes lanes{std::make_shared<ThreadPool>(2),
                           std::make_shared<ThreadPool>(std::max(4u, std::thread::hardware_concurrency()))};
  auto dispatcher = std::make_shared<Dispatcher>(nullptr, PrinterServices{make_printer_system()}, lanes);
  gtk::ShellOptions options{
      resolve_app_dir(g_get_user_config_dir(), instance_name),
      std::filesystem::path(g_get_user_cache_dir()) / instance_name,
      private_runtime,
      web_sandbox_wanted(),
  };
#ifdef PELLCOVE_WEBDRIVER
  options.automation = gtk::webdriver::requested(argc, argv);
#endif
  auto shell = gtk::Shell::create(context, dispatcher, options);
  instance->serve([answer = shell->launch_answer()](SecondLaunch launch) {
    answer(std::move(launch.activation_token));
  });

  SetupServices services{
      demo ? make_memory_credential_store() : make_secret_service_store(),
      gtk::make_desktop_notifier(std::string(context.product_name), shell->icon_file().value_or(""),
                                 std::string(context.identifier)),
      [local = lanes.local](std::function<void()> task) { local->post(std::move(task)); },
      [&instance] {
        // Nothing else to save or stop: settings and ledger are on disk
        // already. A thread held in a share that stopped answering may keep
        // the process a while yet; the next launch must not wait for it.
        instance->release();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      {},
      updater_for_build(context, launch_arguments),
  };
  if (auto set_up = setup_app(shell->setup(), std::move(services)); !set_up)
    fail_start("Pellcove Desktop failed to start: " + set_up.error().text);
  shell->end_launch_feedback();

  gtk_main();
  return 0;
}
