// Inputs the fuzzers (fuzz/) found, each as the smallest case that shows
// its fault: what a request task that is deleted in the middle of a run
// leaves behind (the UDP stream's receive descriptor, the zero-copy UDP
// stream's semaphore, a zero-copy receive's buffer), a ring width that one
// TCP stream request leaves for the next, sizes a connect/close server adds
// without checking them, and test times that overflow the server's timers.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "board_task.h"
#include "netlib.h"
#include "nettest_bsd.h"
#include "nettest_zbuf.h"
#include "ratebenchd.h"
#include "server_board.h"

namespace {

// Bytes in use on the heap. With one arena, every task's allocations are
// counted, whatever thread made them.
size_t heap_in_use() { return mallinfo2().uordblks; }

// The resident bytes of this process.
long long resident_bytes() {
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

// A server board on a free port, each test starting it in its plain or
// its zero-copy form.
class FuzzFound : public CapturedServer {
protected:
    // A UDP stream request answered with its set-up; the run then waits for
    // datagrams.
    int start_udp_stream_run() {
        int ctl = control();
        uint32_t words[64];
        udp_stream_request(words, 1024, 10, -1);
        EXPECT_TRUE(exchange(ctl, words));
        EXPECT_EQ(words[1], 0u) << "the set-up is answered";
        return ctl;
    }
    // Deletes the request task, as the server's own deletion does, and
    // waits until its end has released what it held.
    bool delete_request_task(int ctl) {
        int tid = request_task_id();
        if (tid <= 0 || taskDelete(tid) != OK) return false;
        close(ctl);
        return request_task_ended(10000);
    }
};

// Its receive descriptor (a duplicate of the data socket, registered with
// the timer) stayed open, and registered: the next test's timer would
// close whatever descriptor then had its number.
TEST_F(FuzzFound, DeletedUdpStreamRunLeavesNoDescriptorWithTheTimer) {
    start_plain();
    int before = open_descriptors();
    int ctl = start_udp_stream_run();
    ASSERT_TRUE(delete_request_task(ctl));
    EXPECT_EQ(open_descriptors(), before) << "descriptors left by the deleted run";
    EXPECT_EQ(peek(vx_kludge_socket), NO_KLUDGE_SOCKET)
        << "a descriptor still registered with the timer";
}

// The zero-copy receive phase's semaphore was never deleted: it stayed
// allocated, and named as the run's, after the run's end.
TEST_F(FuzzFound, DeletedZeroCopyUdpStreamRunDeletesItsSemaphore) {
    start_zero_copy();
    int ctl = start_udp_stream_run();
    for (int i = 0; i < 1000 && peek(recv_zbuf_udp_sem) == nullptr; i++) usleep(1000);
    ASSERT_NE(peek(recv_zbuf_udp_sem), nullptr) << "the run's receive phase has begun";
    ASSERT_TRUE(delete_request_task(ctl));
    EXPECT_EQ(peek(recv_zbuf_udp_sem), nullptr) << "the semaphore of the deleted run";
}

// A task deleted as it comes to a zero-copy receive: the buffer was
// allocated before the deletion took effect, and lost.
TEST(FuzzFoundKernel, DeletionAtAZeroCopyReceiveLosesNoBuffer) {
    ASSERT_EQ(kernelInit(-1), OK);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    static std::atomic<bool> go{false};
    static int sock;
    sock = s;
    auto receiver = [](_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t) {
        // No blocking call until the deletion is pending.
        while (!go.load()) {
        }
        int len = 64 * 1024;
        ZBUF_ID zbuf = zbufSockRecv(sock, 0, &len);
        if (zbuf != nullptr) zbufDelete(zbuf);
        return 0;
    };
    size_t before = heap_in_use();
    int tid = taskSpawn("tReceiver", 100, 0, 64 * 1024, receiver, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(tid, ERROR);
    // Time for the deletion to be asked before the receive begins.
    std::thread release([] {
        usleep(200 * 1000);
        go.store(true);
    });
    EXPECT_EQ(taskDelete(tid), OK);
    release.join();
    EXPECT_LT(heap_in_use() - before, 16384u) << "the receive's buffer stayed allocated";
    close(s);
}

// The width of the first TCP stream ring, made for one-byte receives into
// a small socket buffer, stayed for the next request, whose ring of large
// receives then went past the bound a remote request may make the server
// allocate (its buffers filled, so resident).
TEST_F(FuzzFound, TcpStreamRingWidthIsEachRequestsOwn) {
    start_plain();
    auto set_up = [&](int recv_buf_size, int receive_size) {
        int ctl = control();
        uint32_t words[64] = {REQ_TCP_STREAM};
        words[RECORD_WORD(tcp_stream_request_struct, send_buf_size)] = static_cast<uint32_t>(-1);
        words[RECORD_WORD(tcp_stream_request_struct, recv_buf_size)] =
            static_cast<uint32_t>(recv_buf_size);
        words[RECORD_WORD(tcp_stream_request_struct, receive_size)] =
            static_cast<uint32_t>(receive_size);
        words[RECORD_WORD(tcp_stream_request_struct, recv_alignment)] = 8;
        words[RECORD_WORD(tcp_stream_request_struct, test_length)] = 10;
        EXPECT_TRUE(exchange(ctl, words));
        EXPECT_EQ(words[1], 0u) << "the set-up is answered";
        return ctl;
    };
    ASSERT_TRUE(delete_request_task(set_up(1, 1)));
    long long before = resident_bytes();
    int ctl = set_up(-1, 256 * 1024);
    long long grown = resident_bytes() - before;
    ASSERT_TRUE(delete_request_task(ctl));
    EXPECT_LT(grown, 64LL << 20) << "the second ring's resident bytes";
}

// The connect/close server never checks the request and response sizes
// (it moves no data), and added them as ints for its results: an overflow,
// which the undefined-behaviour sanitizer reports (the sanitizer builds of
// the suites). A run of no connections answers at once.
TEST_F(FuzzFound, ConnectCloseResultsTakeAnySizes) {
    start_plain();
    int ctl = connect_loopback(port_);
    ASSERT_GE(ctl, 0);
    uint32_t words[64] = {REQ_TCP_CC};
    words[RECORD_WORD(tcp_cc_request_struct, recv_buf_size)] = static_cast<uint32_t>(-1);
    words[RECORD_WORD(tcp_cc_request_struct, send_buf_size)] = static_cast<uint32_t>(-1);
    words[RECORD_WORD(tcp_cc_request_struct, request_size)] = 0x7fffffff;
    words[RECORD_WORD(tcp_cc_request_struct, response_size)] = 0x7fffffff;
    words[RECORD_WORD(tcp_cc_request_struct, test_length)] = 0;
    ASSERT_TRUE(exchange(ctl, words));
    EXPECT_EQ(words[1], 0u) << "the set-up is answered";
    ASSERT_TRUE(receive_message(ctl, words));
    EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_TCP_CC));
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[RECORD_WORD(tcp_cc_results_struct, trans_received)], 0u);
    EXPECT_EQ(words[RECORD_WORD(tcp_cc_results_struct, bytes_received)], 0u);
    close(ctl);
}

