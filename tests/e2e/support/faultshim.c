// Fault injection for whole-binary scenarios, preloaded (LD_PRELOAD) into vesk.
// Both faults are driven by the environment, so one build serves every script:
//
//   VESK_FAULT_KILL_AT_SYNC=N  the process sends itself SIGKILL at its N-th
//       fsync/fdatasync/msync, before the call runs. Every commit of SQLite,
//       LMDB and our atomic file writes syncs first, so N walks the kill point
//       through the commits one by one, without timing.
//   VESK_FAULT_SYNC_COUNT=FILE  at a normal exit, the number of those syncs is
//       written to FILE, so a script can place its kill points.
//   VESK_FAULT_ENOSPC_DIR=DIR  writes, syncs and allocations on regular files
//       below DIR fail with ENOSPC, as on a full file system.
//   VESK_FAULT_ENOSPC_CTL=FILE  the same, but FILE is read at each call and
//       holds a path prefix (e.g. "/x/id/" for a folder, "/x/id/.journal-" for
//       some file names, resolved paths); a missing or empty FILE means room.
//       A script fills and frees the disk of a process that keeps running.
//   VESK_FAULT_PAUSE_INBOX=DIR  the first rename of a poll's answer (a file
//       named ".inbox-...") into the inbox stops before it runs: the thread
//       creates DIR/paused and waits until DIR/go exists. A script lets the
//       rest of the process run into that moment, then lets the rename go.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static long kill_at;
static atomic_long syncs;
static char full_dir[4096];
static size_t full_len;

__attribute__((constructor)) static void faultshim_init(void) {
  const char* k = getenv("VESK_FAULT_KILL_AT_SYNC");
  if (k && *k) kill_at = strtol(k, NULL, 10);
  const char* d = getenv("VESK_FAULT_ENOSPC_DIR");
  if (d && *d) {
    // Compare against the resolved path, as /proc/self/fd reports it.
    if (!realpath(d, full_dir)) snprintf(full_dir, sizeof full_dir, "%s", d);
    full_len = strlen(full_dir);
    while (full_len > 1 && full_dir[full_len - 1] == '/') full_dir[--full_len] = '\0';
  }
}

__attribute__((destructor)) static void faultshim_fini(void) {
  const char* f = getenv("VESK_FAULT_SYNC_COUNT");
  if (!f || !*f) return;
  FILE* out = fopen(f, "w");
  if (!out) return;
  fprintf(out, "%ld\n", atomic_load(&syncs));
  fclose(out);
}

static void* next_fn(const char* name) { return dlsym(RTLD_NEXT, name); }

static void count_sync(void) {
  if (atomic_fetch_add(&syncs, 1) + 1 == kill_at) raise(SIGKILL);
}

// The prefix the control file names now, into buf; its length, 0 for none.
static size_t control_prefix(char* buf, size_t size) {
  const char* f = getenv("VESK_FAULT_ENOSPC_CTL");
  if (!f || !*f) return 0;
  int cfd = open(f, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return 0;
  ssize_t n = read(cfd, buf, size - 1);
  close(cfd);
  if (n <= 0) return 0;
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
  buf[n] = '\0';
  return (size_t)n;
}

// True when fd is a regular file below the full folder, or under the
// control file's prefix.
static int on_full_disk(int fd) {
  char prefix[4096];
  size_t prefix_len = full_len == 0 ? control_prefix(prefix, sizeof prefix) : 0;
  if (full_len == 0 && prefix_len == 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  if (prefix_len > 0) return strncmp(path, prefix, prefix_len) == 0;
  return strncmp(path, full_dir, full_len) == 0 && path[full_len] == '/';
}

#define NO_SPACE(fd)        \
  do {                      \
    if (on_full_disk(fd)) { \
      errno = ENOSPC;       \
      return -1;            \
    }                       \
  } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
  NO_SPACE(fd);
  return ((ssize_t(*)(int, const void*, size_t))next_fn("write"))(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  NO_SPACE(fd);
  return ((ssize_t(*)(int, const void*, size_t, off_t))next_fn("pwrite"))(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  NO_SPACE(fd);
  return ((ssize_t(*)(int, const void*, size_t, off64_t))next_fn("pwrite64"))(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt) {
  NO_SPACE(fd);
  return ((ssize_t(*)(int, const struct iovec*, int))next_fn("writev"))(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
  NO_SPACE(fd);
  return ((ssize_t(*)(int, const struct iovec*, int, off_t))next_fn("pwritev"))(fd, iov, cnt, off);
}

int fallocate(int fd, int mode, off_t off, off_t len) {
  NO_SPACE(fd);
  return ((int (*)(int, int, off_t, off_t))next_fn("fallocate"))(fd, mode, off, len);
}

int posix_fallocate(int fd, off_t off, off_t len) {
  if (on_full_disk(fd)) return ENOSPC;
  return ((int (*)(int, off_t, off_t))next_fn("posix_fallocate"))(fd, off, len);
}

int fsync(int fd) {
  count_sync();
  NO_SPACE(fd);
  return ((int (*)(int))next_fn("fsync"))(fd);
}

int fdatasync(int fd) {
  count_sync();
  NO_SPACE(fd);
  return ((int (*)(int))next_fn("fdatasync"))(fd);
}

int msync(void* addr, size_t len, int flags) {
  count_sync();
  return ((int (*)(void*, size_t, int))next_fn("msync"))(addr, len, flags);
}

// The pause of VESK_FAULT_PAUSE_INBOX, taken once per process.
static atomic_int inbox_paused;

static void pause_inbox_rename(const char* from, const char* to) {
  const char* dir = getenv("VESK_FAULT_PAUSE_INBOX");
  if (!dir || !*dir || !strstr(to, "/inbox/")) return;
  const char* base = strrchr(from, '/');
  if (strncmp(base ? base + 1 : from, ".inbox-", 7) != 0) return;
  if (atomic_exchange(&inbox_paused, 1)) return;
  char paused[4096], go[4096];
  snprintf(paused, sizeof paused, "%s/paused", dir);
  snprintf(go, sizeof go, "%s/go", dir);
  int fd = open(paused, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  struct timespec step = {0, 10 * 1000 * 1000};
  while (access(go, F_OK) != 0) nanosleep(&step, NULL);
}

int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  pause_inbox_rename(from, to);
  return ((int (*)(int, const char*, int, const char*, unsigned int))next_fn("renameat2"))(olddir, from, newdir, to,
                                                                                         flags);
}

int rename(const char* from, const char* to) {
  pause_inbox_rename(from, to);
  return ((int (*)(const char*, const char*))next_fn("rename"))(from, to);
}
