/*
 * The runtime at the head of the ORMI AppImage.
 *
 * The file is this ELF program followed by a squashfs image of the AppDir. The
 * image starts where the ELF file ends (the larger of the end of the section
 * header table and the end of the last segment); bytes 8..10 of the ELF
 * identification carry the type-2 AppImage mark "AI\x02", written by
 * build-appimage.sh after linking.
 *
 * Normal run: when /dev/fuse can be used, the image is served read-only over
 * FUSE at a private temporary mount point by this process, AppRun is started
 * from there in a child, and the mount is removed once that child has ended;
 * the runtime ends with the child's status. Without FUSE (or with
 * APPIMAGE_EXTRACT_AND_RUN=1 / --appimage-extract-and-run) the image is
 * extracted once into $XDG_CACHE_HOME/ormi-appimage/<identity of the file>
 * and AppRun is executed from there in place of this process.
 *
 * Each start (in either mode) keeps that cache small: of the extracted copies
 * there, only the copy of this file and copies that a running process uses
 * (its executable lies in the copy, or it interprets the copy's AppRun)
 * stay; an update would otherwise leave a whole copy behind each time. A lock
 * on the cache directory serializes this with other starts until AppRun runs.
 *
 * AppRun gets APPIMAGE (the absolute path of this file), APPDIR (where the
 * image is visible), ARGV0 (argv[0] as given) and OWD (the working directory
 * at start).
 *
 * Options, as the first argument only:
 *   --appimage-extract [PATTERN]  extract (the entries matching PATTERN) to ./squashfs-root
 *   --appimage-extract-and-run    extract into the cache and run from there
 *   --appimage-offset             print the offset of the image
 *   --appimage-integrate          add ORMI to the launcher and make it the ormi:// handler
 *   --appimage-unintegrate        remove what --appimage-integrate wrote
 *   --appimage-help               print this list
 * (integration.c: the desktop entry, the icons, the MIME default.)
 *
 * The squashfs reading and the FUSE operations come from libsquashfuse; the
 * FUSE session from libfuse3. Both are linked statically.
 */
#define _GNU_SOURCE
#include <squashfuse/ll.h>

#include "integration.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <dirent.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Sections that AppImage tools look for: update information and a signature slot. */
__attribute__((section(".upd_info"), used)) static const char update_info[1024] = {0};
__attribute__((section(".sha256_sig"), used)) static const char signature_slot[1024] = {0};

#define PROGRAM "ormi-appimage"

static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs(PROGRAM ": ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

/* ---- The file itself ---------------------------------------------------- */

struct image {
  char path[PATH_MAX]; /* absolute, symlinks resolved */
  int fd;
  off_t offset; /* of the squashfs image */
  struct stat st;
};

static int read_at(int fd, void *buf, size_t len, off_t at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, (char *)buf + done, len - done, at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

/* The size of the ELF file at the start of fd: where the appended image begins. */
static off_t elf_size(int fd) {
  Elf64_Ehdr eh;
  if (read_at(fd, &eh, sizeof eh, 0) != 0) return -1;
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return -1;
  off_t end = (off_t)(eh.e_shoff + (Elf64_Off)eh.e_shnum * eh.e_shentsize);
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    if (read_at(fd, &ph, sizeof ph, (off_t)(eh.e_phoff + (Elf64_Off)i * eh.e_phentsize)) != 0) return -1;
    if ((off_t)(ph.p_offset + ph.p_filesz) > end) end = (off_t)(ph.p_offset + ph.p_filesz);
  }
  return end;
}

static int open_image(struct image *img) {
  ssize_t n = readlink("/proc/self/exe", img->path, sizeof img->path - 1);
  if (n <= 0) {
    say("cannot find this program's own file: %s", strerror(errno));
    return -1;
  }
  img->path[n] = '\0';
  img->fd = open(img->path, O_RDONLY | O_CLOEXEC);
  if (img->fd < 0 || fstat(img->fd, &img->st) != 0) {
    say("cannot open %s: %s", img->path, strerror(errno));
    return -1;
  }
  img->offset = elf_size(img->fd);
  uint32_t magic = 0;
  if (img->offset <= 0 || read_at(img->fd, &magic, sizeof magic, img->offset) != 0 || le32toh(magic) != SQUASHFS_MAGIC) {
    say("%s carries no squashfs image after its ELF part", img->path);
    return -1;
  }
  return 0;
}

/* ---- Environment and AppRun --------------------------------------------- */

static void set_environment(const struct image *img, const char *appdir, const char *argv0) {
  char cwd[PATH_MAX];
  setenv("APPIMAGE", img->path, 1);
  setenv("APPDIR", appdir, 1);
  setenv("ARGV0", argv0, 1);
  if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);
}

