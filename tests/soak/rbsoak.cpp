// rbsoak - many consecutive client runs against one server, which must
// serve every one and stay the same size:
//   rbsoak [--runs N] [--seed S] [--first K] [--zbuf-runs M] [--max-minutes T] [--trace]
// Every test runs, count-bounded (UDP_STREAM, which cannot be counted, for
// one second, in one run of a hundred), with sizes, widths, alignments and
// CPU options drawn from the seed; one run in fifty is a launcher client killed (SIGKILL) once
// the server holds its data socket, and the run after it must be served.
// The other runs are lines of a few long-lived target shells. After every
// run the server's descriptors, threads and resident memory are sampled;
// the first and the last thousand runs (a third, for fewer than three
// thousand) must show the same descriptors and threads (maximum and
// median), and a median resident memory within 1 MiB plus a tenth. --first K replays from run K of the
// same seed; --zbuf-runs adds a phase against a zero-copy server.
// Exit status 0 when every check held.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/launchers.h"
#include "../e2e/process.h"

namespace {

// --trace: a line for every shell run, its time and the server's settling.
bool trace = false;

// The median resident memory may grow by this much plus a tenth from the
// first runs to the last. Its maximum is not judged: the allocator keeps
// what the largest ring so far took, and a rare large ring may come late.
constexpr long kRssMarginKb = 1024;
// A shell board runs this many lines before a fresh one takes over, which
// keeps each board's captured output small.
constexpr int kRunsPerBoard = 500;
// Bound on one count-bounded run, from the line to its value.
constexpr int kRunBoundMs = 120000;
// The server gives up on a vanished client within its own bounds: 5 s of
// silence for the UDP and connection servers, the data silence limit of
// 60 s for a TCP data connection; this is that plus slack.
constexpr int kGiveUpBoundMs = 75000;
// Time allowed for the server to settle after a run that ended in order.
constexpr int kSettleMs = 2000;
// A server that stays above its idle size after this many runs in a row
// keeps what it should have let go: the phase ends there.
constexpr int kUnsettledRunsAtMost = 10;

enum test_kind { TCP_STREAM, TCP_RR, TCP_CRR, TCP_CC, UDP_RR, UDP_STREAM, KIND_COUNT };
const char *const kTestName[KIND_COUNT] = {"TCP_STREAM", "TCP_RR", "TCP_CRR", "TCP_CC", "UDP_RR", "UDP_STREAM"};
const char *const kBanner[KIND_COUNT] = {"TCP STREAM TEST", "TCP REQUEST/RESPONSE TEST",
                                         "TCP Connect/Request/Response TEST", "TCP Connect/Close TEST",
                                         "UDP REQUEST/RESPONSE TEST", "UDP UNIDIRECTIONAL SEND TEST"};

// One client run as drawn from the seed.
struct run_plan {
    test_kind kind;
    bool killed;
    int kill_delay_ms;  // after the server holds the data socket
    int zbuf;           // the client's use_zbuf
    std::string options;
    int message = 0;             // -m given (streams), else 0
    int request = 0, response = 0;  // -r given (request/response), else 0
};

int draw(std::mt19937_64 &rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}
bool chance(std::mt19937_64 &rng, int percent) { return draw(rng, 1, 100) <= percent; }
// A size spread over its orders of magnitude, low to high.
int size_between(std::mt19937_64 &rng, int low, int high) {
    double l = std::log2(static_cast<double>(low)), h = std::log2(static_cast<double>(high));
    double x = std::uniform_real_distribution<double>(l, h)(rng);
    return std::clamp(static_cast<int>(std::exp2(x)), low, high);
}
int power_of_two_up_to(std::mt19937_64 &rng, int log2_max) { return 1 << draw(rng, 0, log2_max); }

// The plans of total runs from seed: the same seed gives the same runs,
// whatever happened in any of them.
std::vector<run_plan> plan_runs(uint64_t seed, int total, bool zbuf_phase) {
    std::mt19937_64 rng(seed);
    std::vector<run_plan> plans;
    int killed_in_block = 0;
    for (int i = 0; i < total; i++) {
        // One in fifty killed: one at a drawn place in every block of fifty.
        if (i % 50 == 0) killed_in_block = draw(rng, 0, 49);
        run_plan p;
        // UDP_STREAM, a timed run of six seconds in all, in one run of a hundred.
        int pick = draw(rng, 1, 100);
        p.kind = pick == 1 ? UDP_STREAM : static_cast<test_kind>((pick - 2) % 5);
        p.killed = i % 50 == killed_in_block;
        p.kill_delay_ms = draw(rng, 0, 200);
        bool stream = p.kind == TCP_STREAM || p.kind == UDP_STREAM;
        p.zbuf = zbuf_phase && stream && chance(rng, 70) ? 1 : 0;
        bool udp = p.kind == UDP_RR || p.kind == UDP_STREAM;

        std::ostringstream global, test;
        if (p.killed) global << " -l 10";
        if (chance(rng, 20)) global << " -c";
        if (chance(rng, 20)) global << " -C";
        if (chance(rng, 25)) global << " -W " << draw(rng, 1, 16) << "," << draw(rng, 1, 16);
        if (p.kind != TCP_CC && p.kind != UDP_STREAM && chance(rng, 15))
            global << " -a " << power_of_two_up_to(rng, 12) << "," << power_of_two_up_to(rng, 12)
                   << " -A " << power_of_two_up_to(rng, 12) << "," << power_of_two_up_to(rng, 12);
        if (p.kind != TCP_CC && p.kind != UDP_STREAM && chance(rng, 15))
            global << " -o " << draw(rng, 0, 64) << "," << draw(rng, 0, 64) << " -O " << draw(rng, 0, 64)
                   << "," << draw(rng, 0, 64);
        // Socket sizes: a UDP socket holds at least the largest datagram.
        int sock_low = udp ? 65536 : 2048;
        if (p.kind != TCP_CC && chance(rng, 35))
            test << " -s " << size_between(rng, sock_low, 1 << 20) << "," << size_between(rng, sock_low, 1 << 20);
        if (p.kind != TCP_CC && chance(rng, 35))
            test << " -S " << size_between(rng, sock_low, 1 << 20) << "," << size_between(rng, sock_low, 1 << 20);
        if (p.kind != TCP_CC && p.kind != UDP_STREAM && chance(rng, 10)) test << " -D";
        switch (p.kind) {
            case TCP_STREAM: {
                p.message = size_between(rng, 1, 65536);
                test << " -m " << p.message;
                int smallest = p.message;
                if (chance(rng, 50)) {
                    int recv_size = size_between(rng, 1, 65536);
                    test << " -M " << recv_size;
                    smallest = std::min(smallest, recv_size);
                }
                // At most 2000 sends or receives, and 16 MiB.
                long long bytes = std::min<long long>(1LL << 24, 1LL * smallest * draw(rng, 1, 2000));
                if (!p.killed) global << " -l -" << bytes;
                break;
            }
            case TCP_RR:
            case UDP_RR:
            case TCP_CRR: {
                int high = p.kind == UDP_RR ? 8192 : 16384;
                p.request = size_between(rng, 1, high);
                p.response = size_between(rng, 1, high);
                test << " -r " << p.request << "," << p.response;
                int most = p.kind == TCP_CRR ? 200 : 2000;
                if (!p.killed) global << " -l -" << draw(rng, 1, most);
                break;
            }
            case TCP_CC:
                if (!p.killed) global << " -l -" << draw(rng, 1, 200);
                break;
            case UDP_STREAM:
                p.message = size_between(rng, 1, 8192);
                test << " -m " << p.message;
                if (!p.killed) global << " -l 1";
                break;
            case KIND_COUNT:
                break;
        }
        p.options = "-t " + std::string(kTestName[p.kind]) + global.str() +
                    (test.str().empty() ? "" : " --" + test.str());
        plans.push_back(p);
    }
    return plans;
}

/* ---- the server's size ----------------------------------------------------- */

struct sample {
    int fds;
    int threads;
    long rss_kb;
};

int count_fds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
    return n;
}

