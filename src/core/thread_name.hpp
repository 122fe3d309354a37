// Names the calling thread as top, ps and debuggers show it. The kernel keeps
// at most 15 bytes; a longer name is cut.
#pragma once

namespace pellcove {

void name_this_thread(const char* name);

}  // namespace pellcove
