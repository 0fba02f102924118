/* Tries a few system calls with arguments that no kernel accepts and prints, one line each, the
 * call's name and the errno it got: ENOSYS shows a call the kernel does not have, any other error
 * one that it has and refused. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void) {
  struct {
    const char* name;
    long number;
    long a, b, c;
  } calls[] = {
      {"pkey_free", 331, -1, 0, 0},        /* Linux 4.9: the last call an old kernel has */
      {"statx", 332, -1, 0, 0},            /* 4.11 */
      {"rseq", 334, 0, 1, 0},              /* 4.18 */
      {"pidfd_open", 434, -1, -1, 0},      /* 5.3 */
      {"clone3", 435, 0, 0, 0},            /* 5.3 */
      {"close_range", 436, 10, 5, 0},      /* 5.9 */
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++) {
    errno = 0;
    long rc = syscall(calls[i].number, calls[i].a, calls[i].b, calls[i].c);
    printf("%s %s\n", calls[i].name, rc == -1 ? strerrorname_np(errno) : "ok");
  }
  return 0;
}
