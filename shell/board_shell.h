// board_shell.h - running module commands on a simulated board, as the
// target shell does: a command is a global function of the module called by
// name with integer arguments, in a task of its own.
#ifndef RATEBENCH_BOARD_SHELL_H
#define RATEBENCH_BOARD_SHELL_H

// Starts the board on the given processor (-1: the default); 0 or -1.
int board_start(int cpu);

// Runs one command line ("Name" or "Name arg, arg") in a shell task and
// waits for it. Prints "value = N = 0xN" with the function's result as the
// target shell does. Returns 0, or the task's exit status when the command
// ended its task, or -1 for an unknown command or bad arguments.
int board_run_command(const char *line);

// Prints what the board's log still holds.
void board_stop();

#endif