// A test time near the top of an int, which a server's timer took with its
// padding (or in ticks) as an int, or a count at the bottom, which it
// negated: an overflow. The zero-copy UDP stream
// server's count of ticks came out negative, and its run ended at once; the
// others are reported by the undefined-behaviour sanitizer. A server must
// wait for the test's time, its answer given and no results.
bool waits_out_a_long_test(int port, uint32_t type, int length_word, uint32_t test_length) {
    int ctl = connect_loopback(port);
    if (ctl < 0) return false;
    uint32_t words[64] = {type};
    // The two request layouts agree on these words: sizes, alignments, sizes.
    words[2] = static_cast<uint32_t>(-1);
    words[3] = type == REQ_UDP_STREAM ? 1024u : static_cast<uint32_t>(-1);
    words[4] = 8;
    words[6] = 8;
    words[length_word] = test_length;
    bool answered_at_once = exchange(ctl, words) && words[1] == 0;
    bool waits = answered_at_once && !answered(ctl, 500);
    int tid = request_task_id();
    if (tid > 0) taskDelete(tid);
    close(ctl);
    request_task_ended(1000);
    return waits;
}

TEST_F(FuzzFound, ZeroCopyUdpStreamWaitsOutATestOfManySeconds) {
    start_zero_copy();
    EXPECT_TRUE(waits_out_a_long_test(port_, REQ_UDP_STREAM,
                                      RECORD_WORD(udp_stream_request_struct, test_length),
                                      1u << 25));
}

TEST_F(FuzzFound, ServersWaitOutTheLongestTest) {
    start_plain();
    EXPECT_TRUE(waits_out_a_long_test(port_, REQ_UDP_STREAM,
                                      RECORD_WORD(udp_stream_request_struct, test_length),
                                      0x7fffffff))
        << "UDP stream";
    EXPECT_TRUE(waits_out_a_long_test(port_, REQ_TCP_CC,
                                      RECORD_WORD(tcp_cc_request_struct, test_length),
                                      0x7fffffff))
        << "connect/close";
    // A count as long as a count can be: its negation overflowed, and the
    // run of no transactions ended at once.
    EXPECT_TRUE(waits_out_a_long_test(port_, REQ_TCP_CC,
                                      RECORD_WORD(tcp_cc_request_struct, test_length),
                                      0x80000000u))
        << "connect/close, counted";
}

}  // namespace
