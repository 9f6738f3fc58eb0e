// macset as a user runs it: its refusals, the command it puts on the wire, and
// its conversation with the test agent on loopback, seen as output and exit
// status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "agent.h"
#include "run.h"

namespace {

const std::string kMacset = MACSET_PATH;
// The emulator of the cross build, words separated by blanks; empty natively.
const std::string kEmulator = MACSET_EMULATOR;

// Runs macset with args, argv[0] being argv0.
RunResult RunMacset(const std::vector<std::string> &args, const std::string &argv0 = "macset") {
    std::vector<std::string> argv;
    std::istringstream words(kEmulator);
    for (std::string word; words >> word;) argv.push_back(word);
    bool emulated = !argv.empty();
    if (emulated) {
        argv.insert(argv.end(), {"-0", argv0, kMacset});  // qemu: argv[0] of the program
    } else {
        argv.push_back(argv0);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(emulated ? argv[0] : kMacset, argv, 90000);
}

const std::string kHelp =
    "Use this program to remotely set MAC stack and driver characteristics\n\n"
    "Options:\n"
    "\t-T <name>\n"
    "\t   Name of target board. Can be IP address or name\n\n"
    "\t-M <MTU>\n"
    "\t   Change the MTU\n\n"
    "\t-s <speed>\n"
    "\t   Change the connection speed to either 10, 100, or 1000 Mbps\n\n"
    "\t-d Change duplex. 1=full, 0=half\n\n"
    "\t-a Socket API. bsd, zbuf, or fudp (fast UDP)\n"
    "\t-m [transport=<fifo|sgdma>],[dre=<tx|rx|txrx>],[csum=<tx|rx|txrx>],\n"
    "\t   [coalesce=<a:b:c:d>\n\n"
    "\t   Set the major mode of operation. There are several suboptions\n"
    "\t     - transport sets the frame transfer method to either 'fifo' or\n"
    "\t       'sgdma' modes\n"
    "\t     - dre changes data realignment configuration to either 'tx' for\n"
    "\t       transmit channel dre only, 'rx' for receive channel dre only,\n"
    "\t       'txrx' for both, or 'no' for neither\n"
    "\t     - csum changes checksum offloading to either 'tx' for transmit \n"
    "\t       only, 'rx' for receive only, 'txrx' for both, or 'no' for neither\n"
    "\t     - coalesce change sgdma interrupt coalescing parameters to\n"
    "\t       'a:b:c:d' where a is tx pkt threshold, b is tx pkt waitbound,\n"
    "\t       c is rx pkt threshold, d is rx pkt waitbound\n\n"
    "\t       These suboptions are seperated by ',' with no spaces between them\n"
    "\t       For example -m transport=sgdma,dre=tx,coalesce=1:0:1:0\n\n"
    "\tAny option not specified leaves the associated target setting unmodified\n\n";

/* ---- refusals: the program ends before it sends anything ---------------- */

struct RefusalCase {
    const char *label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::string argv0 = "macset";
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class MacsetRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(MacsetRefusal, MessageAndStatus) {
    const RefusalCase &c = GetParam();
    RunResult r = RunMacset(c.args, c.argv0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// A name that no look-up finds and none sends to a name server: a name with
// an empty label cannot be put into a query.
const std::string kNoHost = "no..such.board";
// 29 characters, the longest target name.
const std::string kLongestName = "board..with.a.name.of.29.chrs";

std::string Error(const std::string &text) { return "macset: ERROR - " + text + "\n"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MacsetRefusal,
    testing::Values(
        RefusalCase{"NoArgument", {}, 255, kHelp, ""},
        RefusalCase{"Help", {"-?"}, 0, kHelp, ""},
        // -? ends the program where it stands, before the checks.
        RefusalCase{"HelpBeforeTheChecks", {"-M", "1499", "-?"}, 0, kHelp, ""},
        // --help and --version as the first word, whatever follows, as the
        // other programs of the project; elsewhere the option parser refuses
        // the word.
        RefusalCase{"LongHelp", {"--help", "-M", "1499"}, 0, kHelp, ""},
        RefusalCase{"Version", {"--version"}, 0, "macset " RATEBENCH_EXPECTED_VERSION "\n", ""},
        RefusalCase{"VersionUnderAnotherName", {"--version"}, 0, "macset " RATEBENCH_EXPECTED_VERSION "\n",
                    "", "/usr/local/bin/macset"},
        RefusalCase{"LongHelpNotFirst", {"-M", "1500", "--help"}, 255, kHelp,
                    "macset: invalid option -- '-'\n"},
        RefusalCase{"UnknownOption", {"-M", "1500", "-x"}, 255, kHelp, "macset: invalid option -- 'x'\n"},
        RefusalCase{"MissingArgument", {"-M"}, 255, kHelp, "macset: option requires an argument -- 'M'\n"},
        RefusalCase{"Mtu1499", {"-M", "1499"}, 255, "", Error("Invalid mtu")},
        // 40000 is negative as a signed 16-bit number.
        RefusalCase{"Mtu40000", {"-M", "40000"}, 255, "", Error("Invalid mtu")},
        RefusalCase{"Duplex2", {"-d", "2"}, 255, "", Error("Invalid duplex")},
        RefusalCase{"Speed1001", {"-s", "1001"}, 255, "", Error("Invalid speed")},
        RefusalCase{"MtuCheckedFirst", {"-a", "tcp", "-s", "1001", "-d", "2", "-M", "1499"}, 255, "",
                    Error("Invalid mtu")},
        RefusalCase{"DuplexBeforeSpeed", {"-a", "tcp", "-s", "1001", "-d", "2"}, 255, "",
                    Error("Invalid duplex")},
        RefusalCase{"SpeedBeforeSocketApi", {"-a", "tcp", "-s", "1001"}, 255, "", Error("Invalid speed")},
        RefusalCase{"SocketApi", {"-a", "tcp"}, 255, "", Error("Invalid socket API")},
        RefusalCase{"SocketApiLongText", {"-a", "zbuf" + std::string(100, 'z')}, 255, "",
                    Error("Invalid socket API")},
        RefusalCase{"BadSuboption", {"-m", "speed=100"}, 255, "", Error("Bad suboption for -m")},
        RefusalCase{"BadSuboptionAfterGoodOne", {"-m", "dre=tx,mtu=9000"}, 255, "", Error("Bad suboption for -m")},
        RefusalCase{"TransportWithoutValue", {"-m", "transport"}, 255, "",
                    Error("Invalid argument for transport suboption of -m")},
        RefusalCase{"TransportOtherValue", {"-m", "transport=dma"}, 255, "",
                    Error("Invalid argument for transport suboption of -m")},
        RefusalCase{"DreWithoutValue", {"-m", "dre"}, 255, "", Error("Invalid argument for dre suboption of -m")},
        RefusalCase{"DreOtherValue", {"-m", "csum=tx,dre=both"}, 255, "",
                    Error("Invalid argument for dre suboption of -m")},
        RefusalCase{"CsumEmptyValue", {"-m", "csum="}, 255, "",
                    Error("Invalid argument for csum suboption of -m")},
        RefusalCase{"CsumOtherValue", {"-m", "csum=yes"}, 255, "",
                    Error("Invalid argument for csum suboption of -m")},
        RefusalCase{"CoalesceWithoutValue", {"-m", "coalesce"}, 255, "",
                    Error("Invalid argument for coalesce suboption of -m")},
        RefusalCase{"CoalesceThreeParts", {"-m", "coalesce=1:0:1"}, 255, "",
                    Error("Invalid coalesce suboption format")},
        RefusalCase{"NoTarget", {"-M", "1500"}, 255, "", Error("No target given, name it with -T <name>")},
        RefusalCase{"TargetNameTooLong", {"-T", kLongestName + "x"}, 255, "",
                    Error("Target name longer than 29 characters")},
        RefusalCase{"LongestTargetNameKeptWhole", {"-T", kLongestName}, 255, "",
                    Error("Cannot find host " + kLongestName)},
        RefusalCase{"UnknownName", {"-T", kNoHost}, 255, "", Error("Cannot find host " + kNoHost)},
        // Messages begin with the first 29 characters of the program name.
        RefusalCase{"LongProgramNameCut", {"-M", "1499"}, 255, "",
                    "/opt/board-tools/bin/macset-v: ERROR - Invalid mtu\n", "/opt/board-tools/bin/macset-v2.1"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.label); });

/* ---- the command on the wire --------------------------------------------- */

// The fields of a command, as the agent is to read them.
struct Fields {
    uint32_t mask = 0;
    uint32_t settings = 0xFFFFFFFF;
    uint16_t mtu = 0xFFFF, speed = 0xFFFF;
    uint16_t coalesce[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    uint16_t duplex = 0xFFFF, api = 0xFFFF;

    Fields Mask(uint32_t m, uint32_t s) const { Fields f = *this; f.mask = m; f.settings = s; return f; }
    Fields Mtu(uint16_t v) const { Fields f = *this; f.mtu = v; return f; }
    Fields Speed(uint16_t v) const { Fields f = *this; f.speed = v; return f; }
    Fields Coalesce(uint16_t a, uint16_t b, uint16_t c, uint16_t d) const {
        Fields f = *this;
        f.coalesce[0] = a, f.coalesce[1] = b, f.coalesce[2] = c, f.coalesce[3] = d;
        return f;
    }
    Fields Duplex(uint16_t v) const { Fields f = *this; f.duplex = v; return f; }
    Fields Api(uint16_t v) const { Fields f = *this; f.api = v; return f; }
};

// The 136 bytes of the command, most significant byte first.
std::vector<uint8_t> Wire(const Fields &f) {
    std::vector<uint8_t> wire(136, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) wire[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    auto put16 = [&](size_t at, uint16_t v) {
        wire[at] = static_cast<uint8_t>(v >> 8);
        wire[at + 1] = static_cast<uint8_t>(v);
    };
    put32(0, 1);
    put32(4, f.mask);
    put32(8, f.settings);
    put16(12, f.mtu);
    put16(14, f.speed);
    for (int i = 0; i < 4; i++) put16(16 + 2 * i, f.coalesce[i]);
    put16(24, f.duplex);
    put16(26, f.api);
    return wire;
}

struct WireCase {
    const char *label;
    std::vector<std::string> args;
    Fields fields;
};

void PrintTo(const WireCase &c, std::ostream *os) { *os << c.label; }

class MacsetWire : public testing::TestWithParam<WireCase> {};

TEST_P(MacsetWire, CommandAsSent) {
    const WireCase &c = GetParam();
    Agent agent(Script{{{3}}});
    ASSERT_TRUE(agent.ok());
    std::vector<std::string> args = {"-T", agent.address()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunMacset(args);
    agent.Stop();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Target is ready\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(agent.commands().size(), 1u);
    EXPECT_EQ(agent.commands()[0], Wire(c.fields));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacsetWire,
    testing::Values(
        WireCase{"NothingChanged", {}, Fields()},
        WireCase{"Mtu1500", {"-M", "1500"}, Fields().Mtu(1500)},
        // 65535 is the unchanged marker itself and passes unchecked.
        WireCase{"Mtu65535", {"-M", "65535"}, Fields().Mtu(0xFFFF)},
        // 00 64 at offset 14.
        WireCase{"Speed100", {"-s", "100"}, Fields().Speed(100)},
        WireCase{"Speed10HalfDuplex", {"-s", "10", "-d", "0"}, Fields().Speed(10).Duplex(0)},
        WireCase{"DreBothCsumNeither", {"-m", "dre=txrx,csum=no"}, Fields().Mask(0x78, 0x18)},
        // Coalescing alone changes no bit, so settings stay unchanged.
        WireCase{"CoalesceAlone", {"-m", "coalesce=1:0:1:0"}, Fields().Coalesce(1, 0, 1, 0)},
        WireCase{"BothTransports", {"-m", "transport=fifo,transport=sgdma"}, Fields().Mask(0x05, 0x05)},
        WireCase{"ValuesInAnyCase", {"-m", "transport=SGDMA,dre=Rx,csum=TX"}, Fields().Mask(0x7D, 0x34)},
        // Each occurrence adds to the earlier ones; "no" clears both bits.
        WireCase{"SuboptionsAddUp", {"-m", "csum=tx", "-m", "csum=rx,dre=txrx,dre=no"},
                 Fields().Mask(0x78, 0x60)},
        WireCase{"SocketApiBsd", {"-a", "bsd"}, Fields().Api(1)},
        WireCase{"SocketApiZbufUpperCase", {"-a", "ZBUF"}, Fields().Api(2)},
        WireCase{"SocketApiFudp", {"-a", "Fudp"}, Fields().Api(3)},
        WireCase{"Everything",
                 {"-M", "9000", "-s", "1000", "-d", "1", "-a", "bsd", "-m",
                  "transport=sgdma,coalesce=4660:22136:39612:65534"},
                 Fields().Mtu(9000).Speed(1000).Duplex(1).Api(1).Mask(0x05, 0x04)
                     .Coalesce(0x1234, 0x5678, 0x9ABC, 0xFFFE)}),
    [](const testing::TestParamInfo<WireCase> &info) { return std::string(info.param.label); });

/* ---- the conversation with the agent --------------------------------------- */

struct TalkCase {
    const char *label;
    Script script;
    int status;
    std::string out;
    std::string err;
    size_t sends;  // commands the agent gets
    int seconds;   // polls until the end, one a second
};

void PrintTo(const TalkCase &c, std::ostream *os) { *os << c.label; }

class MacsetTalk : public testing::TestWithParam<TalkCase> {};

TEST_P(MacsetTalk, AnswersAndStatus) {
    const TalkCase &c = GetParam();
    Agent agent(c.script);
    ASSERT_TRUE(agent.ok());
    RunResult r = RunMacset({"-T", agent.address(), "-M", "9000", "-s", "1000"});
    agent.Stop();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Every send carries the same bytes, starting 00 00 00 01.
    ASSERT_EQ(agent.commands().size(), c.sends);
    for (const std::vector<uint8_t> &command : agent.commands())
        EXPECT_EQ(command, Wire(Fields().Mtu(9000).Speed(1000)));
    // Generous above: the program and the emulator may start slowly.
    EXPECT_GE(r.ms, c.seconds * 1000 - 300);
    EXPECT_LT(r.ms, c.seconds * 1000 + 15000);
}

// The replies of a, then those of b.
std::vector<Reply> Joined(std::vector<Reply> a, const std::vector<Reply> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::string kResetting = "Target accepted configuration and is resetting mac\n";
const std::string kReady = "Target is ready\n";
const std::string kNoResponse = Error("No response from target");
const std::string kLength = Error("Improper response message length");

INSTANTIATE_TEST_SUITE_P(
    Cases, MacsetTalk,
    testing::Values(
        TalkCase{"ResettingThenReady", {{{2}, {3}}}, 0, kResetting + kReady, "", 1, 2},
        TalkCase{"ReadyAtOnce", {{{3}}}, 0, kReady, "", 1, 1},
        TalkCase{"Unsupported", {{{1}}}, 255, "", Error("Target doesn't support this configuration"), 1, 1},
        TalkCase{"UnknownCode", {{{7}}}, 255, "", Error("Unknown target responce received"), 1, 1},
        TalkCase{"ResettingThenUnexpected", {{{2}, {1}}}, 255, kResetting,
                 Error("Unknown or unexpected target responce received"), 1, 2},
        // After "resetting" no further send: 20 polls, then the end.
        TalkCase{"ResettingThenSilent", {{{2}}}, 255, kResetting, kNoResponse, 1, 21},
        TalkCase{"Silent", {}, 255, "", kNoResponse + kNoResponse + kNoResponse, 2, 8},
        TalkCase{"ShortAnswerThenSecondSend", {{{3, 24}}, {{3}}}, 0, kReady, kLength, 2, 2},
        TalkCase{"LongAnswerThenSecondSend", {{{3, 26}}, {{3}}}, 0, kReady, kLength, 2, 2},
        TalkCase{"WrongLengthTwice", {{{3, 24}}, {{3, 26}}}, 255, "", kLength + kLength + kNoResponse, 2, 2},
        TalkCase{"OnlySecondSendAnswered", {{}, {{3}}}, 0, kReady, kNoResponse, 2, 5},
        // The other host's "ready" is not the answer; the target's own is,
        // in the same poll.
        TalkCase{"OtherHostIsNotTheAnswer", {{{3, 25, From::kOtherAddress}, {1}}}, 255, "",
                 Error("Target doesn't support this configuration"), 1, 1},
        // Strangers' datagrams before the answer, from another host or from
        // another port of the target: the answer is still taken at the
        // first poll.
        TalkCase{"ManyFromOtherHostBeforeTheAnswer", {AfterStrangers(From::kOtherAddress, 200, {3})}, 0, kReady,
                 "", 1, 1},
        TalkCase{"OtherPortOfTheTargetBeforeTheAnswer", {AfterStrangers(From::kOtherPort, 1, {3})}, 0, kReady,
                 "", 1, 1},
        TalkCase{"ManyStrangersBeforeResettingAndBeforeReady",
                 {Joined(AfterStrangers(From::kOtherPort, 200, {2}), AfterStrangers(From::kOtherAddress, 200, {3}))},
                 0, kResetting + kReady, "", 1, 2}),
    [](const testing::TestParamInfo<TalkCase> &info) { return std::string(info.param.label); });

}  // namespace
