/*
 * Gives a process runner that starts nothing: every run_hidden call returns no value, as for a
 * program that could not be started.
 */
#include "platform/linux/process_runner.hpp"

namespace pellcove {
namespace {

class NoSystemPrograms final : public ProcessRunner {
 public:
  std::optional<int> run_hidden(const std::string&, const std::vector<std::string>&) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> make_process_runner() { return std::make_shared<NoSystemPrograms>(); }

}  // namespace pellcove
