// The steps of a batch's saves by rename in one directory and nothing else, on many threads: what
// the file system alone makes them cost, as a floor for kestrane-optimize's batch. Each *.bmp file
// of DIRECTORY is read, its bytes written unchanged into an unnamed new file, which is flushed,
// linked to a pending name, traded for the file, and the old file's name removed; then the
// directory is flushed.
//
//   batch_steps DIRECTORY THREADS [options]
//     --no-flush       no flush at all
//     --look           look for a recovery copy's name beside each file first, as a save does
//     --look-ahead     --look, with every such name (and the pending one) looked up before
//     --flush-file     after the trade, flush the new file again instead of the directory
//
// Prints the seconds the threads took (the look-ahead included). The files keep their bytes;
// make a fresh copy of the directory for every run, as the names looked up stay in the cache.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int directory;
static char** names;
static int count;
static atomic_int next;
static int flush = 1, look, lookAhead, flushFile;

static void RecoveryName(char* out, size_t size, ino_t inode) {
    snprintf(out, size, ".kestrane-%016llx", (unsigned long long)inode);
}

static void PendingName(char* out, size_t size, int index) {
    snprintf(out, size, ".batch-steps-%d", index);
}

static void* Work(void* unused) {
    (void)unused;
    static _Thread_local char bytes[1 << 20];
    for (;;) {
        const int index = atomic_fetch_add(&next, 1);
        if (index >= count)
            return NULL;
        const int file = openat(directory, names[index], O_RDONLY | O_NOFOLLOW);
        struct stat status;
        if (file < 0 || fstat(file, &status) != 0) {
            perror(names[index]);
            exit(1);
        }
        const ssize_t size = pread(file, bytes, sizeof bytes, 0);
        char recovery[64], pending[64];
        struct stat found;
        RecoveryName(recovery, sizeof recovery, status.st_ino);
        PendingName(pending, sizeof pending, index);
        if (look)
            fstatat(directory, recovery, &found, AT_SYMLINK_NOFOLLOW);
        const int made = openat(directory, ".", O_RDWR | O_TMPFILE, 0600);
        if (made < 0 || size < 0 || pwrite(made, bytes, (size_t)size, 0) != size ||
            fchmod(made, status.st_mode & 07777) != 0 || (flush && fsync(made) != 0) ||
            linkat(made, "", directory, pending, AT_EMPTY_PATH) != 0 ||
            renameat2(directory, pending, directory, names[index], RENAME_EXCHANGE) != 0 ||
            unlinkat(directory, pending, 0) != 0 ||
            (flush && fsync(flushFile ? made : directory) != 0)) {
            perror(names[index]);
            exit(1);
        }
        close(made);
        close(file);
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: batch_steps DIRECTORY THREADS [--no-flush] [--look] "
                        "[--look-ahead] [--flush-file]\n");
        return 2;
    }
    for (int at = 3; at < argc; ++at) {
        if (strcmp(argv[at], "--no-flush") == 0)
            flush = 0;
        else if (strcmp(argv[at], "--look") == 0)
            look = 1;
        else if (strcmp(argv[at], "--look-ahead") == 0)
            look = lookAhead = 1;
        else if (strcmp(argv[at], "--flush-file") == 0)
            flushFile = 1;
        else {
            fprintf(stderr, "batch_steps: unknown option %s\n", argv[at]);
            return 2;
        }
    }
    directory = open(argv[1], O_RDONLY | O_DIRECTORY);
    const int threads = atoi(argv[2]);
    DIR* listing = directory >= 0 ? fdopendir(dup(directory)) : NULL;
    if (listing == NULL || threads < 1) {
        perror(argv[1]);
        return 1;
    }
    size_t room = 1024;
    names = malloc(room * sizeof *names);
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
        const size_t length = strlen(entry->d_name);
        if (length < 4 || strcmp(entry->d_name + length - 4, ".bmp") != 0)
            continue;
        if ((size_t)count == room)
            names = realloc(names, (room *= 2) * sizeof *names);
        names[count++] = strdup(entry->d_name);
    }
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int index = 0; lookAhead && index < count; ++index) {
        struct stat status, found;
        char recovery[64], pending[64];
        if (fstatat(directory, names[index], &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        RecoveryName(recovery, sizeof recovery, status.st_ino);
        PendingName(pending, sizeof pending, index);
        fstatat(directory, recovery, &found, AT_SYMLINK_NOFOLLOW);
        fstatat(directory, pending, &found, AT_SYMLINK_NOFOLLOW);
    }
    pthread_t* workers = malloc((size_t)threads * sizeof *workers);
    for (int thread = 0; thread < threads; ++thread)
        pthread_create(&workers[thread], NULL, Work, NULL);
    for (int thread = 0; thread < threads; ++thread)
        pthread_join(workers[thread], NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.3f\n", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
    return 0;
}
