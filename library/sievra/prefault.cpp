#include "sievra/prefault.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sievra {

void prefault_for_write([[maybe_unused]] void* data, [[maybe_unused]] size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (size < kPrefaultMinBytes) return;
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  if (page == 0 || (page & (page - 1)) != 0) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end <= begin) return;
#if defined(MADV_HUGEPAGE)
  // Whole huge pages inside the range are mapped as such where the system allows it: one
  // mapping where there would be hundreds, each costly on a virtual machine. The range
  // is the caller's own memory, so no byte outside it is touched.
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t huge_begin = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t huge_end = end & ~(kHuge - 1);
  if (huge_end > huge_begin)
    madvise(reinterpret_cast<void*>(huge_begin), huge_end - huge_begin, MADV_HUGEPAGE);
#endif
  // Kernels before 5.14 refuse the advice (EINVAL): the pages then fault as usual.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace sievra
