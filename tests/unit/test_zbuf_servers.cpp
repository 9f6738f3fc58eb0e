// The zero-copy server halves of the two stream tests, on a server started
// with the zero-copy interface and driven by a raw client over loopback:
// what the TCP server counts and which no-delay it applies, how long a UDP
// run lasts and what its receive task counts, and what clients that vanish
// in the middle of a run leave behind. Every test ends with every zero-copy
// buffer released and none released or used that was not the caller's.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>

#include <functional>
#include <string>
#include <vector>

#include "host_account.h"
#include "nettest_bsd.h"
#include "nettest_zbuf.h"
#include "server_board.h"

namespace {

// Bytes in use on the heap. With one arena, every task's allocations are
// counted, whatever thread made them; without the allocator's per-thread
// caches (as the suite runs these tests: tests/CMakeLists.txt), a block is
// counted only while something holds it.
size_t heap_in_use() { return mallinfo2().uordblks; }

// A server board started with the zero-copy interface.
class ZbufServer : public CapturedServer {
protected:
    void SetUp() override {
        CapturedServer::SetUp();
        misuses_ = zbufMisuses();
        start_zero_copy();
    }
    void TearDown() override {
        kill_ratebenchd();
        EXPECT_EQ(zbufOutstanding(), 0) << "zero-copy buffers never released";
        EXPECT_EQ(zbufMisuses(), misuses_)
            << "zero-copy buffers released or used that were not the caller's";
        end_capture();
        printf("%s", note_.c_str());
    }
    // Runs vanish() again and again, at most max_runs times and for about
    // max_seconds, after warm_up runs; each is a client that goes in the
    // middle of a run. Every run's buffers are released and the next client
    // served, and all of them together leave no descriptor and no memory
    // behind: less than 1.5 KiB, so that one lost ring or buffer shows, and
    // so does a record as small as a semaphore lost on every run. Gives the
    // number of runs after the warm-up.
    int vanishing_runs_leave_nothing(const std::function<void()> &vanish, int warm_up,
                                     int max_runs, int max_seconds) {
        mallopt(M_ARENA_MAX, 1);
        for (int i = 0; i < warm_up && !HasFatalFailure(); i++) vanish();
        int descriptors = open_descriptors();
        size_t heap = heap_in_use();
        long long until = now_ms() + max_seconds * 1000LL;
        int runs = 0;
        for (; runs < max_runs && now_ms() < until && !HasFatalFailure(); runs++) {
            SCOPED_TRACE(runs);
            vanish();
            if (zbufOutstanding() != 0) {
                ADD_FAILURE() << zbufOutstanding() << " buffers held after run " << runs;
                break;
            }
        }
        EXPECT_EQ(open_descriptors(), descriptors) << "after " << runs << " runs";
        EXPECT_LT(heap_in_use(), heap + 1536) << "after " << runs << " runs";
        note_ += std::to_string(runs) + " runs whose client vanished\n";
        return runs;
    }
    unsigned long misuses_ = 0;
    std::string note_;  // shown after the test
};

#define TCP_ANSWER(words, field) (words)[RECORD_WORD(tcp_stream_response_struct, field)]
#define TCP_RESULT(words, field) (words)[RECORD_WORD(tcp_stream_results_struct, field)]
#define UDP_ANSWER(words, field) (words)[RECORD_WORD(udp_stream_response_struct, field)]
#define UDP_RESULT(words, field) (words)[RECORD_WORD(udp_stream_results_struct, field)]

int port_of(int fd, bool peer) {
    struct sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    return r == 0 && addr.sin_family == AF_INET ? ntohs(addr.sin_port) : -1;
}

// The server's socket of the given type on local port port and, when peer
// is given, connected to that port: the board is this process, so its
// descriptors are the test's to look at. Waits at most a few seconds for it
// to appear; -1 when it does not.
int server_socket(int type, int port, int peer = -1) {
    for (int tries = 0; tries < 500; tries++) {
        for (int fd = 0; fd < 1024; fd++) {
            int found_type = 0;
            socklen_t len = sizeof found_type;
            if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &found_type, &len) != 0 || found_type != type)
                continue;
            if (port_of(fd, false) == port && (peer < 0 || port_of(fd, true) == peer)) return fd;
        }
        usleep(10000);
    }
    return -1;
}

