// A hub stand-in for end-to-end tests: a throwaway CA (scripts/make-test-ca), then
// hub/navo-server.mjs on 127.0.0.1 with a free port, HTTPS and --test-controls. While it
// runs, SSL_CERT_FILE names the CA, so the agent trusts the stand-in and nothing else.
//
//   HubServer hub;                       // or HubServer hub({"--home", dir});
//   HttpRequest("GET", hub.Url("/test/answer?body=hi"), ...);
//
// Needs NAVO_SOURCE_DIR (ctest sets it) and node on the PATH. Throws std::runtime_error
// when the stand-in cannot be started. One object per test suite is the usual use.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_dir.h"

extern char** environ;

class HubServer {
public:
  explicit HubServer(std::vector<std::string> extra_args = {}) {
    const char* src = std::getenv("NAVO_SOURCE_DIR");
    if (src == nullptr) throw std::runtime_error("NAVO_SOURCE_DIR is not set");
    source_ = src;
    Shell("'" + source_ + "/scripts/make-test-ca' '" + ca_dir() + "'");
    setenv("SSL_CERT_FILE", (ca_dir() + "/ca.pem").c_str(), 1);
    // A proxy set for the machine must not stand between the tests and loopback.
    setenv("no_proxy", "127.0.0.1,localhost,::1", 1);

    std::vector<std::string> args = {"node", source_ + "/hub/navo-server.mjs", "--port", "0",
                                     "--cert", ca_dir() + "/server.pem", "--key",
                                     ca_dir() + "/server-key.pem", "--test-controls"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    Start(args);
    args_ = args;
  }

  ~HubServer() { Stop(); }
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" followed by PATH.
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Holds ca.pem, ca-key.pem, server.pem and server-key.pem.
  std::string ca_dir() const { return dir_ / "ca"; }

  // Stops the stand-in (SIGTERM) and waits for it; the port is free afterwards.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
  }

  // Stops the stand-in and starts it again on the same port with the same certificate and
  // options, as a restarted hub (its state survives only with --home).
  void Restart() {
    Stop();
    std::vector<std::string> args = args_;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--port") args[i + 1] = std::to_string(port_);
    Start(args);
  }

  // Runs a shell command; throws when it fails.
  static void Shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

private:
  void Start(const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    // The first line names the port: "listening on https://127.0.0.1:PORT".
    std::string line;
    pollfd pfd{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 15000) > 0) {
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    // Kept open while it runs: a stand-in writing to a closed pipe would end.
    out_fd_ = out[0];
    const std::string prefix = "listening on https://127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      Stop();
      throw std::runtime_error("the hub stand-in did not start: " + line);
    }
    port_ = std::atoi(line.c_str() + prefix.size());
  }

  TestDir dir_;
  std::string source_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
};
