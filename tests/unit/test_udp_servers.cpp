// The server halves of the UDP stream and request/response tests, driven by a
// raw client: what they count, how a run ends (its timer, a shorter
// datagram, a lost one, a client that has gone), whose datagrams they take
// (the stream server, plain and zero-copy, and the request/response server),
// the timer's handler closing the stream's socket before a receive, waits
// that do not spin, their CPU figures, and failed requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_account.h"
#include "padded_run.h"
#include "netlib.h"
#include "netsh.h"
#include "nettest_bsd.h"
#include "server_board.h"

namespace {

using testing::HasSubstr;

class UdpServer : public CapturedServer {
protected:
    void SetUp() override {
        CapturedServer::SetUp();
        start_plain();
    }
};

// A field of a set-up answer or of results.
#define STREAM_ANSWER(words, field) (words)[RECORD_WORD(udp_stream_response_struct, field)]
#define STREAM_RESULT(words, field) (words)[RECORD_WORD(udp_stream_results_struct, field)]
#define RR_ANSWER(words, field) (words)[RECORD_WORD(udp_rr_response_struct, field)]
#define RR_RESULT(words, field) (words)[RECORD_WORD(udp_rr_results_struct, field)]

// The data port of a set-up answer.
int stream_port(const uint32_t (&words)[64]) { return static_cast<int>(STREAM_ANSWER(words, data_port_number)); }
int rr_port(const uint32_t (&words)[64]) { return static_cast<int>(RR_ANSWER(words, data_port_number)); }

// One transaction on a connected socket; false when no whole response came.
bool transact(int data, int request_size = 1, int response_size = 1) {
    static char bytes[65536];
    if (send(data, bytes, static_cast<size_t>(request_size), 0) != request_size) return false;
    return answered(data, 5000) && recv(data, bytes, sizeof bytes, 0) == response_size;
}

// The results of a run, of their type and without an error, that come from
// start on in no less than min_ms and less than max_ms.
void expect_results(int ctl, uint32_t (&words)[64], uint32_t type, long long start,
                    long long min_ms, long long max_ms) {
    ASSERT_TRUE(receive_message(ctl, words, 15000));
    long long took = now_ms() - start;
    EXPECT_GE(took, min_ms);
    EXPECT_LT(took, max_ms);
    EXPECT_EQ(words[0], type);
    EXPECT_EQ(words[1], 0u);
}

void send_datagrams(int data, int count, int size) {
    static char bytes[65536];
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(send(data, bytes, static_cast<size_t>(size), 0), size);
        // Paced, so that the server's buffer never overflows.
        if (i % 20 == 19) usleep(2000);
    }
}