// Waits until the server has read all that was sent on data: every byte
// acknowledged, so in the server's queue or read, and its queue empty.
bool server_has_read(int data, int server_data) {
    for (int i = 0; i < 10000; i++) {
        int unacknowledged = -1, queued = -1;
        if (ioctl(data, SIOCOUTQ, &unacknowledged) != 0 ||
            ioctl(server_data, SIOCINQ, &queued) != 0)
            return false;
        if (unacknowledged == 0 && queued == 0) return true;
        usleep(1000);
    }
    return false;
}

// Sends count datagrams of size bytes, never more than ten ahead of the
// server's receive task: before each ten, it waits until the server's
// socket holds no datagram, so that none is dropped however slowly the task
// runs.
void send_paced(int data, int server_data, int count, int size) {
    static char bytes[65536];
    for (int i = 0; i < count; i++) {
        if (i % 10 == 0) {
            int next = -1;
            for (int j = 0; j < 10000 && next != 0; j++) {
                ASSERT_EQ(ioctl(server_data, SIOCINQ, &next), 0);
                if (next != 0) usleep(1000);
            }
            ASSERT_EQ(next, 0) << "the receive task does not take the datagrams";
        }
        ASSERT_EQ(send(data, bytes, static_cast<size_t>(size), 0), size);
    }
}

// Waits at most ms for the zero-copy receive task to end, as the host sees
// its thread.
bool receive_task_gone(int ms) {
    for (int i = 0; i < ms / 10 && host_thread("tratebenchfu") > 0; i++) usleep(10000);
    return host_thread("tratebenchfu") < 0;
}

// Ends a connection with a reset, as a client that is killed does.
void reset(int sock) {
    struct linger abort_it = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_it, sizeof abort_it);
    close(sock);
}

// The zero-copy server counts the receive that reports the end of the
// stream too: k receives that brought data give k + 1. Each message is
// read by the server before the next is sent, and on loopback one this
// small travels in one segment, so k is known: one receive per message, or
// as many as the receive size cuts it into.
TEST_F(ZbufServer, TcpCountsEveryReceiveAndTheOneThatReportsTheEnd) {
    const struct {
        std::vector<int> messages;
        int receive_size;
        uint32_t receives;  // k, those that brought data
    } cases[] = {
        {{}, 1000, 0},
        {{1000, 1000, 1000}, 1000, 3},
        {{2500, 2500}, 1000, 6},
        {{1, 700, 9000}, 65536, 3},
    };
    std::vector<char> bytes(65536, 'z');
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.messages.size() << " messages, receive size "
                                        << c.receive_size);
        int ctl = control();
        uint32_t words[64];
        tcp_stream_request(words, c.receive_size);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_STREAM));
        ASSERT_EQ(words[1], 0u);
        EXPECT_EQ(static_cast<int>(TCP_ANSWER(words, receive_size)), c.receive_size);
        int data_port = static_cast<int>(TCP_ANSWER(words, data_port_number));
        int data = connect_loopback(data_port);
        ASSERT_GE(data, 0);
        int server_data = server_socket(SOCK_STREAM, data_port, port_of(data, false));
        ASSERT_GE(server_data, 0) << "the server's data connection";

        double sent = 0;
        for (int n : c.messages) {
            ASSERT_EQ(send(data, bytes.data(), static_cast<size_t>(n), 0), n);
            sent += n;
            ASSERT_TRUE(server_has_read(data, server_data));
        }
        shutdown(data, SHUT_WR);
        ASSERT_TRUE(answered(data, 10000));
        EXPECT_EQ(recv(data, bytes.data(), bytes.size(), 0), 0) << "the server's end of stream";
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_STREAM));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(TCP_RESULT(words, recv_calls), c.receives + 1);
        EXPECT_EQ(words_double(TCP_RESULT(words, bytes_received),
                               words[RECORD_WORD(tcp_stream_results_struct, bytes_received) + 1]),
                  sent);
        close(data);
        close(ctl);
        ASSERT_TRUE(request_task_ended(10000));
    }
}

