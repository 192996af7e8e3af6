/*
 * Desktop integration of the ORMI AppImage, on request only:
 *
 *   ORMI.AppImage --appimage-integrate     the launcher entry and the ormi:// handler
 *   ORMI.AppImage --appimage-unintegrate   removes exactly what the first wrote
 *
 * Integrating writes, under the user's data directory ($XDG_DATA_HOME, else
 * ~/.local/share), the image's desktop entry as applications/dev.solvar.ormi.desktop
 * with this file's path in Exec (with %u) and TryExec, and the image's hicolor
 * icons under both names the system knows ORMI by (the application identifier,
 * the desktop entry's Icon, and the executable's name, which notifications
 * name). It makes that entry the default handler of x-scheme-handler/ormi in
 * $XDG_CONFIG_HOME/mimeapps.list (else ~/.config) and updates the desktop
 * database where update-desktop-database exists. An update replaces the
 * AppImage at the same path, so the entry stays valid.
 *
 * Nothing that is not ours is ever replaced: an icon at one of those paths
 * that an earlier integration did not write stays as it is (and is not
 * listed), and an entry by that name without our mark stops the integration.
 * The entry carries the mark: the list of icon files written, which is what
 * unintegrating removes, with the entry, our line of mimeapps.list and the
 * directories that this leaves empty.
 */
#define _GNU_SOURCE
#include "integration.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#define APP_ID "dev.solvar.ormi"
#define EXEC_NAME "ormi-desktop"
#define ENTRY_NAME APP_ID ".desktop"
#define SCHEME_TYPE "x-scheme-handler/ormi"
#define MARK "X-ORMI-AppImage-Integration"
#define MAX_FILE (4u << 20)

static void note(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("ormi-appimage: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

/* ---- Text and files ----------------------------------------------------- */

struct text {
  char *data;
  size_t len, cap;
};

static int text_add(struct text *t, const char *s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    size_t cap = t->cap ? t->cap : 256;
    while (cap < t->len + n + 1) cap *= 2;
    char *d = realloc(t->data, cap);
    if (!d) return -1;
    t->data = d;
    t->cap = cap;
  }
  memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
  return 0;
}

static int text_puts(struct text *t, const char *s) { return text_add(t, s, strlen(s)); }

static int text_printf(struct text *t, const char *fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t)n >= sizeof buf) return -1;
  return text_add(t, buf, (size_t)n);
}

/* A file of at most MAX_FILE bytes, whole; NULL with errno set (ENOENT: none). */
static char *read_file(const char *path, size_t *len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return NULL;
  struct text t = {0};
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || t.len + (size_t)n > MAX_FILE || (n > 0 && text_add(&t, buf, (size_t)n) != 0)) {
      if (n >= 0) errno = EFBIG;
      int e = errno;
      close(fd);
      free(t.data);
      errno = e;
      return NULL;
    }
    if (n == 0) break;
  }
  close(fd);
  if (!t.data && text_add(&t, "", 0) != 0) return NULL;
  *len = t.len;
  return t.data;
}

/* A regular file of the image, whole (at most MAX_FILE bytes); NULL when it has none. */
static char *read_image_file(sqfs *fs, const char *path, size_t *len) {
  sqfs_inode inode;
  bool found = false;
  if (sqfs_inode_get(fs, &inode, sqfs_inode_root(fs)) != SQFS_OK) return NULL;
  if (sqfs_lookup_path(fs, &inode, path, &found) != SQFS_OK || !found) return NULL;
  if ((sqfs_mode(inode.base.inode_type) & S_IFMT) != S_IFREG || inode.xtra.reg.file_size > MAX_FILE) return NULL;
  sqfs_off_t size = (sqfs_off_t)inode.xtra.reg.file_size;
  char *data = malloc((size_t)size + 1);
  if (!data) return NULL;
  sqfs_off_t got = size;
  if (size > 0 && (sqfs_read_range(fs, &inode, 0, &got, data) != SQFS_OK || got != size)) {
    free(data);
    return NULL;
  }
  data[size] = '\0';
  *len = (size_t)size;
  return data;
}

/* mkdir -p; existing directories are fine. */
static int make_dirs(const char *path) {
  char buf[PATH_MAX];
  if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf) return -1;
  for (char *p = buf + 1;; ++p) {
    if (*p == '/' || *p == '\0') {
      char c = *p;
      *p = '\0';
      struct stat st;
      if (mkdir(buf, 0755) != 0 && (errno != EEXIST || stat(buf, &st) != 0 || !S_ISDIR(st.st_mode))) return -1;
      *p = c;
      if (c == '\0') return 0;
    }
  }
}

