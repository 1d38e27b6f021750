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
//     --groups N       the files in groups of up to N instead, two groups in flight: the threads
//                      write a group's new files unflushed while the group before is flushed,
//                      named and its directory flushed once, by one more thread
//     --group-flush HOW how a group's new files are flushed before they take their names:
//                      syncfs (default): one syncfs of the directory's file system;
//                      fsync: each file's own fsync, taken by the threads before they write on;
//                      merged: as syncfs, which also flushes the names the group before took, so
//                      that group's directory flush is this one (two commits per group become one)
//     --start-writeback with --groups, ask for each new file's writing to disk to start once it is
//                      written (sync_file_range), so that the group's flush has less to wait for
//     --name-by-threads with --groups, the threads name a group's files, before they write on,
//                      instead of the committing thread alone
//
// Prints the seconds the threads took (the look-ahead included); with --groups also the groups, the
// largest number of new files open at once and where the committing thread's time went. The files
// keep their bytes; make a fresh copy of the directory for every run, as the names looked up stay
// in the cache.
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

#define SYNCFS 0
#define FSYNC 1
#define MERGED 2

static int directory;
static char** names;
static int count;
static atomic_int next;
static int flush = 1, look, lookAhead, flushFile;
static int groupSize, groupFlush = SYNCFS;

// The grouped order's state, under one lock: a group is written, then flushed, then named.
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int* newFiles;         // each file's unnamed new file, open until it has its name
static int* written;          // per group, its files written
static int* flushed;          // per group, its files' fsyncs done (--group-flush fsync)
static int nextWrite;         // the next file to write
static int flushing = -1;     // the group whose files' fsyncs the threads take, or -1
static int nextFlush;         // its next file to fsync
static int finished;          // groups named and their directory flushed
static int openNow, mostOpen; // new files open, and the most at once
static int startWriteback;    // --start-writeback
static int nameByThreads;     // --name-by-threads
static int naming = -1;       // the group whose files the threads name, or -1
static int nextName;          // its next file to name
static int* named;            // per group, its files named
static double flushSeconds, nameSeconds, directorySeconds; // the committing thread's time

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

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int GroupOf(int index) {
    return index / groupSize;
}

static int GroupEnd(int group) {
    const int end = (group + 1) * groupSize;
    return end < count ? end : count;
}

static void Fail(const char* what) {
    perror(what);
    exit(1);
}

// One new file written, unflushed, its bytes the old file's.
static void WriteNew(int index) {
    static _Thread_local char bytes[1 << 20];
    const int file = openat(directory, names[index], O_RDONLY | O_NOFOLLOW);
    struct stat status;
    if (file < 0 || fstat(file, &status) != 0)
        Fail(names[index]);
    const ssize_t size = pread(file, bytes, sizeof bytes, 0);
    const int fresh = openat(directory, ".", O_RDWR | O_TMPFILE, 0600);
    if (fresh < 0 || size < 0 || pwrite(fresh, bytes, (size_t)size, 0) != size ||
        fchmod(fresh, status.st_mode & 07777) != 0 ||
        (startWriteback && sync_file_range(fresh, 0, 0, SYNC_FILE_RANGE_WRITE) != 0))
        Fail(names[index]);
    close(file);
    newFiles[index] = fresh;
}

// One new file takes its name: linked to a pending name, traded for the file, the old file's name
// removed (which frees its blocks, the old file being closed).
static void Name(int index) {
    char pending[64];
    PendingName(pending, sizeof pending, index);
    if (linkat(newFiles[index], "", directory, pending, AT_EMPTY_PATH) != 0 ||
        renameat2(directory, pending, directory, names[index], RENAME_EXCHANGE) != 0 ||
        unlinkat(directory, pending, 0) != 0)
        Fail(names[index]);
    close(newFiles[index]);
}

