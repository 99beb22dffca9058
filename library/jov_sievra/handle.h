// The object a host holds between calls: the engine built from one resource directory
// and the generic hiding selectors, computed once. Nothing in it changes after creation
// except the engine's regular-expression cache, so one thread at a time per handle.
#pragma once

#include "sievra/engine.h"
#include "sievra/page_scripts.h"

struct Handle {
  sievra::Engine engine;
  sievra::GenericSelectors generic_selectors;
};