/* Writes `data` at `path` through a temporary file beside it. replace = 0: only
   where nothing is at `path` (EEXIST otherwise), replace = 1: over it. */
static int write_file(const char *path, const char *data, size_t len, int replace) {
  char dir[PATH_MAX], temp[PATH_MAX];
  if (snprintf(dir, sizeof dir, "%s", path) >= (int)sizeof dir) return -1;
  char *slash = strrchr(dir, '/');
  if (!slash) return -1;
  *slash = '\0';
  if (make_dirs(dir) != 0) return -1;
  if (snprintf(temp, sizeof temp, "%s/.%s.XXXXXX", dir, slash + 1) >= (int)sizeof temp) return -1;
  int fd = mkostemp(temp, O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += (size_t)n;
  }
  int ok = done == len && fchmod(fd, 0644) == 0;
  if (close(fd) != 0) ok = 0;
  if (ok) ok = replace ? rename(temp, path) == 0 : link(temp, path) == 0;
  int e = errno;
  unlink(temp);
  errno = e;
  return ok ? 0 : -1;
}

/* ---- Where things go ---------------------------------------------------- */

struct places {
  char data[PATH_MAX];     /* the user's data directory */
  char entry[PATH_MAX];    /* data/applications/dev.solvar.ormi.desktop */
  char apps[PATH_MAX];     /* data/applications */
  char mimeapps[PATH_MAX]; /* config/mimeapps.list */
};

