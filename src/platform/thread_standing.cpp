#include "platform/thread_standing.h"

#include <pthread.h>
#include <sched.h>

namespace tovan::platform {

bool let_this_thread_work_behind() noexcept {
  // A batch thread keeps its nice value, so its share, but a wake-up never
  // preempts the thread running on the processor it lands on.
  sched_param param{};
  param.sched_priority = 0;
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &param) == 0;
}

}  // namespace tovan::platform
