// The heart of our CUPS backend: each print job reaches the folder of the
// account that printed it whole or not at all, under a name of its own, so
// that it never waits for an earlier document to be taken and never takes
// the place of one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace pellcove {

struct PortWriterHooks {
  // Asked while reading the job: true ends the delivery, which then leaves
  // nothing behind.
  std::function<bool()> cancelled = [] { return false; };
};

// The error a delivery ends with when the job is not a PDF (empty, or not
// beginning with "%PDF-"): our queue hands every job over as PDF, so such a
// job was sent raw or is empty, and nothing the intake could take.
inline constexpr std::string_view kJobNotPdf = "the job is not a PDF document";

// Run as the account that printed, after the backend became it: copies
// everything readable from `input` into a new file in `account_folder`,
// which only this account may read (mode 0600), and then gives it the name
// of a waiting document that comes after every document waiting there
// (waiting_document_name), never over anything. The folder must be this
// process's account's own and closed to others (check_account_folder);
// neither it nor anything in it is followed if it is a link. A job that is
// not a PDF is refused with kJobNotPdf and leaves nothing. Gives the name
// the document waits under.
Result<std::string> deliver_print_job(int input, const std::filesystem::path& account_folder,
                                      const PortWriterHooks& hooks = {});

}  // namespace pellcove