static int base_dir(char *out, size_t size, const char *var, const char *fallback) {
  const char *value = getenv(var), *home = getenv("HOME");
  int n;
  if (value && value[0] == '/') n = snprintf(out, size, "%s", value);
  else if (home && home[0] == '/') n = snprintf(out, size, "%s/%s", home, fallback);
  else return -1;
  return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

static int find_places(struct places *p) {
  char config[PATH_MAX];
  if (base_dir(p->data, sizeof p->data, "XDG_DATA_HOME", ".local/share") != 0 ||
      base_dir(config, sizeof config, "XDG_CONFIG_HOME", ".config") != 0) {
    note("neither XDG_DATA_HOME and XDG_CONFIG_HOME nor HOME name the user's directories");
    return -1;
  }
  if (snprintf(p->apps, sizeof p->apps, "%s/applications", p->data) >= (int)sizeof p->apps ||
      snprintf(p->entry, sizeof p->entry, "%s/" ENTRY_NAME, p->apps) >= (int)sizeof p->entry ||
      snprintf(p->mimeapps, sizeof p->mimeapps, "%s/mimeapps.list", config) >= (int)sizeof p->mimeapps) {
    note("the user's directories have too long a path");
    return -1;
  }
  return 0;
}

/* The image's icons: (size folder, extension); each goes in under both names. */
static const char *const icon_sizes[][2] = {
    {"32x32", "png"}, {"128x128", "png"}, {"256x256", "png"}, {"scalable", "svg"}};
static const char *const icon_names[] = {APP_ID, EXEC_NAME};

/* ---- Our entry ---------------------------------------------------------- */

/* The value of `key` in the [Desktop Entry] group of `entry` (a copy), or NULL. */
static char *entry_value(const char *entry, const char *key) {
  size_t klen = strlen(key);
  for (const char *line = entry; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
    if (strncmp(line, key, klen) == 0 && line[klen] == '=') {
      const char *v = line + klen + 1;
      size_t n = strcspn(v, "\n");
      return strndup(v, n);
    }
  }
  return NULL;
}

/* A listed icon path: icons/hicolor/<size>/apps/<name>.<ext> of ours, and nothing else. */
static int is_our_icon_path(const char *rel) {
  for (size_t s = 0; s < sizeof icon_sizes / sizeof icon_sizes[0]; ++s) {
    for (size_t n = 0; n < sizeof icon_names / sizeof icon_names[0]; ++n) {
      char want[256];
      snprintf(want, sizeof want, "icons/hicolor/%s/apps/%s.%s", icon_sizes[s][0], icon_names[n], icon_sizes[s][1]);
      if (strcmp(rel, want) == 0) return 1;
    }
  }
  return 0;
}

/* Whether `rel` is in the ';'-separated `list`. */
static int listed(const char *list, const char *rel) {
  size_t n = strlen(rel);
  for (const char *p = list; p && *p;) {
    size_t len = strcspn(p, ";");
    if (len == n && strncmp(p, rel, n) == 0) return 1;
    p += len;
    if (*p == ';') ++p;
  }
  return 0;
}

/* Reads our entry: 1 and its list of files (malloc'd, maybe empty) when the entry is
   ours, 0 when there is none, -1 when one is there that is not ours, -2 (errno set)
   when it cannot be read. */
static int our_entry(const struct places *p, char **files) {
  size_t len;
  char *entry = read_file(p->entry, &len);
  *files = NULL;
  if (!entry) return errno == ENOENT ? 0 : -2;
  char *mark = entry_value(entry, MARK);
  free(entry);
  if (!mark) return -1;
  *files = mark;
  return 1;
}

/* Desktop-entry escapes of a path: as a string value (TryExec), as an Exec
   argument, or as a quoted Exec argument. */
enum escaping { AS_STRING, AS_ARGUMENT, AS_QUOTED_ARGUMENT };

static int escape_path(struct text *out, const char *path, enum escaping how) {
  for (const unsigned char *c = (const unsigned char *)path; *c; ++c) {
    if (*c < 0x20 || *c == 0x7f) return -1; /* no line breaks or controls in an entry */
    int ok;
    if (how == AS_QUOTED_ARGUMENT && (*c == '"' || *c == '`' || *c == '$'))
      ok = text_puts(out, "\\\\") == 0 && text_add(out, (const char *)c, 1) == 0;
    else if (*c == '\\')
      ok = text_puts(out, how == AS_QUOTED_ARGUMENT ? "\\\\\\\\" : "\\\\") == 0;
    else if (how != AS_STRING && *c == '%')
      ok = text_puts(out, "%%") == 0;
    else
      ok = text_add(out, (const char *)c, 1) == 0;
    if (!ok) return -1;
  }
  return 0;
}

/* Whether an Exec argument needs quotes: it holds one of the characters the
   desktop entry specification reserves. (Plain paths stay unquoted: xdg-open's
   own reader of desktop entries does not take quotes apart.) */
static int needs_quotes(const char *path) { return strpbrk(path, " \t\n\"'\\><~|&;$*?#()`") != NULL; }

/* The image's entry with Exec and TryExec naming this AppImage and the mark listing `files`. */
static char *make_entry(const char *image_entry, const char *appimage, const char *files) {
  struct text out = {0};
  int in_main = 0, done = 0, ok = 1;
  for (const char *line = image_entry; ok && *line;) {
    size_t n = strcspn(line, "\n");
    if (line[0] == '[') in_main = strncmp(line, "[Desktop Entry]", n) == 0 && n == 15;
    int skip = in_main && (strncmp(line, "Exec=", 5) == 0 || strncmp(line, "TryExec=", 8) == 0 ||
                           strncmp(line, MARK "=", strlen(MARK) + 1) == 0);
    if (!skip) ok = text_add(&out, line, n) == 0 && text_puts(&out, "\n") == 0;
    if (ok && in_main && !done && line[0] == '[') {
      const int quoted = needs_quotes(appimage);
      ok = text_puts(&out, quoted ? "Exec=\"" : "Exec=") == 0 &&
           escape_path(&out, appimage, quoted ? AS_QUOTED_ARGUMENT : AS_ARGUMENT) == 0 &&
           text_puts(&out, quoted ? "\" %u\n" : " %u\n") == 0 &&
           text_puts(&out, "TryExec=") == 0 && escape_path(&out, appimage, AS_STRING) == 0 &&
           text_printf(&out, "\n" MARK "=%s\n", files) == 0;
      done = 1;
    }
    line += n;
    if (*line == '\n') ++line;
  }
  if (!ok || !done) {
    free(out.data);
    return NULL;
  }
  return out.data;
}

/* ---- mimeapps.list ------------------------------------------------------ */

/* mimeapps.list with our default set (set = 1) or our default removed (set = 0).
   Returns the new text (NULL: failure), *changed whether it differs; an empty
   result means the file holds nothing any more. */
static char *edit_mimeapps(const char *old, int set, int *changed) {
  struct text out = {0};
  const char *ours = SCHEME_TYPE "=" ENTRY_NAME;
  int in_defaults = 0, placed = 0, ok = 1;
  *changed = 0;
  text_add(&out, "", 0);
  for (const char *line = old; ok && line && *line;) {
    size_t n = strcspn(line, "\n");
    if (line[0] == '[') {
      if (in_defaults && set && !placed) {
        ok = text_printf(&out, "%s\n", ours) == 0;
        placed = *changed = 1;
      }
      in_defaults = n == 22 && strncmp(line, "[Default Applications]", 22) == 0;
    }
    int key = in_defaults && strncmp(line, SCHEME_TYPE "=", strlen(SCHEME_TYPE) + 1) == 0;
    int mine = key && n == strlen(ours) && strncmp(line, ours, n) == 0;
    if (key && set) {
      /* replaced by ours, in its place */
      if (!placed) ok = text_printf(&out, "%s\n", ours) == 0;
      if (!mine || placed) *changed = 1;
      placed = 1;
    } else if (mine && !set) {
      *changed = 1;
    } else if (ok) {
      ok = text_add(&out, line, n) == 0 && text_puts(&out, "\n") == 0;
    }
    line += n;
    if (*line == '\n') ++line;
  }
  if (ok && set && !placed) {
    if (!in_defaults) ok = text_printf(&out, "%s[Default Applications]\n", out.len ? "\n" : "") == 0;
    if (ok) ok = text_printf(&out, "%s\n", ours) == 0;
    *changed = 1;
  }
  if (!ok) {
    free(out.data);
    return NULL;
  }
  if (!set && *changed) {
    /* A [Default Applications] group left with nothing in it goes too. */
    char *group = strstr(out.data, "[Default Applications]\n");
    if (group && (group == out.data || group[-1] == '\n')) {
      char *after = group + 23;
      after += strspn(after, "\n");
      if (*after == '\0' || *after == '[') memmove(group, after, strlen(after) + 1);
    }
    /* Only blank lines left: nothing. */
    if (strspn(out.data, "\n \t") == strlen(out.data)) out.data[0] = '\0';
  }
  return out.data;
}

static int update_mimeapps(const struct places *p, int set) {
  size_t len = 0;
  char *old = read_file(p->mimeapps, &len);
  if (!old && errno != ENOENT) {
    note("cannot read %s: %s", p->mimeapps, strerror(errno));
    return -1;
  }
  int changed = 0;
  char *now = edit_mimeapps(old ? old : "", set, &changed);
  free(old);
  if (!now) return -1;
  int rc = 0;
  if (changed) {
    if (now[0] == '\0') rc = unlink(p->mimeapps) == 0 || errno == ENOENT ? 0 : -1;
    else rc = write_file(p->mimeapps, now, strlen(now), 1);
    if (rc != 0) note("cannot write %s: %s", p->mimeapps, strerror(errno));
  }
  free(now);
  return rc;
}

/* ---- The desktop database ----------------------------------------------- */

static int on_search_path(const char *name, char *out, size_t size) {
  const char *path = getenv("PATH");
  if (!path) path = "/usr/local/bin:/usr/bin:/bin";
  for (const char *p = path; *p;) {
    size_t n = strcspn(p, ":");
    if (n > 0 && snprintf(out, size, "%.*s/%s", (int)n, p, name) < (int)size && access(out, X_OK) == 0) return 1;
    p += n;
    if (*p == ':') ++p;
  }
  return 0;
}

static void update_desktop_database(const char *apps) {
  char tool[PATH_MAX];
  if (!on_search_path("update-desktop-database", tool, sizeof tool)) return;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execl(tool, "update-desktop-database", "-q", apps, (char *)NULL);
    _exit(127);
  }
  if (pid > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

/* Whether the folder holds desktop entries (anything but the database's cache). */
static int has_entries(const char *apps) {
  DIR *d = opendir(apps);
  if (!d) return 0;
  int found = 0;
  for (struct dirent *e; !found && (e = readdir(d));) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0 && strcmp(e->d_name, "mimeinfo.cache") != 0)
      found = 1;
  }
  closedir(d);
  return found;
}

