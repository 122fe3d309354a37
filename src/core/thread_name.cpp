/*
 * Cuts the given name to fifteen bytes and sets it on the calling thread, ignoring the result.
 */
#include "core/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace pellcove {

void name_this_thread(const char* name) {
  const std::string cut = std::string(name).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace pellcove
