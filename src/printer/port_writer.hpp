// The heart of our CUPS backend: each print job reaches the port file of the
// account that printed it whole or not at all, and never over a document
// that still waits there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

struct PortWriterHooks {
  // Asked while reading the job and while waiting: true ends the delivery,
  // which then leaves nothing behind.
  std::function<bool()> cancelled = [] { return false; };
  // Called once, when the delivery starts waiting for the port file to be
  // taken away.
  std::function<void()> waiting = [] {};
  std::chrono::milliseconds poll_interval{500};
};

// The error a delivery ends with when the job is not a PDF (empty, or not
// beginning with "%PDF-"): our queue hands every job over as PDF, so such a
// job was sent raw or is empty, and nothing the intake could take.
inline constexpr std::string_view kJobNotPdf = "the job is not a PDF document";

// Run as the account that printed, after the backend became it: copies
// everything readable from `input` into a new file beside the port file in
// `account_folder`, which only this account may read (mode 0600), and then
// gives it the port file's name, waiting first for as long as an earlier
// document (or anything else) holds that name. The folder must be this
// process's account's own and closed to others (check_account_folder);
// neither it nor anything in it is followed if it is a link. A job that is
// not a PDF is refused with kJobNotPdf and leaves nothing.
Result<void> deliver_print_job(int input, const std::filesystem::path& account_folder,
                               const PortWriterHooks& hooks = {});

}  // namespace pellcove