// The threads' part of the grouped order: the fsyncs or names of the group being flushed or named
// first, then the next file to write, as long as no more than two groups are unfinished.
static void* WorkGrouped(void* unused) {
    (void)unused;
    pthread_mutex_lock(&lock);
    for (;;) {
        if (naming >= 0 && nextName < GroupEnd(naming)) {
            const int group = naming, index = nextName++;
            pthread_mutex_unlock(&lock);
            Name(index);
            pthread_mutex_lock(&lock);
            if (++named[group] == GroupEnd(group) - group * groupSize)
                pthread_cond_broadcast(&changed);
        } else if (flushing >= 0 && nextFlush < GroupEnd(flushing)) {
            const int group = flushing, index = nextFlush++;
            pthread_mutex_unlock(&lock);
            if (fsync(newFiles[index]) != 0)
                Fail(names[index]);
            pthread_mutex_lock(&lock);
            if (++flushed[group] == GroupEnd(group) - group * groupSize)
                pthread_cond_broadcast(&changed);
        } else if (nextWrite < count && GroupOf(nextWrite) < finished + 2) {
            const int index = nextWrite++;
            if (++openNow > mostOpen)
                mostOpen = openNow;
            pthread_mutex_unlock(&lock);
            WriteNew(index);
            pthread_mutex_lock(&lock);
            const int group = GroupOf(index);
            if (++written[group] == GroupEnd(group) - group * groupSize)
                pthread_cond_broadcast(&changed);
        } else if (nextWrite >= count && flushing < 0 && finished * groupSize >= count) {
            break;
        } else {
            pthread_cond_wait(&changed, &lock);
        }
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

// Each group in turn: wait for its files to be written, flush them, give them their names, flush
// the directory; only then could the group's lines be printed.
static void* Commit(void* unused) {
    (void)unused;
    const int groups = (count + groupSize - 1) / groupSize;
    for (int group = 0; group < groups; ++group) {
        const int first = group * groupSize, end = GroupEnd(group), size = end - first;
        pthread_mutex_lock(&lock);
        while (written[group] < size)
            pthread_cond_wait(&changed, &lock);
        const double flushStart = Now();
        if (groupFlush == FSYNC) {
            flushing = group;
            nextFlush = first;
            pthread_cond_broadcast(&changed);
            while (flushed[group] < size)
                pthread_cond_wait(&changed, &lock);
            flushing = -1;
        }
        pthread_mutex_unlock(&lock);
        if (groupFlush != FSYNC && syncfs(directory) != 0)
            Fail("syncfs");
        const double nameStart = Now();
        flushSeconds += nameStart - flushStart;
        if (nameByThreads) {
            pthread_mutex_lock(&lock);
            naming = group;
            nextName = first;
            pthread_cond_broadcast(&changed);
            while (named[group] < size)
                pthread_cond_wait(&changed, &lock);
            naming = -1;
            pthread_mutex_unlock(&lock);
        } else {
            for (int index = first; index < end; ++index)
                Name(index);
        }
        const double directoryStart = Now();
        nameSeconds += directoryStart - nameStart;
        // Merged: the next group's syncfs flushes these names, the last group's its own.
        if ((groupFlush != MERGED || group == groups - 1) && fsync(directory) != 0)
            Fail(".");
        directorySeconds += Now() - directoryStart;
        pthread_mutex_lock(&lock);
        openNow -= size;
        finished = group + 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: batch_steps DIRECTORY THREADS [--no-flush] [--look] "
                        "[--look-ahead] [--flush-file] [--groups N [--group-flush "
                        "syncfs|fsync|merged] [--start-writeback] [--name-by-threads]]\n");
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
        else if (strcmp(argv[at], "--groups") == 0 && at + 1 < argc && atoi(argv[at + 1]) > 0)
            groupSize = atoi(argv[++at]);
        else if (strcmp(argv[at], "--start-writeback") == 0)
            startWriteback = 1;
        else if (strcmp(argv[at], "--name-by-threads") == 0)
            nameByThreads = 1;
        else if (strcmp(argv[at], "--group-flush") == 0 && at + 1 < argc) {
            ++at;
            groupFlush = strcmp(argv[at], "fsync") == 0    ? FSYNC
                         : strcmp(argv[at], "merged") == 0 ? MERGED
                         : strcmp(argv[at], "syncfs") == 0 ? SYNCFS
                                                           : -1;
            if (groupFlush < 0) {
                fprintf(stderr, "batch_steps: unknown group flush %s\n", argv[at]);
                return 2;
            }
        } else {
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
    pthread_t committer;
    if (groupSize > 0) {
        const int groups = (count + groupSize - 1) / groupSize;
        newFiles = calloc((size_t)count + 1, sizeof *newFiles);
        written = calloc((size_t)groups + 1, sizeof *written);
        flushed = calloc((size_t)groups + 1, sizeof *flushed);
        named = calloc((size_t)groups + 1, sizeof *named);
        pthread_create(&committer, NULL, Commit, NULL);
    }
    for (int thread = 0; thread < threads; ++thread)
        pthread_create(&workers[thread], NULL, groupSize > 0 ? WorkGrouped : Work, NULL);
    for (int thread = 0; thread < threads; ++thread)
        pthread_join(workers[thread], NULL);
    if (groupSize > 0)
        pthread_join(committer, NULL);
    clock_gettime(CLOCK_MONOTONIC, &end);
    printf("%.3f", (double)(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
    if (groupSize > 0)
        printf(" groups %d, most new files open %d, flushing %.3f s, naming %.3f s, directory "
               "flushes %.3f s",
               (count + groupSize - 1) / groupSize, mostOpen, flushSeconds, nameSeconds,
               directorySeconds);
    printf("\n");
    return 0;
}
