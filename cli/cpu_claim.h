// cpu_claim.h - a board's claim on its processor. A board measures its CPU
// use by the loops of an idle task on its processor, so two boards on one
// processor share its idle time and both CPU figures are wrong. Each board
// therefore holds a lock on a file per processor for its whole life; the
// kernel lets it go when the process ends, however it ends.
#ifndef RATEBENCH_CPU_CLAIM_H
#define RATEBENCH_CPU_CLAIM_H

// Chooses and claims the board's processor; returns it. With cpu < 0, the
// first processor the process may use that no other board holds; when every
// one is held, the first it may use. With cpu >= 0, that processor. When the
// processor it returns is held by another board, or cannot be claimed,
// prints one line on standard error that begins with program. A processor
// the process may not use is returned unclaimed (the board then refuses it).
// The claim files are in $RATEBENCH_LOCK_DIR, by default /tmp.
int claim_cpu(const char *program, int cpu);

#endif
