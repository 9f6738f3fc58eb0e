// The client's options: the module's option scanner, the global options and
// their defaults, two-value arguments and size suffixes, the usage texts, the
// test options, and the data sockets that the test halves create.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_task.h"
#include "getopt.h"
#include "netlib.h"
#include "netsh.h"
#include "ratebench.h"
#include "nettest_bsd.h"
#include "run_state.h"

// The run-data sections, delimited by the linker.
extern "C" char __start_ratebench_data[], __stop_ratebench_data[];
// The symbols are declared as arrays so that their names stand for addresses. Subtracting start
// from stop gives the section's size in bytes, which the reset and the placement test below both
// rely on.
extern "C" char __start_ratebench_bss[], __stop_ratebench_bss[];

namespace {

/* ---- the texts as the user sees them ------------------------------------- */

const char kRatebenchUsage[] =
    "\n"
    "Usage: ratebench [global options] -- [test options] \n"
    "\n"
    "Global options:\n"
    "    -a send,recv      Set the local send,recv buffer alignment\n"
    "    -A send,recv      Set the remote send,recv buffer alignment\n"
    "    -c [cpu_rate]     Report local CPU usage\n"
    "    -C [cpu_rate]     Report remote CPU usage\n"
    "    -d                Increase debugging output\n"
    "    -f G|M|K|g|m|k    Set the output units\n"
    "    -F fill_file      Pre-fill buffers with data from fill_file\n"
    "    -h                Display this text\n"
    "    -H name|ip        Specify the target machine\n"
    "    -i max,min        Specify the max and min number of iterations (1,1)\n"
    "    -I lvl[,intvl]    Specify confidence level (95 or 99) (99) \n"
    "                      and confidence interval in percentage (5)\n"
    "    -l testlen        Specify test duration (>0 secs) (<0 bytes|trans)\n"
    "    -o send,recv      Set the local send,recv buffer offsets\n"
    "    -O send,recv      Set the remote send,recv buffer offset\n"
    "    -n numcpu         Set the number of processors for CPU util\n"
    "    -p port           Specify ratebenchd port number\n"
    "    -P 0|1            Don't/Do display test headers\n"
    "    -t testname       Specify test to perform\n"
    "    -v verbosity      Specify the verbosity level\n"
    "    -W send,recv      Set the number of send,recv buffers\n"
    "\n"
    "For those options taking two parms, at least one must be specified;\n"
    "specifying one value without a comma will set both parms to that\n"
    "value, specifying a value with a leading comma will set just the second\n"
    "parm, a value with a trailing comma will set just the first. To set\n"
    "each parm to unique values, specify both and separate them with a\n"
    "comma.\n";

// This text is compared character for character, tabs included, and its sizeof serves as the
// extent of the module's own copy in the placement test. A change to the module's usage text has
// to be repeated here.
const char kSocketsUsage[] =
    "\n"
    "Usage: ratebench [global options] -- [test options] \n"
    "\n"
    "TCP/UDP BSD Sockets Test Options:\n"
    "    -D\t\t      Set TCP_NODELAY locally and remotely (TCP_*)\n"
    "    -h\t\t      Display this text\n"
    "    -m bytes\t      Set the send size (TCP_STREAM, UDP_STREAM; default: the\n"
    "\t\t      send buffer size, for UDP_STREAM at most 65507)\n"
    "    -M bytes\t      Set the recv size (TCP_STREAM, UDP_STREAM)\n"
    "    -p min[,max]      Set the min/max port numbers for TCP_CRR\n"
    "    -r req[,rsp]      Set request/response sizes (TCP_RR, TCP_CRR, UDP_RR)\n"
    "    -s send[,recv]    Set local socket send/recv buffer sizes\n"
    "    -S send[,recv]    Set remote socket send/recv buffer sizes\n"
    "\n"
    "For those options taking two parms, at least one must be specified;\n"
    "specifying one value without a comma will set both parms to that\n"
    "value, specifying a value with a leading comma will set just the second\n"
    "parm, a value with a trailing comma will set just the first. To set\n"
    "each parm to unique values, specify both and separate them with a\n"
    "comma.\n";

/* ---- helpers --------------------------------------------------------------- */

// What a piece of module code left behind.
// The initialised run data as the program started, to start each case from.
const std::vector<char> &initial_data() {
    // The static is filled on the first call and stays as it is afterwards. That first call must
    // therefore come before anything changes the run data, which is why the fixture's SetUp resets
    // the data as its first step.
    static const std::vector<char> snapshot(__start_ratebench_data, __stop_ratebench_data);
    return snapshot;
}

// The per-run reset: initialised run data restored, the rest cleared.
void reset_run_data() {
    // The snapshot is fetched before the section is written, so even the first reset copies the
    // values from before the write. Pointers in the section survive a byte copy because they are
    // restored within the same process.
    const std::vector<char> &snapshot = initial_data();
    std::memcpy(__start_ratebench_data, snapshot.data(), snapshot.size());
    std::memset(__start_ratebench_bss, 0, __stop_ratebench_bss - __start_ratebench_bss);
}

// What the client entry does before it scans: the scanner reset, the run
// data reset, the output stream set, the defaults in force.
void start_run() {
    // The order matters. The reset clears the section where most option variables live, so
    // set_defaults has to come after it or the defaults would be wiped. netlib_init stands between
    // them, so the output stream is set before module code needs to print.
    init_getopt();
    reset_run_data();
    netlib_init();
    set_defaults();
}

// An argument vector of writable words, "ratebench" first, as the entry
// builds it from its line.
class Args {
public:
    // The pointers are collected in a second pass, once store_ has stopped growing. A null pointer
    // closes the vector as in main's argv, and argc counts store_, so the null is not included in
    // the count.
    explicit Args(const std::vector<std::string> &words) {
        store_.push_back(writable("ratebench"));
        for (const std::string &w : words) store_.push_back(writable(w));
        for (std::vector<char> &w : store_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store_.size()); }
    char **argv() { return ptrs_.data(); }

private:
    // The words need to be writable because break_args overwrites the comma inside an argument.
    // The added zero byte makes each vector usable as a C string.
    static std::vector<char> writable(const std::string &s) {
        std::vector<char> w(s.begin(), s.end());
        w.push_back('\0');
        return w;
    }
    // ptrs_ points into the buffers owned by store_. An Args object has to outlive every use of
    // its argv, and a copy of it would still point at the words of the original.
    std::vector<std::vector<char>> store_;
    std::vector<char *> ptrs_;
};

// One client scan of the given words, from a fresh run.
captured scan(const std::vector<std::string> &words) {
    // The preparation runs outside the capture, so the result holds only what the scan printed.
    // The scan runs in a task because a refused option ends the task, and the globals it set
    // remain readable after that task is gone.
    start_run();
    Args args(words);
    return run_captured([&] { scan_client_args(args.argc(), args.argv()); });
}

// Used for trace labels: the words -d and word become [-d word], so a failure names the command
// line it belongs to.
std::string join(const std::vector<std::string> &words) {
    std::string line;
    for (const std::string &w : words) line += (line.empty() ? "" : " ") + w;
    return "[" + line + "]";
}

// A format with a single %d may be used with the default b, since printf ignores surplus
// arguments. Text beyond 255 characters would be cut, and the messages built here are far shorter.
std::string format(const char *fmt, int a, int b = 0) {
    char text[256];
    snprintf(text, sizeof text, fmt, a, b);
    return text;
}

// Every test starts from the run data as the program started: what one
// test's scan set is not the next one's start.
class Options : public ::testing::Test {
protected:
    // Resetting first also takes the snapshot of the initial data if no one has asked for it yet,
    // before the test body can change a variable.
    void SetUp() override {
        reset_run_data();
        ASSERT_EQ(kernelInit(-1), OK);
    }
};

/* ---- the option scanner ---------------------------------------------------- */

// The letters rb_getopt returns for one vector, then where it stopped.
struct ScanCase {
    std::vector<std::string> words;
    const char *optstring;
    std::string letters;  // returned in order; '?' included
    std::string args;     // the arguments returned, '|' after each
    // Index 0 is the program name, so the first of the words has index 1. For -d word -d the scan
    // stops at 2, the index of word. For -d -- -d it stops at 3, because the double dash is
    // consumed.
    int stop;             // rb_optind after the final -1
};

TEST_F(Options, ScannerStopsAtTheFirstNonOptionAndAfterDoubleDash) {
    // An option's argument may be the rest of its word or the next word: -dHname gives d, then H
    // with name, and so does -dH followed by name. The next word is taken even if it looks like an
    // option, so -H -d yields H with -d as its argument. An unknown letter gives '?' and the scan
    // carries on, but a colon is refused although the option string contains one.
    const ScanCase cases[] = {
        {{"-d", "word", "-d"}, "d", "d", "", 2},
        {{"-d", "--", "-d"}, "d", "d", "", 3},
        {{"--"}, "d", "", "", 2},
        {{"", "-d"}, "d", "", "", 1},
        {{"-", "-d"}, "d", "", "", 1},
        {{"-d", "-", "-d"}, "d", "d", "", 2},
        {{"-dd", "-d"}, "d", "ddd", "", 3},
        {{"-dHname", "x"}, "dH:", "dH", "name|", 2},
        {{"-dH", "name", "x"}, "dH:", "dH", "name|", 3},
        {{"-H", "-d"}, "dH:", "H", "-d|", 3},
        {{"-H", ""}, "dH:", "H", "|", 3},
        {{"-d", "-x", "-d"}, "d", "d?d", "", 4},
        {{"-:"}, "d:", "?", "", 2},
        {{"-H"}, "dH:", "?", "", 2},
        {{}, "d", "", "", 1},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(join(c.words));
        Args args(c.words);
        std::string letters, got_args;
        int stop = -1;
        captured o = run_captured([&] {
            init_getopt();
            rb_opterr = 0;
            int letter;
            // The bound of 20 calls keeps a scanner that fails to reach -1 from looping for ever.
            // The longest result in the table has three letters.
            for (int i = 0;
                 i < 20 && (letter = rb_getopt(args.argc(), args.argv(), c.optstring)) != -1; i++) {
                letters += static_cast<char>(letter);
                if (rb_optarg != nullptr) got_args += std::string(rb_optarg) + "|";
            }
            stop = rb_optind;
        });
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(letters, c.letters);
        EXPECT_EQ(got_args, c.args);
        EXPECT_EQ(stop, c.stop);
        EXPECT_EQ(o.err, "") << "no diagnostics with rb_opterr 0";
    }
}

TEST_F(Options, ScannerNeverReordersTheVector) {
    Args args({"word", "-d", "-H", "x"});
    // The copy holds the pointers and not the texts, so the comparison at the end notices two
    // words that changed places. A getopt that permutes its vector would move word behind the
    // options and return d and H, whereas this one stops at index 1 without a letter.
    std::vector<char *> before(args.argv(), args.argv() + args.argc());
    std::string letters;
    captured o = run_captured([&] {
        init_getopt();
        int letter;
        for (int i = 0; i < 5 && (letter = rb_getopt(args.argc(), args.argv(), "dH:")) != -1; i++)
            letters += static_cast<char>(letter);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(letters, "");
    EXPECT_EQ(rb_optind, 1);
    EXPECT_EQ(std::vector<char *>(args.argv(), args.argv() + args.argc()), before);
}

// The per-run reset leaves the scanner ready for a new scan, and the global
// scan starts at the first word whatever the scanner held before it.
TEST_F(Options, GlobalScanStartsAtTheFirstWord) {
    // These values stand for a scan that was left half done. All three variables lie in the
    // initialised section, so restoring the snapshot is enough to bring them back and no call to
    // init_getopt is needed.
    rb_optind = 5;
    rb_opterr = 0;
    place = "x";
    reset_run_data();
    EXPECT_EQ(rb_optind, 1);
    EXPECT_EQ(rb_opterr, 1);
    EXPECT_STREQ(place, "");

    const struct {
        int optind;
        int opterr;
        const char *place;
    } stale[] = {{1, 1, ""}, {5, 0, "x"}, {0, 1, ""}, {2, 1, "H"}};
    for (const auto &st : stale) {
        SCOPED_TRACE(st.optind);
        start_run();
        // The unknown -q ends the task with status 1, but by then the options before it have taken
        // effect. A debug of 1 and a CPU count of 3 prove that the scan began at the first word
        // and not at a stale index.
        Args args({"-d", "-n", "3", "-q"});
        // The stale values are planted after start_run, because the reset in it would put them
        // right before the scan could meet them.
        rb_optind = st.optind;
        rb_opterr = st.opterr;
        place = st.place;
        captured o = run_captured([&] { scan_cmd_line(args.argc(), args.argv()); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(debug, 1);
        EXPECT_EQ(shell_num_cpus, 3);
        EXPECT_EQ(o.err, std::string("ratebench: invalid option -- 'q'\n") + kRatebenchUsage);
    }
}

// A scan left inside a group of letters must not leak into the next run's
// scan of another vector.
TEST_F(Options, ScannerStartsAfreshAfterInitGetopt) {
    // One call returns a and leaves the scanner inside the first word with b still to come. If
    // init_getopt did not drop that position, b would turn up in the second scan and the letters
    // would not read aca.
    Args first({"-ab", "-c"});
    Args second({"-c", "-a"});
    std::string letters;
    captured o = run_captured([&] {
        init_getopt();
        letters += static_cast<char>(rb_getopt(first.argc(), first.argv(), "abc"));
        init_getopt();
        int letter;
        for (int i = 0; i < 5 && (letter = rb_getopt(second.argc(), second.argv(), "abc")) != -1;
             i++)
            letters += static_cast<char>(letter);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(letters, "aca");
}

TEST_F(Options, ScannerDiagnosticsNameTheProgram) {
    // In each case the scanner returns '?' and leaves the offending letter in rb_optopt. For an
    // unknown long word such as --foo that letter is the second dash. The program name in the
    // messages comes from the first element of the vector.
    const struct {
        std::vector<std::string> words;
        int letter;
        std::string err;
    } cases[] = {
        {{"-x"}, 'x', "ratebench: invalid option -- 'x'\n"},
        {{"-H"}, 'H', "ratebench: option requires an argument -- 'H'\n"},
        {{"--foo"}, '-', "ratebench: unknown option --foo\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.words));
        Args args(c.words);
        int letter = 0;
        captured o = run_captured([&] {
            init_getopt();
            letter = rb_getopt(args.argc(), args.argv(), "dH:");
        });
        EXPECT_EQ(letter, '?');
        EXPECT_EQ(rb_optopt, c.letter);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

/* ---- size suffixes and two-value arguments --------------------------------- */

TEST_F(Options, ConvertReadsTheLeadingIntegerAndScalesForEachSuffix) {
    // Capital suffixes are powers of 1024 and small ones powers of 1000, and each one found
    // multiplies the number read so far: 2Kk is 2 * 1024 * 1000 = 2048000. Unknown letters are
    // skipped, so 12abc is 12. The arithmetic is modulo 2^32: 1Mm would be 1048576000000 and
    // leaves 603979776, and 5G leaves 2^30.
    const struct {
        const char *text;
        unsigned int value;
    } cases[] = {
        {"1G", 1u << 30},
        {"4k", 4000u},
        {"3M", 3u * 1048576u},
        {"16K", 16384u},
        {"2k", 2000u},
        {"8m", 8000000u},
        {"1g", 1000000000u},
        {"2Kk", 2048000u},
        {"k2K", 0u},
        {"1Mm", 1048576u * 1000000u},  // wraps in 32 bits
        {"5G", 1u << 30},              // 5 << 30 wraps
        {"-5", static_cast<unsigned int>(-5)},
        {"-1K", static_cast<unsigned int>(-1024)},
        {"abc", 0u},
        {"12abc", 12u},
        {" 7", 7u},
        {"", 0u},
        {"65536", 65536u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The copy includes the terminator, hence the + 1, and is writable, so a change made by
        // convert would show in the comparison instead of hitting a constant.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        unsigned int value = 0;
        run_in_task([&] { value = convert(text.data()); });
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(std::string(text.data()), c.text) << "convert must not change its argument";
    }
}

TEST_F(Options, BreakArgsCutsAtTheFirstComma) {
    const struct {
        const char *arg;
        const char *first;
        const char *second;
        const char *left;  // the argument afterwards
    } cases[] = {
        {"16", "16", "16", "16"},
        {"16,", "16", "", "16"},
        {",32", "", "32", ""},
        {"1,2", "1", "2", "1"},
        {"1,2,3", "1", "2,3", "1"},
        {"", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        std::vector<char> arg(c.arg, c.arg + strlen(c.arg) + 1);
        // Both buffers start full of x without a terminator of their own among those characters,
        // so a part that break_args left unwritten or unterminated would show the filler in the
        // comparison.
        std::string first(ARG_PART_SIZE, 'x'), second(ARG_PART_SIZE, 'x');
        // The cut is made in place: 1,2,3 becomes 1 in the argument, and 2,3 goes to the second
        // part because only the first comma counts. Without a comma both parts receive the whole
        // value, which is how a single number sets both halves of an option.
        run_in_task([&] { break_args(arg.data(), &first[0], &second[0]); });
        EXPECT_STREQ(first.c_str(), c.first);
        EXPECT_STREQ(second.c_str(), c.second);
        EXPECT_STREQ(arg.data(), c.left);
    }
}

/* ---- global options ------------------------------------------------------ */

// One variable's value after a scan: numbers compare as doubles (exact for
// every int, float and double used here), texts as strings.
struct Expect {
    const char *name;
    // Exactly one of number and text is set, and run_effects tests number to decide which
    // comparison to make. Both are functions because the table is built before the scan: the
    // variable has to be read afterwards, when the case is checked.
    std::function<double()> number;
    std::function<std::string()> text;
    double number_value;
    std::string text_value;
};

// The lambda needs no capture since the variables are globals. #var keeps the variable's name for
// the failure message, and characters such as libfmt are compared by their numeric code.
#define N(var, value) \
    Expect{#var, [] { return static_cast<double>(var); }, nullptr, static_cast<double>(value), ""}
#define T(var, value) Expect{#var, nullptr, [] { return std::string(var); }, 0.0, value}

struct EffectCase {
    std::vector<std::string> words;
    std::vector<Expect> expect;
};

// Each case scans from a fresh run, so no case builds on the one before it. Only the variables a
// case lists are compared, so a side effect on another variable goes unnoticed unless it is listed
// too.
void run_effects(const std::vector<EffectCase> &cases) {
    for (const EffectCase &c : cases) {
        SCOPED_TRACE(join(c.words));
        captured o = scan(c.words);
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        EXPECT_EQ(o.err, "");
        for (const Expect &e : c.expect) {
            if (e.number)
                EXPECT_DOUBLE_EQ(e.number(), e.number_value) << e.name;
            else
                EXPECT_EQ(e.text(), e.text_value) << e.name;
        }
    }
}

TEST_F(Options, DefaultsWithoutOptions) {
    // The empty word list leaves argc at 1, so the scan returns without meeting an option and the
    // values are those from set_defaults and from the initialised data.
    run_effects({{{},
                  {T(host_name, "localhost"), T(test_name, "TCP_STREAM"), N(test_port, 12865),
                   N(test_time, 10), N(test_bytes, 0), N(test_trans, 0), N(local_send_align, 8),
                   N(local_recv_align, 8), N(remote_send_align, 8), N(remote_recv_align, 8),
                   N(local_send_offset, 0), N(local_recv_offset, 0), N(remote_send_offset, 0),
                   N(remote_recv_offset, 0), N(send_width, 0), N(recv_width, 0),
                   N(local_cpu_usage, 0), N(remote_cpu_usage, 0), N(local_cpu_rate, 0),
                   N(remote_cpu_rate, 0), N(libfmt, 'm'), N(confidence_level, 99),
                   N(iteration_max, 1), N(iteration_min, 1), N(interval, 0.05),
                   N(print_headers, 1), N(verbosity, 1), N(debug, 0), N(shell_num_cpus, 1),
                   T(fill_file, ""), T(program, "ratebench"), N(lss_size, 0), N(lsr_size, 0),
                   N(rss_size, 0), N(rsr_size, 0), N(req_size, 1), N(rsp_size, 1),
                   N(send_size, 0), N(recv_size, 0), N(loc_nodelay, 0), N(rem_nodelay, 0),
                   N(client_port_min, 5000), N(client_port_max, 65535)}}});
}

// A run that changed the initialised options leaves nothing for the next.
TEST_F(Options, NextRunStartsFromTheInitialValues) {
    // The options changed here live in the initialised section, so clearing memory would not bring
    // them back. Only the restored snapshot returns 1, 'm', 1 and 5000. The ASSERTs first make
    // sure that the values really had changed.
    captured o = scan({"-n", "4", "-f", "G", "--", "-r", "9", "-p", "7000"});
    ASSERT_EQ(o.status, 0);
    ASSERT_EQ(shell_num_cpus, 4);
    ASSERT_EQ(libfmt, 'G');
    ASSERT_EQ(req_size, 9);
    run_effects({{{},
                  {N(shell_num_cpus, 1), N(libfmt, 'm'), N(req_size, 1), N(rsp_size, 1),
                   N(client_port_min, 5000), N(client_port_max, 65535)}}});
}

TEST_F(Options, TwoValueOptions) {
    // A trailing comma sets the first value alone and a leading comma the second, while the other
    // keeps what it had: -a 16, leaves the receive alignment at 8. What it had may come from an
    // earlier option, so -a16 -a ,4 ends as 16 and 4. Scaled values may use the full range of an
    // int, and -2G is exactly its lowest value.
    run_effects({
        {{"-a", "16"}, {N(local_send_align, 16), N(local_recv_align, 16)}},
        {{"-a", "16,"}, {N(local_send_align, 16), N(local_recv_align, 8)}},
        {{"-a", ",32"}, {N(local_send_align, 8), N(local_recv_align, 32)}},
        {{"-a", "1K,2"}, {N(local_send_align, 1024), N(local_recv_align, 2)}},
        {{"-a", "2147483647,-2147483648"},
         {N(local_send_align, 2147483647), N(local_recv_align, -2147483648.0)}},
        {{"-a", "1G,-2G"}, {N(local_send_align, 1 << 30), N(local_recv_align, -2147483648.0)}},
        {{"-a16", "-a", ",4"}, {N(local_send_align, 16), N(local_recv_align, 4)}},
        {{"-A", "4,-8"}, {N(remote_send_align, 4), N(remote_recv_align, -8)}},
        {{"-o", "3,5"}, {N(local_send_offset, 3), N(local_recv_offset, 5)}},
        {{"-O", "-2,"}, {N(remote_send_offset, -2), N(remote_recv_offset, 0)}},
        {{"-W", "-2,7"}, {N(send_width, -2), N(recv_width, 7)}},
    });
}

TEST_F(Options, LengthIterationsAndConfidence) {
    // A positive -l is a time. A negative one sets the time to 0 and stores its magnitude as both
    // bytes and transactions, so -1k gives 1000, and a later positive -l clears those again.
    // Iteration counts are capped at 30 but have no lower limit, and ,2 leaves a maximum of 1
    // below the minimum of 2. The interval is a percentage: 10 becomes 0.1, and a lone 95 sets
    // both parts, giving 0.95.
    run_effects({
        {{"-l", "30"}, {N(test_time, 30), N(test_trans, 0), N(test_bytes, 0)}},
        {{"-l", "-100"}, {N(test_time, 0), N(test_trans, 100), N(test_bytes, 100)}},
        {{"-l", "0"}, {N(test_time, 0), N(test_trans, 0), N(test_bytes, 0)}},
        {{"-l", "-1k"}, {N(test_time, 0), N(test_trans, 1000), N(test_bytes, 1000)}},
        {{"-l", "-2147483647"},
         {N(test_time, 0), N(test_trans, 2147483647), N(test_bytes, 2147483647)}},
        {{"-l", "2147483647"}, {N(test_time, 2147483647)}},
        {{"-l", "-5", "-l", "7"}, {N(test_time, 7), N(test_trans, 0), N(test_bytes, 0)}},
        {{"-i", "50,40"}, {N(iteration_max, 30), N(iteration_min, 30)}},
        {{"-i", "3"}, {N(iteration_max, 3), N(iteration_min, 3)}},
        {{"-i", "31,30"}, {N(iteration_max, 30), N(iteration_min, 30)}},
        {{"-i", ",2"}, {N(iteration_max, 1), N(iteration_min, 2)}},
        {{"-i", "-4"}, {N(iteration_max, -4), N(iteration_min, -4)}},
        {{"-I", "95,10"}, {N(confidence_level, 95), N(interval, 0.1)}},
        {{"-I", ",10"}, {N(confidence_level, 99), N(interval, 0.1)}},
        {{"-I", "95"}, {N(confidence_level, 95), N(interval, 0.95)}},
        {{"-I", "99,"}, {N(confidence_level, 99), N(interval, 0.05)}},
        {{"-I", "95,0"}, {N(confidence_level, 95), N(interval, 0.0)}},
    });
}

TEST_F(Options, CpuOptionsTakeARateOnlyFromAWordStartingWithADigit) {
    // The rate is optional, so the scanner looks at the next word and takes it if it starts with a
    // digit. After -dc 7 the scan goes on behind the 7, which the second -d proves. The word .5 is
    // not taken, becomes the first non-option and ends the scan, so the -d behind it has no
    // effect. Repeating the letter raises the usage count.
    run_effects({
        {{"-c", "23.5"}, {N(local_cpu_usage, 1), N(local_cpu_rate, 23.5)}},
        {{"-c", "-d"}, {N(local_cpu_usage, 1), N(local_cpu_rate, 0), N(debug, 1)}},
        {{"-c"}, {N(local_cpu_usage, 1), N(local_cpu_rate, 0)}},
        {{"-cc"}, {N(local_cpu_usage, 2), N(local_cpu_rate, 0)}},
        {{"-dc", "7", "-d"}, {N(local_cpu_usage, 1), N(local_cpu_rate, 7), N(debug, 2)}},
        {{"-c", ".5", "-d"}, {N(local_cpu_rate, 0), N(debug, 0)}},
        {{"-c", "2e1"}, {N(local_cpu_rate, 20)}},
        {{"-C", "42", "-t", "TCP_RR"},
         {N(remote_cpu_usage, 1), N(remote_cpu_rate, 42), N(local_cpu_usage, 0),
          T(test_name, "TCP_RR")}},
    });
}

TEST_F(Options, SingleValueOptions) {
    // The port is held in 16 signed bits, so 65535 reads back as -1 and the expected value is cast
    // the same way. Of the unit argument only the first character counts, so kilo means k. After
    // the double dash the -d is not a global option, and TCP_CC does not scan test options, so
    // debug stays at 1 and the word is not refused.
    run_effects({
        {{"-dd", "-d"}, {N(debug, 3)}},
        {{"-p", "6k"}, {N(test_port, 6000)}},
        {{"-p", "1"}, {N(test_port, 1)}},
        {{"-p", "65535"}, {N(test_port, static_cast<int16_t>(65535))}},
        {{"-n", "+3"}, {N(shell_num_cpus, 3)}},
        {{"-f", "G"}, {N(libfmt, 'G')}},
        {{"-f", "kilo"}, {N(libfmt, 'k')}},
        {{"-F", "/tmp/fill"}, {T(fill_file, "/tmp/fill")}},
        {{"-H", "127.0.0.2"}, {T(host_name, "127.0.0.2")}},
        {{"-Hboard"}, {T(host_name, "board")}},
        {{"-t", "udp_rr"}, {T(test_name, "udp_rr")}},
        {{"-P", "0"}, {N(print_headers, 0)}},
        {{"-v", "2K"}, {N(verbosity, 2048)}},
        {{"-n", "4"}, {N(shell_num_cpus, 4)}},
        {{"-n", "-1"}, {N(shell_num_cpus, -1)}},
        {{"-d", "word", "-d"}, {N(debug, 1)}},
        {{"-t", "TCP_CC", "-d", "--", "-d"}, {N(debug, 1)}},
        {{"", "-d"}, {N(debug, 0)}},
    });
}

TEST_F(Options, AbsentFeaturesAreReportedAndTheRunGoesOn) {
    // The 5 must be consumed as the option's argument. If it were left in place it would be the
    // first non-option, the scan would stop there and the -d that follows would not raise debug to
    // 1.
    const struct {
        std::vector<std::string> words;
        std::string out;
    } cases[] = {
        {{"-b", "5", "-d"}, "Packet burst size is not compiled in. \n"},
        {{"-w", "5", "-d"}, "Packet rate control is not compiled in.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.words));
        captured o = scan(c.words);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(debug, 1);
    }
}

TEST_F(Options, RefusalsEndTheTaskWithStatusOne) {
    const std::string usage = kRatebenchUsage;
    // Usage and scanner messages go to the error stream, but the confidence message goes to
    // standard output. In the second case -t comes after -h, so an unchanged test name shows that
    // the task ended at the refusal and read no further.
    const struct {
        std::vector<std::string> words;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-h"}, "", usage},
        {{"-d", "-h", "-t", "TCP_RR"}, "", usage},
        {{"-x"}, "", "ratebench: invalid option -- 'x'\n" + usage},
        {{"-dq"}, "", "ratebench: invalid option -- 'q'\n" + usage},
        {{"-d", "-H"}, "", "ratebench: option requires an argument -- 'H'\n" + usage},
        {{"-I", "90"}, "Only 95% and 99% confidence level is supported\n", ""},
        {{"-I", "90,10"}, "Only 95% and 99% confidence level is supported\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.words));
        captured o = scan(c.words);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        EXPECT_STREQ(test_name, "TCP_STREAM");
    }
}

// A number that does not parse, that a part of a two-value argument holds,
// or that lies outside what its option takes (a port outside 1 to 65535, a
// value that an int does not hold once scaled) ends the task with a message
// naming the option.
TEST_F(Options, NumbersThatDoNotParseAreRefusedNamingTheOption) {
    // The lowest -l is -2147483647, one above the lowest int, because a negative value is negated
    // and 2147483648 does not fit in an int. The two parts are checked in order, so x,y reports x.
    // One size suffix at the end is accepted and two are not. Some options take no suffix: 6k is a
    // valid global -p but is refused as the test option -p.
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"-l", "abc"}, "ratebench: -l needs a number, not \"abc\"\n"},
        {{"-l", "10s"}, "ratebench: -l needs a number, not \"10s\"\n"},
        {{"-l", ""}, "ratebench: -l needs a number, not \"\"\n"},
        {{"-l", "-"}, "ratebench: -l needs a number, not \"-\"\n"},
        {{"-l", "-2147483648"},
         "ratebench: -l needs a number from -2147483647 to 2147483647, not \"-2147483648\"\n"},
        {{"-l", "4G"}, "ratebench: -l needs a number from -2147483647 to 2147483647, not \"4G\"\n"},
        {{"-p", "99999"}, "ratebench: -p needs a number from 1 to 65535, not \"99999\"\n"},
        {{"-p", "0"}, "ratebench: -p needs a number from 1 to 65535, not \"0\"\n"},
        {{"-p", "abc"}, "ratebench: -p needs a number, not \"abc\"\n"},
        {{"-p", "0x10"}, "ratebench: -p needs a number, not \"0x10\"\n"},
        {{"-a", "x,y"}, "ratebench: -a needs a number, not \"x\"\n"},
        {{"-a", "16,y"}, "ratebench: -a needs a number, not \"y\"\n"},
        {{"-A", ",1KK"}, "ratebench: -A needs a number, not \"1KK\"\n"},
        {{"-o", "2147483648,"},
         "ratebench: -o needs a number from -2147483648 to 2147483647, not \"2147483648\"\n"},
        {{"-O", "1 "}, "ratebench: -O needs a number, not \"1 \"\n"},
        {{"-W", "99999999999999999999"},
         "ratebench: -W needs a number from -2147483648 to 2147483647, not "
         "\"99999999999999999999\"\n"},
        {{"-i", "3,y"}, "ratebench: -i needs a number, not \"y\"\n"},
        {{"-I", "99,abc"}, "ratebench: -I needs a number, not \"abc\"\n"},
        {{"-I", "abc"}, "ratebench: -I needs a number, not \"abc\"\n"},
        {{"-I", "95,-1"}, "ratebench: -I needs a number from 0 to 2147483647, not \"-1\"\n"},
        {{"-n", "2k"}, "ratebench: -n needs a number, not \"2k\"\n"},
        {{"-P", "yes"}, "ratebench: -P needs a number, not \"yes\"\n"},
        {{"-v", "2.5"}, "ratebench: -v needs a number, not \"2.5\"\n"},
        {{"-c", "5x"}, "ratebench: -c needs a rate, such as 23.5, not \"5x\"\n"},
        {{"-C", "1e99"}, "ratebench: -C needs a rate, such as 23.5, not \"1e99\"\n"},
        {{"--", "-m", "abc"}, "ratebench: test option -m needs a number, not \"abc\"\n"},
        {{"--", "-M", "8K8"}, "ratebench: test option -M needs a number, not \"8K8\"\n"},
        {{"--", "-p", "6k"}, "ratebench: test option -p needs a number, not \"6k\"\n"},
        {{"--", "-p", "0,100"},
         "ratebench: test option -p needs a number from 1 to 65535, not \"0\"\n"},
        {{"--", "-p", ",65536"},
         "ratebench: test option -p needs a number from 1 to 65535, not \"65536\"\n"},
        {{"--", "-r", "1,x"}, "ratebench: test option -r needs a number, not \"x\"\n"},
        {{"--", "-s", "a,"}, "ratebench: test option -s needs a number, not \"a\"\n"},
        {{"--", "-S", ",b"}, "ratebench: test option -S needs a number, not \"b\"\n"},
        {{"--", "-W", "1.5"}, "ratebench: test option -W needs a number, not \"1.5\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.words));
        captured o = scan(c.words);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Options, DemonstrationModeIsRefusedInSixLines) {
    // The -t behind -D must not take effect, which the unchanged test name shows. The text is
    // pinned by its six lines and two phrases rather than word for word, so its wording may change
    // within those limits.
    captured o = scan({"-D", "-t", "TCP_RR"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    int lines = 0;
    // The comparison yields 0 or 1, so the sum is the number of newline characters.
    for (char ch : o.out) lines += ch == '\n';
    EXPECT_EQ(lines, 6) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
    EXPECT_NE(o.out.find("build option"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("platform mechanism"), std::string::npos) << o.out;
    EXPECT_STREQ(test_name, "TCP_STREAM");
}

// Text options and the parts of two-value options are refused when they do
// not fit their buffers, and accepted when they just fit.
TEST_F(Options, OverLongTextArgumentsAreRefused) {
    // This is the longest part that fits: 1022 zeros and a 7. Its value is merely 7, so the range
    // check accepts it and the length alone decides. One more zero in front makes 1024 characters
    // and a refusal.
    const std::string digits1023 = std::string(1022, '0') + "7";
    // The limit of 1023 applies to each part and not to the whole argument: two such parts joined
    // by a comma make 2047 characters and are accepted. For the text options the limits are 254,
    // 63 and 1023, and each is tried at the limit and one above it.
    const struct {
        std::vector<std::string> words;
        std::string err;  // empty: accepted
    } cases[] = {
        {{"-H", std::string(255, 'h')},
         "ratebench: argument of -H is longer than 254 characters\n"},
        {{"-H", std::string(254, 'h')}, ""},
        {{"-t", std::string(64, 't')}, "ratebench: argument of -t is longer than 63 characters\n"},
        {{"-t", std::string(63, 't')}, ""},
        {{"-F", std::string(1024, 'f')},
         "ratebench: argument of -F is longer than 1023 characters\n"},
        {{"-F", std::string(1023, 'f')}, ""},
        {{"-a", "0" + digits1023}, "ratebench: a value of -a is longer than 1023 characters\n"},
        {{"-a", "1," + std::string(1024, '2')},
         "ratebench: a value of -a is longer than 1023 characters\n"},
        {{"-I", "95," + std::string(1024, '1')},
         "ratebench: a value of -I is longer than 1023 characters\n"},
        {{"-a", digits1023 + "," + digits1023}, ""},
        {{"--", "-s", std::string(1024, '1')},
         "ratebench: a value of -s is longer than 1023 characters\n"},
        {{"--", "-p", digits1023 + ","}, ""},
    };
    for (const auto &c : cases) {
        // The label gives the length instead of the word itself, which can run to more than two
        // thousand characters.
        SCOPED_TRACE(c.words[0] + " with " + std::to_string(c.words.back().size()) + " characters");
        captured o = scan(c.words);
        EXPECT_EQ(o.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
        if (c.err.empty()) continue;
        // A refusal has to come before the copy. The variables still hold their defaults, so no
        // shortened name or half-read pair is left behind.
        EXPECT_STREQ(host_name, "localhost");
        EXPECT_STREQ(test_name, "TCP_STREAM");
        EXPECT_STREQ(fill_file, "");
        EXPECT_EQ(local_send_align, 8);
    }
    // The accepted ones were copied whole.
    captured o = scan({"-H", std::string(254, 'h'), "-t", std::string(63, 't')});
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(std::string(host_name), std::string(254, 'h'));
    EXPECT_EQ(std::string(test_name), std::string(63, 't'));
}

TEST_F(Options, DumpGlobalsShowsTheMainOptions) {
    // -A 2 has no comma and fills both remote alignments, -CC counts to 2, and -l -50 shows as 50
    // bytes and 50 transactions with no time. Port 40000 does not fit a signed 16-bit variable and
    // would print as -25536 if it were not taken as unsigned.
    captured o = scan({"-d", "-a", "16,4", "-A", "2", "-c", "-CC", "-v", "2", "-p", "40000",
                      "-t", "TCP_RR", "-l", "-50", "-H", "127.0.0.1"});
    ASSERT_EQ(o.status, 0);
    // The dump runs in a task of its own and reads the globals that the scan left behind. A reset
    // between the two would make it print defaults.
    o = run_captured(dump_globals);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Program name: ratebench\n"
              "Local send alignment: 16\n"
              "Local recv alignment: 4\n"
              "Remote send alignment: 2\n"
              "Remote recv alignment: 2\n"
              "Report local CPU 1\n"
              "Report remote CPU 2\n"
              "Verbosity: 2\n"
              "Debug: 1\n"
              "Port: 40000\n"
              "Test name: TCP_RR\n"
              "Test bytes: 50 Test time: 0 Test trans: 50\n"
              "Host name: 127.0.0.1\n"
              "\n");
    EXPECT_EQ(o.err, "");
}

/* ---- test options ------------------------------------------------------------ */

TEST_F(Options, TestOptionEffects) {
    // The test -D takes no argument, so the L behind it is a non-option that ends the scan, and -r
    // 64 is not read. A second double dash or a plain word ends it in the same way. The global -W
    // 3 sets both widths, while the test option -W 5 changes the send width alone. A single -p
    // value sets both ends of the port range, and ,7000 keeps the minimum of 5000.
    run_effects({
        {{"--", "-r", "64"}, {N(req_size, 64), N(rsp_size, 64)}},
        {{"--", "-r", "1,1024"}, {N(req_size, 1), N(rsp_size, 1024)}},
        {{"--", "-r", ",512"}, {N(req_size, 1), N(rsp_size, 512)}},
        {{"--", "-r", "2K,"}, {N(req_size, 2048), N(rsp_size, 1)}},
        {{"--", "-r", "-8"}, {N(req_size, -8), N(rsp_size, -8)}},
        {{"--", "-s", "32K"}, {N(lss_size, 32768), N(lsr_size, 32768)}},
        {{"--", "-S", "16K,8k"}, {N(rss_size, 16384), N(rsr_size, 8000)}},
        {{"--", "-m", "8K", "-M", "4k"}, {N(send_size, 8192), N(recv_size, 4000)}},
        {{"--", "-p", "6000"}, {N(client_port_min, 6000), N(client_port_max, 6000)}},
        {{"--", "-p", "6000,7000"}, {N(client_port_min, 6000), N(client_port_max, 7000)}},
        {{"--", "-p", ",7000"}, {N(client_port_min, 5000), N(client_port_max, 7000)}},
        {{"--", "-p", "1,65535"}, {N(client_port_min, 1), N(client_port_max, 65535)}},
        {{"--", "-D", "L", "-r", "64"}, {N(loc_nodelay, 1), N(rem_nodelay, 1), N(req_size, 1)}},
        {{"--", "-W", "5"}, {N(send_width, 5), N(recv_width, 0)}},
        {{"-W", "3", "--", "-W", "5"}, {N(send_width, 5), N(recv_width, 3)}},
        {{"--", "-w", "5", "-z", "-r", "2"}, {N(req_size, 2)}},
        {{"--", "-r", "2", "--", "-r", "3"}, {N(req_size, 2)}},
        {{"--", "-r", "2", "x", "-r", "3"}, {N(req_size, 2)}},
        {{"-t", "TCP_RR", "word", "-r", "5"}, {N(req_size, 1)}},
    });
}

TEST_F(Options, CopyAvoidanceIsAskedOfTheServerOnly) {
    // -V asks for copy avoidance on both sides. Locally it is answered with the two messages and
    // the flags stay 0, while the remote flags are set to 1. The request does not end the run.
    captured o = scan({"--", "-V"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              "Local send copy avoidance not available.\n"
              "Local recv copy avoidance not available.\n");
    EXPECT_EQ(loc_sndavoid, 0);
    EXPECT_EQ(loc_rcvavoid, 0);
    EXPECT_EQ(rem_sndavoid, 1);
    EXPECT_EQ(rem_rcvavoid, 1);
}

// Which tests hand the words after "--" to the test-option scanner.
TEST_F(Options, OnlyTheSocketTestsTakeTestOptions) {
    // Names are matched exactly and with their case, so tcp_rr and TCP_RR2 count as tests without
    // options. LOC_CPU, REM_CPU and TCP_CC are known names that do not take any either.
    const struct {
        const char *test;
        bool takes;
    } cases[] = {
        {"TCP_STREAM", true}, {"TCP_RR", true},   {"TCP_CRR", true},  {"UDP_STREAM", true},
        {"UDP_RR", true},     {"TCP_CC", false},  {"LOC_CPU", false}, {"REM_CPU", false},
        {"tcp_rr", false},    {"TCP_RR2", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test);
        captured o = scan({"-t", c.test, "--", "-r", "64"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(req_size, c.takes ? 64 : 1);
        // -R is unknown to the test-option scanner, so it tells whether that scanner ran at all: a
        // test that takes options ends with status 1 and the usage text, and for the others the
        // words are passed over with status 0.
        o = scan({"-t", c.test, "--", "-R", "100"});
        EXPECT_EQ(o.status, c.takes ? 1 : 0);
        EXPECT_EQ(o.out, c.takes ? kSocketsUsage : "");
    }
}

TEST_F(Options, TestOptionRefusalsPrintTheTestUsage) {
    const std::string usage = kSocketsUsage;
    // The test usage goes to standard output and the scanner's message to the error stream, unlike
    // a bad global option, where both go to the error stream. A double dash with letters attached,
    // as in --nodelay, does not end the options but counts as an unknown one.
    const struct {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--", "-h"}, ""},
        {{"--", "-R", "100"}, "ratebench: invalid option -- 'R'\n"},
        {{"--", "-t", "TCP_RR"}, "ratebench: invalid option -- 't'\n"},
        {{"--", "-Dx"}, "ratebench: invalid option -- 'x'\n"},
        {{"--", "-D", "--nodelay"}, "ratebench: unknown option --nodelay\n"},
        {{"--", "-r"}, "ratebench: option requires an argument -- 'r'\n"},
        {{"-t", "UDP_RR", "--", "-r", "5", "-s"},
         "ratebench: option requires an argument -- 's'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.words));
        captured o = scan(c.words);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, usage);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST_F(Options, PrintSocketsUsageEndsTheTask) {
    // print_sockets_usage is called here without a scan before it, so the output stream and the
    // defaults have to be set up by hand.
    start_run();
    captured o = run_captured([] { print_sockets_usage(); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, kSocketsUsage);
    EXPECT_EQ(o.err, "");
}

/* ---- where the globals live ---------------------------------------------------- */

// Each option global lies in the run-data section that the per-run reset
// restores (initialised) or clears (all others).
TEST_F(Options, EveryOptionGlobalIsRunData) {
    enum Group { Init, Zero };
    // A variable with an initial value must lie in the section that is restored, or its value
    // would be lost after the first reset. One that starts at zero must lie in the section that is
    // cleared, or a run would inherit it. A new option variable belongs in this list under the
    // group that matches its definition.
    const struct {
        const char *name;
        const void *address;
        size_t size;
        Group group;
    } globals[] = {
#define G(var, group) {#var, &var, sizeof var, group}
        G(rb_optind, Init), G(rb_opterr, Init), G(rb_optarg, Zero), G(rb_optopt, Zero),
        G(place, Init), G(host_name, Zero), G(test_name, Zero), G(test_port, Zero),
        G(test_time, Zero), G(test_bytes, Zero), G(test_trans, Zero),
        G(local_send_align, Zero), G(local_recv_align, Zero), G(remote_send_align, Zero),
        G(remote_recv_align, Zero), G(local_send_offset, Zero), G(local_recv_offset, Zero),
        G(remote_send_offset, Zero), G(remote_recv_offset, Zero), G(send_width, Zero),
        G(recv_width, Zero), G(local_cpu_usage, Zero), G(remote_cpu_usage, Zero),
        G(local_cpu_rate, Zero), G(remote_cpu_rate, Zero), G(libfmt, Init),
        G(confidence_level, Zero), G(iteration_max, Zero), G(iteration_min, Zero),
        G(interval, Zero), G(print_headers, Zero), G(verbosity, Zero),
        G(shell_num_cpus, Init), G(fill_file, Zero), G(program, Zero),
        {"ratebench_usage", ratebench_usage, sizeof kRatebenchUsage, Init},
        G(lss_size, Zero), G(lsr_size, Zero), G(rss_size, Zero), G(rsr_size, Zero),
        G(req_size, Init), G(rsp_size, Init), G(send_size, Zero), G(recv_size, Zero),
        G(loc_nodelay, Zero), G(rem_nodelay, Zero), G(loc_sndavoid, Zero),
        G(loc_rcvavoid, Zero), G(rem_sndavoid, Zero), G(rem_rcvavoid, Zero),
        G(client_port_min, Init), G(client_port_max, Init),
        {"sockets_usage", sockets_usage, sizeof kSocketsUsage, Init},
#undef G
    };
    for (const auto &g : globals) {
        SCOPED_TRACE(g.name);
        const char *begin = g.group == Init ? __start_ratebench_data : __start_ratebench_bss;
        const char *end = g.group == Init ? __stop_ratebench_data : __stop_ratebench_bss;
        const char *at = static_cast<const char *>(g.address);
        // Both ends are checked, so the whole object has to lie inside the section and not just
        // its first byte.
        EXPECT_TRUE(at >= begin && at + g.size <= end);
    }
    EXPECT_STREQ(ratebench_usage, kRatebenchUsage);
    EXPECT_STREQ(sockets_usage, kSocketsUsage);
}

/* ---- data sockets --------------------------------------------------------------- */

int socket_int_option(int s, int level, int option) {
    // The marker is returned when the option cannot be read. It is negative, so it cannot be
    // mistaken for a buffer size or for a switch that is on or off.
    int value = -12345;
    socklen_t len = sizeof value;
    if (getsockopt(s, level, option, &value, &len) != 0) return -12345;
    return value;
}

struct SocketCase {
    const char *name;
    int type;
    // In both size fields a value above 0 is a request, while 0 and -1 mean that the system's
    // default is to stay.
    int send_request;  // lss_size before the creation
    int recv_request;  // lsr_size
    int nodelay;       // loc_nodelay
};

const SocketCase kSocketCases[] = {
    {"tcp default sizes", SOCK_STREAM, 0, 0, 0},
    {"tcp 32K both", SOCK_STREAM, 32768, 32768, 0},
    {"tcp send only, nodelay", SOCK_STREAM, 16384, -1, 1},
    {"tcp recv only", SOCK_STREAM, 0, 65536, 0},
    {"udp sizes", SOCK_DGRAM, 20000, 40000, 0},
};

// The requested sizes reach the socket, the variables then hold what the
// system granted (Linux doubles a request), TCP_NODELAY is on when asked,
// the local copy-avoidance flags are cleared and the remote ones untouched.
TEST_F(Options, DataSocketAppliesAndReadsBackItsOptions) {
    for (const SocketCase &c : kSocketCases) {
        SCOPED_TRACE(c.name);
        start_run();
        // An untouched socket of the same type supplies the default sizes of the machine the test
        // runs on, so no system-dependent number has to be written into the test.
        int fresh = socket(AF_INET, c.type, 0);
        ASSERT_GE(fresh, 0);
        const int default_send = socket_int_option(fresh, SOL_SOCKET, SO_SNDBUF);
        const int default_recv = socket_int_option(fresh, SOL_SOCKET, SO_RCVBUF);
        close(fresh);

        // The inputs are set directly and not through a scan. This has to follow start_run, which
        // would clear them.
        lss_size = c.send_request;
        lsr_size = c.recv_request;
        loc_nodelay = c.nodelay;
        // All four flags start at 1, so that the two local ones are seen to be cleared and the two
        // remote ones are seen to be left alone.
        loc_sndavoid = loc_rcvavoid = 1;
        rem_sndavoid = rem_rcvavoid = 1;
        int s = -1;
        captured o = run_captured([&] { s = create_data_socket(AF_INET, c.type); });
        ASSERT_EQ(o.status, 0) << o.out;
        ASSERT_GE(s, 0);
        EXPECT_EQ(o.out, "");

        const int send_now = socket_int_option(s, SOL_SOCKET, SO_SNDBUF);
        const int recv_now = socket_int_option(s, SOL_SOCKET, SO_RCVBUF);
        EXPECT_EQ(lss_size, send_now);
        EXPECT_EQ(lsr_size, recv_now);
        // The check is for at least the requested size, because the system may grant more: on
        // Linux a request for 16384 normally reads back as 32768. Without a request the size has
        // to equal the default exactly.
        EXPECT_GE(send_now, c.send_request > 0 ? c.send_request : default_send);
        if (c.send_request <= 0) {
            EXPECT_EQ(send_now, default_send);
        }
        EXPECT_GE(recv_now, c.recv_request > 0 ? c.recv_request : default_recv);
        if (c.recv_request <= 0) {
            EXPECT_EQ(recv_now, default_recv);
        }
        if (c.type == SOCK_STREAM) {
            // Both sides are reduced to on or off, since a system may report an enabled switch as
            // some other non-zero number than 1.
            EXPECT_EQ(socket_int_option(s, IPPROTO_TCP, TCP_NODELAY) != 0, c.nodelay != 0);
        }
        EXPECT_EQ(loc_sndavoid, 0);
        EXPECT_EQ(loc_rcvavoid, 0);
        EXPECT_EQ(rem_sndavoid, 1);
        EXPECT_EQ(rem_rcvavoid, 1);
        close(s);
    }
}

TEST_F(Options, DataSocketDebugLines) {
    // Level 1 prints the socket number and the final sizes. Level 2 adds a line for each size
    // requested and one for TCP_NODELAY, so the expected text is assembled by level, in the order
    // in which create_data_socket works.
    for (int level = 1; level <= 2; level++) {
        SCOPED_TRACE(level);
        start_run();
        debug = level;
        lss_size = 32768;
        lsr_size = 16384;
        loc_nodelay = 1;
        int s = -1;
        captured o = run_captured([&] { s = create_data_socket(AF_INET, SOCK_STREAM); });
        ASSERT_EQ(o.status, 0);
        ASSERT_GE(s, 0);
        std::string expected = format("create_data_socket: socket %d obtained...\n", s);
        if (level > 1) {
            expected += "ratebench: create_data_socket: SO_SNDBUF of 32768 requested.\n";
            expected += "ratebench: create_data_socket: SO_RCVBUF of 16384 requested.\n";
        }
        expected += "ratebench: create_data_socket: socket sizes determined...\n";
        // These are the sizes read back from the socket and not the 32768 and 16384 asked for.
        // They and the socket number are known only after the call, so the expected text is built
        // after it.
        expected += format("\t\t\t    send: %d recv: %d\n",
                           socket_int_option(s, SOL_SOCKET, SO_SNDBUF),
                           socket_int_option(s, SOL_SOCKET, SO_RCVBUF));
        if (level > 1) expected += "ratebench: create_data_socket: TCP_NODELAY requested...\n";
        EXPECT_EQ(o.out, expected);
        EXPECT_EQ(o.err, "");
        close(s);
    }
}

// A UDP test run with -D: the no-delay request fails on the datagram socket,
// is reported, and the socket is still handed back.
TEST_F(Options, NoDelayOnADatagramSocketIsReportedAndNotFatal) {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    int one = 1;
    // The same request is first made on a plain datagram socket to learn which errno this system
    // gives. The errno is saved before close, which could change it.
    const int refused = setsockopt(probe, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int expected_errno = errno;
    ASSERT_NE(refused, 0);
    close(probe);

    start_run();
    debug = 2;
    loc_nodelay = 1;
    int s = -1;
    captured o = run_captured([&] { s = create_data_socket(AF_INET, SOCK_DGRAM); });
    EXPECT_EQ(o.status, 0);
    ASSERT_GE(s, 0);
    // Only the end of the output is compared. The error line comes before the line about the
    // request, so a failed setsockopt does not suppress the latter.
    const std::string tail =
        format("ratebench: create_data_socket: nodelay: errno %d\n", expected_errno) +
        "ratebench: create_data_socket: TCP_NODELAY requested...\n";
    // Without this check a shorter output would make the subtraction below wrap around, and substr
    // would throw instead of reporting a failed comparison.
    ASSERT_GE(o.out.size(), tail.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail) << o.out;
    // Reading the type back from the descriptor shows that it is still open and is the datagram
    // socket that was asked for.
    EXPECT_EQ(socket_int_option(s, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    close(s);
}

TEST_F(Options, DataSocketThatCannotBeCreatedEndsTheTask) {
    const int bad_type = 9999;
    // The direct call shows that the system refuses this type and supplies the errno that the
    // module's message has to contain.
    const int refused = socket(AF_INET, bad_type, 0);
    const int expected_errno = errno;
    ASSERT_LT(refused, 0);
    start_run();
    debug = 1;
    captured o = run_captured([&] { create_data_socket(AF_INET, bad_type); });
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, format("ratebench: create_data_socket: socket: %d\n", expected_errno));
}

TEST_F(Options, TcpInfoGivesTheSegmentSizeOfAConnection) {
    start_run();
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    // The bind used port 0, so the system chose the port. getsockname writes it into addr, which
    // the connect below then uses as its destination.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);

    int mss = -1, peer = -1, s = -1;
    int size_before = 0;
    captured o = run_captured([&] {
        s = create_data_socket(AF_INET, SOCK_STREAM);
        // A failed connect leaves peer at -1, which the ASSERT after the task reports. The connect
        // and the accept can follow each other in one task because the kernel completes the
        // handshake for a listening socket before accept is called.
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
        peer = accept(listener, nullptr, nullptr);
        // The value is taken after create_data_socket, which stores the granted size in lss_size,
        // and before get_tcp_info, which must leave it alone when it succeeds. On failure that
        // same variable is set to -1.
        size_before = lss_size;
        get_tcp_info(s, &mss);
    });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    ASSERT_GE(peer, 0);
    EXPECT_GE(mss, 536);
    EXPECT_LE(mss, 65535);
    EXPECT_EQ(lss_size, size_before);
    close(peer);
    close(s);
    close(listener);
}

TEST_F(Options, TcpInfoFailureIsReportedAndMarksTheSendSize) {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(probe, 0);
    int value;
    socklen_t len = sizeof value;
    // A datagram socket has no segment size, so the query fails. Asking directly first gives the
    // errno that the module's message must show on this system.
    const int refused = getsockopt(probe, IPPROTO_TCP, TCP_MAXSEG, &value, &len);
    const int expected_errno = errno;
    ASSERT_NE(refused, 0);

    start_run();
    // Both variables start with recognisable values. After the failure mss must still be 1234, so
    // the caller's variable is not written, while lss_size must have gone from 4096 to -1. The
    // task itself ends normally with status 0.
    lss_size = 4096;
    int mss = 1234;
    captured o = run_captured([&] { get_tcp_info(probe, &mss); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, format("ratebench: get_tcp_info: getsockopt TCP_MAXSEG: errno %d\n",
                            expected_errno));
    EXPECT_EQ(mss, 1234);
    EXPECT_EQ(lss_size, -1);
    close(probe);
}

}  // namespace
