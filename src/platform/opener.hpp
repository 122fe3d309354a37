// Opens a file or a folder the way the desktop would on a double click: a
// folder in the file manager, a file in the program registered for its type.
#pragma once

#include <filesystem>
#include <memory>

namespace pellcove {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the desktop's handler for `path` (absolute) and returns without
  // waiting for it. A failure to start it is dropped: the callers answer the
  // same either way.
  virtual void open(const std::filesystem::path& path) = 0;
};

// The desktop's default handler, reached through GIO.
std::shared_ptr<Opener> make_desktop_opener();

}  // namespace pellcove
