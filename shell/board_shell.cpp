// board_shell.cpp - the target shell's stand-in: a line is parsed into a
// command's name and its arguments (quoted strings and numbers, with or
// without parentheses, separated by commas), the arguments are converted to
// the types the module's function takes, and the function is called in a task
// of its own. Arguments left out are 0, as the board's shell passes them.
#include "board_shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "netlib.h"
#include "netlib_vxworks.h"
#include "ratebench.h"
#include "ratebenchd.h"
#include "vxhost.h"

namespace {

// The widest command takes three arguments.
constexpr int kMaxArgs = 3;

// One argument as the function takes it. Kinds, one letter an argument:
// 's' a string (the shell's own writable copy, or null for 0), 'i' an int,
// 'd' a double, 't' a TIME_STAMP.
struct shell_arg {
    char *s;
    long long i;
    double d;
};

// What the function gave back: an int (printed "value = N = 0xN", as a 32-bit
// register), a TIME_STAMP, a float, or a string (its address and its text).
struct shell_value {
    // The kind says which member print_value reads: i for INT and STAMP, d for FLOAT, s for
    // STRING. The helpers below leave the others zero.
    enum { INT, STAMP, FLOAT, STRING } kind;
    long long i;
    double d;
    const char *s;
};

shell_value int_value(int v) { return {shell_value::INT, v, 0.0, nullptr}; }
shell_value stamp_value(TIME_STAMP v) {
    // The count travels in the signed field, and print_value casts it back to unsigned before
    // printing.
    return {shell_value::STAMP, static_cast<long long>(v), 0.0, nullptr};
}
shell_value float_value(float v) { return {shell_value::FLOAT, 0, v, nullptr}; }
shell_value string_value(const char *v) { return {shell_value::STRING, 0, 0.0, v}; }
shell_value no_value() { return int_value(0); }

// A command that takes nothing and gives nothing back.
template <void (*function)()>
shell_value call_void(const shell_arg *) {
    // The function is a template argument, so every instance is a plain function with the
    // signature that the table's call pointer needs.
    function();
    return no_value();
}

TIME_STAMP stamp(const shell_arg &a) { return static_cast<TIME_STAMP>(a.i); }
// Narrows what convert_args let through: 4294967295 (0xffffffff) passes its range check and
// becomes -1 here, as a 32-bit register would hold it.
int whole(const shell_arg &a) { return static_cast<int>(a.i); }

// The length of kinds is the number of arguments the command takes, and convert_args indexes the
// job's arrays by it, so it must not exceed kMaxArgs. Each letter must agree with the member that
// call reads at that position: an 'i' fills a.i and leaves a.s null.
struct shell_command {
    const char *name;
    const char *kinds;
    const char *synopsis;
    const char *what;
    shell_value (*call)(const shell_arg *a);
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// call. Each reads its arguments by position, and those left out are still there as zeros.
const shell_command commands[] = {
    {"RatebenchInit", "", "",
     "snapshot of the run data, CPU profiler started (once, after loading)",
     call_void<RatebenchInit>},
    {"RatebenchReset", "", "", "run data restored from the snapshot", call_void<RatebenchReset>},
    {"ratebench", "sii", "\"options\", use_zbuf, use_fastudp", "one test as the client",
     [](const shell_arg *a) { return int_value(ratebench(a[0].s, whole(a[1]), whole(a[2]))); }},
    {"ratebenchd", "sii", "\"options\", use_zbuf, use_fastudp", "the server (start it with sp)",
     [](const shell_arg *a) { return int_value(ratebenchd(a[0].s, whole(a[1]), whole(a[2]))); }},
    {"kill_ratebenchd", "", "", "stops the server", call_void<kill_ratebenchd>},
    {"identify_local", "", "", "this board's identification", call_void<identify_local>},
    {"identify_remote", "", "", "the server's identification, during a client run",
     call_void<identify_remote>},
    {"libmain", "", "", "two test lines", call_void<libmain>},
    {"format_number", "d", "bytes", "a byte count in the unit of the last run's -f",
     [](const shell_arg *a) { return string_value(format_number(a[0].d)); }},
    {"msec_sleep", "i", "msecs", "sleeps; 0 when slept, 1 when interrupted",
     [](const shell_arg *a) { return int_value(msec_sleep(whole(a[0]))); }},
    {"TimeStampGet", "", "", "the time base now, in ticks",
     [](const shell_arg *) { return stamp_value(TimeStampGet()); }},
    {"TimeStampFromSec", "i", "seconds", "ticks in that many seconds",
     [](const shell_arg *a) { return stamp_value(TimeStampFromSec(whole(a[0]))); }},
    {"TimeStampFromMs", "i", "milliseconds", "ticks in that many milliseconds",
     [](const shell_arg *a) { return stamp_value(TimeStampFromMs(whole(a[0]))); }},
    {"TimeStampFromUs", "i", "microseconds", "ticks in that many microseconds",
     [](const shell_arg *a) { return stamp_value(TimeStampFromUs(whole(a[0]))); }},
    {"TimeStampDiffUs", "tt", "ts1, ts2", "microseconds from ts1 to ts2",
     [](const shell_arg *a) {
         return int_value(static_cast<int>(TimeStampDiffUs(stamp(a[0]), stamp(a[1]))));
     }},
    {"TimeStampDiffMs", "tt", "ts1, ts2", "milliseconds from ts1 to ts2",
     [](const shell_arg *a) {
         return int_value(static_cast<int>(TimeStampDiffMs(stamp(a[0]), stamp(a[1]))));
     }},
    {"TimeStampDiff", "tt", "ts1, ts2", "seconds from ts1 to ts2",
     [](const shell_arg *a) { return float_value(TimeStampDiff(stamp(a[0]), stamp(a[1]))); }},
    {"CpuProfileInit", "", "",
     "starts the idle task (once); the first CpuProfileStart calibrates it",
     [](const shell_arg *) { return int_value(CpuProfileInit()); }},
    {"CpuProfileStart", "", "", "starts a CPU measurement", call_void<CpuProfileStart>},
    {"CpuProfileStop", "", "", "the busy percentage since the start",
     [](const shell_arg *) { return int_value(static_cast<int>(CpuProfileStop())); }},
    {"TestCpuProfile", "", "", "the profiler's self-test: five known loads",
     call_void<TestCpuProfile>},
    {"netStackSysPoolShow", "", "", "the network stack's system pool",
     call_void<netStackSysPoolShow>},
    {"netStackDataPoolShow", "", "", "the network stack's data pool",
     call_void<netStackDataPoolShow>},
};

// The module's result variables, shown by name.
struct shell_variable {
    const char *name;
    const char *what;
    // A function rather than a stored value, so each query reads the variable as it is at that
    // moment.
    double (*read)();
};

const shell_variable variables[] = {
    {"Global_Ratebench_thruput", "throughput of the last client run",
     [] { return Global_Ratebench_thruput; }},
    {"Global_Ratebench_cpu_util", "local CPU utilisation of the last client run",
     [] { return static_cast<double>(Global_Ratebench_cpu_util); }},
};

// These entries feed print_help alone. The names themselves are recognised in board_run_line, so a
// new shell command needs a change in both places.
const struct {
    const char *synopsis;
    const char *what;
} builtins[] = {
    {"sp command, args...", "spawns the command as a task of its own, which runs on"},
    {"i", "lists the board's tasks"},
    {"help", "this list"},
    {"exit", "ends the shell"},
};

// Priorities and stack: the shell's own for a command it waits for, the
// board's default for a spawned one.
constexpr int kShellPriority = 1;
// On VxWorks a lower number is more urgent, so a spawned command at 100 yields to one at 1 that
// the shell is waiting for.
constexpr int kSpawnPriority = 100;
constexpr int kCommandStack = 1 << 20;

/* ---- parsing a line ---------------------------------------------------- */

struct token {
    // NUMBER means no more than "neither quoted nor starting like a name"; whether the text really
    // is a number is settled in convert_args. The text of a STRING is held without its quotes and
    // with its escapes resolved.
    enum { NAME, NUMBER, STRING } kind;
    std::string text;
};

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Moves the caller's own pointer. Newlines count as blanks, so a line that still ends in its '\n'
// parses like one without.
void skip_blanks(const char *&p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
}

// Returns false in every case, so that a parser can report and fail in one statement. The format
// may hold at most one %s. Text from the user belongs in detail, where a '%' is printed as it
// stands; a format without %s leaves detail unused.
bool refuse(const char *format, const std::string &detail = "") {
    fprintf(stderr, format, detail.c_str());
    fputc('\n', stderr);
    fflush(stderr);
    return false;
}

// A quoted string with \" \\ \n \t, starting at the quote.
bool parse_string(const char *&p, token *out) {
    out->kind = token::STRING;
    for (p++; *p != '"'; p++) {
        if (*p == '\0') return refuse("syntax error: unterminated string");
        // A backslash as the very last character is taken as text, so p does not step over the
        // terminating null; the next round then finds the null and reports the unterminated
        // string.
        if (*p == '\\' && p[1] != '\0') {
            p++;
            out->text += *p == 'n' ? '\n' : *p == 't' ? '\t' : *p;
        } else {
            out->text += *p;
        }
    }
    p++;
    return true;
}

bool parse_token(const char *&p, token *out) {
    skip_blanks(p);
    if (*p == '"') return parse_string(p, out);
    // Only the first character decides: 5abc is a NUMBER here and is refused later, when
    // convert_args finds text left over after the digits.
    out->kind = is_name_start(*p) ? token::NAME : token::NUMBER;
    while (*p != '\0' && strchr(" \t\r\n,()\"", *p) == nullptr) out->text += *p++;
    // Nothing was collected because a separator or the end of the line stands where an argument
    // should. Both "f 1,,2" and "f 1," end here, as a comma always asks for another token.
    if (out->text.empty()) return refuse("syntax error: an argument is missing");
    return true;
}

// name [args] or name(args); args separated by commas.
bool parse_line(const char *p, std::string *name, std::vector<token> *args) {
    skip_blanks(p);
    if (!is_name_start(*p))
        return refuse("syntax error: a line starts with a command's name: %s", p);
    while (is_name_char(*p)) *name += *p++;
    skip_blanks(p);
    bool parenthesised = *p == '(';
    if (parenthesised) {
        p++;
        skip_blanks(p);
    }
    // Tells "f", "f()" and "f( )" from a call with arguments. Without this test parse_token would
    // report a missing argument for them.
    bool any = *p != '\0' && !(parenthesised && *p == ')');
    while (any) {
        token t;
        if (!parse_token(p, &t)) return false;
        args->push_back(t);
        skip_blanks(p);
        // Without a comma the list is over, and the checks below judge what follows. In "sp f 1"
        // the list ends after f, and the 1 is refused as unexpected text; "sp f, 1" is the
        // accepted form.
        if (*p != ',') break;
        p++;
    }
    if (parenthesised) {
        if (*p != ')') return refuse("syntax error: ')' expected");
        p++;
        skip_blanks(p);
    }
    if (*p != '\0') return refuse("syntax error: unexpected text: %s", p);
    return true;
}

/* ---- converting the arguments ------------------------------------------ */

// A command with its arguments converted, in storage that lives as long as
// the task that runs it.
struct shell_job {
    // args[n].s points into strings[n], so a job must stay at its address once converted. Both the
    // waiting and the spawning path hold it by unique_ptr, whose move leaves the job itself in
    // place.
    const shell_command *command;
    std::string strings[kMaxArgs];
    shell_arg args[kMaxArgs] = {};
    shell_value value = {};
    // Set by command_task after the call comes back. If it is still false once the task is over,
    // the task ended inside the command.
    bool returned = false;
};

const shell_command *find_command(const std::string &name) {
    for (const shell_command &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

const shell_variable *find_variable(const std::string &name) {
    for (const shell_variable &v : variables)
        if (name == v.name) return &v;
    return nullptr;
}

bool argument_error(const shell_command *c, size_t n, const char *needs) {
    fprintf(stderr, "argument %zu of %s must be %s\n", n + 1, c->name, needs);
    fflush(stderr);
    return false;
}

// Fills the job from the tokens. On false a message has been printed and the job may be half
// filled, so the caller must drop it. Arguments not given keep the zeros the job was created with.
bool convert_args(const shell_command *c, const token *given, size_t count, shell_job *job) {
    size_t takes = strlen(c->kinds);
    if (count > takes) {
        fprintf(stderr, "%s takes %zu argument%s, not %zu\n", c->name, takes, takes == 1 ? "" : "s",
                count);
        fflush(stderr);
        return false;
    }
    job->command = c;
    for (size_t n = 0; n < count; n++) {
        const token &t = given[n];
        shell_arg &a = job->args[n];
        char *end = nullptr;
        // strtoll and strtoull report overflow through errno and do not clear it on success, so an
        // old value would make a good number look out of range.
        errno = 0;
        switch (c->kinds[n]) {
            case 's':
                if (t.kind == token::STRING) {
                    job->strings[n] = t.text;
                    // The function gets the job's own characters, which it may write to. An empty
                    // quoted string gives a pointer to an empty text, whereas the number 0 leaves
                    // the pointer null.
                    a.s = &job->strings[n][0];
                } else if (t.kind != token::NUMBER || strtoll(t.text.c_str(), &end, 0) != 0 ||
                           *end != '\0') {
                    return argument_error(c, n, "a quoted string (or 0)");
                }
                break;
            case 'i':
                // Base 0 takes the C notations: 0x10 is 16 and 010 is 8. The range accepted below
                // joins signed and unsigned 32 bits, so both -1 and 0xffffffff pass.
                a.i = t.kind == token::NUMBER ? strtoll(t.text.c_str(), &end, 0) : 0;
                // The kind must be tested first: for a token that is no number nothing was
                // converted, and end is still null when *end would be read.
                if (t.kind != token::NUMBER || *end != '\0' || errno != 0 || a.i < -2147483648LL ||
                    a.i > 4294967295LL)
                    return argument_error(c, n, "a whole number of 32 bits");
                break;
            case 'd':
                a.d = t.kind == token::NUMBER ? strtod(t.text.c_str(), &end) : 0.0;
                if (t.kind != token::NUMBER || *end != '\0')
                    return argument_error(c, n, "a number");
                break;
            case 't':
                // strtoull accepts a minus sign and wraps, turning -1 into 18446744073709551615,
                // so the sign is refused by hand. Reading text[0] relies on parse_token refusing
                // empty numbers.
                a.i = t.kind == token::NUMBER && t.text[0] != '-'
                          ? static_cast<long long>(strtoull(t.text.c_str(), &end, 0))
                          : 0;
                if (t.kind != token::NUMBER || t.text[0] == '-' || *end != '\0' || errno != 0)
                    return argument_error(c, n, "a time-base count (ticks)");
                break;
        }
    }
    return true;
}

/* ---- running a command ------------------------------------------------- */

int command_task(_Vx_usr_arg_t job_arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
    shell_job *job = reinterpret_cast<shell_job *>(job_arg);
    job->value = job->command->call(job->args);
    // Must stay after the call: run_and_wait takes it as proof that value holds a result.
    job->returned = true;
    return 0;
}

void print_value(const shell_value &v) {
    switch (v.kind) {
        case shell_value::INT:
            printf("value = %d = 0x%x\n", static_cast<int>(v.i), static_cast<unsigned>(v.i));
            break;
        case shell_value::STAMP:
            printf("value = %llu = 0x%llx\n", static_cast<unsigned long long>(v.i),
                   static_cast<unsigned long long>(v.i));
            break;
        case shell_value::FLOAT:
            printf("value = %f\n", v.d);
            break;
        case shell_value::STRING:
            printf("value = %lu = 0x%lx = \"%s\"\n", reinterpret_cast<unsigned long>(v.s),
                   reinterpret_cast<unsigned long>(v.s), v.s);
            break;
    }
}

// The job belongs to the caller and has to outlive the task, which the wait ensures in the normal
// course. VX_TASK_WAITABLE is what makes the task one that taskWait can wait for.
shell_outcome run_and_wait(shell_job *job) {
    int tid = taskSpawn("tShell0", kShellPriority, VX_TASK_WAITABLE, kCommandStack, command_task,
                        reinterpret_cast<_Vx_usr_arg_t>(job), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    int status = 0;
    if (tid == ERROR || taskWait(tid, &status) != OK) {
        fprintf(stderr, "cannot run %s in a task\n", job->command->name);
        return SHELL_REFUSED;
    }
    // Brings out what the command left buffered before the shell prints its own line about it.
    fflush(stdout);
    fflush(stderr);
    if (!job->returned) {
        printf("task ended: id = 0x%x, name = tShell0, status = %d\n", static_cast<unsigned>(tid),
               status);
        fflush(stdout);
        return SHELL_TASK_ENDED;
    }
    print_value(job->value);
    fflush(stdout);
    return SHELL_DONE;
}

// Spawned commands keep their arguments for the life of the shell.
std::vector<std::unique_ptr<shell_job>> spawned_jobs;
// Numbers the names t1, t2 and so on. It advances before the spawn is tried, so a failed spawn
// uses up its number.
int spawned_count = 0;

shell_outcome spawn(std::unique_ptr<shell_job> job) {
    char name[16];
    snprintf(name, sizeof name, "t%d", ++spawned_count);
    int tid = taskSpawn(name, kSpawnPriority, 0, kCommandStack, command_task,
                        reinterpret_cast<_Vx_usr_arg_t>(job.get()), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (tid == ERROR) {
        fprintf(stderr, "sp: cannot spawn %s\n", job->command->name);
        return SHELL_REFUSED;
    }
    // The task may already be running with the raw pointer. Moving the unique_ptr, or the vector
    // growing later, moves pointers and not jobs, so that address stays good. When the spawn
    // fails, the job is freed on return instead.
    spawned_jobs.push_back(std::move(job));
    printf("task spawned: id = 0x%x, name = %s\n", static_cast<unsigned>(tid), name);
    printf("value = %d = 0x%x\n", tid, static_cast<unsigned>(tid));
    fflush(stdout);
    return SHELL_DONE;
}

void list_tasks() {
    int ids[256];
    int count = taskIdListGet(ids, 256);
    printf("  NAME              TID       PRI\n");
    printf("---------------- ---------- ---\n");
    for (int n = 0; n < count; n++) {
        const char *name = taskName(ids[n]);
        int priority;
        // A task can end between the listing and these queries; its entry is then skipped.
        if (name == nullptr || taskPriorityGet(ids[n], &priority) != OK) continue;
        printf("%-16s 0x%08x %3d\n", name, static_cast<unsigned>(ids[n]), priority);
    }
    fflush(stdout);
}

void print_help() {
    printf("Commands, called as on the board: name arg, arg ... or name(arg, arg ...)\n");
    for (const shell_command &c : commands) {
        std::string call = std::string(c.name) + (*c.synopsis ? " " : "") + c.synopsis;
        printf("  %-48s %s\n", call.c_str(), c.what);
    }
    printf("Shell commands:\n");
    for (const auto &b : builtins) printf("  %-48s %s\n", b.synopsis, b.what);
    printf("Result variables (a name alone shows the value):\n");
    for (const shell_variable &v : variables) printf("  %-48s %s\n", v.name, v.what);
    fflush(stdout);
}

}  // namespace

int board_start(int cpu) {
    if (kernelInit(cpu) != OK) {
        fprintf(stderr, "cannot start the board on processor %d\n", cpu);
        return -1;
    }
    return 0;
}

// A name is looked up among the shell's own words first, then the variables, then the commands, so
// an earlier group hides a later one. Only commands run in a task; the rest is answered in the
// caller's thread.
shell_outcome board_run_line(const char *line) {
    const char *p = line;
    skip_blanks(p);
    // Must come before parse_line, which refuses a line that has no command name.
    if (*p == '\0' || *p == '#') return SHELL_DONE;

    std::string name;
    std::vector<token> args;
    if (!parse_line(line, &name, &args)) return SHELL_REFUSED;

    if (name == "help" || name == "i" || name == "exit") {
        if (!args.empty()) {
            refuse("%s takes no arguments", name);
            return SHELL_REFUSED;
        }
        if (name == "help") print_help();
        if (name == "i") list_tasks();
        return name == "exit" ? SHELL_EXIT : SHELL_DONE;
    }
    if (const shell_variable *v = find_variable(name)) {
        if (!args.empty()) {
            refuse("%s is a variable, not a command", name);
            return SHELL_REFUSED;
        }
        printf("%s = %f\n", v->name, v->read());
        fflush(stdout);
        return SHELL_DONE;
    }

    bool spawned = name == "sp";
    size_t first = 0;
    if (spawned) {
        if (args.empty() || args[0].kind != token::NAME) {
            refuse("sp needs the name of a command first");
            return SHELL_REFUSED;
        }
        // From here on the name is the spawned command's, for the lookup and the message alike.
        // "sp help" is an undefined symbol, since the shell's own words are not in the command
        // table.
        name = args[0].text;
        first = 1;
    }
    const shell_command *command = find_command(name);
    if (command == nullptr) {
        refuse("undefined symbol: %s", name);
        return SHELL_REFUSED;
    }
    auto job = std::make_unique<shell_job>();
    // With sp the first token is the command's name and is left out: "sp msec_sleep, 50" has two
    // tokens and converts one argument.
    if (!convert_args(command, args.data() + first, args.size() - first, job.get()))
        return SHELL_REFUSED;
    // spawn takes the job over, while run_and_wait borrows it and the job is freed when this
    // function returns.
    return spawned ? spawn(std::move(job)) : run_and_wait(job.get());
}

// Commands started with sp are not waited for here. Standard output is flushed ahead of the log,
// so buffered command output is handed on first.
void board_stop() {
    fflush(stdout);
    logFlush();
}
