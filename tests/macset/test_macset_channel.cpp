// The command channel of macset, linked in: the wire form of the command, the
// target's address from a dotted address or a name look-up, and the waits for
// an answer, against the test agent on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent.h"
#include "macset.h"
#include "rc_io.h"

// The name look-up of this program: "board" has two addresses, the first one
// that of the test's agent; every other name is unknown. Being defined here,
// it stands in for the C library's for rc_io, so no test asks a name server.
namespace lookup {
int calls = 0;
in_addr_t board = 0;
}  // namespace lookup

extern "C" struct hostent *gethostbyname(const char *name) {
    static in_addr_t addresses[2];
    static char *list[3];
    static char board_name[] = "board";
    static struct hostent entry;
    lookup::calls++;
    if (strcmp(name, "board") != 0) {
        h_errno = HOST_NOT_FOUND;
        return nullptr;
    }
    addresses[0] = lookup::board;
    addresses[1] = inet_addr("127.0.0.3");
    list[0] = reinterpret_cast<char *>(&addresses[0]);
    list[1] = reinterpret_cast<char *>(&addresses[1]);
    list[2] = nullptr;
    entry.h_name = board_name;
    entry.h_aliases = &list[2];
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    entry.h_addr_list = list;
    return &entry;
}

namespace {

// What the code under test writes to standard error meanwhile. Standard
// error is given back when the capture ends, however the test ended; what was
// caught and never looked at is shown then if the test failed.
class StderrCapture {
public:
    StderrCapture() : file_(tmpfile()), saved_(dup(2)) { dup2(fileno(file_), 2); }
    ~StderrCapture() {
        bool looked_at = saved_ < 0;
        std::string text = Text();
        if (!looked_at && testing::Test::HasFailure()) fprintf(stderr, "captured:\n%s", text.c_str());
        fclose(file_);
    }
    std::string Text() {
        Restore();
        std::string text;
        rewind(file_);
        for (int c; (c = fgetc(file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

private:
    void Restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_;
    int saved_;
};

// A command with nothing changed.
ConfigCommand Unchanged() {
    ConfigCommand cmd = {};
    cmd.cmd_type = CFG_CMD_SET;
    cmd.settings = CFG_UNCHANGED32;
    cmd.mtu = cmd.speed = cmd.duplex = cmd.socket_api = CFG_UNCHANGED16;
    cmd.tx_pkt_threshold = cmd.tx_pkt_waitbound = CFG_UNCHANGED16;
    cmd.rx_pkt_threshold = cmd.rx_pkt_waitbound = CFG_UNCHANGED16;
    return cmd;
}

// Every test counts its own look-ups and starts without a channel.
class MacsetChannel : public testing::Test {
protected:
    void SetUp() override {
        strcpy(Rc_Module, "macset");
        lookup::calls = 0;
        lookup::board = 0;
    }
    void TearDown() override { Rc_IoCleanup(); }
};

TEST(MacsetWireForm, EveryFieldInNetworkOrderAndTheRecordUntouched) {
    ConfigCommand cmd;
    cmd.cmd_type = CFG_CMD_SET;
    cmd.modify_mask = 0x01020304;
    cmd.settings = 0x05060708;
    cmd.mtu = 0x090A;
    cmd.speed = 0x0B0C;
    cmd.tx_pkt_threshold = 0x0D0E;
    cmd.tx_pkt_waitbound = 0x0F10;
    cmd.rx_pkt_threshold = 0x1112;
    cmd.rx_pkt_waitbound = 0x1314;
    cmd.duplex = 0x1516;
    cmd.socket_api = 0x1718;
    memset(cmd.reserved, 0xEE, sizeof cmd.reserved);
    const ConfigCommand before = cmd;

    std::vector<uint8_t> expected = {0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    expected.resize(136, 0);  // reserved: zeros
    for (int round = 0; round < 2; round++) {
        unsigned char wire[sizeof(ConfigCommand)];
        Rc_IoFormCmd(&cmd, wire);
        EXPECT_EQ(std::vector<uint8_t>(wire, wire + sizeof wire), expected) << "round " << round;
        EXPECT_EQ(memcmp(&cmd, &before, sizeof cmd), 0) << "round " << round;
    }
}

// How the target is named, and where the command goes.
struct NameCase {
    const char *label;
    const char *name;  // nullptr: the agent's dotted address
    int lookups;       // calls of gethostbyname
    int result;        // of Rc_IoSetup
    const char *err;   // standard error of Rc_IoSetup
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.label; }

class MacsetTargetName : public MacsetChannel, public testing::WithParamInterface<NameCase> {};

TEST_P(MacsetTargetName, AddressOrLookUp) {
    const NameCase &c = GetParam();
    Agent agent(Script{{{CFG_RSP_READY}}});
    ASSERT_TRUE(agent.ok());
    lookup::board = inet_addr(agent.address().c_str());
    std::string name = c.name != nullptr ? c.name : agent.address();

    StderrCapture err;
    ASSERT_EQ(Rc_IoSetup(name.c_str()), c.result);
    EXPECT_EQ(lookup::calls, c.lookups);
    EXPECT_EQ(err.Text(), c.err);
    if (c.result != RC_IO_OK) return;

    // The command reaches the agent, and its answer comes back.
    ConfigCommand cmd = Unchanged();
    ASSERT_EQ(Rc_IoSendCmd(&cmd), RC_IO_OK);
    ConfigResponse rsp = {};
    EXPECT_EQ(Rc_IoRecvResp(reinterpret_cast<char *>(&rsp), 2), RC_IO_OK);
    EXPECT_EQ(rsp.code, CFG_RSP_READY);
    agent.Stop();
    EXPECT_EQ(agent.commands().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacsetTargetName,
    testing::Values(NameCase{"DottedAddressWithoutLookUp", nullptr, 0, RC_IO_OK, ""},
                    NameCase{"NameLookedUpFirstAddressTaken", "board", 1, RC_IO_OK, ""},
                    NameCase{"UnknownName", "no-such-board", 1, RC_IO_SETUP_FAILED,
                             "macset: ERROR - Cannot find host no-such-board\n"}),
    [](const testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

// One wait for an answer.
struct WaitCase {
    const char *label;
    Script script;
    int polls;
    int result;        // of Rc_IoRecvResp
    int8_t code;       // of the answer taken, when result is 0
    const char *err;   // standard error of Rc_IoRecvResp
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.label; }

class MacsetWait : public MacsetChannel, public testing::WithParamInterface<WaitCase> {};

TEST_P(MacsetWait, Answer) {
    const WaitCase &c = GetParam();
    Agent agent(c.script);
    ASSERT_TRUE(agent.ok());
    ASSERT_EQ(Rc_IoSetup(agent.address().c_str()), RC_IO_OK);
    ConfigCommand cmd = Unchanged();
    ASSERT_EQ(Rc_IoSendCmd(&cmd), RC_IO_OK);

    ConfigResponse rsp = {};
    StderrCapture err;
    EXPECT_EQ(Rc_IoRecvResp(reinterpret_cast<char *>(&rsp), c.polls), c.result);
    EXPECT_EQ(err.Text(), c.err);
    if (c.result == RC_IO_OK) {
        EXPECT_EQ(rsp.code, c.code);
    }
}

const char kLength[] = "macset: ERROR - Improper response message length\n";
const char kNoResponse[] = "macset: ERROR - No response from target\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MacsetWait,
    testing::Values(
        // One poll is enough for an answer that is there within the second.
        WaitCase{"AnswerWithinTheFirstSecond", {{{CFG_RSP_READY}}}, 1, RC_IO_OK, CFG_RSP_READY, ""},
        WaitCase{"ShortAnswer", {{{CFG_RSP_READY, 24}}}, 4, RC_IO_BAD_LENGTH, 0, kLength},
        WaitCase{"LongAnswer", {{{CFG_RSP_READY, 26}}}, 4, RC_IO_BAD_LENGTH, 0, kLength},
        // Only the agent's address and port answer: whatever else came
        // before the answer takes no poll of its own.
        WaitCase{"OtherHostIsNotTheAnswer", {AfterStrangers(From::kOtherAddress, 1, {CFG_RSP_READY})}, 1,
                 RC_IO_OK, CFG_RSP_READY, ""},
        WaitCase{"ManyFromOtherHostBeforeTheAnswer", {AfterStrangers(From::kOtherAddress, 200, {CFG_RSP_READY})},
                 1, RC_IO_OK, CFG_RSP_READY, ""},
        WaitCase{"OtherPortOfTheTargetIsNotTheAnswer", {AfterStrangers(From::kOtherPort, 1, {CFG_RSP_READY})}, 1,
                 RC_IO_OK, CFG_RSP_READY, ""},
        WaitCase{"ManyFromOtherPortBeforeTheAnswer", {AfterStrangers(From::kOtherPort, 200, {CFG_RSP_READY})},
                 1, RC_IO_OK, CFG_RSP_READY, ""},
        // Not the agent's, so not an answer of the wrong length either.
        WaitCase{"ShortDatagramFromOtherPortOfTheTarget",
                 {{{CFG_RSP_READY, 24, From::kOtherPort}, {CFG_RSP_READY}}}, 1, RC_IO_OK, CFG_RSP_READY, ""},
        WaitCase{"OnlyOtherHostAnswers", {{{CFG_RSP_READY, 25, From::kOtherAddress}}}, 2, RC_IO_NO_ANSWER, 0,
                 kNoResponse},
        WaitCase{"OnlyOtherPortOfTheTargetAnswers", {{{CFG_RSP_READY, 25, From::kOtherPort}}}, 2,
                 RC_IO_NO_ANSWER, 0, kNoResponse},
        WaitCase{"NoAnswer", {}, 2, RC_IO_NO_ANSWER, 0, kNoResponse}),
    [](const testing::TestParamInfo<WaitCase> &info) { return std::string(info.param.label); });

// An answer from another port of the target is not taken, and the next
// command still goes to the agent's port.
TEST_F(MacsetChannel, AnswerFromAnotherPortLeavesTheTargetAddress) {
    Agent agent(Script{{{CFG_RSP_RESETTING, 25, From::kOtherPort}}, {{CFG_RSP_READY}}});
    ASSERT_TRUE(agent.ok());
    ASSERT_EQ(Rc_IoSetup(agent.address().c_str()), RC_IO_OK);
    ConfigCommand cmd = Unchanged();
    ConfigResponse rsp = {};
    ASSERT_EQ(Rc_IoSendCmd(&cmd), RC_IO_OK);
    {
        StderrCapture err;
        EXPECT_EQ(Rc_IoRecvResp(reinterpret_cast<char *>(&rsp), 2), RC_IO_NO_ANSWER);
        EXPECT_EQ(err.Text(), kNoResponse);
    }
    ASSERT_EQ(Rc_IoSendCmd(&cmd), RC_IO_OK);
    ASSERT_EQ(Rc_IoRecvResp(reinterpret_cast<char *>(&rsp), 2), RC_IO_OK);
    EXPECT_EQ(rsp.code, CFG_RSP_READY);
    agent.Stop();
    EXPECT_EQ(agent.commands().size(), 2u);
}

}  // namespace
