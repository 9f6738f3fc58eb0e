// run_state.h - where the module's globals live.
//
// Every run of an entry starts from the same state: the initialised run data
// is restored from a snapshot and the zero-initialised run data is zeroed
// (RatebenchReset). Each global of the module is defined with one of the two
// markers below, which place it in a section of its own; the idle profiler's
// state alone is defined without a marker and so survives every run.
#ifndef RATEBENCH_RUN_STATE_H
#define RATEBENCH_RUN_STATE_H

// A global with an initial value: restored at the start of every run.
#define RUN_INIT __attribute__((section("ratebench_data"), used))
// A global without an initial value: zeroed at the start of every run.
#define RUN_ZERO __attribute__((section("ratebench_bss"), used))

#endif
