// navo-child-report FILE ARGS...: writes what a started program received to FILE:
// line 1 the working folder, line 2 "leader" when it leads its own session, line 3 its open
// descriptors as "fd:target" separated by spaces, then each argument followed by a NUL byte.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cwd = std::string(getcwd(nullptr, 0));
  std::string fds;
  DIR* d = opendir("/proc/self/fd");
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[4096] = "";
    ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = 0;
    fds += std::string(e->d_name) + ":" + target + " ";
  }
  closedir(d);
  std::ofstream out(argv[1], std::ios::binary);
  out << cwd << "\n" << (getsid(0) == getpid() ? "leader" : "member") << "\n" << fds << "\n";
  for (int i = 2; i < argc; ++i) out << argv[i] << '\0';
  return 0;
}