// The stream server counts the datagrams of the agreed size until its timer,
// five seconds past the test's length, and takes those five seconds off; a
// shorter datagram ends its loop at once, and its time is then its own.
TEST_F(UdpServer, StreamCountsWholeDatagramsUntilItsTimerOrAShorterOne) {
    const int size = 1000;
    const struct {
        const char *what;
        int datagrams;
        int shorter;  // the size of a last, shorter datagram; 0: none
        uint32_t bytes;
        long long min_ms, max_ms;  // from the set-up answer to the results
        float min_elapsed, max_elapsed;
    } cases[] = {
        // The last receive, interrupted by the timer, counts -1.
        {"timer", 100, 0, 100 * size - 1, 5800, 9000, 0.7f, 1.8f},
        {"shorter datagram", 10, 100, 10 * size + 100, 0, 3000, 0.0f, 3.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        recv_width = 0;
        int ctl = control();
        uint32_t words[64];
        udp_stream_request(words, size, 1);
        ASSERT_TRUE(exchange(ctl, words));
        long long start = now_ms();
        ASSERT_EQ(words[0], static_cast<uint32_t>(RSP_UDP_STREAM));
        ASSERT_EQ(words[1], 0u);
        EXPECT_EQ(STREAM_ANSWER(words, recv_buf_size), 1u << 20) << "the receive buffer asked for";
        EXPECT_EQ(STREAM_ANSWER(words, measure_cpu), 0u);
        EXPECT_EQ(STREAM_ANSWER(words, test_length), 1u) << "test_length comes back";
        EXPECT_EQ(recv_width, 1) << "one receive buffer unless asked";

        int data = udp_socket(stream_port(words));
        ASSERT_GE(data, 0);
        usleep(200 * 1000);
        send_datagrams(data, c.datagrams, size);
        if (c.shorter) send_datagrams(data, 1, c.shorter);
        expect_results(ctl, words, RSP_UDP_STREAM_RESULTS, start, c.min_ms, c.max_ms);
        if (HasFatalFailure()) return;
        EXPECT_EQ(STREAM_RESULT(words, messages_recvd), static_cast<uint32_t>(c.datagrams));
        EXPECT_EQ(STREAM_RESULT(words, bytes_received), c.bytes);
        float elapsed = word_float(STREAM_RESULT(words, elapsed_time));
        EXPECT_GT(elapsed, c.min_elapsed);
        EXPECT_LT(elapsed, c.max_elapsed);
        EXPECT_EQ(word_float(STREAM_RESULT(words, cpu_util)), -1.0f) << "no CPU figure";
        close(data);
        close(ctl);
    }
}

// The stream server, plain or zero-copy, counts only its client's datagrams:
// those from the address of its control connection's peer. A stranger's
// datagrams, of the agreed size, longer, shorter or empty, are not counted
// and do not end the run: the client's datagrams after them count too, and
// the run lasts its time. The zero-copy receive releases every buffer it
// took, the stranger's among them.
TEST_F(UdpServer, StreamCountsOnlyItsClientsDatagrams) {
    const int size = 1000, test_length = 2;
    const struct {
        const char *what;
        int use_zbuf;
        long long min_ms, max_ms;  // from the set-up answer to the results
    } servers[] = {
        {"plain", 0, (test_length + 5) * 1000 - 200, (test_length + 9) * 1000},
        {"zero-copy", 1, test_length * 1000 - 200, (test_length + 4) * 1000},
    };
    for (const auto &s : servers) {
        SCOPED_TRACE(s.what);
        if (s.use_zbuf) {
            stop_server();
            port_ = free_port();
            start("-p " + std::to_string(port_), port_, 1);
        }
        int ctl = control();
        uint32_t words[64];
        udp_stream_request(words, size, test_length);
        ASSERT_TRUE(exchange(ctl, words));
        long long start = now_ms();
        ASSERT_EQ(words[1], 0u);
        int data = udp_socket(stream_port(words));
        int stranger = udp_socket(stream_port(words), "127.0.0.2");
        ASSERT_GE(data, 0);
        ASSERT_GE(stranger, 0);
        usleep(200 * 1000);
        send_datagrams(data, 50, size);
        send_datagrams(stranger, 500, size);
        for (int other : {2 * size, 1, 0}) send_datagrams(stranger, 1, other);
        send_datagrams(data, 50, size);
        expect_results(ctl, words, RSP_UDP_STREAM_RESULTS, start, s.min_ms, s.max_ms);
        if (HasFatalFailure()) return;
        EXPECT_EQ(STREAM_RESULT(words, messages_recvd), 100u);
        EXPECT_EQ(zbufOutstanding(), 0) << "zero-copy buffers never released";
        close(stranger);
        close(data);
        close(ctl);
    }
}

// The handler of the timer installed for the test below: the module's,
// then, at once, a descriptor of the test's takes the number of the one
// that it closed. It is a path descriptor, which fails every socket call
// with EBADF as a closed descriptor does.
int placeholder = -1;
volatile int taken = -1;
void catch_and_take(int sig) {
    int registered = vx_kludge_socket;
    catcher(sig);
    // The interrupted receive's error is the module's to see.
    int saved_errno = errno;
    if (registered != NO_KLUDGE_SOCKET && fcntl(registered, F_GETFD) < 0 &&
        dup2(placeholder, registered) == registered)
        taken = registered;
    errno = saved_errno;
}

// The timer's handler closes the stream server's registered socket; when
// that happens just before a receive begins, the receive fails on the
// closed descriptor (EBADF), which ends the run as the timer's end, and the
// descriptor is not closed a second time. The moment is made certain here:
// the handler is installed again with SA_RESTART, so that the receive it
// interrupts begins again after it, on the descriptor it has closed (the
// host restarts no receive with a time-out, so the server's is cleared).
// The handler then gives the descriptor's number to a descriptor of the
// test's, which must outlive the server half and its request task.
TEST_F(UdpServer, StreamReceiveAfterTheHandlerClosedItsSocketEndsTheRunAndClosesItOnce) {
    int descriptors = open_descriptors();
    placeholder = open("/", O_PATH);
    ASSERT_GE(placeholder, 0);
    int ctl = control();
    uint32_t words[64];
    udp_stream_request(words, 1000, 0);
    ASSERT_TRUE(exchange(ctl, words));
    ASSERT_EQ(words[1], 0u);

    struct sigaction installed = {};
    for (int i = 0; i < 5000 && (installed.sa_handler != catcher ||
                                 peek(vx_kludge_socket) == NO_KLUDGE_SOCKET);
         i++) {
        sigaction(SIGALRM, nullptr, &installed);
        usleep(1000);
    }
    int registered = peek(vx_kludge_socket);
    ASSERT_EQ(installed.sa_handler, catcher) << "the server armed its timer";
    ASSERT_NE(registered, NO_KLUDGE_SOCKET) << "the server registered its socket";
    struct timeval no_limit = {0, 0};
    ASSERT_EQ(setsockopt(registered, SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit), 0);
    struct sigaction restarting = installed;
    restarting.sa_handler = catch_and_take;
    restarting.sa_flags |= SA_RESTART;
    ASSERT_EQ(sigaction(SIGALRM, &restarting, nullptr), 0);
    // A datagram: the server's next receive begins without a time-out.
    int data = udp_socket(stream_port(words));
    ASSERT_GE(data, 0);
    send_datagrams(data, 1, 1000);

    ASSERT_TRUE(receive_message(ctl, words, 10000));
    ASSERT_GE(taken, 0) << "the handler closed the registered socket";
    EXPECT_EQ(words[0], static_cast<uint32_t>(RSP_UDP_STREAM_RESULTS));
    EXPECT_EQ(words[1], 0u) << "no receive failure";
    EXPECT_EQ(STREAM_RESULT(words, messages_recvd), 1u);
    float elapsed = word_float(STREAM_RESULT(words, elapsed_time));
    EXPECT_GT(elapsed, -0.5f) << "the timer's five seconds are taken off";
    EXPECT_LT(elapsed, 1.0f);

    close(ctl);
    request_task_ended(5000);
    ASSERT_LE(request_task_id(), 0) << "the request task ended";
    int flags = fcntl(taken, F_GETFL);
    EXPECT_TRUE(flags >= 0 && (flags & O_PATH) != 0)
        << "the server closed the descriptor a second time";
    close(taken);
    close(placeholder);
    close(data);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// While no datagram comes, the server's task waits in its receive and does
// not run: the host's account of its thread barely grows. (The board's
// "wait for all" flag has another number on the host, where that number
// makes the receive return at once, and the server would spin.)
TEST_F(UdpServer, WaitsForItsDatagramsWithoutRunning) {
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "stream" : "rr");
        int ctl = control();
        uint32_t words[64];
        // Runs whose timers outlast the look: 5 and 6 seconds.
        if (stream)
            udp_stream_request(words, 1000, 0);
        else
            udp_rr_request(words, 1);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int task = host_thread("tRbdp");
        ASSERT_GT(task, 0);
        usleep(200 * 1000);
        long long before = host_run_ns(task);
        usleep(1500 * 1000);
        long long ran = host_run_ns(task) - before;
        EXPECT_LT(ran, 100 * 1000 * 1000) << "ns run in 1.5 s without a datagram";
        ASSERT_TRUE(receive_message(ctl, words, 15000));
        EXPECT_EQ(words[1], 0u);
        close(ctl);
    }
}

