// kernelLib.cpp - starting the board: processor, signals, log task, version.
#include <signal.h>
#include <sys/utsname.h>

#include <cstdio>

#include "core.h"

STATUS vx_set_board_cpu(int cpu);

namespace {

char version_text[256] = "ratebench kernel stand-in";
bool started = false;

extern "C" void on_delete_signal(int) {
    // Nothing to do: the blocked call returns EINTR and the stand-in looks at
    // the task's delete request.
}

}  // namespace

extern "C" {

const char *vxWorksVersion = version_text;

STATUS kernelInit(int cpu) {
    if (started) return OK;
    if (vx_set_board_cpu(cpu) != OK) return ERROR;
    struct sigaction sa = {};
    sa.sa_handler = on_delete_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    if (sigaction(VX_DELETE_SIGNAL, &sa, nullptr) != 0) return ERROR;
    // The board's sockets report a write to a closed connection as an
    // error (EPIPE), never by a signal that would end the whole board.
    signal(SIGPIPE, SIG_IGN);
    struct utsname host;
    if (uname(&host) == 0)
        snprintf(version_text, sizeof version_text, "ratebench kernel stand-in on %s %s %s",
                 host.sysname, host.release, host.machine);
    if (vx_log_start() != OK) return ERROR;
    started = true;
    return OK;
}

}  // extern "C"
