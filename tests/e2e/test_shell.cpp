// The target shell as a process, in each build: every module command called
// as on the board with its value printed, lines the shell refuses, a fatal
// error that ends only its command's task, a server started with sp on one
// board and a client run on another that reads the exported results, and the
// prompt on a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "launchers.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// GoogleTest appends this string to each instance's name, so every Build name has to be unique and
// made of letters, digits and underscores only.
std::string build_name(const testing::TestParamInfo<const Build *> &info) {
    return info.param->name;
}

class Shell : public testing::TestWithParam<const Build *> {
protected:
    // A fatal assertion here keeps the test body from running. A missing big-endian build or
    // emulator therefore shows as a failure and is not quietly skipped.
    void SetUp() override {
        if (GetParam()->under_qemu) {
            ASSERT_FALSE(GetParam()->bin_dir.empty()) << "no big-endian build given";
            ASSERT_EQ(access(QEMU_PPC, X_OK), 0) << "qemu-ppc is needed";
        }
        ASSERT_EQ(access((GetParam()->bin_dir + "/rbshell").c_str(), X_OK), 0)
            << GetParam()->bin_dir;
    }
    std::vector<std::string> shell(std::vector<std::string> args) {
        return cmd(*GetParam(), "rbshell", std::move(args));
    }
    // Runs the shell with lines as its arguments; its exit status.
    int run(const std::vector<std::string> &lines, int ms = 60000) {
        // Each call starts a fresh shell, so no state of one run reaches the next. Commands that
        // depend on each other have to be passed in the same lines vector.
        Process p(shell(lines));
        int status = p.wait(ms);
        out_ = p.out();
        err_ = p.err();
        return status;
    }
    // Output of the latest run only; every call of run() overwrites both.
    std::string out_, err_;
};

// What a command that returns zero leaves on standard output. It holds no character that is
// special in a regular expression, so it serves as a pattern and as plain text alike; the same
// goes for kLibmain.
const char kValueZero[] = "value = 0 = 0x0\n";
const char kLibmain[] = "hello world\ndebug: 0\nvalue = 0 = 0x0\n";

