// The exported C functions of jov_sievra; only the names of jov_sievra.h leave the library.
#include "jov_sievra.h"
