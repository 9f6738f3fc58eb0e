// rc_io.h - macset's command channel: one non-blocking IPv4 UDP socket on a
// port the host chooses, connected to UDP port 12300 of the target: commands
// go there, and answers are taken from there only, collected by polling once
// a second.
//
// Call order: Rc_IoSetup, Rc_IoSendCmd, Rc_IoRecvResp (as often as needed,
// sends between them allowed), Rc_IoCleanup. Every failure prints its message
// on standard error and returns a negative code.
#ifndef MACSET_RC_IO_H
#define MACSET_RC_IO_H

#include <stdint.h>

#include "macset.h"

// The agent's port on the target.
constexpr uint16_t RC_IO_AGENT_PORT = 12300;

// Results of the operations.
constexpr int RC_IO_OK = 0;
constexpr int RC_IO_SETUP_FAILED = -2;  // set-up or send failure
constexpr int RC_IO_BAD_LENGTH = -4;    // a datagram from the target of another length
constexpr int RC_IO_NO_ANSWER = -5;     // the polls passed without an answer

// Opens the socket, fills TgtAddr from name, a dotted-decimal IPv4 address
// (taken as it is) or a host name (looked up), and connects the socket to
// it. 0, or -2.
int Rc_IoSetup(const char *name);

// Sends cmd to the target in network byte order; cmd is not changed, so a
// second call sends the same bytes. 0, or -2.
int Rc_IoSendCmd(const ConfigCommand *cmd);

// Waits for an answer from the agent's address and port: up to polls times,
// sleeps a second and reads the datagrams waiting until one is the agent's.
// 0 with the answer in buf (sizeof(ConfigResponse) bytes); -4 on a datagram
// of the agent's of another length; -5 when the polls passed without one.
// Nobody else's datagrams are taken, nor do they use up a poll.
int Rc_IoRecvResp(char *buf, int polls);

// Closes the socket, if there is one.
void Rc_IoCleanup(void);

// The wire form of cmd: every field in network byte order, reserved zero.
void Rc_IoFormCmd(const ConfigCommand *cmd, unsigned char wire[sizeof(ConfigCommand)]);

#endif
