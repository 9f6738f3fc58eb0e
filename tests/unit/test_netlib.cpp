/*
 * Exercises the control connection, message byte order, identification texts and test timer
 * against real sockets and clocks. Client-side tests give a ControlPeer a handler that plays the
 * server, then call establish_control inside run_captured, so the exit status and both output
 * streams can be checked even when the call ends its task. Server-side tests use a socket pair
 * instead: the module gets one end and the test writes or reads raw 256-byte messages at the
 * other. Results come back through module globals such as ratebench_request, ratebench_response,
 * times_up and test_len_ticks, which is why the fixture loads the module afresh for each test.
 * Waiting loops on times_up carry a 10-second bound, so a lost alarm fails a test instead of
 * hanging it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "board_task.h"
#include "control_peer.h"
#include "netlib.h"
#include "netlib_vxworks.h"

namespace {

using testing::HasSubstr;

// Every test starts from the module as loaded: what a test sets (debug,
// where, the control records) is the run data of the next one otherwise.
class Netlib : public ::testing::Test {
protected:
    // The kernel has to be up before the module is loaded into it. Both steps are ASSERTs, and a
    // fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-started module.
    void SetUp() override {
        ASSERT_EQ(kernelInit(-1), OK);
        ASSERT_EQ(init_module(), 0);
    }
};

// Answers the connectivity request with the given response type and
// remembers the request's type.
std::function<void(int)> answer_check(int32_t response_type, uint32_t *request_type) {
    // The capture copies the pointer and not the word behind it, so the caller's variable must
    // outlive the peer. The tests get this by declaring the variable before the ControlPeer, since
    // locals are destroyed in reverse order.
    return [=](int conn) {
        unsigned char request[256];
        // A short request is left unanswered and *request_type keeps its old value, so a caller
        // that started it at 0 sees a mismatch and not a half-read type.
        if (read_exactly(conn, request, sizeof request) != sizeof request) return;
        *request_type = wire_word(request, 0);
        send_message(conn, {static_cast<uint32_t>(response_type)});
        unsigned char rest[256];
        read_exactly(conn, rest, sizeof rest, 2000);  // until the client closes
    };
}

TEST_F(Netlib, ConnectivityCheckByDebugLevel) {
    // The strings are fragments to be found in this order, not the whole output. The level 2 dump
    // shows the request type before and after htonl: REQ_DEBUG_ON is 1, and swapping 0x00000001 on
    // a little-endian build gives 0x01000000, printed as 1000000 in an eight-column hex field. A
    // big-endian build prints 1 both times.
    const struct {
        int debug;
        uint32_t request_type;
        std::vector<const char *> lines;
    } cases[] = {
        {0, REQ_DEBUG_OFF, {}},
        {1,
         REQ_DEBUG_ON,
         {"establish_control: connect completes\n", "recv_response: received a 256 byte response\n",
          "establish_control: check for connectivity ok\n"}},
        {2,
         REQ_DEBUG_ON,
         {"establish_control: entered with 127.0.0.1 and ", "resolved the destination... \n",
          "creating a socket\n", "about to connect\n",
          "entered send_request...contents before htonl:\nrequest contents:\n0:\t       1        0 ",
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
          "send_request...contents after htonl:\nrequest contents:\n0:\t 1000000        0 ",
#else
          "send_request...contents after htonl:\nrequest contents:\n0:\t       1        0 ",
#endif
          "\nsend_request: about to send 256 bytes from 0x", "response contents\n0:\t       3 ",
          "establish_control: check for connectivity ok\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.debug);
        uint32_t seen = 0;
        ControlPeer peer(answer_check(RSP_DEBUG_OK, &seen));
        captured r = run_captured([&] {
            netlib_init();
            debug = c.debug;
            char host[] = "127.0.0.1";
            // The port is passed as a short, so one above 32767 turns negative here: 40000 becomes
            // -25536. The 16 bits are unchanged, and they are what a port number consists of on
            // the wire.
            establish_control(host, static_cast<short>(peer.port()));
            shutdown_control();
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(seen, c.request_type);
        if (c.lines.empty()) {
            EXPECT_EQ(r.out, "");
        }
        // The search resumes at the start of the last match, which enforces the order of the
        // fragments. A missing fragment leaves pos where it was, so the ones after it are still
        // checked and one failure does not hide the others.
        size_t pos = 0;
        for (const char *line : c.lines) {
            size_t at = r.out.find(line, pos);
            EXPECT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << r.out;
            if (at != std::string::npos) pos = at;
        }
    }
}

TEST_F(Netlib, ResponseInSegmentsIsAssembled) {
    ControlPeer peer([](int conn) {
        unsigned char request[256];
        read_exactly(conn, request, sizeof request);
        // Words 0 and 1 are the response type and serv_errno, so the third word lands in
        // test_specific_data[0]. Its four bytes all differ, which makes a byte lost or shifted at
        // one of the cuts visible in the value.
        std::vector<unsigned char> response = wire_message({RSP_DEBUG_OK, 0, 0xabcdef01});
        // Successive offsets give pieces of 3, 97, 155 and 1 bytes. The first cut falls inside the
        // first word and the last piece is a single byte, so a receiver that counts in words or
        // stops one read too early fails.
        const size_t cuts[] = {0, 3, 100, 255, 256};
        for (int i = 0; i + 1 < 5; i++) {
            send(conn, response.data() + cuts[i], cuts[i + 1] - cuts[i], 0);
            // The pause of 20 ms gives the client time to read one piece before the next is sent.
            // Without it the pieces could be merged in the receive buffer and a single recv might
            // return the whole message.
            usleep(20000);
        }
        read_exactly(conn, request, sizeof request, 2000);
    });
    uint32_t third_word = 0;
    captured r = run_captured([&] {
        netlib_init();
        char host[] = "127.0.0.1";
        establish_control(host, static_cast<short>(peer.port()));
        third_word = static_cast<uint32_t>(ratebench_response.content.test_specific_data[0]);
        shutdown_control();
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(third_word, 0xabcdef01u);
}

TEST_F(Netlib, ControlFailuresEndTheTaskWithTheirMessages) {
    const int refused = free_port();  // nothing listens there
    // The handler made by answer_check stores the request type somewhere, so it needs a valid
    // target even though this test does not look at the value.
    uint32_t ignored;
    // The handler returns after 100 of the 256 bytes, so the client's count stops at 100, the
    // number its message must report.
    ControlPeer short_answer([](int conn) {
        unsigned char request[256];
        read_exactly(conn, request, sizeof request);
        std::vector<unsigned char> response = wire_message({RSP_DEBUG_OK});
        send(conn, response.data(), 100, 0);
    });
    ControlPeer wrong_answer(answer_check(7, &ignored));
    const struct {
        const char *host;
        int port;
        const char *out;
        const char *err;
    } cases[] = {
        {"127.0.0.1", short_answer.port(), "", "recv_response: partial response received: 100 bytes\n"},
        {"127.0.0.1", wrong_answer.port(), "", "establish_control: Unknown response to debug check\n"},
        {"no-such-host.invalid", 12865,
         "establish_control: could not resolve the destination  no-such-host.invalid\n", ""},
        {"127.0.0.1", refused, "", "establish_control: control socket connect failed: Connection refused\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host + std::string(":") + std::to_string(c.port));
        // Status 1 alone would not show where the task ended. The flag stays false only if
        // establish_control itself ended the task and did not return to its caller.
        bool returned = false;
        captured r = run_captured([&] {
            netlib_init();
            // establish_control takes a writable char pointer while the table holds string
            // constants, so each name is copied into a local array first.
            char host[64];
            snprintf(host, sizeof host, "%s", c.host);
            establish_control(host, static_cast<short>(c.port));
            returned = true;
        });
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(returned);
        EXPECT_EQ(r.out, c.out);
        EXPECT_THAT(r.err, HasSubstr(c.err));
        // A refused connection prints a second line that names the host and port. The port is
        // picked at run time, so the line has to be formatted here and cannot stand in the table.
        if (c.port == refused) {
            char line[128];
            snprintf(line, sizeof line,
                     "Are you sure there is a ratebenchd running on 127.0.0.1 at port %d?\n", refused);
            EXPECT_THAT(r.err, HasSubstr(line));
        }
    }
}

// The server has no identification handler: its 998 ends the command.
TEST_F(Netlib, RemoteIdentificationReportsTheServersRefusal) {
    uint32_t second_type = 0;
    // The first answer lets the connectivity check in establish_control succeed. The next request
    // on the same connection is then the one sent by identify_remote, and its type is kept for the
    // check below. A short read ends the handler early and leaves second_type at 0.
    ControlPeer peer([&](int conn) {
        unsigned char request[256];
        if (read_exactly(conn, request, sizeof request) != sizeof request) return;
        send_message(conn, {RSP_DEBUG_OK});
        if (read_exactly(conn, request, sizeof request) != sizeof request) return;
        second_type = wire_word(request, 0);
        // The error travels in the second word, the serv_errno slot, while the response type stays
        // 0. The client has to look at serv_errno to notice the refusal.
        send_message(conn, {0, UNKNOWN_REQUEST_ERRNO});
    });
    captured r = run_captured([&] {
        netlib_init();
        char host[] = "127.0.0.1";
        establish_control(host, static_cast<short>(peer.port()));
        identify_remote();
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(second_type, static_cast<uint32_t>(REQ_IDENTIFY));
    EXPECT_THAT(r.err, HasSubstr("identify_remote: on remote: "));
    EXPECT_EQ(r.out, "");
}

TEST_F(Netlib, HostNamesResolveToIpv4AndLeaveThePortAlone) {
    netlib_init();
    const struct {
        const char *host;
        const char *address;
    } cases[] = {{"127.0.0.5", "127.0.0.5"}, {"localhost", "127.0.0.1"}};
    for (const auto &c : cases) {
        struct sockaddr_in addr;
        // The fill marks what the call leaves alone. The port must still read 0xeeee afterwards,
        // and as both bytes are equal the check needs no byte-order conversion.
        memset(&addr, 0xee, sizeof addr);
        char host[32];
        snprintf(host, sizeof host, "%s", c.host);
        ASSERT_EQ(hostname_to_saddr(host, &addr), 1) << c.host;
        EXPECT_EQ(addr.sin_family, AF_INET);
        EXPECT_STREQ(inet_ntoa(addr.sin_addr), c.address);
        EXPECT_EQ(addr.sin_port, 0xeeee);
    }
}

// The server side of one connection, on a socket pair.
class ServerSide : public Netlib {
protected:
    void SetUp() override {
        Netlib::SetUp();
        // A failed ASSERT in Netlib::SetUp returns from that function only, so without this check
        // the set-up would carry on with a module that did not load.
        if (HasFatalFailure()) return;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        netlib_init();
        // The module receives on element 0 as its control socket. Element 1 stays with the test,
        // which plays the client on it.
        server_sock = pair_[0];
    }
    void TearDown() override {
        close(pair_[1]);
        // recv_request closes the control socket itself when the client goes away, so the
        // descriptor is closed here only if fcntl still finds it open.
        if (fcntl(pair_[0], F_GETFD) >= 0) close(pair_[0]);
    }
    int pair_[2];
};

TEST_F(ServerSide, RequestIsReceivedAndConverted) {
    // The 256 bytes go out as 7 and 249, a cut inside the second word, so the receiver must join
    // two reads. 0x01020304 would show up as 0x04030201 if the word were not converted on a
    // little-endian build, and 0xfffffffe must come back as the signed value -2.
    std::vector<unsigned char> request = wire_message({REQ_TCP_RR, 0, 0x01020304, 0xfffffffe});
    send(pair_[1], request.data(), 7, 0);
    send(pair_[1], request.data() + 7, 249, 0);
    int result = 0;
    ASSERT_EQ(run_in_task([&] { result = recv_request(); }), 0);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(ratebench_request.content.request_type, REQ_TCP_RR);
    EXPECT_EQ(ratebench_request.content.test_specific_data[0], 0x01020304);
    EXPECT_EQ(ratebench_request.content.test_specific_data[1], -2);
}

TEST_F(ServerSide, ClientClosingMidRequestEndsTheConnection) {
    std::vector<unsigned char> request = wire_message({REQ_TCP_RR});
    send(pair_[1], request.data(), 100, 0);
    // Shutting down the sending side alone gives the server an end of file after 100 bytes while
    // this descriptor stays open for TearDown to close. The result starts at -1, so the expected 0
    // must have come from recv_request.
    shutdown(pair_[1], SHUT_WR);
    int result = -1;
    ASSERT_EQ(run_in_task([&] { result = recv_request(); }), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fcntl(pair_[0], F_GETFD), -1) << "the control socket is closed";
}

// Doubles travel as the board's IEEE-754 big-endian bytes and floats as
// their bit patterns, so every build puts the same bytes on the wire.
const unsigned char kDoublesOnTheWire[] = {
    0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5
    0x41, 0x9d, 0x6f, 0x34, 0x54, 0x00, 0x00, 0x00,  // 123456789.0
    0x3d, 0xcc, 0xcc, 0xcd,                          // 0.1f
};

TEST_F(ServerSide, DoublesAndFloatsGoOutInTheBoardsByteOrder) {
    ratebench_response.content.serv_errno = 0;
    // Each double fills two words of test_specific_data, 0-1 and 2-3, and the float fills word 4.
    // The data begins after the type and serv_errno, so the comparison covers 20 bytes from offset
    // 8. The float gets no conversion of its own: send_response swaps it along with the other
    // words.
    double values[2] = {htond(1.5), htond(123456789.0)};
    float tenth = 0.1f;
    memcpy(&ratebench_response.content.test_specific_data[0], values, sizeof values);
    memcpy(&ratebench_response.content.test_specific_data[4], &tenth, sizeof tenth);
    ASSERT_EQ(run_in_task(send_response), 0);
    unsigned char wire[256];
    ASSERT_EQ(read_exactly(pair_[1], wire, sizeof wire), sizeof wire);
    EXPECT_EQ(memcmp(wire + 8, kDoublesOnTheWire, sizeof kDoublesOnTheWire), 0);
}

TEST_F(ServerSide, DoublesAndFloatsComeInFromTheBoardsByteOrder) {
    // recv_response reads from netlib_control, the client's socket variable, so the fixture's
    // server end is registered there and the module acts as a client for this test.
    netlib_control = pair_[0];
    unsigned char wire[256] = {};
    memcpy(wire + 8, kDoublesOnTheWire, sizeof kDoublesOnTheWire);
    send(pair_[1], wire, sizeof wire, 0);
    ASSERT_EQ(run_in_task(recv_response), 0);
    double values[2];
    float tenth;
    memcpy(values, &ratebench_response.content.test_specific_data[0], sizeof values);
    memcpy(&tenth, &ratebench_response.content.test_specific_data[4], sizeof tenth);
    // After the receive the two words hold 0x3ff80000 and 0 in host order. A little-endian double
    // keeps its low word first in memory, so ntohd still has to exchange the words there before
    // the value reads as 1.5.
    EXPECT_EQ(ntohd(values[0]), 1.5);
    EXPECT_EQ(ntohd(values[1]), 123456789.0);
    EXPECT_EQ(tenth, 0.1f);
}

TEST_F(ServerSide, DumpShowsFourWordsALine) {
    where = stdout;
    ratebench_response.content.response_type = 0x41424344;  // "ABCD" or "DCBA"
    // 0x3e7 lies in little-endian memory as e7 03 00 00. The text column shows the bytes in memory
    // order with the zeros as blanks, while the hex column shows the word's value. That is why the
    // expected first row differs between the builds.
    ratebench_response.content.serv_errno = 0x3e7;
    testing::internal::CaptureStdout();
    dump_response();
    std::string out = testing::internal::GetCapturedStdout();
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const char *first = "0:\t41424344      3e7        0        0 \t>DCBA< >  \xe7\x03< >    < >    <\n";
#else
    const char *first = "0:\t41424344      3e7        0        0 \t>ABCD< >    < >    < >    <\n";
#endif
    // The title and its newline take 18 characters, so the first row starts at offset 18. The 17
    // newlines are the title plus 16 rows of four words, 64 words or 256 bytes in total, and the
    // last row is labelled 60.
    EXPECT_EQ(out.substr(0, 18), "response contents\n");
    EXPECT_EQ(out.substr(18, strlen(first)), first);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 17);
    EXPECT_THAT(out, HasSubstr("\n60:\t       0        0        0        0 \t>    < >    < >    < >    <\n"));
}

// A double is two words of a message, each of which goes on the wire in
// network order. After htond those are the double's IEEE-754 bytes, the most
// significant first, in either build; ntohd makes the same double of them.
TEST_F(Netlib, DoublesTravelAsBigEndianIeee754) {
    const struct {
        double value;
        unsigned char wire[8];
    } cases[] = {
        {1.5, {0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {-2.0, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {-0.0, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {123456789.0, {0x41, 0x9d, 0x6f, 0x34, 0x54, 0x00, 0x00, 0x00}},
        // Eight different bytes: any other order of them shows.
        {0x1.123456789abcdp+0, {0x3f, 0xf1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        uint32_t words[2];
        double net = htond(c.value);
        memcpy(words, &net, sizeof words);
        // This loop does the word-by-word conversion that a message gets on sending, so the bytes
        // compared are those on the wire. The ntohl loop below is the same step on the receiving
        // side.
        for (uint32_t &w : words) w = htonl(w);
        EXPECT_EQ(memcmp(words, c.wire, sizeof c.wire), 0);

        memcpy(words, c.wire, sizeof words);
        for (uint32_t &w : words) w = ntohl(w);
        double arrived;
        memcpy(&arrived, words, sizeof arrived);
        double back = ntohd(arrived);
        // The comparison is by bytes because == treats -0.0 and 0.0 as equal and would miss a lost
        // sign bit.
        EXPECT_EQ(memcmp(&back, &c.value, sizeof back), 0) << back;
    }
}

TEST_F(Netlib, LocalIdentification) {
    netlib_init();
    char id[80];
    get_id(id);
    std::string s(id);
    // The line is built in columns: the system name padded to 15, the node name in the next 16,
    // then the version from column 31. The result is held to 79 characters, which leaves 79 - 31 =
    // 48 for the version and one byte of the 80 for the terminator.
    EXPECT_EQ(s.substr(0, 15), "VxWorks        ");
    EXPECT_EQ(s.substr(15, 16 + strlen(vxWorksVersion)).substr(0, 16), "unknown nodename");
    EXPECT_EQ(s.compare(31, std::string::npos, std::string(vxWorksVersion).substr(0, 79 - 31)), 0);
    EXPECT_LE(s.size(), 79u);
    testing::internal::CaptureStdout();
    identify_local();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Local Information \nSysname       Nodename       Release        Version        "
                   "Machine\n" + s + "\n");
}

/* ---- test timer ------------------------------------------------------------- */

