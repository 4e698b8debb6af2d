// Put in front of a bench through LD_PRELOAD (bench/allocators.sh): memory is
// never handed back, the figure every return policy is held against.
extern "C" int malloc_trim(unsigned long) { return 0; }
