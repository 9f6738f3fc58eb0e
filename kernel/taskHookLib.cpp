// taskHookLib.cpp - task delete hooks.
#include "core.h"

namespace {

constexpr int kMaxHooks = 16;

pthread_mutex_t hook_lock = PTHREAD_MUTEX_INITIALIZER;
TASK_HOOK delete_hooks[kMaxHooks];

}  // namespace

void vx_run_delete_hooks(WIND_TCB *tcb) {
    // A hook may block, delete another task (whose hooks then run here too)
    // or remove itself, so it is called without the lock, from a copy.
    TASK_HOOK hooks[kMaxHooks];
    pthread_mutex_lock(&hook_lock);
    for (int i = 0; i < kMaxHooks; i++) hooks[i] = delete_hooks[i];
    pthread_mutex_unlock(&hook_lock);
    for (TASK_HOOK hook : hooks)
        if (hook != nullptr) hook(tcb);
}

extern "C" {

STATUS taskDeleteHookAdd(TASK_HOOK hook) {
    if (hook == nullptr) return ERROR;
    STATUS status = ERROR;
    pthread_mutex_lock(&hook_lock);
    for (TASK_HOOK &slot : delete_hooks) {
        if (slot == nullptr) {
            slot = hook;
            status = OK;
            break;
        }
    }
    pthread_mutex_unlock(&hook_lock);
    return status;
}

STATUS taskDeleteHookDelete(TASK_HOOK hook) {
    STATUS status = ERROR;
    pthread_mutex_lock(&hook_lock);
    for (TASK_HOOK &slot : delete_hooks) {
        if (hook != nullptr && slot == hook) {
            slot = nullptr;
            status = OK;
            break;
        }
    }
    pthread_mutex_unlock(&hook_lock);
    return status;
}

int taskIdFromTcb(WIND_TCB *tcb) { return tcb != nullptr ? tcb->id : ERROR; }

}  // extern "C"
