// os_event: named events that another program (the application) creates and the agent only
// opens and sets. An event stays set until its owner takes it; setting a set event changes
// nothing. Names are given without any namespace prefix ("navo-exit-123"); the platform maps
// them to its own kind of name. A NamedEvent is one open handle: move-only, not for two
// threads at once; separate handles may be used from any thread.
#pragma once

#include <string>

namespace os {

class NamedEvent {
public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Opens the existing event NAME; never creates one. False when it does not exist
  // (IsMissingEvent of the thread's last error) or cannot be opened.
  bool Open(const std::string& name);
  bool IsOpen() const { return handle_ != nullptr; }
  // Sets the event. False (thread's last error set) when that fails.
  bool Set();
  void Close();

private:
  void* handle_ = nullptr;
};

// Whether CODE (a thread's last error after NamedEvent::Open) says the event does not exist.
bool IsMissingEvent(int code);

}  // namespace os
