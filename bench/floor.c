/* The floor of a task's cost: fork, exec and wait for each program given,
   one after another. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      int null = open("/dev/null", 1);
      dup2(null, 1);
      execl(argv[i], argv[i], (char*)0);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  }
  return 0;
}
