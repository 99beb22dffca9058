/*
 * Tests os::NamedEvent against POSIX named semaphores: each test plays the owner and creates the
 * semaphore itself, and NamedEvent only opens an existing one by name and posts to it. The tests
 * check that missing or malformed names fail without creating anything, how often Set posts, and
 * that moving or closing a handle carries or ends its use of the semaphore.
 */
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "os/os_error.h"
#include "os/os_event.h"

namespace {

// A semaphore created the way the application creates its events, removed at the end.
struct OwnedSemaphore {
  std::string name;
  sem_t* sem;
  OwnedSemaphore(const std::string& n, unsigned value) : name(n) {
    // A leftover semaphore of that name is removed first, so that O_EXCL creates a fresh one with
    // the wanted value instead of failing.
    sem_unlink(("/" + name).c_str());
    sem = sem_open(("/" + name).c_str(), O_CREAT | O_EXCL, 0600, value);
  }
  ~OwnedSemaphore() {
    // sem is SEM_FAILED when creation failed; the name is unlinked either way.
    if (sem != SEM_FAILED) sem_close(sem);
    sem_unlink(("/" + name).c_str());
  }
  int Value() const {
    int v = -1;
    sem_getvalue(sem, &v);
    return v;
  }
};

// The pid in the name keeps test processes running at once from sharing a semaphore.
std::string Name(const char* what) { return std::string("navo-evtest-") + what + "-" + std::to_string(getpid()); }

TEST(NamedEvent, MissingEventIsNotCreated) {
  std::string name = Name("missing");
  sem_unlink(("/" + name).c_str());
  os::NamedEvent e;
  EXPECT_FALSE(e.Open(name));
  EXPECT_TRUE(os::IsMissingEvent(os::LastErrorCode()));
  EXPECT_FALSE(e.IsOpen());
  EXPECT_FALSE(e.Set());
  sem_t* s = sem_open(("/" + name).c_str(), 0);
  EXPECT_EQ(s, SEM_FAILED) << "opening must not create the event";
  if (s != SEM_FAILED) {
    sem_close(s);
    sem_unlink(("/" + name).c_str());
  }
}

TEST(NamedEvent, NamesThatAreNotOneNameAreRefused) {
  // An empty name, one with an inner slash and one with its own leading slash must fail, and not
  // as a missing event.
  for (const char* bad : {"", "a/b", "/navo-exit-1"}) {
    os::NamedEvent e;
    EXPECT_FALSE(e.Open(bad)) << bad;
    EXPECT_FALSE(os::IsMissingEvent(os::LastErrorCode())) << bad;
  }
}

// Setting posts only while the value is 0: a set event set again stays set once.
TEST(NamedEvent, SetPostsOnlyWhileTheValueIsZero) {
  struct Case {
    unsigned initial;
    int sets;
    int expected;
  } cases[] = {{0, 1, 1}, {0, 3, 1}, {1, 1, 1}, {2, 1, 2}, {0, 0, 0}};
  for (const Case& c : cases) {
    OwnedSemaphore owner(Name("set"), c.initial);
    ASSERT_NE(owner.sem, SEM_FAILED);
    os::NamedEvent e;
    ASSERT_TRUE(e.Open(owner.name));
    for (int i = 0; i < c.sets; ++i) EXPECT_TRUE(e.Set());
    EXPECT_EQ(owner.Value(), c.expected) << "initial " << c.initial << ", sets " << c.sets;
  }
}

TEST(NamedEvent, SetAgainAfterTheOwnerTookIt) {
  OwnedSemaphore owner(Name("again"), 0);
  ASSERT_NE(owner.sem, SEM_FAILED);
  os::NamedEvent e;
  ASSERT_TRUE(e.Open(owner.name));
  ASSERT_TRUE(e.Set());
  // The owner's take brings the value back to 0, so the next Set must post again.
  ASSERT_EQ(sem_trywait(owner.sem), 0);
  EXPECT_EQ(owner.Value(), 0);
  ASSERT_TRUE(e.Set());
  EXPECT_EQ(owner.Value(), 1);
}

TEST(NamedEvent, MovedHandleKeepsTheEventAndCloseEndsIt) {
  OwnedSemaphore owner(Name("move"), 0);
  ASSERT_NE(owner.sem, SEM_FAILED);
  os::NamedEvent a;
  ASSERT_TRUE(a.Open(owner.name));
  os::NamedEvent b = std::move(a);
  EXPECT_FALSE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  EXPECT_TRUE(b.Set());
  EXPECT_EQ(owner.Value(), 1);
  b.Close();
  EXPECT_FALSE(b.IsOpen());
  EXPECT_FALSE(b.Set());
  // The owner's removal does not disturb a handle still open elsewhere.
  os::NamedEvent c;
  ASSERT_TRUE(c.Open(owner.name));
  // Unlinking removes only the name; the semaphore lives on while owner and c hold it open, so c's
  // Set still reaches owner.sem.
  sem_unlink(("/" + owner.name).c_str());
  // Takes b's earlier post so that c's Set starts from 0.
  EXPECT_TRUE(sem_trywait(owner.sem) == 0);
  EXPECT_TRUE(c.Set());
  EXPECT_EQ(owner.Value(), 1);
}

}  // namespace
