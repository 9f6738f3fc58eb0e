// macset.h - the host tool that changes the board's Ethernet MAC and driver
// settings: its configuration command, its answer, and the command line.
//
// macset runs on a Linux host and shares no code with the module. It links
// only against the host's C library, so nothing here or in rc_io uses the
// C++ library beyond the language itself.
#ifndef MACSET_MACSET_H
#define MACSET_MACSET_H

#include <stddef.h>
#include <stdint.h>

/* ---- the configuration command and its answer ------------------------- */

// Command type of every command.
constexpr uint32_t CFG_CMD_SET = 1;

// Bits of settings (and of modify_mask). Bit 1 is never used.
constexpr uint32_t CFG_SET_FIFO = 0x01;     // FIFO frame transfer
constexpr uint32_t CFG_SET_SGDMA = 0x04;    // scatter-gather DMA frame transfer
constexpr uint32_t CFG_SET_TX_DRE = 0x08;   // transmit data realignment
constexpr uint32_t CFG_SET_RX_DRE = 0x10;   // receive data realignment
constexpr uint32_t CFG_SET_TX_CSUM = 0x20;  // transmit checksum offload
constexpr uint32_t CFG_SET_RX_CSUM = 0x40;  // receive checksum offload

// What tells the agent to leave a setting as it is.
constexpr uint16_t CFG_UNCHANGED16 = 0xFFFF;
constexpr uint32_t CFG_UNCHANGED32 = 0xFFFFFFFF;

// Values of socket_api: how the benchmark on the board moves its data.
constexpr uint16_t CFG_API_BSD = 1;   // plain sockets
constexpr uint16_t CFG_API_ZBUF = 2;  // zero-copy sockets
constexpr uint16_t CFG_API_FUDP = 3;  // fast UDP library

// Answer codes of the agent.
constexpr int8_t CFG_RSP_UNSUPPORTED = 1;  // the target cannot take this configuration
constexpr int8_t CFG_RSP_RESETTING = 2;    // accepted, the MAC is being reset
constexpr int8_t CFG_RSP_READY = 3;        // the target is ready

// The configuration command, in host byte order. rc_io sends it with every
// field in network byte order; the record itself is never converted.
struct ConfigCommand {
    uint32_t cmd_type;     // always CFG_CMD_SET
    uint32_t modify_mask;  // which bits of settings the agent applies
    uint32_t settings;     // CFG_SET_* bits, or CFG_UNCHANGED32 when modify_mask is 0
    uint16_t mtu;
    uint16_t speed;  // Mbit/s: 10, 100 or 1000
    uint16_t tx_pkt_threshold;
    uint16_t tx_pkt_waitbound;
    uint16_t rx_pkt_threshold;
    uint16_t rx_pkt_waitbound;
    uint16_t duplex;      // 1 full, 0 half
    uint16_t socket_api;  // CFG_API_*
    uint8_t reserved[108];
};
static_assert(sizeof(ConfigCommand) == 136, "the command is 136 bytes on the wire");
static_assert(offsetof(ConfigCommand, cmd_type) == 0, "");
static_assert(offsetof(ConfigCommand, modify_mask) == 4, "");
static_assert(offsetof(ConfigCommand, settings) == 8, "");
static_assert(offsetof(ConfigCommand, mtu) == 12, "");
static_assert(offsetof(ConfigCommand, speed) == 14, "");
static_assert(offsetof(ConfigCommand, tx_pkt_threshold) == 16, "");
static_assert(offsetof(ConfigCommand, tx_pkt_waitbound) == 18, "");
static_assert(offsetof(ConfigCommand, rx_pkt_threshold) == 20, "");
static_assert(offsetof(ConfigCommand, rx_pkt_waitbound) == 22, "");
static_assert(offsetof(ConfigCommand, duplex) == 24, "");
static_assert(offsetof(ConfigCommand, socket_api) == 26, "");
static_assert(offsetof(ConfigCommand, reserved) == 28, "");

// The agent's answer: a signed code, then 24 bytes that are not looked at.
struct ConfigResponse {
    int8_t code;  // CFG_RSP_*
    uint8_t rest[24];
};
static_assert(sizeof(ConfigResponse) == 25, "the answer is 25 bytes on the wire");
static_assert(offsetof(ConfigResponse, code) == 0, "");
static_assert(offsetof(ConfigResponse, rest) == 1, "");

/* ---- program state ---------------------------------------------------- */

// Longest program name and target name that are kept.
constexpr size_t MACSET_NAME_MAX = 29;

extern char Rc_Module[MACSET_NAME_MAX + 1];  // the program name, prefix of every error message
extern char TgtName[MACSET_NAME_MAX + 1];    // the target from -T; empty without -T
extern char *const mopts[];                  // the keywords of -m, ending with a null pointer

// Only this many characters of the -a argument are looked at.
constexpr size_t MACSET_API_MAX = 20;

// What the command line asked for: the command, and the -a text, which is
// checked after the other values.
struct MacsetArgs {
    ConfigCommand cmd;
    bool api_given;
    char api[MACSET_API_MAX + 1];
};

/* ---- the program ------------------------------------------------------ */

// Results of ParseOptions.
constexpr int MACSET_GO_ON = 0;     // go on with the checks
constexpr int MACSET_HELP = 1;      // -? printed the help: end with status 0
constexpr int MACSET_REFUSED = -1;  // a message was printed: end with status 255

// Writes the help text to standard output.
void PrintHelp(void);

// Keeps argv[0] in Rc_Module (cut to MACSET_NAME_MAX characters), starts the
// command with every setting unchanged and parses the options into args and
// TgtName. Stops at the first refusal, after its message. getopt may reorder
// argv and getsubopt writes into the -m arguments.
int ParseOptions(int argc, char **argv, MacsetArgs *args);

// Applies one -m argument (keyword=value pairs separated by ",") to cmd;
// 0, or -1 after the message.
int ParseSubopts(char *subopts, ConfigCommand *cmd);

// Checks MTU, duplex and speed, settles settings, sets socket_api from the
// -a text and checks that a target was given; 0, or -1 after the message.
int CheckCommand(MacsetArgs *args);

// Sends the command to TgtName and follows the agent's answers until the
// target is ready; 0 when it is, -1 otherwise (a message says why).
int SendConfig(const ConfigCommand *cmd);

// The whole program; the exit value (0, or -1 for status 255). --help or
// --version as the first word prints the help text or "macset VERSION" on
// standard output and ends with 0.
int MacsetMain(int argc, char **argv);

#endif
