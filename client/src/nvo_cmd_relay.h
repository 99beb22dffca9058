// nvo_cmd_relay: the application's end-to-end sealed messages through the hub's relay.
// "relay" stays running: every message received on its topics becomes an event line, and
// every {"topic", "text"} line the application writes to its standard input is sent;
// "send" sends one message and ends; "clients" prints the copies the hub knows.
//
// "relay" runs its poll loop on the main thread, the input reader on a second thread and,
// with "--pid", a parent watcher on a third; all write through EmitLine. The records the
// input thread reads are written once before it starts.
#pragma once

void CmdRelay();
void CmdSend();
void CmdClients();
