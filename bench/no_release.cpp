// Put in front of a bench through LD_PRELOAD (bench/allocators.sh): memory is
// never handed back, the figure every return policy is held against. Neither
// a release nor the top of a heap gives anything back.
#include <dlfcn.h>
#include <malloc.h>

extern "C" int malloc_trim(size_t) { return 0; }

extern "C" int mallopt(int param, int value) {
  static const auto real = reinterpret_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "mallopt"));
  // -1: the top of a heap is never trimmed.
  if (param == M_TRIM_THRESHOLD) value = -1;
  return real ? real(param, value) : 0;
}
