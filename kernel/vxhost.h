// vxhost.h - what the host side of a simulated board needs beyond the
// board's kernel services: starting the board in this process, waiting for
// a task's end and its exit status, and emptying the log before the process
// ends. The launchers, the target shell and the tests use it; the module
// never does (it sees only vxkernel.h, as on the board).
#ifndef RATEBENCH_VXHOST_H
#define RATEBENCH_VXHOST_H

#include "vxkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Option bit of taskSpawn (the module passes options 0): the task's end is
// kept until taskWait() has read its exit status.
#define VX_TASK_WAITABLE 0x40000000

// Starts the board in this process: pins the process to one processor (cpu
// -1: the one it runs on now), installs the kernel's signal handling,
// starts the log task. Call once, before any other service. ERROR when the
// processor cannot be used.
STATUS kernelInit(int cpu);
// The processor the board runs on; -1 before kernelInit.
int kernelCpu(void);
// Waits for a task spawned with VX_TASK_WAITABLE to end and stores its exit
// status (the entry's result, taskExit's argument, or 0 after taskDelete).
STATUS taskWait(int tid, int *pStatus);
// Prints what is still queued for the log; call before the process ends.
void logFlush(void);
// The zero-copy buffers that receives have given out and that have not been
// released: a buffer that stays here after its user has finished leaked.
int zbufOutstanding(void);
// How many times a buffer was released or used that was not outstanding
// (released already, or never given out) since the board started.
unsigned long zbufMisuses(void);

#ifdef __cplusplus
}
#endif

#endif
