/* A library planted in the working directory under the name of one the
   programs need (libsqlite3.so.0): if the dynamic linker ever loads it, its
   constructor leaves a mark in the file named by BREVON_PLANTED_MARK. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
    const char* mark = getenv("BREVON_PLANTED_MARK");
    if (mark == NULL) return;
    int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    (void)!write(fd, "loaded\n", 7);
    close(fd);
}