// A client's no-delay request takes effect on the zero-copy server: echoed
// in the set-up answer and set on the server's data connection; without
// it, neither.
TEST_F(ZbufServer, TcpAppliesAndEchoesTheClientsNoDelay) {
    for (int no_delay : {1, 0}) {
        SCOPED_TRACE(no_delay);
        int ctl = control();
        uint32_t words[64];
        tcp_stream_request(words, 0, no_delay);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        EXPECT_EQ(static_cast<int>(TCP_ANSWER(words, no_delay)), no_delay);
        int data_port = static_cast<int>(TCP_ANSWER(words, data_port_number));
        int data = connect_loopback(data_port);
        ASSERT_GE(data, 0);
        int server_data = server_socket(SOCK_STREAM, data_port, port_of(data, false));
        ASSERT_GE(server_data, 0) << "the server's data connection";
        int set = -1;
        socklen_t len = sizeof set;
        ASSERT_EQ(getsockopt(server_data, IPPROTO_TCP, TCP_NODELAY, &set, &len), 0);
        EXPECT_EQ(set != 0, no_delay != 0) << "TCP_NODELAY on the server's data connection";

        char byte = 'n';
        ASSERT_EQ(send(data, &byte, 1, 0), 1);
        shutdown(data, SHUT_WR);
        ASSERT_TRUE(answered(data, 10000));
        EXPECT_EQ(recv(data, &byte, 1, 0), 0);
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[1], 0u);
        close(data);
        close(ctl);
        ASSERT_TRUE(request_task_ended(10000));
    }
}

// The zero-copy UDP server counts the datagrams of the agreed size for the
// test's time, none lost when the client keeps pace, and reports that time
// as it measured it: its results come about test_time after its set-up
// answer, not five seconds later, and not a second later either (its
// receive task is woken, not left to be deleted). A shorter datagram ends
// the receive task at once, and what follows it is not counted, but the
// server still waits out the test's time. Its receive task is gone after
// every run.
TEST_F(ZbufServer, UdpCountsForTheTestsTimeWithItsReceiveTask) {
    const int size = 1000;
    const struct {
        const char *what;
        int test_length;
        int datagrams;  // sent and counted
        int shorter;    // size of a shorter datagram sent after them; 0: none
        int after;      // datagrams of the agreed size sent after the shorter one
    } cases[] = {
        {"timed", 2, 100, 0, 0},
        {"test time 0", 0, 0, 0, 0},
        {"shorter datagram", 2, 20, 100, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ctl = control();
        uint32_t words[64];
        udp_stream_request(words, size, c.test_length);
        ASSERT_TRUE(exchange(ctl, words));
        long long start = now_ms();
        ASSERT_EQ(words[0], static_cast<uint32_t>(RSP_UDP_STREAM));
        ASSERT_EQ(words[1], 0u);
        EXPECT_EQ(UDP_ANSWER(words, test_length), static_cast<uint32_t>(c.test_length));
        int data_port = static_cast<int>(UDP_ANSWER(words, data_port_number));
        int data = udp_socket(data_port);
        ASSERT_GE(data, 0);
        int server_data = server_socket(SOCK_DGRAM, data_port);
        ASSERT_GE(server_data, 0) << "the server's data socket";

        send_paced(data, server_data, c.datagrams, size);
        if (c.shorter) {
            send_paced(data, server_data, 1, c.shorter);
            EXPECT_TRUE(receive_task_gone(1000)) << "the shorter datagram ends the receive task";
            // Nothing takes them now: they stay in the socket, which holds them.
            static char bytes[size];
            for (int i = 0; i < c.after; i++)
                ASSERT_EQ(send(data, bytes, sizeof bytes, 0), static_cast<ssize_t>(size));
        } else if (c.test_length > 0) {
            EXPECT_GT(host_thread("tratebenchfu"), 0) << "the receive task runs during the test";
        }
        if (c.test_length > 0) {
            EXPECT_FALSE(answered(ctl, 0)) << "the server waits out the time";
        }

        ASSERT_TRUE(receive_message(ctl, words, (c.test_length + 10) * 1000));
        long long took = now_ms() - start;
        EXPECT_GE(took, c.test_length * 1000 - 50);
        EXPECT_LT(took, c.test_length * 1000 + 800);
        EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_UDP_STREAM_RESULTS));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(UDP_RESULT(words, messages_recvd), static_cast<uint32_t>(c.datagrams));
        EXPECT_EQ(UDP_RESULT(words, bytes_received), static_cast<uint32_t>(c.datagrams * size));
        float elapsed = word_float(UDP_RESULT(words, elapsed_time));
        EXPECT_GT(elapsed, c.test_length - 0.05f);
        EXPECT_LT(elapsed, c.test_length + 0.7f);
        EXPECT_EQ(word_float(UDP_RESULT(words, cpu_util)), -1.0f) << "no CPU figure asked";
        EXPECT_NE(taskIdVerify(recv_zbuf_udp_tid), OK) << "the receive task has ended";
        EXPECT_TRUE(receive_task_gone(1000)) << "the host still has the receive task's thread";
        close(data);
        close(ctl);
        ASSERT_TRUE(request_task_ended(10000));
    }
}

