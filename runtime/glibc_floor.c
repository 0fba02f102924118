/* Two C library functions that the statically linked C++ runtime calls, defined here so that a
 * device binary needs no C library newer than the one its start-up code already requires (2.34).
 *
 * The compiler's own libstdc++.a and libgcc_eh.a were built against glibc 2.36 and so refer to
 *   - arc4random (glibc 2.36), from std::random_device, whose object file every program that throws
 *     a standard exception pulls in, and
 *   - _dl_find_object (glibc 2.35), which the unwinder uses to find an object's unwind tables.
 * Linked as plain objects ahead of those archives, the definitions below satisfy both references
 * inside the binary itself, with hidden visibility, so nothing outside sees them and the C library's
 * own versions are never asked for. Both are built from calls that glibc 2.25 and 2.2 already had
 * (getrandom, dl_iterate_phdr, dladdr1); the lookup is the way the unwinder worked before
 * _dl_find_object existed.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/random.h>

#if DLFO_STRUCT_HAS_EH_DBASE
#error "this target's unwinder also needs the data base of each object"
#endif

#define VEL_HIDDEN __attribute__((visibility("hidden")))

VEL_HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  size_t got = 0;
  while (got < sizeof value) {
    ssize_t n = getrandom((char*)&value + got, sizeof value - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno != EINTR) {
      /* Like the C library's own: there is no way to report failure, and no safe value to return. */
      abort();
    }
  }
  return value;
}

struct object_search {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int search_object(struct dl_phdr_info* info, size_t size, void* data) {
  struct object_search* search = data;
  (void)size;
  uintptr_t page = getauxval(AT_PAGESZ);
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  int contains = 0;
  const void* eh_frame = NULL;
  for (size_t i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (ph->p_type == PT_LOAD) {
      uintptr_t end = start + ph->p_memsz;
      /* The loader maps whole pages: the object begins at the page of its first segment. */
      uintptr_t page_start = page ? start & ~(page - 1) : start;
      if (page_start < low) low = page_start;
      if (end > high) high = end;
      if (search->address >= start && search->address < end) contains = 1;
    } else if (ph->p_type == DLFO_EH_SEGMENT_TYPE) {
      eh_frame = (const void*)start;
    }
  }
  if (!contains) return 0;
  search->result->dlfo_flags = 0;
  search->result->dlfo_map_start = (void*)low;
  search->result->dlfo_map_end = (void*)high;
  search->result->dlfo_eh_frame = (void*)eh_frame;
  search->found = 1;
  return 1;
}

VEL_HIDDEN int _dl_find_object(void* address, struct dl_find_object* result) {
  struct object_search search = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(search_object, &search);
  if (!search.found) return -1;
  Dl_info info;
  struct link_map* map = NULL;
  if (dladdr1(address, &info, (void**)&map, RTLD_DL_LINKMAP) == 0) map = NULL;
  result->dlfo_link_map = map;
  return 0;
}