// A counted run makes exactly that many transactions, with requests and
// responses of any size, and its time keeps its whole length; a timed run
// ends on the server's own timer, five seconds past the test's length, with
// those five seconds taken off its time. The server says its data port in
// every run, debugging or not; both rings are one buffer wide unless asked.
TEST_F(UdpServer, RequestResponseRunsEndOnTheirCountOrTheirTimer) {
    const struct {
        int test_length, request_size, response_size;
        long long min_ms, max_ms;  // from the set-up answer to the results
        float min_elapsed, max_elapsed;
    } cases[] = {
        {-1000, 1, 1, 0, 4000, 0.0f, 4.0f},
        {-100, 7, 3000, 0, 4000, 0.0f, 4.0f},
        {-100, 3000, 7, 0, 4000, 0.0f, 4.0f},
        {1, 1, 1, 5500, 9000, 0.7f, 1.8f},
    };
    std::vector<int> ports;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.test_length);
        send_width = 0;
        recv_width = 0;
        int ctl = control();
        uint32_t words[64];
        udp_rr_request(words, c.test_length, c.request_size, c.response_size);
        ASSERT_TRUE(exchange(ctl, words));
        long long start = now_ms();
        ASSERT_EQ(words[0], static_cast<uint32_t>(RSP_UDP_RR));
        ASSERT_EQ(words[1], 0u);
        EXPECT_EQ(send_width, 1);
        EXPECT_EQ(recv_width, 1);
        ports.push_back(rr_port(words));
        int data = udp_socket(rr_port(words));
        ASSERT_GE(data, 0);
        uint32_t made = 0;
        if (c.test_length < 0) {
            for (; made < static_cast<uint32_t>(-c.test_length); made++)
                ASSERT_TRUE(transact(data, c.request_size, c.response_size)) << made;
        } else {
            while (now_ms() - start < c.test_length * 1000 && transact(data)) made++;
            ASSERT_GT(made, 0u);
        }
        expect_results(ctl, words, RSP_UDP_RR, start, c.min_ms, c.max_ms);
        if (HasFatalFailure()) return;
        EXPECT_EQ(RR_RESULT(words, trans_received), made);
        EXPECT_EQ(RR_RESULT(words, bytes_received),
                  made * static_cast<uint32_t>(c.request_size + c.response_size));
        float elapsed = word_float(RR_RESULT(words, elapsed_time));
        EXPECT_GT(elapsed, c.min_elapsed);
        EXPECT_LT(elapsed, c.max_elapsed);
        // Every request was answered once: nothing more comes.
        EXPECT_FALSE(answered(data, 100));
        close(data);
        close(ctl);
    }
    std::string lines = server_lines();
    for (int port : ports) EXPECT_THAT(lines, HasSubstr("recv port number " + std::to_string(port) + "\n"));
}

