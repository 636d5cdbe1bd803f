/* Peak memory of a process tree: runs COMMAND and, until it ends, sums the
   proportional set size (Pss, so pages shared inside the tree count once)
   of it and every process below it, a few hundred times a second. Orphans
   stay in the tree: this process is their subreaper. Prints the peak in
   KiB on standard error and exits with COMMAND's status.
     treemem COMMAND [ARG]... */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long pss_kib(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", (int)pid);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  long kib = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Pss:", 4) == 0) {
      kib = strtol(line + 4, NULL, 10);
      break;
    }
  }
  fclose(f);
  return kib;
}

/* Pss of `pid` and of every descendant, through each thread's children. */
static long tree_kib(pid_t pid, int count_self) {
  long total = count_self ? pss_kib(pid) : 0;
  char dir_path[64];
  snprintf(dir_path, sizeof dir_path, "/proc/%d/task", (int)pid);
  DIR* dir = opendir(dir_path);
  if (!dir) return total;
  struct dirent* entry;
  while ((entry = readdir(dir))) {
    if (entry->d_name[0] == '.') continue;
    char path[300];
    snprintf(path, sizeof path, "/proc/%d/task/%s/children", (int)pid,
             entry->d_name);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    int child;
    while (fscanf(f, "%d", &child) == 1) total += tree_kib(child, 1);
    fclose(f);
  }
  closedir(dir);
  return total;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: treemem COMMAND [ARG]...\n");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t root = fork();
  if (root < 0) return 1;
  if (root == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  long peak = 0;
  int status = 0;
  const struct timespec pause = {0, 2000000};
  for (;;) {
    long now = tree_kib(getpid(), 0);
    if (now > peak) peak = now;
    pid_t done;
    int st;
    int root_done = 0;
    while ((done = waitpid(-1, &st, WNOHANG)) > 0) {
      if (done == root) {
        status = st;
        root_done = 1;
      }
    }
    if (root_done) break;
    nanosleep(&pause, NULL);
  }
  while (waitpid(-1, NULL, WNOHANG) > 0) {
  }
  fprintf(stderr, "peak_pss_kib %ld\n", peak);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
