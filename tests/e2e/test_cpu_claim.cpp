// Boards started side by side claim processors of their own, so that each
// idle task counts one board's idle time; a board that has to share a
// processor says so on standard error and runs all the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <string>
#include <vector>

#include "launchers.h"

namespace {

using testing::MatchesRegex;

// The processors this process may use, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// The processor the board in process pid runs on: its main thread's
// affinity narrows to that one processor when the board starts. -1 when that
// has not happened within ms.
int board_cpu(pid_t pid, int ms = 20000) {
    long long until = now_ms() + ms;
    do {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        const std::string key = "Cpus_allowed_list:";
        while (std::getline(status, line)) {
            if (line.compare(0, key.size(), key) != 0) continue;
            size_t at = line.find_first_not_of(" \t", key.size());
            if (at != std::string::npos && line.find_first_of(",-", at) == std::string::npos)
                return std::stoi(line.substr(at));
        }
        usleep(10000);
    } while (now_ms() < until);
    return -1;
}

// While it exists, this process, and every process it starts, may run only
// on the given processors.
class Affinity {
public:
    explicit Affinity(const std::vector<int> &cpus) {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        set_ = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~Affinity() { sched_setaffinity(0, sizeof before_, &before_); }
    bool set() const { return set_; }

private:
    cpu_set_t before_;
    bool set_;
};

std::string held_warning(const std::string &program, int cpu, bool none_free = false) {
    return program + ": " + (none_free ? "no processor is free: " : "") + "processor " +
           std::to_string(cpu) + " is held by another board: CPU figures will count its idle task too\n";
}

// A timed request/response test against server, long enough to be seen
// running, with the launcher's options first.
std::vector<std::string> rr_client(const Server &server, std::vector<std::string> args = {}) {
    const std::vector<std::string> test = {"-H", "127.0.0.1", "-p", server.port_text(), "-t", "TCP_RR",
                                           "-l", "1", "-P", "0", "-v", "0"};
    args.insert(args.end(), test.begin(), test.end());
    return cmd("ratebench", args);
}

// Every case claims in a directory of its own.
class CpuClaim : public testing::Test {
protected:
    void stop(Server &server) {
        server.process().signal(SIGTERM);
        EXPECT_EQ(server.process().wait(10000), 0);
    }
    LockDir claims_;
};

TEST_F(CpuClaim, BoardsSideBySideTakeTheFirstFreeProcessors) {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 3) GTEST_SKIP() << "three processors are needed";
    Server first, second;
    ASSERT_TRUE(first.started()) << first.process().err();
    ASSERT_TRUE(second.started()) << second.process().err();
    Process third(rr_client(first));
    EXPECT_EQ(board_cpu(first.process().pid()), cpus[0]);
    EXPECT_EQ(board_cpu(second.process().pid()), cpus[1]);
    EXPECT_EQ(board_cpu(third.pid()), cpus[2]);
    EXPECT_EQ(third.wait(60000), 0) << third.err();
    EXPECT_THAT(third.out(), MatchesRegex(" *[0-9.]+\n"));
    EXPECT_EQ(third.err(), "");
    {
        // Boards that claim elsewhere do not see these claims.
        LockDir elsewhere;
        Server apart;
        ASSERT_TRUE(apart.started()) << apart.process().err();
        EXPECT_EQ(board_cpu(apart.process().pid()), cpus[0]);
        stop(apart);
        EXPECT_EQ(apart.process().err(), "");
    }
    stop(first);
    stop(second);
    EXPECT_EQ(first.process().err(), "");
    EXPECT_EQ(second.process().err(), "");
}

// Two processors for three boards: the third shares the first processor,
// warns, and runs its test.
TEST_F(CpuClaim, OnTwoProcessorsTheThirdBoardWarnsAndRuns) {
    std::vector<int> cpus = allowed_cpus();
    ASSERT_GE(cpus.size(), 2u);
    Affinity two({cpus[0], cpus[1]});
    ASSERT_TRUE(two.set());
    Server first, second;
    ASSERT_TRUE(first.started()) << first.process().err();
    ASSERT_TRUE(second.started()) << second.process().err();
    Process third(rr_client(second));
    EXPECT_EQ(board_cpu(first.process().pid()), cpus[0]);
    EXPECT_EQ(board_cpu(second.process().pid()), cpus[1]);
    EXPECT_EQ(board_cpu(third.pid()), cpus[0]);
    EXPECT_EQ(third.wait(60000), 0) << third.err();
    EXPECT_THAT(third.out(), MatchesRegex(" *[0-9.]+\n"));
    EXPECT_EQ(third.err(), held_warning("ratebench", cpus[0], true));
    stop(first);
    stop(second);
    EXPECT_EQ(first.process().err(), "");
    EXPECT_EQ(second.process().err(), "");
}

// A processor chosen with --cpu is taken whether another board holds it or
// not; only a held one gives the warning.
TEST_F(CpuClaim, ChosenProcessorWarnsOnlyWhenHeld) {
    std::vector<int> cpus = allowed_cpus();
    ASSERT_GE(cpus.size(), 2u);
    Server holder;
    ASSERT_TRUE(holder.started()) << holder.process().err();
    ASSERT_EQ(board_cpu(holder.process().pid()), cpus[0]);
    const std::string held_cpu = std::to_string(cpus[0]), free_cpu = std::to_string(cpus[1]);
    const struct {
        std::vector<std::string> argv;
        int cpu;
        const char *out;
        std::string err;
    } cases[] = {
        {rr_client(holder, {"--cpu", held_cpu}), cpus[0], " *[0-9.]+\n", held_warning("ratebench", cpus[0])},
        {cmd("rbshell", {"--cpu", held_cpu, "CpuProfileInit"}), cpus[0], "value = 0 = 0x0\n",
         held_warning("rbshell", cpus[0])},
        {rr_client(holder, {"--cpu", free_cpu}), cpus[1], " *[0-9.]+\n", ""},
        {cmd("rbshell", {"--cpu", free_cpu, "CpuProfileInit"}), cpus[1], "value = 0 = 0x0\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv[0] + " --cpu " + std::to_string(c.cpu));
        Process p(c.argv);
        EXPECT_EQ(board_cpu(p.pid()), c.cpu);
        EXPECT_EQ(p.wait(60000), 0) << p.err();
        EXPECT_THAT(p.out(), MatchesRegex(c.out));
        EXPECT_EQ(p.err(), c.err);
    }
    Server beside({"--cpu", held_cpu});
    ASSERT_TRUE(beside.started()) << beside.process().err();
    EXPECT_EQ(board_cpu(beside.process().pid()), cpus[0]);
    stop(beside);
    EXPECT_EQ(beside.process().err(), held_warning("ratebenchd", cpus[0]));
    stop(holder);
}

// A board that is killed leaves no claim behind: the next board takes its
// processor without a warning.
TEST_F(CpuClaim, AClaimEndsWithItsBoard) {
    std::vector<int> cpus = allowed_cpus();
    ASSERT_GE(cpus.size(), 2u);
    Server killed, other;
    ASSERT_TRUE(killed.started()) << killed.process().err();
    ASSERT_TRUE(other.started()) << other.process().err();
    EXPECT_EQ(board_cpu(killed.process().pid()), cpus[0]);
    EXPECT_EQ(board_cpu(other.process().pid()), cpus[1]);
    killed.process().signal(SIGKILL);
    ASSERT_EQ(killed.process().wait(10000), 128 + SIGKILL);
    Server next;
    ASSERT_TRUE(next.started()) << next.process().err();
    EXPECT_EQ(board_cpu(next.process().pid()), cpus[0]);
    stop(next);
    stop(other);
    EXPECT_EQ(next.process().err(), "");
}

}  // namespace