// Only the client is answered: the run's first request comes from the
// client's address, and from then on only that address and port. A
// datagram from elsewhere, of the agreed size or not, gets no answer, is not
// counted and does not end the run: from another address, before the first
// request or after it, or from another port of the client's address after
// it. (A source can be forged: answered, a 1-byte request would send a
// 60000-byte response to a third party.)
TEST_F(UdpServer, RequestResponseAnswersOnlyItsClient) {
    const struct {
        const char *stranger;  // its address; its port is one of its own
        int after;             // the client's transactions before the stranger's datagrams
    } cases[] = {{"127.0.0.2", 0}, {"127.0.0.2", 5}, {"127.0.0.1", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.stranger) + " after " + std::to_string(c.after));
        int ctl = control();
        uint32_t words[64];
        udp_rr_request(words, -10, 1, 60000);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int port = rr_port(words);

        int data = udp_socket(port);
        ASSERT_GE(data, 0);
        for (int i = 0; i < c.after; i++) ASSERT_TRUE(transact(data, 1, 60000)) << i;
        int stranger = udp_socket(port, c.stranger);
        ASSERT_GE(stranger, 0);
        // Of the agreed size, longer, empty.
        ASSERT_EQ(send(stranger, "x", 1, 0), 1);
        ASSERT_EQ(send(stranger, "xyz", 3, 0), 3);
        ASSERT_EQ(send(stranger, "", 0, 0), 0);
        EXPECT_FALSE(answered(stranger, 1000)) << "the stranger was answered";

        for (int i = c.after; i < 10; i++) ASSERT_TRUE(transact(data, 1, 60000)) << i;
        ASSERT_TRUE(receive_message(ctl, words));
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(RR_RESULT(words, trans_received), 10u);
        EXPECT_FALSE(answered(stranger, 100));
        close(stranger);
        close(data);
        close(ctl);
    }
}