/* Replaces this process with <appdir>/AppRun and the given arguments. */
static void exec_apprun(const char *appdir, int argc, char **args) {
  char apprun[PATH_MAX + 8];
  snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);
  char **argv = calloc((size_t)argc + 2, sizeof *argv);
  if (!argv) _exit(127);
  argv[0] = apprun;
  for (int i = 0; i < argc; ++i) argv[i + 1] = args[i];
  execv(apprun, argv);
  say("cannot run %s: %s", apprun, strerror(errno));
  _exit(127);
}

/* ---- Extraction --------------------------------------------------------- */

struct dir_mode {
  char *path;
  mode_t mode;
  time_t mtime;
};

struct extraction {
  sqfs fs;
  const char *dest;      /* existing directory */
  const char *pattern;   /* or NULL for everything */
  int verbose;           /* print each extracted path */
  struct dir_mode *dirs; /* modes applied after the contents are in place */
  size_t ndirs, capdirs;
};

static int join(char *out, size_t size, const char *a, const char *b) {
  int n = snprintf(out, size, "%s/%s", a, b);
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* mkdir -p for the directories above path (path relative to dest). */
static int make_parents(const char *dest, const char *path) {
  char buf[PATH_MAX];
  if (join(buf, sizeof buf, dest, path) != 0) return -1;
  size_t skip = strlen(dest) + 1;
  for (char *p = buf + skip; (p = strchr(p, '/')); ++p) {
    *p = '\0';
    if (mkdir(buf, 0755) != 0 && errno != EEXIST) return -1;
    *p = '/';
  }
  return 0;
}

static int remember_dir(struct extraction *x, const char *path, mode_t mode, time_t mtime) {
  if (x->ndirs == x->capdirs) {
    size_t cap = x->capdirs ? x->capdirs * 2 : 64;
    struct dir_mode *d = realloc(x->dirs, cap * sizeof *d);
    if (!d) return -1;
    x->dirs = d;
    x->capdirs = cap;
  }
  x->dirs[x->ndirs].path = strdup(path);
  x->dirs[x->ndirs].mode = mode;
  x->dirs[x->ndirs].mtime = mtime;
  return x->dirs[x->ndirs++].path ? 0 : -1;
}

static void set_mtime(const char *path, time_t mtime) {
  struct timespec times[2] = {{.tv_sec = mtime}, {.tv_sec = mtime}};
  utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

static int extract_file(struct extraction *x, sqfs_inode *inode, const char *target, mode_t perms) {
  unlink(target);
  int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms & 0777);
  if (fd < 0) return -1;
  static char buf[1 << 17];
  sqfs_off_t pos = 0, total = (sqfs_off_t)inode->xtra.reg.file_size;
  while (pos < total) {
    sqfs_off_t len = total - pos < (sqfs_off_t)sizeof buf ? total - pos : (sqfs_off_t)sizeof buf;
    if (sqfs_read_range(&x->fs, inode, pos, &len, buf) != SQFS_OK || len <= 0) {
      errno = EIO;
      close(fd);
      return -1;
    }
    for (sqfs_off_t w = 0; w < len;) {
      ssize_t n = write(fd, buf + w, (size_t)(len - w));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
      }
      w += n;
    }
    pos += len;
  }
  /* The creation mode was filtered through the umask; the image's bits are wanted. */
  if (fchmod(fd, perms & 0777) != 0 || close(fd) != 0) return -1;
  return 0;
}

static int extract_entry(struct extraction *x, const char *path, sqfs_inode_id id) {
  sqfs_inode inode;
  if (sqfs_inode_get(&x->fs, &inode, id) != SQFS_OK) {
    errno = EIO;
    return -1;
  }
  char target[PATH_MAX];
  if (join(target, sizeof target, x->dest, path) != 0 || make_parents(x->dest, path) != 0) return -1;
  const mode_t perms = inode.base.mode & 07777;
  const time_t mtime = (time_t)inode.base.mtime;
  switch (sqfs_mode(inode.base.inode_type) & S_IFMT) {
    case S_IFDIR: {
      struct stat st;
      if (mkdir(target, 0700) != 0 && (errno != EEXIST || lstat(target, &st) != 0 || !S_ISDIR(st.st_mode))) return -1;
      if (remember_dir(x, target, perms & 0777, mtime) != 0) return -1;
      break;
    }
    case S_IFREG:
      if (extract_file(x, &inode, target, perms) != 0) return -1;
      set_mtime(target, mtime);
      break;
    case S_IFLNK: {
      char link[PATH_MAX];
      size_t size = sizeof link;
      if (sqfs_readlink(&x->fs, &inode, link, &size) != SQFS_OK) {
        errno = EIO;
        return -1;
      }
      unlink(target);
      if (symlink(link, target) != 0) return -1;
      set_mtime(target, mtime);
      break;
    }
    default: /* devices, fifos and sockets have no place in an AppDir */
      return 0;
  }
  if (x->verbose) printf("squashfs-root/%s\n", path);
  return 0;
}

