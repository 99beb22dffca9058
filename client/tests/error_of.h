// The message of the ENavo that a call raises, for tests that compare failure texts:
//   EXPECT_EQ(ErrorOf([&] { ReadBytes(path); }), "read " + path + ": ...");
#pragma once

#include <string>

#include "nvo_base.h"

// The message of the ENavo (or subclass) that F raises; "(no error)" when it returns.
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const ENavo& e) {
    return e.what();
  }
  return "(no error)";
}
