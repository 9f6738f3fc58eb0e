// intLib.cpp - the interrupt lock.
//
// The board disables interrupts; here every task that takes the lock is kept
// out, which is what its users need: the idle task takes it to zero its
// counter, so start and stop of a measurement are atomic against that.
#include <pthread.h>

#include "vxkernel.h"

namespace {

pthread_mutex_t int_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
thread_local int lock_depth = 0;

}  // namespace

extern "C" {

int intLock(void) {
    pthread_mutex_lock(&int_lock);
    return ++lock_depth;
}

void intUnlock(int) {
    if (lock_depth == 0) return;
    lock_depth--;
    pthread_mutex_unlock(&int_lock);
}

}  // extern "C"