// A client killed in the middle of a TCP run: its data connection reset
// while the server receives, its control connection reset too. The server
// ends its request task, and serves the next client.
TEST_F(ZbufServer, TcpClientKilledMidRunLeavesNothingAndTheNextIsServed) {
    std::vector<char> bytes(100000, 'k');
    auto vanish = [&] {
        int ctl = control();
        uint32_t words[64];
        tcp_stream_request(words, 65536);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int data_port = static_cast<int>(TCP_ANSWER(words, data_port_number));
        int data = connect_loopback(data_port);
        ASSERT_GE(data, 0);
        int server_data = server_socket(SOCK_STREAM, data_port, port_of(data, false));
        ASSERT_GE(server_data, 0);
        ASSERT_EQ(send(data, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(server_has_read(data, server_data)) << "the server receives";
        ASSERT_EQ(send(data, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        reset(data);
        reset(ctl);
        ASSERT_TRUE(request_task_ended(10000));
    };
    int runs = vanishing_runs_leave_nothing(vanish, 20, 1000, 45);
    EXPECT_GE(runs, 200) << "too few runs to show a leak";
    EXPECT_TRUE(next_client_served(10000));
}

// A client killed in the middle of a UDP run: its datagrams stop and its
// sockets go. The server waits out the test's time, ends its request task
// (the results have nowhere to go), and serves the next client.
TEST_F(ZbufServer, UdpClientKilledMidRunLeavesNothingAndTheNextIsServed) {
    const int size = 60000;
    auto vanish = [&] {
        int ctl = control();
        uint32_t words[64];
        udp_stream_request(words, size, 1);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int data_port = static_cast<int>(UDP_ANSWER(words, data_port_number));
        int data = udp_socket(data_port);
        ASSERT_GE(data, 0);
        int server_data = server_socket(SOCK_DGRAM, data_port);
        ASSERT_GE(server_data, 0);
        send_paced(data, server_data, 5, size);
        close(data);
        reset(ctl);
        ASSERT_TRUE(request_task_ended(5000));
        EXPECT_TRUE(receive_task_gone(1000));
    };
    int runs = vanishing_runs_leave_nothing(vanish, 3, 1000, 30);
    EXPECT_GE(runs, 15) << "too few runs to show a leak";
    EXPECT_TRUE(next_client_served(10000));
}

// The server stopped in the middle of a zero-copy UDP run (kill_ratebenchd)
// takes the run's receive task with it: nothing is left counting into the
// frame of the request task that has gone, and no buffer is left held.
TEST_F(ZbufServer, UdpServerKilledMidRunLeavesNoReceiveTask) {
    const int size = 1000;
    int ctl = control();
    uint32_t words[64];
    udp_stream_request(words, size, 30);
    ASSERT_TRUE(exchange(ctl, words));
    ASSERT_EQ(words[1], 0u);
    int data_port = static_cast<int>(UDP_ANSWER(words, data_port_number));
    int data = udp_socket(data_port);
    ASSERT_GE(data, 0);
    int server_data = server_socket(SOCK_DGRAM, data_port);
    ASSERT_GE(server_data, 0);
    send_paced(data, server_data, 20, size);
    ASSERT_GT(host_thread("tratebenchfu"), 0);

    kill_ratebenchd();
    EXPECT_TRUE(request_task_ended(5000));
    EXPECT_TRUE(receive_task_gone(2000)) << "the receive task outlives its server";
    close(data);
    close(ctl);
}

}  // namespace