TEST_P(Shell, CommandsAnswerAsOnTheBoard) {
    // The time-stamp cases all follow from 300 ticks per microsecond: 7 us give 2100, 2 ms give
    // 600000 and 10 s give 3000000000, which no longer fits a signed 32-bit number. For
    // format_number, 1048576 * 8 / 1000000 = 8.388608, shown as 8.39.
    const struct {
        std::vector<std::string> lines;
        const char *out;  // a regular expression for all of standard output
    } cases[] = {
        {{"format_number 1048576"}, R"(value = [0-9]+ = 0x[0-9a-f]+ = "8\.39   "\n)"},
        {{"format_number(1048576.0)"}, R"(value = [0-9]+ = 0x[0-9a-f]+ = "8\.39   "\n)"},
        {{"TimeStampFromSec 10"}, "value = 3000000000 = 0xb2d05e00\n"},
        {{"TimeStampFromMs(2)"}, "value = 600000 = 0x927c0\n"},
        {{"TimeStampFromUs 7"}, "value = 2100 = 0x834\n"},
        {{"TimeStampDiffUs 0, 300"}, "value = 1 = 0x1\n"},
        {{"TimeStampDiffMs(0x0, 600000)"}, "value = 2 = 0x2\n"},
        // Too long for its unit: the distance saturates, shown as the board's
        // 32-bit register.
        {{"TimeStampDiffUs 0, 0xffffffffffffffff"}, "value = -1 = 0xffffffff\n"},
        {{"TimeStampDiff 0, 300000000"}, "value = 1\\.000000\n"},
        {{"TimeStampGet"}, "value = [0-9]+ = 0x[0-9a-f]+\n"},
        // Before any run: standard output, as a client's.
        {{"identify_local"},
         "Local Information \nSysname       Nodename       Release        Version        Machine\n"
         "VxWorks        unknown nodename[^\n]+\nvalue = 0 = 0x0\n"},
        {{"libmain"}, kLibmain},
        {{"CpuProfileStop"}, kValueZero},
        {{"kill_ratebenchd", "RatebenchReset"}, "value = 0 = 0x0\nvalue = 0 = 0x0\n"},
        {{"RatebenchInit", "Global_Ratebench_thruput", "Global_Ratebench_cpu_util"},
         "value = 0 = 0x0\nGlobal_Ratebench_thruput = 0\\.000000\nGlobal_Ratebench_cpu_util = "
         "0\\.000000\n"},
        // One idle task however often the profiler starts; the board's log
        // task beside it.
        {{"CpuProfileInit", "CpuProfileInit", "i"},
         "value = 0 = 0x0\nvalue = 0 = 0x0\n  NAME +TID +PRI\n[- ]+\n"
         "tLogTask +0x[0-9a-f]{8} +0\ntIdle +0x[0-9a-f]{8} 255\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        EXPECT_EQ(run(c.lines), 0) << err_;
        // regex_match has to cover the whole output, so a stray line before or after the expected
        // text fails the case too.
        EXPECT_TRUE(std::regex_match(out_, std::regex(c.out))) << out_;
        EXPECT_EQ(err_, "");
    }
}

TEST_P(Shell, SleepsAsLongAsAsked) {
    // The clock starts before the process does, so start-up time counts into the difference. That
    // is why only a lower bound is checked: an upper one would depend on the speed of the machine
    // and of the emulator.
    long long start = now_ms();
    EXPECT_EQ(run({"msec_sleep 1500"}), 0);
    EXPECT_GE(now_ms() - start, 1500);
    EXPECT_EQ(out_, kValueZero);
}

TEST_P(Shell, HelpListsEveryCommandOfTheModule) {
    ASSERT_EQ(run({"help"}), 0);
    for (const char *name : {"RatebenchInit",
                             "RatebenchReset",
                             "ratebench",
                             "ratebenchd",
                             "kill_ratebenchd",
                             "TimeStampGet",
                             "TimeStampFromSec",
                             "TimeStampFromMs",
                             "TimeStampFromUs",
                             "TimeStampDiffUs",
                             "TimeStampDiffMs",
                             "TimeStampDiff",
                             "CpuProfileInit",
                             "CpuProfileStart",
                             "CpuProfileStop",
                             "TestCpuProfile",
                             "identify_local",
                             "identify_remote",
                             "msec_sleep",
                             "format_number",
                             "Global_Ratebench_thruput",
                             "Global_Ratebench_cpu_util",
                             "sp",
                             "i",
                             "help"}) {
        // The line break and two spaces before the name and the space after it pin a whole entry.
        // Without them ratebench would be found in the entry of ratebenchd, and i in almost any
        // word.
        EXPECT_THAT(out_, HasSubstr(std::string("\n  ") + name + " ")) << name;
    }
}

TEST_P(Shell, RefusedLinesRunNothingAndTheShellGoesOn) {
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"ratebench \"-h, 0, 0", "syntax error: unterminated string"},
        {"msec_sleep(10", "syntax error: ')' expected"},
        {"msec_sleep 10 20", "syntax error: unexpected text: 20"},
        {"msec_sleep 10,", "syntax error: an argument is missing"},
        {"\"msec_sleep\" 10",
         "syntax error: a line starts with a command's name: \"msec_sleep\" 10"},
        {"msec_sleep \"1500\"", "argument 1 of msec_sleep must be a whole number of 32 bits"},
        {"format_number 1MB", "argument 1 of format_number must be a number"},
        {"ratebench 5, 0, 0", "argument 1 of ratebench must be a quoted string (or 0)"},
        {"ratebench \"-h\", \"0\", 0", "argument 2 of ratebench must be a whole number of 32 bits"},
        {"TimeStampDiffUs -1, 0",
         "argument 1 of TimeStampDiffUs must be a time-base count (ticks)"},
        {"msec_sleep 1, 2", "msec_sleep takes 1 argument, not 2"},
        {"identify_local 1", "identify_local takes 0 arguments, not 1"},
        {"nosuch 1", "undefined symbol: nosuch"},
        {"sp \"ratebenchd\"", "sp needs the name of a command first"},
        {"sp nosuch, 1", "undefined symbol: nosuch"},
        {"Global_Ratebench_thruput 1", "Global_Ratebench_thruput is a variable, not a command"},
        {"i 1", "i takes no arguments"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // libmain follows each refused line as a probe: its output, being all of standard output,
        // shows both that the refused line printed nothing there and that the next line still ran.
        // The status stays 2 although the last command succeeded.
        EXPECT_EQ(run({c.line, "libmain"}), 2);
        EXPECT_EQ(err_, std::string(c.message) + "\n");
        EXPECT_EQ(out_, kLibmain);
    }
}

