/* old-kernel: runs a program as if on an older Linux kernel.
 *
 *   old-kernel [--first NUMBER] PROGRAM [ARGUMENT...]
 *
 * Installs a seccomp filter that answers ENOSYS to every system call numbered NUMBER or above,
 * then executes PROGRAM. The filter is inherited by every child and survives exec, so a whole test
 * run can be put under it. The default NUMBER is the first call that Linux 4.9 lacked (statx, 4.11),
 * so pidfd, clone3, close_range, openat2, faccessat2, io_uring, rseq and later calls all fail the way
 * an old kernel fails them, and code must fall back as the C library does. Calls of any other ABI
 * (x32, 32-bit) are answered ENOSYS too.
 *
 * Exit status: PROGRAM's, 125 when the filter cannot be installed, 126/127 when PROGRAM cannot be
 * executed / found.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#define FIRST_MISSING_CALL 332 /* statx */
#define X32_BIT 0x40000000u
#else
#error "old-kernel knows the system call numbers of x86_64 only"
#endif

static int install_filter(unsigned first) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, X32_BIT, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof code / sizeof code[0], code};
  /* A privileged caller may install a filter as it is; anyone else must first give up gaining
     privileges through exec, which the kernel demands. Root keeps its environment unchanged. */
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) return 0;
  if (errno != EACCES) return -1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

static void usage(void) {
  fprintf(stderr, "usage: old-kernel [--first NUMBER] PROGRAM [ARGUMENT...]\n");
  exit(125);
}

int main(int argc, char** argv) {
  unsigned first = FIRST_MISSING_CALL;
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--first") == 0) {
    if (arg + 1 >= argc) usage();
    char* end = NULL;
    errno = 0;
    unsigned long value = strtoul(argv[arg + 1], &end, 10);
    if (errno != 0 || end == argv[arg + 1] || *end != '\0' || value == 0 || value >= X32_BIT) usage();
    first = (unsigned)value;
    arg += 2;
  }
  if (arg < argc && strcmp(argv[arg], "--") == 0) arg++;
  if (arg >= argc) usage();
  if (install_filter(first) != 0) {
    fprintf(stderr, "old-kernel: cannot install the system call filter: %s\n", strerror(errno));
    return 125;
  }
  execvp(argv[arg], argv + arg);
  int error = errno;
  fprintf(stderr, "old-kernel: %s: %s\n", argv[arg], strerror(error));
  return error == ENOENT ? 127 : 126;
}