/* Extracts the image (or the entries matching x->pattern) into x->dest. */
static int extract(struct extraction *x, const struct image *img) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", img->fd);
  if (sqfs_open_image(&x->fs, self, (size_t)img->offset) != SQFS_OK) return -1;
  fcntl(x->fs.fd, F_SETFD, FD_CLOEXEC);
  sqfs_traverse trv;
  sqfs_err err = SQFS_OK;
  int rc = 0;
  if (sqfs_traverse_open(&trv, &x->fs, sqfs_inode_root(&x->fs)) != SQFS_OK) {
    sqfs_destroy(&x->fs);
    say("cannot read the image's root directory");
    return -1;
  }
  while (rc == 0 && sqfs_traverse_next(&trv, &err)) {
    if (trv.dir_end) continue;
    const char *path = trv.path;
    if (x->pattern && fnmatch(x->pattern, path, 0) != 0) continue;
    if (extract_entry(x, path, trv.entry.inode) != 0) {
      say("cannot extract %s: %s", path, strerror(errno));
      rc = -1;
    }
  }
  if (rc == 0 && err != SQFS_OK) {
    say("the image is damaged");
    rc = -1;
  }
  sqfs_traverse_close(&trv);
  /* Deepest directories first, so that a read-only directory is finished last. */
  for (size_t i = x->ndirs; i-- > 0;) {
    chmod(x->dirs[i].path, x->dirs[i].mode);
    set_mtime(x->dirs[i].path, x->dirs[i].mtime);
    free(x->dirs[i].path);
  }
  free(x->dirs);
  sqfs_destroy(&x->fs);
  return rc;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st, (void)ftw;
  if (type == FTW_DP) return rmdir(path);
  return unlink(path);
}