TEST_P(Shell, AFatalErrorEndsOnlyItsCommandsTask) {
    // Two commands in a row end their tasks, and libmain after them still answers. The status is 1
    // here, against 2 for lines that the shell refuses.
    EXPECT_EQ(run({"ratebench \"-h\", 0, 0", "identify_remote", "libmain"}), 1);
    EXPECT_TRUE(std::regex_match(
        out_, std::regex("task ended: id = 0x[0-9a-f]+, name = tShell0, status = 1\n"
                         "task ended: id = 0x[0-9a-f]+, name = tShell0, status = 1\n" +
                         std::string(kLibmain))))
        << out_;
    EXPECT_THAT(err_, HasSubstr("\nUsage: ratebench [global options] -- [test options] \n"));
    EXPECT_THAT(err_, HasSubstr("identify_remote: no control connection is open\n"));
}

TEST_P(Shell, ServerWithSpOnOneBoardClientRunOnAnother) {
    // The server's board reads its lines as they come, the client's from a file.
    Process *server = nullptr;
    int port = 0;
    // Up to three tries, each with a new port and a new process, since a chosen port can be lost
    // before the server binds it. The delete does nothing on the first pass, when server is still
    // null.
    for (int attempt = 0; attempt < 3; attempt++) {
        delete server;
        port = free_port();
        server = new Process(shell({}), "", true);
        server->input("RatebenchInit\nsp ratebenchd, \"-p " + std::to_string(port) + "\", 0, 0\n");
        // The server says it starts before it binds: a port that another
        // program took since free_port chose it ends the server's task, and
        // only the board's listener on the port tells that it is served.
        bool listening = false;
        if (server->wait_for_output("Starting ratebenchd at port " + std::to_string(port) + "\n",
                                    30000)) {
            // Looks every 20 ms for at most 10 seconds, and stops as soon as the port is seen
            // listening.
            for (long long until = now_ms() + 10000; !listening && now_ms() < until;) {
                listening = listening_in(server->pid(), port);
                if (!listening) usleep(20000);
            }
        }
        // A wait of 0 ms only asks for the state: -1 means that there is no exit status yet, so
        // the shell itself is still running.
        if (listening && server->wait(0) == -1) break;
    }
    ASSERT_TRUE(server->wait_for_output("Starting ratebenchd", 0)) << server->err();
    // Takes over the process, so that an assertion that returns early from here on still destroys
    // it; server stays in use as a plain pointer.
    std::unique_ptr<Process> owner(server);
    // The spawned server may print before the shell has told of the spawn.
    server->wait_for_output(", name = t1\n", 10000);
    EXPECT_TRUE(std::regex_search(server->out(),
                                  std::regex("task spawned: id = 0x[0-9a-f]+, name = t1\n")));

    server->input("TestCpuProfile\ni\n");
    // Lines run in order and the table of i comes last, so its tIdle row tells that TestCpuProfile
    // is through. The t1 row is looked for without another wait and so relies on being printed
    // before tIdle, as priority 100 before 255.
    ASSERT_TRUE(server->wait_for_output("tIdle", 60000)) << server->out();
    for (int n : {0, 25, 50, 75, 100})
        EXPECT_THAT(server->out(),
                    HasSubstr("Expected " + std::to_string(n) + "% utilization, got "));
    EXPECT_TRUE(std::regex_search(server->out(), std::regex("\nt1 +0x[0-9a-f]{8} 100\n")))
        << server->out();

    char script[] = "/tmp/rbshell-client.XXXXXX";
    // mkstemp writes the chosen name over the X's, hence the writable array. Only the name is
    // needed; the file is opened again by that name below.
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    close(fd);
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the script before the client reads it. The comment line and the empty line are there
    // to be passed over.
    std::ofstream(script) << "# a client run, then the results it left\n"
                             "RatebenchInit\n\n"
                             "ratebench \"-H 127.0.0.1 -p "
                          << port
                          << " -t TCP_STREAM -l 1 -c -P 0\", 0, 0\n"
                             "Global_Ratebench_thruput\n"
                             "Global_Ratebench_cpu_util\n"
                             "identify_remote\n";
    Process client(shell({"--file", script}));
    // The run has closed its control connection: nothing to ask the server.
    EXPECT_EQ(client.wait(60000), 1) << client.err();
    EXPECT_THAT(client.err(), HasSubstr("identify_remote: no control connection is open\n"));
    unlink(script);
    // The report's line: sizes, elapsed, throughput, local CPU, ...
    std::smatch report;
    // The first four numbers are the three sizes and the elapsed time; group 1 is the throughput
    // and group 2 the local CPU use. The matches point into the client's output, so client has to
    // outlive report.
    ASSERT_TRUE(
        std::regex_search(client.out(), report,
                          std::regex("\n *[0-9]+ +[0-9]+ +[0-9]+ +[0-9.]+ +([0-9.]+) +([0-9.]+)")))
        << client.out();
    double thruput = number_after(client.out(), "Global_Ratebench_thruput = ");
    double cpu_util = number_after(client.out(), "Global_Ratebench_cpu_util = ");
    EXPECT_GT(thruput, 0.0);
    // The tolerance is half a unit of the second decimal: a result of 941.374 reported as 941.37
    // differs by 0.004 and passes.
    EXPECT_NEAR(thruput, std::stod(report[1]), 0.005);
    EXPECT_NEAR(cpu_util, std::stod(report[2]), 0.005);
    EXPECT_GE(cpu_util, 0.0);

    server->input("kill_ratebenchd\ni\n");
    server->end_input();
    EXPECT_EQ(server->wait(30000), 0) << server->err();
    // The output still holds the table of the first i, which lists t1. Searching from the end
    // picks the table printed after the kill.
    std::string after_kill = server->out().substr(server->out().rfind("  NAME"));
    EXPECT_THAT(after_kill, Not(HasSubstr("\nt1 "))) << server->out();
    EXPECT_THAT(after_kill, HasSubstr("\ntIdle "));
}

