// board_shell.cpp - the target shell's stand-in: module commands looked up by
// name in a table, each called with integer arguments in a task of its own,
// its value printed as the board's shell prints it.
#include "board_shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netlib_vxworks.h"
#include "vxhost.h"

namespace {

// A command: at most two integer arguments, an integer result.
struct shell_command {
    const char *name;
    int (*call)(long a1, long a2);
};

const shell_command commands[] = {
    {"CpuProfileInit", [](long, long) { return static_cast<int>(CpuProfileInit()); }},
    {"CpuProfileStart", [](long, long) { CpuProfileStart(); return 0; }},
    {"CpuProfileStop", [](long, long) { return static_cast<int>(CpuProfileStop()); }},
    {"TestCpuProfile", [](long, long) { TestCpuProfile(); return 0; }},
    {"TimeStampDiffMs",
     [](long a1, long a2) {
         return static_cast<int>(TimeStampDiffMs(static_cast<TIME_STAMP>(a1), static_cast<TIME_STAMP>(a2)));
     }},
    {"TimeStampDiffUs",
     [](long a1, long a2) {
         return static_cast<int>(TimeStampDiffUs(static_cast<TIME_STAMP>(a1), static_cast<TIME_STAMP>(a2)));
     }},
    {"netStackSysPoolShow", [](long, long) { netStackSysPoolShow(); return 0; }},
    {"netStackDataPoolShow", [](long, long) { netStackDataPoolShow(); return 0; }},
};

struct shell_job {
    const shell_command *command;
    long args[2];
};

int shell_task(_Vx_usr_arg_t job_arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t) {
    const shell_job *job = reinterpret_cast<const shell_job *>(job_arg);
    int value = job->command->call(job->args[0], job->args[1]);
    printf("value = %d = 0x%x\n", value, static_cast<unsigned>(value));
    fflush(stdout);
    return 0;
}

}  // namespace

int board_start(int cpu) {
    if (kernelInit(cpu) != OK) {
        fprintf(stderr, "cannot start the board on processor %d\n", cpu);
        return -1;
    }
    return 0;
}

int board_run_command(const char *line) {
    std::string text(line);
    size_t name_end = text.find_first_of(" \t(");
    std::string name = text.substr(0, name_end);
    shell_job job = {nullptr, {0, 0}};
    for (const shell_command &c : commands)
        if (name == c.name) job.command = &c;
    if (job.command == nullptr) {
        fprintf(stderr, "undefined symbol: %s\n", name.c_str());
        return -1;
    }
    // Arguments: integers separated by commas, optionally in parentheses.
    int count = 0;
    if (name_end != std::string::npos) {
        const char *p = text.c_str() + name_end;
        while (*p != '\0') {
            while (*p == ' ' || *p == '\t' || *p == '(' || *p == ',' || *p == ')') p++;
            if (*p == '\0') break;
            char *end;
            long value = strtol(p, &end, 0);
            if (end == p || count == 2) {
                fprintf(stderr, "bad arguments: %s\n", line);
                return -1;
            }
            job.args[count++] = value;
            p = end;
        }
    }
    int tid = taskSpawn("tShell", 1, VX_TASK_WAITABLE, 64 * 1024, shell_task,
                        reinterpret_cast<_Vx_usr_arg_t>(&job), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int status = 0;
    if (tid == ERROR || taskWait(tid, &status) != OK) return -1;
    return status;
}

void board_stop() {
    fflush(stdout);
    logFlush();
}