// A counted run whose request was lost ends once the server has heard
// nothing from its client for a few seconds, with what it counted and a
// message; the next client is served. A stranger that keeps sending does not
// keep the run going: its datagrams are not the client's word (the bound
// then runs from the first of them after the client's last request).
TEST_F(UdpServer, LostRequestEndsACountedRunWithinTheBound) {
    for (bool stranger_sends : {false, true}) {
        SCOPED_TRACE(stranger_sends ? "a stranger sends every 0.2 s" : "silence");
        int ctl = control();
        uint32_t words[64];
        udp_rr_request(words, -100);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int data = udp_socket(rr_port(words));
        ASSERT_GE(data, 0);
        int stranger = udp_socket(rr_port(words), "127.0.0.2");
        ASSERT_GE(stranger, 0);
        for (int i = 0; i < 50; i++) ASSERT_TRUE(transact(data)) << i;
        long long last = now_ms();
        bool ended = false;
        long long until = last + (2 * UDP_SILENCE_SEC + 10) * 1000;
        while (!ended && now_ms() < until) {
            if (stranger_sends) {
                ASSERT_EQ(send(stranger, "x", 1, 0), 1);
            }
            ended = receive_message(ctl, words, 200);
        }
        ASSERT_TRUE(ended) << "the run went on";
        long long waited = now_ms() - last;
        EXPECT_GE(waited, UDP_SILENCE_SEC * 1000 - 500);
        EXPECT_LT(waited, (stranger_sends ? 2 : 1) * UDP_SILENCE_SEC * 1000 + 3000);
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(RR_RESULT(words, trans_received), 50u);
        EXPECT_THAT(server_lines(),
                    HasSubstr("recv_udp_rr: no request in " + std::to_string(UDP_SILENCE_SEC) +
                              " seconds, a datagram was lost: the run ends after 50 "
                              "transactions\n"));
        close(stranger);
        close(data);
        close(ctl);
        EXPECT_TRUE(next_client_served(5000));
    }
}