TEST_P(Shell, PromptsOnATerminal) {
    std::vector<std::string> argv = shell({});
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char *> args;
        // execv wants writable, null-terminated strings and a null pointer at the end of the
        // array. The pointers refer to argv's own strings, so argv must not change before the
        // call.
        for (std::string &a : argv) args.push_back(&a[0]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit leaves at once, without running the exit handlers of
        // the test program that the child is a copy of.
        _exit(127);
    }
    std::string seen;
    // Searches everything seen since the start, so text that has already arrived counts. A later
    // call therefore needs a text that earlier output can't satisfy.
    auto read_until = [&](const std::string &text) {
        for (long long until = now_ms() + 30000;
             seen.find(text) == std::string::npos && now_ms() < until;) {
            struct pollfd pfd = {master, POLLIN, 0};
            char buf[512];
            // The 100 ms limit on poll brings the loop back to its deadline when the shell is
            // silent. A failed read, as when the shell's side of the terminal is closed, ends the
            // loop early.
            ssize_t n = poll(&pfd, 1, 100) > 0 ? read(master, buf, sizeof buf) : 0;
            if (n < 0) break;
            seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find(text) != std::string::npos;
    };
    EXPECT_TRUE(read_until("-> ")) << seen;
    ASSERT_EQ(write(master, "libmain\n", 8), 8);
    // The terminal turns each line feed into a carriage return and line feed. The prompt at the
    // end has to follow libmain's answer, so the first prompt can't match.
    EXPECT_TRUE(read_until("hello world\r\ndebug: 0\r\nvalue = 0 = 0x0\r\n-> ")) << seen;
    ASSERT_EQ(write(master, "exit\n", 5), 5);
    // waitpid leaves status alone while the shell runs, and -1 does not read as a normal exit (its
    // low seven bits are 127, not 0). A shell still running after 300 * 100 ms is thus killed and
    // fails the check.
    int status = -1;
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(100000);
    if (!WIFEXITED(status)) kill(pid, SIGKILL);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Closed only after the shell has ended, because closing the master side hangs up the
    // terminal.
    close(master);
}

// Runs every test above once per build. The parameters are addresses, so SetUp and shell() read
// the shared Build objects themselves.
INSTANTIATE_TEST_SUITE_P(Builds, Shell, testing::Values(&kNative, &kPowerPC), build_name);

}  // namespace
