// board_shell.h - the target shell of a simulated board: every command of the
// module called by name, as the board's shell calls it
//     ratebench "-H 10.0.0.2 -t TCP_RR", 0, 0
//     format_number(1048576)
// in a task of its own, its value printed as the board's shell prints it;
// "sp" spawns a command as a task that runs on, "i" lists the board's tasks,
// "help" lists the commands, and a result variable's name shows its value.
#ifndef RATEBENCH_BOARD_SHELL_H
#define RATEBENCH_BOARD_SHELL_H

// Starts the board on the given processor (-1: the default); 0 or -1.
int board_start(int cpu);

// What became of one line.
enum shell_outcome {
    SHELL_DONE,          // ran (or was empty): the command returned its value
    SHELL_TASK_ENDED,    // the command's task ended before it returned (a fatal error)
    SHELL_REFUSED,       // unknown name or malformed line: a message, nothing ran
    SHELL_EXIT,          // "exit": no more lines
};

// Runs one line, waiting for a command to return (not for one started with
// sp). Blank lines and lines that start with '#' do nothing.
shell_outcome board_run_line(const char *line);

// Prints what the board's log still holds.
void board_stop();

#endif
