// Small owners of libcups objects, shared by the desktop's queries and the
// set-up program.
#pragma once

#include <cups/cups.h>

#include <memory>
#include <string>

namespace pellcove {

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using CupsConnection = std::unique_ptr<http_t, HttpCloser>;
using IppMessage = std::unique_ptr<ipp_t, IppDeleter>;

// A connection to the CUPS server libcups finds (CUPS_SERVER, else the
// system's); empty when it cannot be reached.
CupsConnection connect_to_cups();

// A request for the queue named `name`, addressed by its printer-uri and
// sent as the user this process runs as.
IppMessage queue_request(ipp_op_t operation, const std::string& name);

}  // namespace pellcove