/* Removes the empty folders from `path`'s parent up to (not including) `stop`. */
static void remove_empty_parents(const char *path, const char *stop) {
  char buf[PATH_MAX];
  snprintf(buf, sizeof buf, "%s", path);
  size_t keep = strlen(stop);
  for (char *slash; (slash = strrchr(buf, '/')) && (size_t)(slash - buf) > keep;) {
    *slash = '\0';
    if (rmdir(buf) != 0) return;
  }
}

/* ---- The two options ---------------------------------------------------- */

int appimage_integrate(sqfs *fs, const char *appimage) {
  struct places p;
  if (find_places(&p) != 0) return 1;
  char *previous = NULL;
  int mine = our_entry(&p, &previous);
  if (mine == -2) {
    note("cannot read %s: %s", p.entry, strerror(errno));
    return 1;
  }
  if (mine < 0) {
    note("%s exists and was not written by an ORMI AppImage: nothing was changed", p.entry);
    return 1;
  }
  size_t entry_len;
  char *image_entry = read_image_file(fs, ENTRY_NAME, &entry_len);
  if (!image_entry) {
    note("the image has no %s", ENTRY_NAME);
    free(previous);
    return 1;
  }

  /* The icons first: the entry lists those that are ours. */
  struct text files = {0};
  text_add(&files, "", 0);
  int rc = 0;
  for (size_t s = 0; s < sizeof icon_sizes / sizeof icon_sizes[0]; ++s) {
    char source[256];
    snprintf(source, sizeof source, "usr/share/icons/hicolor/%s/apps/%s.%s", icon_sizes[s][0], APP_ID, icon_sizes[s][1]);
    size_t len;
    char *icon = read_image_file(fs, source, &len);
    if (!icon) continue;
    for (size_t n = 0; n < sizeof icon_names / sizeof icon_names[0]; ++n) {
      char rel[256], target[PATH_MAX];
      snprintf(rel, sizeof rel, "icons/hicolor/%s/apps/%s.%s", icon_sizes[s][0], icon_names[n], icon_sizes[s][1]);
      if (snprintf(target, sizeof target, "%s/%s", p.data, rel) >= (int)sizeof target) continue;
      const int ours = mine && listed(previous, rel);
      if (write_file(target, icon, len, ours) != 0) {
        if (errno != EEXIST) {
          note("cannot write %s: %s", target, strerror(errno));
          rc = 1;
        }
        continue; /* someone else's file: it stays */
      }
      text_printf(&files, "%s%s", files.len ? ";" : "", rel);
    }
    free(icon);
  }
  /* Icons listed before that this image no longer has go. */
  for (const char *q = previous; q && *q;) {
    size_t len = strcspn(q, ";");
    char rel[256], target[PATH_MAX];
    if (len < sizeof rel) {
      memcpy(rel, q, len);
      rel[len] = '\0';
      if (is_our_icon_path(rel) && !listed(files.data, rel) &&
          snprintf(target, sizeof target, "%s/%s", p.data, rel) < (int)sizeof target)
        unlink(target);
    }
    q += len;
    if (*q == ';') ++q;
  }
  free(previous);

  char *entry = make_entry(image_entry, appimage, files.data);
  free(image_entry);
  free(files.data);
  if (!entry) {
    note("cannot name %s in a desktop entry", appimage);
    return 1;
  }
  if (write_file(p.entry, entry, strlen(entry), mine) != 0) {
    note("cannot write %s: %s", p.entry, strerror(errno));
    free(entry);
    return 1;
  }
  free(entry);
  if (update_mimeapps(&p, 1) != 0) rc = 1;
  update_desktop_database(p.apps);
  printf("%s\n", p.entry);
  return rc;
}

