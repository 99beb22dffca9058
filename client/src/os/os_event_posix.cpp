// Named events as POSIX named semaphores "/NAME". The application creates them; a posted
// semaphore is a set event, so the agent posts only while the value is 0 and an event set
// twice before the application takes it still counts once.
#include "os/os_event.h"

#include <cerrno>
#include <fcntl.h>
#include <semaphore.h>

#include <utility>

#include "os/os_error.h"

namespace os {

NamedEvent::~NamedEvent() { Close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool NamedEvent::Open(const std::string& name) {
  Close();
  // Only the plain names the agent makes itself: no slash, which would not be one name.
  if (name.empty() || name.find('/') != std::string::npos) {
    SetLastErrorCode(EINVAL);
    return false;
  }
  sem_t* s = ::sem_open(("/" + name).c_str(), 0);
  if (s == SEM_FAILED) return Fail();
  handle_ = s;
  return true;
}

bool NamedEvent::Set() {
  if (handle_ == nullptr) {
    SetLastErrorCode(EBADF);
    return false;
  }
  sem_t* s = static_cast<sem_t*>(handle_);
  int value = 0;
  if (::sem_getvalue(s, &value) != 0) return Fail();
  if (value > 0) return true;
  if (::sem_post(s) != 0) return Fail();
  return true;
}

void NamedEvent::Close() {
  if (handle_ != nullptr) ::sem_close(static_cast<sem_t*>(std::exchange(handle_, nullptr)));
}

bool IsMissingEvent(int code) { return code == ENOENT; }

}  // namespace os