sample take_sample(pid_t pid) {
    sample s = {count_fds(pid), -1, -1};
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    if (FILE *f = fopen(path.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr) {
            sscanf(line, "Threads: %d", &s.threads);
            sscanf(line, "VmRSS: %ld", &s.rss_kb);
        }
        fclose(f);
    }
    return s;
}

// What each thread of pid is doing: its name, state and the kernel call it
// waits in, and what its descriptors are; for a run that went wrong.
std::string describe(pid_t pid) {
    std::string text;
    std::string dir = "/proc/" + std::to_string(pid);
    auto first_line = [](const std::string &path) {
        std::string line;
        if (FILE *f = fopen(path.c_str(), "r")) {
            char buf[512];
            if (fgets(buf, sizeof buf, f) != nullptr) line = buf;
            fclose(f);
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    };
    if (DIR *tasks = opendir((dir + "/task").c_str())) {
        while (struct dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            std::string task = dir + "/task/" + e->d_name;
            std::string stat = first_line(task + "/stat");
            size_t close_paren = stat.rfind(')');
            char state = close_paren != std::string::npos && close_paren + 2 < stat.size()
                             ? stat[close_paren + 2] : '?';
            text += "    thread " + std::string(e->d_name) + " " + first_line(task + "/comm") + " " +
                    state + " in " + first_line(task + "/wchan") + "\n";
        }
        closedir(tasks);
    }
    if (DIR *fds = opendir((dir + "/fd").c_str())) {
        while (struct dirent *e = readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            char target[256];
            ssize_t n = readlink((dir + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n < 0) continue;
            target[n] = 0;
            text += "    fd " + std::string(e->d_name) + " " + target + "\n";
        }
        closedir(fds);
    }
    return text;
}

// Waits at most ms for the server to hold no more than when idle; the
// sample then, and in *waited_ms how long it took.
sample settle(pid_t pid, const sample &idle, int ms, long long *waited_ms) {
    long long start = now_ms();
    sample s = take_sample(pid);
    while ((s.fds > idle.fds || s.threads > idle.threads) && now_ms() - start < ms) {
        usleep(1000);
        s = take_sample(pid);
    }
    *waited_ms = now_ms() - start;
    return s;
}

/* ---- checking a run's output --------------------------------------------- */

// The numbers of the first line after the banner that begins with one.
std::vector<double> first_figures(const std::string &out, const std::string &banner) {
    size_t at = out.find(banner);
    std::vector<double> figures;
    if (at == std::string::npos) return figures;
    std::istringstream lines(out.substr(at));
    std::string line;
    while (std::getline(lines, line)) {
        const char *p = line.c_str();
        while (*p == ' ' || *p == '\t') p++;
        if (*p < '0' || *p > '9') continue;
        std::istringstream words(line);
        double x;
        while (words >> x) figures.push_back(x);
        break;
    }
    return figures;
}

// What is wrong with the output of a run that should have reported, or "".
std::string check_report(const run_plan &p, const std::string &out) {
    if (out.find(kBanner[p.kind]) == std::string::npos) return "no banner";
    std::vector<double> f = first_figures(out, kBanner[p.kind]);
    switch (p.kind) {
        case TCP_STREAM:  // recv socket, send socket, message, elapsed, throughput
            if (f.size() < 5) return "no report line";
            if (static_cast<int>(f[2]) != p.message) return "message size in the report";
            if (!(f[4] > 0)) return "no throughput";
            break;
        case UDP_STREAM:  // socket, message, elapsed, okay, errors, throughput
            if (f.size() < 6) return "no report line";
            if (static_cast<int>(f[1]) != p.message) return "message size in the report";
            if (!(f[2] > 0.5) || !(f[3] > 0)) return "no messages in a second";
            break;
        default:  // send socket, recv socket, request, response, elapsed, rate
            if (f.size() < 6) return "no report line";
            if (p.request != 0 && (static_cast<int>(f[2]) != p.request ||
                                   static_cast<int>(f[3]) != p.response))
                return "request or response size in the report";
            if (!(f[5] > 0)) return "no transaction rate";
            break;
    }
    return "";
}

std::vector<std::string> split(const std::string &text) {
    std::istringstream words(text);
    std::vector<std::string> out;
    std::string w;
    while (words >> w) out.push_back(w);
    return out;
}

/* ---- the phases ----------------------------------------------------------- */

struct phase_result {
    int runs = 0, failures = 0, killed = 0;
    int by_test[KIND_COUNT] = {}, killed_by_test[KIND_COUNT] = {};
    long long ms_by_test[KIND_COUNT] = {}, give_up_ms_by_test[KIND_COUNT] = {};
    std::vector<sample> samples;
};

// A shell board fed one line at a time.
class Board {
public:
    Board() : process_(cmd("rbshell", {}), "", true) { process_.input("RatebenchInit\n"); }
    ~Board() {
        process_.input("exit\n");
        process_.end_input();
        process_.wait(10000);
    }
    // Runs the line; the output it gave, with *timed_out set when its value
    // did not come within the bound (then what came so far).
    std::string run(const std::string &line, int mark, bool *timed_out) {
        size_t from = process_.out().size();
        // The marker's value, mark milliseconds in ticks, appears once.
        std::string marker = "value = " + std::to_string(300000ULL * static_cast<unsigned>(mark)) + " = ";
        process_.input(line + "\nTimeStampFromMs " + std::to_string(mark) + "\n");
        *timed_out = !process_.wait_for_output(marker, kRunBoundMs);
        size_t end = process_.out().find(marker, from);
        return process_.out().substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    Process &process() { return process_; }

private:
    Process process_;
};

// The value line that ends a command's output, or its "task ended" line.
std::string last_value_line(const std::string &out) {
    size_t at = out.rfind("value = ");
    size_t ended = out.rfind("task ended:");
    if (ended != std::string::npos && (at == std::string::npos || ended > at)) at = ended;
    if (at == std::string::npos) return "";
    return out.substr(at, out.find('\n', at) - at);
}

void fail(phase_result *r, int run, const run_plan &p, const std::string &why, const std::string &out) {
    r->failures++;
    printf("FAIL run %d (%s%s): %s\n  line: ratebench \"%s\", %d, 0\n", run, kTestName[p.kind],
           p.killed ? ", killed" : "", why.c_str(), p.options.c_str(), p.zbuf);
    std::string tail = out.size() > 1500 ? out.substr(out.size() - 1500) : out;
    printf("  output: %s\n", tail.c_str());
    fflush(stdout);
}

phase_result run_phase(const char *name, const std::vector<std::string> &server_args,
                       const std::vector<run_plan> &plans, int first, long long deadline_ms) {
    phase_result r;
    Server server(server_args);
    if (!server.started()) {
        printf("FAIL %s: the server did not start\n", name);
        r.failures = 1;
        return r;
    }
    pid_t spid = server.process().pid();
    const std::string target = "-H 127.0.0.1 -p " + server.port_text() + " ";
    long long ignored;
    sample idle = settle(spid, take_sample(spid), 0, &ignored);
    printf("%s: server %d on port %d; idle: %d descriptors, %d threads, %ld kB resident\n", name,
           static_cast<int>(spid), server.port(), idle.fds, idle.threads, idle.rss_kb);
    fflush(stdout);

    std::unique_ptr<Board> board;
    int board_runs = 0, unsettled = 0;
    for (int i = first; i < static_cast<int>(plans.size()); i++) {
        if (now_ms() > deadline_ms) {
            printf("FAIL %s: out of time after %d runs\n", name, r.runs);
            r.failures++;
            break;
        }
        const run_plan &p = plans[i];
        std::string options = target + p.options;
        r.runs++;
        r.by_test[p.kind]++;
        long long run_start = now_ms();
        if (p.killed) {
            r.killed++;
            r.killed_by_test[p.kind]++;
            std::vector<std::string> args;
            if (p.zbuf) args.push_back("--zbuf");
            for (const std::string &w : split(options)) args.push_back(w);
            Process client(cmd("ratebench", args));
            // Killed once the server holds the control connection and the
            // data socket: the test is under way.
            long long until = now_ms() + 20000;
            while (count_fds(spid) < idle.fds + 2 && client.wait(0) == -1 && now_ms() < until)
                usleep(500);
            bool under_way = count_fds(spid) >= idle.fds + 2;
            // What both sides were doing, when the test did not get under way.
            std::string states;
            if (!under_way)
                states = "\n  server " + std::to_string(spid) + ":\n" + describe(spid) + "  client " +
                         std::to_string(client.pid()) + ":\n" + describe(client.pid());
            usleep(1000 * p.kill_delay_ms);
            client.signal(SIGKILL);
            int status = client.wait(10000);
            if (!under_way || status != 128 + SIGKILL)
                fail(&r, i, p, "not killed in the middle of its test (status " + std::to_string(status) + ")",
                     client.out() + client.err() + states);
            long long waited;
            sample s = settle(spid, idle, kGiveUpBoundMs, &waited);
            r.give_up_ms_by_test[p.kind] = std::max(r.give_up_ms_by_test[p.kind], waited);
            if (s.fds > idle.fds || s.threads > idle.threads)
                fail(&r, i, p, "the server still holds the killed client after " + std::to_string(waited) + " ms", "");
            r.samples.push_back(s);
        } else {
            if (board == nullptr || board_runs == kRunsPerBoard) {
                board.reset();
                board = std::make_unique<Board>();
                board_runs = 0;
            }
            board_runs++;
            bool timed_out;
            std::string out = board->run("ratebench \"" + options + "\", " + std::to_string(p.zbuf) + ", 0",
                                         i + 1, &timed_out);
            std::string why;
            if (timed_out) why = "no value within " + std::to_string(kRunBoundMs / 1000) + " s";
            else if (last_value_line(out) != "value = 0 = 0x0") why = "ended with \"" + last_value_line(out) + "\"";
            else why = check_report(p, out);
            if (!why.empty()) fail(&r, i, p, why, out + board->process().err());
            if (timed_out) board.reset();  // a stuck board goes; the next run gets a fresh one
            long long waited;
            r.samples.push_back(settle(spid, idle, kSettleMs, &waited));
            if (trace)
                printf("run %d %lld ms, settled in %lld ms: %s\n", i, now_ms() - run_start, waited, p.options.c_str());
        }
        r.ms_by_test[p.kind] += now_ms() - run_start;
        const sample &s = r.samples.back();
        unsettled = s.fds > idle.fds || s.threads > idle.threads ? unsettled + 1 : 0;
        if (unsettled == kUnsettledRunsAtMost) {
            printf("FAIL %s: after %d runs in a row the server holds %d descriptors and %d threads "
                   "(idle: %d, %d)\n", name, unsettled, s.fds, s.threads, idle.fds, idle.threads);
            r.failures++;
            break;
        }
        // The server's output goes on; read it so that its pipe never fills.
        server.process().wait_for_output("\n\x01", 1);
        if (server.process().wait(0) != -1) {
            printf("FAIL %s: the server ended after run %d\n", name, i);
            r.failures++;
            break;
        }
        if ((i + 1) % 500 == 0) {
            printf("%s: %d runs, %d failures; server %d fds, %d threads, %ld kB\n", name, i + 1, r.failures,
                   s.fds, s.threads, s.rss_kb);
            fflush(stdout);
        }
    }
    board.reset();
    return r;
}

struct spread {
    long max, median;
};
template <typename Field>
spread spread_of(const std::vector<sample> &s, size_t from, size_t count, Field field) {
    std::vector<long> v;
    for (size_t i = from; i < from + count; i++) v.push_back(field(s[i]));
    std::sort(v.begin(), v.end());
    return {v.back(), v[v.size() / 2]};
}

// Prints the first and last windows of the samples; false unless flat.
bool flat(const char *name, const std::vector<sample> &s) {
    size_t window = std::min<size_t>(1000, s.size() / 3);
    if (window == 0) {
        printf("%s: too few runs to compare\n", name);
        return false;
    }
    size_t last = s.size() - window;
    spread f1 = spread_of(s, 0, window, [](const sample &x) { return static_cast<long>(x.fds); });
    spread f2 = spread_of(s, last, window, [](const sample &x) { return static_cast<long>(x.fds); });
    spread t1 = spread_of(s, 0, window, [](const sample &x) { return static_cast<long>(x.threads); });
    spread t2 = spread_of(s, last, window, [](const sample &x) { return static_cast<long>(x.threads); });
    spread r1 = spread_of(s, 0, window, [](const sample &x) { return x.rss_kb; });
    spread r2 = spread_of(s, last, window, [](const sample &x) { return x.rss_kb; });
    printf("%s: first %zu runs vs last %zu (max/median)\n", name, window, window);
    printf("  descriptors   %ld/%ld  vs  %ld/%ld\n", f1.max, f1.median, f2.max, f2.median);
    printf("  threads       %ld/%ld  vs  %ld/%ld\n", t1.max, t1.median, t2.max, t2.median);
    printf("  VmRSS kB      %ld/%ld  vs  %ld/%ld  (median allowed: %ld kB more plus a tenth)\n", r1.max,
           r1.median, r2.max, r2.median, kRssMarginKb);
    bool ok = f1.max == f2.max && f1.median == f2.median && t1.max == t2.max && t1.median == t2.median &&
              r2.median <= r1.median + kRssMarginKb + r1.median / 10;
    if (!ok) printf("FAIL %s: the server is not flat\n", name);
    return ok;
}

bool report(const char *name, const phase_result &r) {
    printf("%s: %d runs, %d killed, %d failures\n", name, r.runs, r.killed, r.failures);
    printf("  %-10s %6s %6s %8s %s\n", "test", "runs", "killed", "time s", "longest wait for the server to let a killed client go");
    for (int k = 0; k < KIND_COUNT; k++)
        printf("  %-10s %6d %6d %8.1f %.1f s\n", kTestName[k], r.by_test[k], r.killed_by_test[k],
               r.ms_by_test[k] / 1000.0, r.give_up_ms_by_test[k] / 1000.0);
    return flat(name, r.samples) && r.failures == 0;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = 10000, first = 0, zbuf_runs = 0, max_minutes = 180;
    uint64_t seed = static_cast<uint64_t>(time(nullptr));
    for (int i = 1; i < argc; i++) {
        std::string o = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (o == "--trace") {
            trace = true;
            continue;
        }
        if (value != nullptr && o == "--runs") runs = atoi(value);
        else if (value != nullptr && o == "--seed") seed = strtoull(value, nullptr, 0);
        else if (value != nullptr && o == "--first") first = atoi(value);
        else if (value != nullptr && o == "--zbuf-runs") zbuf_runs = atoi(value);
        else if (value != nullptr && o == "--max-minutes") max_minutes = atoi(value);
        else {
            fprintf(stderr,
                    "usage: rbsoak [--runs N] [--seed S] [--first K] [--zbuf-runs M] [--max-minutes T] [--trace]\n");
            return 2;
        }
        i++;
    }
    signal(SIGPIPE, SIG_IGN);
    printf("rbsoak: seed %llu, %d runs from run %d, %d zero-copy runs (replay: rbsoak --seed %llu --runs %d)\n",
           static_cast<unsigned long long>(seed), runs, first, zbuf_runs, static_cast<unsigned long long>(seed),
           runs);
    fflush(stdout);
    long long start = now_ms(), deadline = start + max_minutes * 60000LL;
    phase_result plain = run_phase("soak", {}, plan_runs(seed, runs, false), first, deadline);
    bool ok = report("soak", plain);
    if (zbuf_runs > 0) {
        phase_result zbuf = run_phase("zero-copy", {"--zbuf"}, plan_runs(seed + 1, zbuf_runs, true), 0, deadline);
        ok = report("zero-copy", zbuf) && ok;
    }
    printf("rbsoak: %s in %.0f s\n", ok ? "passed" : "FAILED", (now_ms() - start) / 1000.0);
    return ok ? 0 : 1;
}