int appimage_unintegrate(void) {
  struct places p;
  if (find_places(&p) != 0) return 1;
  char *files = NULL;
  int mine = our_entry(&p, &files);
  if (mine == -2) {
    note("cannot read %s: %s", p.entry, strerror(errno));
    return 1;
  }
  if (mine < 0) {
    note("%s was not written by an ORMI AppImage: it stays", p.entry);
    return 1;
  }
  if (mine == 0) {
    update_mimeapps(&p, 0);
    return 0;
  }
  int rc = 0;
  for (const char *q = files; *q;) {
    size_t len = strcspn(q, ";");
    char rel[256], target[PATH_MAX];
    if (len < sizeof rel) {
      memcpy(rel, q, len);
      rel[len] = '\0';
      /* Only names of ours, however the list was edited. */
      if (is_our_icon_path(rel) && snprintf(target, sizeof target, "%s/%s", p.data, rel) < (int)sizeof target) {
        if (unlink(target) != 0 && errno != ENOENT) {
          note("cannot remove %s: %s", target, strerror(errno));
          rc = 1;
        }
        remove_empty_parents(target, p.data);
      }
    }
    q += len;
    if (*q == ';') ++q;
  }
  free(files);
  if (unlink(p.entry) != 0 && errno != ENOENT) {
    note("cannot remove %s: %s", p.entry, strerror(errno));
    return 1;
  }
  if (update_mimeapps(&p, 0) != 0) rc = 1;
  if (has_entries(p.apps)) {
    update_desktop_database(p.apps);
  } else {
    /* The database's cache of a folder that now holds no entry goes with it. */
    char cache[PATH_MAX];
    if (snprintf(cache, sizeof cache, "%s/mimeinfo.cache", p.apps) < (int)sizeof cache) unlink(cache);
    rmdir(p.apps);
  }
  return rc;
}