static void remove_tree(const char *path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

static int mkdir_private(const char *path) {
  struct stat st;
  if (mkdir(path, 0700) == 0) return 0;
  return (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
}

/* A short name for this exact file: device, inode, size and modification time. */
static unsigned long long file_identity(const struct stat *st) {
  unsigned long long fields[] = {(unsigned long long)st->st_dev, (unsigned long long)st->st_ino,
                                 (unsigned long long)st->st_size, (unsigned long long)st->st_mtim.tv_sec,
                                 (unsigned long long)st->st_mtim.tv_nsec};
  unsigned long long h = 1469598103934665603ULL; /* FNV-1a, 64 bit */
  for (size_t f = 0; f < sizeof fields / sizeof fields[0]; ++f) {
    for (int b = 0; b < 8; ++b) {
      h ^= (fields[f] >> (8 * b)) & 0xff;
      h *= 1099511628211ULL;
    }
  }
  return h;
}

/* $XDG_CACHE_HOME/ormi-appimage (else ~/.cache/ormi-appimage), made when `create` is set. */
static int cache_root(char *root, size_t size, int create) {
  const char *cache = getenv("XDG_CACHE_HOME");
  const char *home = getenv("HOME");
  int n;
  if (cache && cache[0] == '/') {
    if (create) mkdir_private(cache);
    n = snprintf(root, size, "%s/" PROGRAM, cache);
  } else if (home && home[0] == '/') {
    n = snprintf(root, size, "%s/.cache", home);
    if (create && n > 0 && (size_t)n < size) mkdir_private(root);
    n = snprintf(root, size, "%s/.cache/" PROGRAM, home);
  } else {
    if (create) say("neither XDG_CACHE_HOME nor HOME names a directory to extract into");
    return -1;
  }
  if (n < 0 || (size_t)n >= size) {
    if (create) say("the cache directory's path is too long");
    return -1;
  }
  if (create && mkdir_private(root) != 0) {
    say("cannot create %s: %s", root, strerror(errno));
    return -1;
  }
  return 0;
}

/* ---- Old extracted copies ----------------------------------------------- */

/* Copies are named by 16 hex digits; an extraction in progress by "." and those
   digits, "-" and six more characters. */
static int starts_with_16_hex(const char *name) {
  for (size_t i = 0; i < 16; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return 0;
  return 1;
}

static int is_copy_name(const char *name) { return starts_with_16_hex(name) && name[16] == '\0'; }

static int is_staging_name(const char *name) {
  return name[0] == '.' && strlen(name) == 1 + 16 + 1 + 6 && starts_with_16_hex(name + 1) && name[17] == '-';
}

/* Whether `name` (a copy in root) is where `path` lies: root/name or below it. */
static int lies_in(const char *path, const char *root, const char *name) {
  size_t r = strlen(root), n = strlen(name);
  return strncmp(path, root, r) == 0 && path[r] == '/' && strncmp(path + r + 1, name, n) == 0 &&
         (path[r + 1 + n] == '/' || path[r + 1 + n] == '\0');
}

struct copies {
  char (*names)[32];
  int *used;
  size_t count;
};

/* Marks the copies that process `pid` runs from: its executable lies in one (the
   shell, any program of the image), or it runs a script from one (the shell
   interpreting AppRun, until AppRun starts the shell). Programs that merely
   inherited APPDIR from the shell (a browser it opened) do not hold a copy. */
static void mark_used_by(struct copies *c, const char *root, const char *pid) {
  char path[300], exe[PATH_MAX];
  snprintf(path, sizeof path, "/proc/%s/exe", pid);
  ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    for (size_t i = 0; i < c->count; ++i)
      if (lies_in(exe, root, c->names[i])) c->used[i] = 1;
  }
  snprintf(path, sizeof path, "/proc/%s/cmdline", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char args[2 * PATH_MAX + 2];
  ssize_t len = read(fd, args, sizeof args - 1);
  close(fd);
  if (len <= 0) return;
  args[len] = '\0';
  /* The interpreter and the script it runs: the first two arguments. */
  const char *arg = args;
  for (int k = 0; k < 2 && arg < args + len; ++k, arg += strlen(arg) + 1) {
    for (size_t i = 0; i < c->count; ++i)
      if (lies_in(arg, root, c->names[i])) c->used[i] = 1;
  }
}

/* Removes the copies in root other than `keep` that no running process uses, and
   extractions that were given up more than an hour ago. Called with the cache's
   lock held. */
static void prune_copies(const char *root, const char *keep) {
  DIR *dir = opendir(root);
  if (!dir) return;
  struct copies c = {0};
  size_t cap = 0;
  const time_t now = time(NULL);
  struct dirent *e;
  while ((e = readdir(dir))) {
    const int copy = is_copy_name(e->d_name), staging = is_staging_name(e->d_name);
    if ((!copy && !staging) || strcmp(e->d_name, keep) == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != getuid())
      continue;
    if (staging && now - st.st_mtime < 3600) continue;
    if (c.count == cap) {
      size_t grown = cap ? cap * 2 : 8;
      char(*names)[32] = realloc(c.names, grown * sizeof *names);
      if (!names) break;
      c.names = names;
      cap = grown;
    }
    memcpy(c.names[c.count++], e->d_name, strlen(e->d_name) + 1); /* at most 24 bytes, checked above */
  }
  closedir(dir);
  if (c.count == 0) {
    free(c.names);
    return;
  }
  c.used = calloc(c.count, sizeof *c.used);
  DIR *proc = c.used ? opendir("/proc") : NULL;
  if (!proc) {
    free(c.names);
    free(c.used);
    return;
  }
  char self[32];
  snprintf(self, sizeof self, "%ld", (long)getpid());
  while ((e = readdir(proc))) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || strcmp(e->d_name, self) == 0) continue;
    mark_used_by(&c, root, e->d_name);
  }
  closedir(proc);
  for (size_t i = 0; i < c.count; ++i) {
    if (c.used[i]) continue;
    char path[PATH_MAX];
    if (join(path, sizeof path, root, c.names[i]) == 0) remove_tree(path);
  }
  free(c.names);
  free(c.used);
}

/* Takes the cache's lock (on the cache directory itself): starts that extract or
   prune go one after another. The descriptor closes on exec, so the lock lasts
   until AppRun runs. */
static int lock_cache(const char *root, int wait) {
  int fd = open(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  while (flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

/* For a start that mounts the image: old copies go when the cache exists at all,
   unless another start holds the lock (it prunes itself). */
static void prune_cache(const struct image *img) {
  char root[PATH_MAX - 64], keep[32];
  struct stat st;
  if (cache_root(root, sizeof root, 0) != 0 || stat(root, &st) != 0) return;
  int lock = lock_cache(root, 0);
  if (lock < 0) return;
  snprintf(keep, sizeof keep, "%016llx", file_identity(&img->st));
  prune_copies(root, keep);
  close(lock);
}

/* The cache directory holding this file's extracted image, extracting it first if needed.
   The cache's lock is held from here until AppRun runs. */
static int cached_appdir(const struct image *img, char *out, size_t size) {
  /* Room is left for "/<16 hex digits>" and the staging suffix below. */
  char root[PATH_MAX - 64];
  if (cache_root(root, sizeof root, 1) != 0) return -1;
  if (lock_cache(root, 1) < 0) {
    say("cannot lock %s: %s", root, strerror(errno));
    return -1;
  }
  char keep[32];
  snprintf(keep, sizeof keep, "%016llx", file_identity(&img->st));
  prune_copies(root, keep);
  const unsigned long long id = file_identity(&img->st);
  snprintf(out, size, "%s/%016llx", root, id);
  char apprun[PATH_MAX];
  if (join(apprun, sizeof apprun, out, "AppRun") != 0) return -1;
  if (access(apprun, X_OK) == 0) return 0;

  /* Extract beside the final name and rename into place, so a concurrent start
     never sees a half-written tree; the first rename wins. */
  char staging[PATH_MAX];
  snprintf(staging, sizeof staging, "%s/.%016llx-XXXXXX", root, id);
  if (!mkdtemp(staging)) {
    say("cannot create a directory in %s: %s", root, strerror(errno));
    return -1;
  }
  struct extraction x = {.dest = staging};
  if (extract(&x, img) != 0) {
    remove_tree(staging);
    return -1;
  }
  chmod(staging, 0700);
  if (rename(staging, out) != 0) {
    int e = errno;
    remove_tree(staging);
    if (access(apprun, X_OK) != 0) {
      say("cannot move the extracted image to %s: %s", out, strerror(e));
      return -1;
    }
  }
  return 0;
}

static int run_extracted(const struct image *img, const char *argv0, int argc, char **args) {
  char appdir[PATH_MAX];
  if (cached_appdir(img, appdir, sizeof appdir) != 0) return 1;
  set_environment(img, appdir, argv0);
  close(img->fd);
  exec_apprun(appdir, argc, args);
  return 127;
}

/* ---- FUSE --------------------------------------------------------------- */

static int on_path(const char *name) {
  const char *path = getenv("PATH");
  char candidate[PATH_MAX];
  if (!path || !*path) path = "/usr/bin:/bin";
  for (const char *p = path; *p;) {
    size_t len = strcspn(p, ":");
    if (len > 0 && len + strlen(name) + 2 < sizeof candidate) {
      snprintf(candidate, sizeof candidate, "%.*s/%s", (int)len, p, name);
      if (access(candidate, X_OK) == 0) return 1;
    }
    p += len + (p[len] == ':');
  }
  return access("/usr/bin/fusermount3", X_OK) == 0 || access("/bin/fusermount3", X_OK) == 0;
}

/* Whether a FUSE mount can be tried: /dev/fuse opens, and a user who may not
   mount file systems has the setuid helper that does it for them. */
static int fuse_usable(void) {
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return geteuid() == 0 || on_path("fusermount3");
}

/* The image never changes while it is mounted, so the kernel may keep file
   pages across opens (ld.so opens a library again for each mapping it makes). */
static void op_open_cached(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  fi->keep_cache = 1;
  sqfs_ll_op_open(req, ino, fi);
}

static const struct fuse_lowlevel_ops squashfs_ops = {
    .getattr = sqfs_ll_op_getattr,
    .opendir = sqfs_ll_op_opendir,
    .releasedir = sqfs_ll_op_releasedir,
    .readdir = sqfs_ll_op_readdir,
    .lookup = sqfs_ll_op_lookup,
    .open = op_open_cached,
    .create = sqfs_ll_op_create,
    .release = sqfs_ll_op_release,
    .read = sqfs_ll_op_read,
    .readlink = sqfs_ll_op_readlink,
    .listxattr = sqfs_ll_op_listxattr,
    .getxattr = sqfs_ll_op_getxattr,
    .forget = sqfs_ll_op_forget,
    .statfs = stfs_ll_op_statfs,
};

static void mount_point_base(char *out, size_t size) {
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  const char *tmp = getenv("TMPDIR");
  struct stat st;
  const char *base = "/tmp";
  if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && access(runtime, W_OK) == 0)
    base = runtime;
  else if (tmp && tmp[0] == '/' && access(tmp, W_OK) == 0)
    base = tmp;
  snprintf(out, size, "%s/." PROGRAM "-XXXXXX", base);
}

/* ---- Read-ahead of the shell's libraries ---------------------------------

   A mount starts with nothing in the kernel's page cache, and the program's
   loader faults in the shell library and the bundled libraries it needs a few
   pages at a time, each fault a round trip to this process, while it spends
   most of its time on the host's libraries. A thread reads those files whole
   through the mount as the program starts, so that their pages are in the
   cache (open files keep it, see op_open_cached) by the time the loader
   touches them. Nothing is kept beyond this mount. The files: AppRun, the
   program, the shell library
   and, from the bundle folder, what it names as needed (DT_NEEDED), and what
   those name, transitively; bounded in count and size. */

/* Read first, before the shell library: what runs before the loader gets to it. */
static const char *const prefetch_first[] = {"AppRun", "usr/bin/ormi-desktop"};
#define PREFETCH_SHELL "usr/lib/ormi-desktop/libormi-shell.so"
#define PREFETCH_BUNDLE "usr/lib/ormi-desktop/lib/"
#define PREFETCH_MAX_FILES 32
#define PREFETCH_MAX_BYTES (64u << 20)

struct prefetch {
  char root[PATH_MAX];
  char names[PREFETCH_MAX_FILES][256];
  int count;
};

/* Reads `path` whole; returns the bytes (to be freed) and their count, or NULL. */
static unsigned char *read_whole(const char *path, size_t *size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  unsigned char *bytes = NULL;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (size_t)st.st_size <= PREFETCH_MAX_BYTES &&
      (bytes = malloc((size_t)st.st_size))) {
    size_t done = 0;
    while (done < (size_t)st.st_size) {
      ssize_t n = read(fd, bytes + done, (size_t)st.st_size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += (size_t)n;
    }
    *size = done;
  }
  close(fd);
  return bytes;
}

static void prefetch_add(struct prefetch *p, const char *name) {
  if (p->count >= PREFETCH_MAX_FILES || strlen(name) >= sizeof p->names[0] || strchr(name, '/')) return;
  for (int i = 0; i < p->count; ++i)
    if (strcmp(p->names[i], name) == 0) return;
  strcpy(p->names[p->count++], name);
}

/* The file offset of virtual address `addr` in a 64-bit ELF image, or 0. */
static uint64_t elf_offset(const unsigned char *b, size_t size, const Elf64_Ehdr *eh, uint64_t addr) {
  for (int i = 0; i < eh->e_phnum; ++i) {
    const Elf64_Phdr *ph = (const Elf64_Phdr *)(b + eh->e_phoff + (size_t)i * sizeof *ph);
    if (ph->p_type == PT_LOAD && addr >= ph->p_vaddr && addr - ph->p_vaddr < ph->p_filesz &&
        ph->p_offset + (addr - ph->p_vaddr) < size)
      return ph->p_offset + (addr - ph->p_vaddr);
  }
  return 0;
}

/* Adds the DT_NEEDED names of the 64-bit ELF file in `b`; anything malformed adds nothing. */
static void prefetch_needed(struct prefetch *p, const unsigned char *b, size_t size) {
  if (size < sizeof(Elf64_Ehdr) || memcmp(b, ELFMAG, SELFMAG) != 0 || b[EI_CLASS] != ELFCLASS64) return;
  const Elf64_Ehdr *eh = (const Elf64_Ehdr *)b;
  if (eh->e_phentsize != sizeof(Elf64_Phdr) || eh->e_phoff > size ||
      (size - eh->e_phoff) / sizeof(Elf64_Phdr) < eh->e_phnum)
    return;
  for (int i = 0; i < eh->e_phnum; ++i) {
    const Elf64_Phdr *ph = (const Elf64_Phdr *)(b + eh->e_phoff + (size_t)i * sizeof *ph);
    if (ph->p_type != PT_DYNAMIC || ph->p_offset > size || size - ph->p_offset < ph->p_filesz) continue;
    const Elf64_Dyn *dyn = (const Elf64_Dyn *)(b + ph->p_offset);
    size_t n = ph->p_filesz / sizeof *dyn;
    uint64_t strtab = 0, strsz = 0;
    for (size_t j = 0; j < n && dyn[j].d_tag != DT_NULL; ++j) {
      if (dyn[j].d_tag == DT_STRTAB) strtab = elf_offset(b, size, eh, dyn[j].d_un.d_ptr);
      if (dyn[j].d_tag == DT_STRSZ) strsz = dyn[j].d_un.d_val;
    }
    if (!strtab || strtab > size || size - strtab < strsz) return;
    for (size_t j = 0; j < n && dyn[j].d_tag != DT_NULL; ++j) {
      if (dyn[j].d_tag != DT_NEEDED || dyn[j].d_un.d_val >= strsz) continue;
      const char *name = (const char *)b + strtab + dyn[j].d_un.d_val;
      if (memchr(name, 0, strsz - dyn[j].d_un.d_val)) {
        char path[PATH_MAX];
        struct stat st;
        if (snprintf(path, sizeof path, "%s/" PREFETCH_BUNDLE "%s", p->root, name) < (int)sizeof path &&
            stat(path, &st) == 0)
          prefetch_add(p, name);
      }
    }
    return;
  }
}

static void *prefetch_main(void *arg) {
  struct prefetch *p = arg;
  char path[PATH_MAX];
  size_t size = 0;
  unsigned char *bytes = NULL;
  /* In the order the program needs them: its own requests then find the pages there. */
  for (size_t i = 0; i < sizeof prefetch_first / sizeof prefetch_first[0]; ++i) {
    if (snprintf(path, sizeof path, "%s/%s", p->root, prefetch_first[i]) >= (int)sizeof path) continue;
    free(read_whole(path, &size));
  }
  if (snprintf(path, sizeof path, "%s/" PREFETCH_SHELL, p->root) < (int)sizeof path) bytes = read_whole(path, &size);
  if (bytes) prefetch_needed(p, bytes, size);
  free(bytes);
  for (int i = 0; i < p->count; ++i) {
    if (snprintf(path, sizeof path, "%s/" PREFETCH_BUNDLE "%s", p->root, p->names[i]) >= (int)sizeof path) continue;
    size = 0;
    bytes = read_whole(path, &size);
    if (bytes) prefetch_needed(p, bytes, size);
    free(bytes);
  }
  free(p);
  return NULL;
}

/* Starts the read-ahead of the mount at `root` on a detached thread (nothing if it cannot start). */
static void start_prefetch(const char *root) {
  struct prefetch *p = calloc(1, sizeof *p);
  if (!p || strlen(root) >= sizeof p->root) {
    free(p);
    return;
  }
  strcpy(p->root, root);
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (pthread_create(&thread, &attr, prefetch_main, p) != 0) free(p);
  pthread_attr_destroy(&attr);
}

/* Serves FUSE requests until the child has ended; forwards termination signals to it.
   Returns the child's wait status. */
static int serve(struct fuse_session *se, int sigfd, pid_t child) {
  struct fuse_buf buf = {.mem = NULL};
  struct pollfd fds[2] = {{.fd = fuse_session_fd(se), .events = POLLIN}, {.fd = sigfd, .events = POLLIN}};
  int status = 0;
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      struct signalfd_siginfo si;
      while (read(sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
        if (si.ssi_signo != SIGCHLD) kill(child, (int)si.ssi_signo);
      }
      if (waitpid(child, &status, WNOHANG) == child) break;
    }
    if (fds[0].revents & POLLIN) {
      int res = fuse_session_receive_buf(se, &buf);
      if (res == -EINTR || res == -EAGAIN) continue;
      if (res <= 0) break; /* unmounted from outside */
      fuse_session_process_buf(se, &buf);
    } else if (fds[0].revents & (POLLERR | POLLHUP)) {
      break;
    }
  }
  free(buf.mem);
  /* If the mount went away under a running child, the child still decides the status. */
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) waitpid(child, &status, 0);
  return status;
}

/* The image's squashfs, read through /proc/self/fd so that the path may go
   away meanwhile; NULL when it cannot be read. Page faults ask for a few pages
   at a time, usually less than a squashfs block; a cache that holds every
   block of the image decompresses each one once. */
static sqfs_ll *open_squashfs(const struct image *img) {
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", img->fd);
  sqfs_ll *ll = sqfs_ll_open(self, (size_t)img->offset);
  if (!ll) return NULL;
  sqfs_cache_destroy(&ll->fs.data_cache);
  sqfs_cache_destroy(&ll->fs.frag_cache);
  size_t blocks = (size_t)(img->st.st_size - img->offset) / 4096 + 16;
  if (blocks > 2048) blocks = 2048;
  if (sqfs_block_cache_init(&ll->fs.data_cache, blocks) != SQFS_OK ||
      sqfs_block_cache_init(&ll->fs.frag_cache, blocks) != SQFS_OK) {
    sqfs_ll_destroy(ll);
    free(ll);
    return NULL;
  }
  return ll;
}

/* Blocks the signals that are forwarded to the child (they are read from a
   signalfd instead) and keeps the mask they replace in `previous`. */
static void block_forwarded(sigset_t *handled, sigset_t *previous) {
  sigemptyset(handled);
  int forwarded[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
  for (size_t i = 0; i < sizeof forwarded / sizeof forwarded[0]; ++i) sigaddset(handled, forwarded[i]);
  sigprocmask(SIG_BLOCK, handled, previous);
}

/* Runs AppRun from the mount at `mnt` in a child while this process serves the
   mount, forwarding the `handled` signals to the child; returns the child's
   wait status. The child starts with the `previous` mask. */
static int run_child(struct fuse_session *se, const sigset_t *handled, const sigset_t *previous,
                     const struct image *img, const char *mnt, const char *argv0, int argc, char **args) {
  int sigfd = signalfd(-1, handled, SFD_CLOEXEC | SFD_NONBLOCK);

  int status = -1;
  pid_t child = sigfd < 0 ? -1 : fork();
  if (child == 0) {
    sigprocmask(SIG_SETMASK, previous, NULL);
    set_environment(img, mnt, argv0);
    exec_apprun(mnt, argc, args);
  }
  if (child > 0) {
    start_prefetch(mnt);
    status = serve(se, sigfd, child);
  } else {
    say("cannot start AppRun: %s", strerror(errno));
    status = 127 << 8;
  }
  if (sigfd >= 0) close(sigfd);
  return status;
}

/* Mounts the image, runs AppRun from the mount in a child and returns its wait
   status; -1 when the image could not be mounted (nothing was started). */
static int run_mounted(const struct image *img, const char *argv0, int argc, char **args) {
  char mnt[PATH_MAX];
  mount_point_base(mnt, sizeof mnt);
  if (!mkdtemp(mnt)) return -1;
  sqfs_ll *ll = open_squashfs(img);
  if (!ll) {
    rmdir(mnt);
    return -1;
  }
  char *fuse_argv[] = {(char *)PROGRAM, (char *)"-o", (char *)"ro,fsname=" PROGRAM ",subtype=" PROGRAM, NULL};
  struct fuse_args fargs = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse_session *se = fuse_session_new(&fargs, &squashfs_ops, sizeof squashfs_ops, ll);
  if (!se || fuse_session_mount(se, mnt) != 0) {
    if (se) fuse_session_destroy(se);
    sqfs_ll_destroy(ll);
    free(ll);
    rmdir(mnt);
    return -1;
  }
  fcntl(fuse_session_fd(se), F_SETFD, FD_CLOEXEC);
  fcntl(ll->fs.fd, F_SETFD, FD_CLOEXEC);

  /* The signals stay blocked until the mount is gone, so none ends this
     process with the mount left behind. */
  sigset_t handled, previous;
  block_forwarded(&handled, &previous);
  int status = run_child(se, &handled, &previous, img, mnt, argv0, argc, args);
  fuse_session_unmount(se);
  fuse_session_destroy(se);
  sqfs_ll_destroy(ll);
  free(ll);
  rmdir(mnt);
  sigprocmask(SIG_SETMASK, &previous, NULL);
  return status;
}

/* Ends this process the way the child ended. */
static int exit_like(int status) {
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* ---- Entry -------------------------------------------------------------- */

static const char usage[] =
    "Options of the ORMI AppImage (first argument only):\n"
    "  --appimage-extract [PATTERN]  extract the image (or the entries matching PATTERN) to ./squashfs-root\n"
    "  --appimage-extract-and-run    run from an extracted copy instead of a FUSE mount\n"
    "  --appimage-offset             print the offset of the image in this file\n"
    "  --appimage-integrate          add ORMI to the desktop's launcher and make it the handler of\n"
    "                                ormi:// links (a desktop entry naming this file and the icons,\n"
    "                                under $XDG_DATA_HOME, and the default in mimeapps.list)\n"
    "  --appimage-unintegrate        remove what --appimage-integrate wrote\n"
    "  --appimage-help               print this text\n"
    "Any other arguments are passed to ORMI. APPIMAGE_EXTRACT_AND_RUN=1 has the effect of\n"
    "--appimage-extract-and-run.\n";

int main(int argc, char **argv) {
  struct image img;
  const char *argv0 = argc > 0 ? argv[0] : PROGRAM;
  const char *option = argc > 1 ? argv[1] : "";
  int extract_and_run = 0;

  if (strcmp(option, "--appimage-help") == 0) {
    fputs(usage, stdout);
    return 0;
  }
  if (open_image(&img) != 0) return 1;

  if (strcmp(option, "--appimage-offset") == 0) {
    printf("%lld\n", (long long)img.offset);
    return 0;
  }
  if (strcmp(option, "--appimage-extract") == 0) {
    if (argc > 3) {
      say("--appimage-extract takes at most one pattern");
      return 2;
    }
    if (mkdir("squashfs-root", 0755) != 0 && errno != EEXIST) {
      say("cannot create squashfs-root: %s", strerror(errno));
      return 1;
    }
    struct extraction x = {.dest = "squashfs-root", .pattern = argc > 2 ? argv[2] : NULL, .verbose = 1};
    return extract(&x, &img) == 0 ? 0 : 1;
  }
  if (strcmp(option, "--appimage-unintegrate") == 0) return appimage_unintegrate();
  if (strcmp(option, "--appimage-integrate") == 0) {
    char self[64];
    sqfs fs;
    snprintf(self, sizeof self, "/proc/self/fd/%d", img.fd);
    if (sqfs_open_image(&fs, self, (size_t)img.offset) != SQFS_OK) {
      say("cannot read the image");
      return 1;
    }
    int status = appimage_integrate(&fs, img.path);
    sqfs_destroy(&fs);
    return status;
  }
  if (strcmp(option, "--appimage-extract-and-run") == 0) {
    extract_and_run = 1;
  } else if (strncmp(option, "--appimage-", 11) == 0) {
    say("unknown option %s\n", option);
    fputs(usage, stderr);
    return 2;
  }

  int skip = 1 + extract_and_run;
  int nargs = argc > skip ? argc - skip : 0;
  char **args = argv + (argc > skip ? skip : argc);
  const char *env = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (env && strcmp(env, "1") == 0) extract_and_run = 1;

  if (!extract_and_run && fuse_usable()) {
    prune_cache(&img);
    int status = run_mounted(&img, argv0, nargs, args);
    if (status != -1) return exit_like(status);
    say("could not mount the image; running from an extracted copy");
  }
  return run_extracted(&img, argv0, nargs, args);
}