TEST_F(Netlib, TimerEndsALoopOnTimesUp) {
    float elapsed = 0;
    int ticks_left = -1;
    ASSERT_EQ(run_in_task([&] {
                  netlib_init();
                  reset_alarm();
                  times_up = 0;
                  TIME_STAMP start = TimeStampGet();
                  start_timer(2);
                  while (!times_up && TimeStampDiff(start, TimeStampGet()) < 10.0f) {
                  }
                  elapsed = TimeStampDiff(start, TimeStampGet());
                  ticks_left = test_len_ticks;
              }),
              0);
    EXPECT_NEAR(elapsed, 2.0f, 0.3f);
    EXPECT_EQ(ticks_left, 0);
}

TEST_F(Netlib, StoppedTimerNeverFires) {
    int flag = -1;
    ASSERT_EQ(run_in_task([&] {
                  netlib_init();
                  reset_alarm();
                  times_up = 0;
                  start_timer(1);
                  stop_timer();
                  // The sleep outlasts the one-second timer by half a second, so an alarm that
                  // stop_timer failed to cancel would arrive during it, break the sleep and set
                  // times_up.
                  EXPECT_EQ(msec_sleep(1500), 0) << "no signal arrived";
                  flag = times_up;
              }),
              0);
    EXPECT_EQ(flag, 0);
}