// A client that goes away in the middle of a test, without a word: the
// server sees its control connection closed once the data stops, and serves
// the next client within a few seconds, long before the test's time.
TEST_F(UdpServer, ClientThatHasGoneFreesTheServerForTheNext) {
    const struct {
        const char *what;
        bool stream;
        int test_length;
    } cases[] = {{"stream", true, 60}, {"timed rr", false, 60}, {"counted rr", false, -1000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        int ctl = control();
        uint32_t words[64];
        if (c.stream)
            udp_stream_request(words, 1000, c.test_length);
        else
            udp_rr_request(words, c.test_length);
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        int data = udp_socket(c.stream ? stream_port(words) : rr_port(words));
        ASSERT_GE(data, 0);
        if (c.stream)
            send_datagrams(data, 100, 1000);
        else
            for (int i = 0; i < 100; i++) ASSERT_TRUE(transact(data)) << i;
        long long gone = now_ms();
        close(data);
        close(ctl);
        EXPECT_TRUE(next_client_served((UDP_SILENCE_SEC + 10) * 1000));
        EXPECT_LT(now_ms() - gone, (UDP_SILENCE_SEC + 5) * 1000);
    }
}

// A request that fails is answered with its error: a record that would size
// or place memory badly at once (EINVAL), a request/response run on a
// datagram of another size than agreed in the middle (EPROTO, no error of
// the system's). The request task ends, what it held is released, and the
// next client is served.
TEST_F(UdpServer, FailedRequestsAreAnsweredWithTheirErrorAndLeaveNothing) {
    struct failure {
        const char *what;
        uint32_t type;
        size_t word;
        int value;
        uint32_t error;
    };
    const failure failures[] = {
        {"stream alignment 3", REQ_UDP_STREAM, RECORD_WORD(udp_stream_request_struct, recv_alignment), 3, EINVAL},
        {"stream offset -1", REQ_UDP_STREAM, RECORD_WORD(udp_stream_request_struct, recv_offset), -1, EINVAL},
        {"stream message size -1", REQ_UDP_STREAM, RECORD_WORD(udp_stream_request_struct, message_size), -1, EINVAL},
        {"stream message size 257 MiB", REQ_UDP_STREAM,
         RECORD_WORD(udp_stream_request_struct, message_size), 257 << 20, EINVAL},
        {"rr request size -5", REQ_UDP_RR, RECORD_WORD(udp_rr_request_struct, request_size), -5, EINVAL},
        {"rr response size 1 GiB", REQ_UDP_RR, RECORD_WORD(udp_rr_request_struct, response_size), 1 << 30, EINVAL},
        {"rr send alignment 6", REQ_UDP_RR, RECORD_WORD(udp_rr_request_struct, send_alignment), 6, EINVAL},
        {"rr receive offset -4", REQ_UDP_RR, RECORD_WORD(udp_rr_request_struct, recv_offset), -4, EINVAL},
        {"rr request of 3 bytes, 100 agreed", REQ_UDP_RR, 0, 0, EPROTO},
    };
    int descriptors = open_descriptors();
    for (const failure &f : failures) {
        SCOPED_TRACE(f.what);
        int ctl = control();
        uint32_t words[64];
        if (f.type == REQ_UDP_STREAM)
            udp_stream_request(words, 1000, 1);
        else
            udp_rr_request(words, -10, 100, 1);
        if (f.word != 0) words[f.word] = static_cast<uint32_t>(f.value);
        ASSERT_TRUE(exchange(ctl, words));
        if (f.error == EPROTO) {
            ASSERT_EQ(words[1], 0u);
            int data = udp_socket(rr_port(words));
            ASSERT_TRUE(transact(data, 100, 1));
            ASSERT_EQ(send(data, "xyz", 3, 0), 3);
            ASSERT_TRUE(receive_message(ctl, words));
            close(data);
        }
        EXPECT_EQ(words[1], f.error);
        ASSERT_TRUE(answered(ctl, 10000));
        EXPECT_EQ(recv(ctl, words, sizeof words, 0), 0) << "the request task ended";
        close(ctl);
        request_task_ended(2000);
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_TRUE(next_client_served(10000));
}

// The server's CPU figure of a timed run covers the test's own seconds,
// though it measures until its timer, five seconds later, and is idle then,
// judged by the idle task's count of each run (PaddedRunCount). The client
// keeps the board's processor busy in bursts, two thirds of the time.
TEST_F(UdpServer, TimedRunsCpuFigureIsTheBusyShareOfTheTestsOwnSeconds) {
    std::string why = profiler_uncalibrated();
    if (!why.empty()) GTEST_SKIP() << why;
    const int test_length = 5;
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "stream" : "rr");
        int ctl = control();
        uint32_t words[64];
        if (stream) {
            udp_stream_request(words, 1000, test_length);
            words[RECORD_WORD(udp_stream_request_struct, measure_cpu)] = 1;
        } else {
            udp_rr_request(words, test_length);
            words[RECORD_WORD(udp_rr_request_struct, measure_cpu)] = 1;
        }
        ASSERT_TRUE(exchange(ctl, words));
        ASSERT_EQ(words[1], 0u);
        ASSERT_EQ(stream ? STREAM_ANSWER(words, measure_cpu) : RR_ANSWER(words, measure_cpu), 1u)
            << "the server measures its CPU";

        PaddedRunCount run;
        run.test_began();
        int data = udp_socket(stream ? stream_port(words) : rr_port(words));
        ASSERT_GE(data, 0);
        TIME_STAMP start = TimeStampGet();
        while (TimeStampDiff(start, TimeStampGet()) < test_length) {
            TIME_STAMP burst = TimeStampGet();
            while (TimeStampDiff(burst, TimeStampGet()) < 0.02f) {
                if (stream)
                    send_datagrams(data, 1, 1000);
                else
                    ASSERT_TRUE(transact(data));
            }
            usleep(10000);
        }
        run.test_over();
        ASSERT_TRUE(receive_message(ctl, words, (test_length + 15) * 1000));
        ASSERT_EQ(words[1], 0u);
        float cpu_util =
            word_float(stream ? STREAM_RESULT(words, cpu_util) : RR_RESULT(words, cpu_util));
        EXPECT_EQ(run.disagreement(cpu_util), "");
        close(data);
        close(ctl);
    }
}

}  // namespace