TEST_F(Netlib, SecondStartReplacesThePendingAlarm) {
    float fired_after = 0;
    int still_one = -1;
    captured r = run_captured([&] {
        netlib_init();
        reset_alarm();
        times_up = 0;
        TIME_STAMP start = TimeStampGet();
        start_timer(3);
        // This start finds an alarm already pending. The module reports that once with an errno
        // message, yet the new time must win: the flag has to rise after about 1 second and not
        // after 3.
        start_timer(1);
        while (!times_up && TimeStampDiff(start, TimeStampGet()) < 10.0f) {
        }
        fired_after = TimeStampDiff(start, TimeStampGet());
        // Nothing more arrives at the first alarm's time.
        msec_sleep(2500);
        // The loop ends at about 1 second and the sleep adds 2.5, so this is read at about 3.5
        // seconds, past the first alarm's time. The sum of 1 is the raised flag with no ticks
        // left.
        still_one = times_up + test_len_ticks;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_NEAR(fired_after, 1.0f, 0.3f);
    EXPECT_EQ(still_one, 1);
    size_t first = r.out.find("error starting alarm timer, errno ");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("error starting alarm timer", first + 1), std::string::npos);
    EXPECT_EQ(r.out.find("catcher:"), std::string::npos);
}

// The timer's handler closes the socket registered with it, so that a
// receive wakes even when the signal came before it blocked: the receive
// then fails at once on the closed socket instead of waiting for ever.
TEST_F(Netlib, AlarmClosesTheRegisteredSocket) {
    const struct {
        const char *what;
        bool receiving;  // blocked in the receive when the alarm comes
        int error;
    } cases[] = {{"blocked", true, EINTR}, {"not yet blocked", false, EBADF}};
    for (const auto &c : cases) {
        ssize_t got = 0;
        int err = 0, flag = 0, closed_error = 0;
        float waited = 100.0f;
        ASSERT_EQ(run_in_task([&] {
                      netlib_init();
                      reset_alarm();
                      int s = socket(AF_INET, SOCK_DGRAM, 0);
                      struct sockaddr_in addr = {};
                      addr.sin_family = AF_INET;
                      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                      // The address is loopback with port 0, so the system picks a port that no
                      // one here sends to. The receive below therefore has no datagram to return
                      // and can end only by a signal, a closed socket or its time limit.
                      bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
                      vx_kludge_socket = s;
                      times_up = 0;
                      TIME_STAMP start = TimeStampGet();
                      start_timer(1);
                      if (!c.receiving) {
                          // Waiting for the flag first puts the alarm, and with it the close,
                          // before the receive. The setsockopt below then fails on the closed
                          // descriptor. Its result is not looked at, since the recv after it gives
                          // the error under test.
                          while (!times_up && TimeStampDiff(start, TimeStampGet()) < 10.0f) {
                          }
                      }
                      // A bound of its own, should nothing wake the receive.
                      struct timeval limit = {5, 0};
                      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                      char buf[16];
                      got = recv(s, buf, sizeof buf, 0);
                      // errno is saved at once because the calls that follow may overwrite it. Had
                      // the 5-second limit ended the receive, the error would be neither EINTR nor
                      // EBADF and the wait would exceed the 3 seconds allowed.
                      err = errno;
                      waited = TimeStampDiff(start, TimeStampGet());
                      flag = times_up;
                      closed_error = fcntl(s, F_GETFD) == -1 ? errno : 0;
                      // The registration is withdrawn because the system may hand the same number
                      // to a new descriptor, which a later alarm would then close.
                      vx_kludge_socket = NO_KLUDGE_SOCKET;
                  }),
                  0);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(got, -1);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(closed_error, EBADF) << "the handler closed the socket";
        EXPECT_LT(waited, 3.0f);
    }
}

TEST_F(Netlib, MsecSleepWaitsItsTime) {
    int result = -1;
    float elapsed = 0;
    ASSERT_EQ(run_in_task([&] {
                  TIME_STAMP start = TimeStampGet();
                  // The time is not a whole number of seconds, so a sleep that dropped the
                  // milliseconds would last 1.0 second and miss the tolerance of 0.2.
                  result = msec_sleep(1500);
                  elapsed = TimeStampDiff(start, TimeStampGet());
              }),
              0);
    EXPECT_EQ(result, 0);
    EXPECT_NEAR(elapsed, 1.5f, 0.2f);
}

TEST_F(Netlib, WallClockInMicroseconds) {
    struct timespec before, after;
    struct timeval tv;
    struct timezone tz;
    clock_gettime(CLOCK_REALTIME, &before);
    // The reading is bracketed by two readings of the real-time clock. Nanoseconds are cut down to
    // whole microseconds on both sides, so the bounds hold even when all three readings fall in
    // the same microsecond.
    gettimeofday(&tv, &tz);
    clock_gettime(CLOCK_REALTIME, &after);
    long long us = tv.tv_sec * 1000000LL + tv.tv_usec;
    EXPECT_GE(us, before.tv_sec * 1000000LL + before.tv_nsec / 1000);
    EXPECT_LE(us, after.tv_sec * 1000000LL + after.tv_nsec / 1000);
    EXPECT_LT(tv.tv_usec, 1000000);
}

}  // namespace
